/* The C interface of a remote token's library: the four functions the
 * module binds by name. Each answers 0 for success; any other value is the
 * module's result. Plain C, so a library needs nothing else of ours. */
#ifndef VRN_REMOTE_LIBRARY_INTERFACE_H
#define VRN_REMOTE_LIBRARY_INTERFACE_H

#ifdef __cplusplus
extern "C" {
#endif

/* slot id; the computer id (8 digits), the user id and the server text;
 * the folder of the user's configuration file, ending with '/'. */
typedef unsigned long (*RemoteInitFunction)(unsigned long slot, const char* computerId, const char* userId,
                                            const char* server, const char* configFolder);
/* One DER certificate per call: key number out; the buffer and its length
 * (in: its size, out: the certificate's); the enumeration state, 0 before
 * the first call and handed back unchanged. A non-zero answer ends it. */
typedef unsigned long (*RemoteEnumCertFunction)(unsigned char* keyNumber, unsigned char* certificate,
                                                unsigned long* length, unsigned char* state);
/* Signs the data as given (a DigestInfo, or the caller's data), padding it
 * itself; the length is in: the output's capacity, out: the signature's. */
typedef unsigned long (*RemoteSignFunction)(unsigned char keyNumber, const unsigned char* data,
                                            unsigned long dataLength, unsigned char* out,
                                            unsigned long* outLength);
/* The raw RSA block of the encrypted block; the length is in: the block's
 * length, which the output can hold, out: the result's. */
typedef unsigned long (*RemoteDecryptFunction)(unsigned char keyNumber, const unsigned char* in,
                                               unsigned long inLength, unsigned char* out,
                                               unsigned long* outLength);

#define REMOTE_LIBRARY_INIT "wpkiInit"
#define REMOTE_LIBRARY_ENUM_CERT "wpkiEnumCert"
#define REMOTE_LIBRARY_SIGN "wpkiSign"
#define REMOTE_LIBRARY_DECRYPT "wpkiDecrypt"

#ifdef __cplusplus
}
#endif

#endif
