// The token helpers: what the suite's programs do on PKCS #11 tokens through
// the client wrapper (its module initialised by the caller): token
// information, logging in (through the host's PIN prompt when needed),
// finding the key and token of a certificate, enumerating, writing and
// deleting certificates, importing key pairs and PKCS #12 files, the token
// certificate table; and the soft-token store, token initialisation and the
// card serial number. Every session a helper opens is closed again unless
// it is handed to the caller. PINs, PUKs and passwords are wiped after use
// and never traced.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/helper_csp.h"
#include "common/host_services.h"
#include "common/pkcs11.h"

// ---- token information and login ----

// The texts of a token's information without their padding blanks; the
// model carries the hardware version.
struct HelperTokenInfo {
  char label[33] = {};
  char serialNumber[17] = {};
  char manufacturer[33] = {};
  char model[32] = {};
  CK_ULONG minPinLength = 0;
  CK_ULONG maxPinLength = 0;
  CK_FLAGS flags = 0;
};

CK_RV HelperPkcs11GetTokenInfo(CK_SLOT_ID slot, HelperTokenInfo* info);
// Drops the trailing blanks of a blank-padded field; an all-blank field
// gives an empty text. At most size - 1 bytes, cut on a character boundary.
void HelperPkcs11CopyPaddedText(const CK_UTF8CHAR* field, size_t fieldLength, char* out, size_t size);
bool HelperPkcs11HasPinPad(CK_SLOT_ID slot);
// True when a new read-only session on the slot sees a logged-in user.
bool HelperPkcs11IsLoggedIn(CK_SLOT_ID slot);
// C_Login with the PIN text (null: an empty PIN pointer and length 0).
CK_RV HelperPkcs11Login(CK_SESSION_HANDLE session, CK_USER_TYPE user, const char* pin);
// 0 when the session is logged in afterwards: at once when it already is,
// else with the PIN given (its login error is returned), else through the
// host's PIN prompt (CKR_CANCEL when that does not answer 1). context: the
// caller's PIN request or null; the prompt gets a copy with the session's
// slot.
CK_RV HelperPkcs11EnsureLogin(void* window, CK_SESSION_HANDLE session, CK_USER_TYPE user, const char* pin,
                              const PinDialogContext* context);
// Logs out and closes the session of the token that holds the
// certificate's key, so the next signature asks for the PIN.
void HelperPkcs11LogoutCertificateToken(const uint8_t* certificate, size_t length);

// ---- keys and certificates ----

inline constexpr size_t kHelperKeyIdLength = 20;

// The SHA-1 of the data when room holds 20 bytes (room becomes 20).
void HelperPkcs11ComputeKeyId(const uint8_t* data, size_t length, uint8_t* id, size_t* room);
// The first token (slot-list order) with a key of the class (private or
// public) that has the certificate's modulus: its read/write session stays
// open for the caller; context (may be null) gets the slot.
bool HelperPkcs11FindKeyForCertificate(const uint8_t* certificate, size_t length, bool privateKey,
                                       PinDialogContext* context, CK_SESSION_HANDLE* session,
                                       CK_OBJECT_HANDLE* object);
// Exactly one key of the class with the object's CKA_ID on the session's
// token.
bool HelperPkcs11FindKeyById(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, bool privateKey,
                             CK_OBJECT_HANDLE* found);
// The CKA_ID of the public key with the certificate's modulus; length:
// capacity in, length out.
bool HelperPkcs11GetKeyId(const uint8_t* certificate, size_t length, uint8_t* id, size_t* idLength);
// The same as upper-case hexadecimal text; true when it is not empty.
bool HelperPkcs11GetKeyIdText(const uint8_t* certificate, size_t length, char* text, size_t size);
// Exactly one certificate object with the value on the slot's token; the
// read/write session is handed out when session is given, else closed.
bool HelperPkcs11FindCertificateInSlot(const uint8_t* der, size_t length, CK_SLOT_ID slot,
                                       CK_SESSION_HANDLE* session, CK_OBJECT_HANDLE* object);
// The first token in slot-list order; the session is handed out when given.
bool HelperPkcs11FindCertificateInAnySlot(const uint8_t* der, size_t length, CK_SLOT_ID* slot,
                                          CK_SESSION_HANDLE* session, CK_OBJECT_HANDLE* object);
// On the slot's token, or on any token when slot is 0.
bool HelperPkcs11FindCertificate(CK_SLOT_ID slot, const uint8_t* der, size_t length);
// The context's slot becomes the slot of the token with the certificate's
// public key.
bool HelperPkcs11FindCertificateSlot(PinDialogContext* context, const uint8_t* certificate, size_t length);
// The label of a certificate: its subject's common name, else the first
// attribute value of the subject, cut at the first ','.
bool HelperPkcs11GetCommonName(const uint8_t* certificate, size_t length, char* out, size_t size);
// One certificate of the session's token per call; *state 0 on the first
// call. valueLength: capacity in, length out. A certificate that does not
// fit is passed over. The search ends (false) when none is left.
bool HelperPkcs11NextCertificate(CK_SESSION_HANDLE session, uint8_t* value, size_t* valueLength, char* label,
                                 size_t labelSize, bool* modifiable, uint32_t* state);

// ---- changes (each posts the refresh command to the taskbar process) ----

// CKR_ATTRIBUTE_VALUE_INVALID when the certificate is on the token already
// (any token for slot 0). DER, or Base64 when the data begins with 'M'.
CK_RV HelperPkcs11WriteCertificate(void* window, const char* pin, CK_SLOT_ID slot, const uint8_t* data,
                                   size_t length, const char* label);
// password null: the host's password prompt asks (text 1669).
CK_RV HelperPkcs11ImportPkcs12(void* window, const char* pin, CK_SLOT_ID slot, const uint8_t* data,
                               size_t length, const char* label, const char* password);
// A PKCS #1 RSAPrivateKey with all eight numbers; CKA_ID = SHA-1(modulus).
CK_RV HelperPkcs11ImportKeyPair(void* window, const char* pin, CK_SLOT_ID slot, const uint8_t* data,
                                size_t length, const char* label);
// The certificate on the slot's token (any token for slot 0);
// CKR_FUNCTION_FAILED when it is not there.
CK_RV HelperPkcs11DeleteCertificate(void* window, const char* pin, CK_SLOT_ID slot,
                                    const uint8_t* certificate, size_t length);
// Frees the entries of tokens no longer present and adds the certificates
// of present tokens that pass the key-usage mask (first keyUsage byte) and
// the name filters. True when an entry was freed or filled.
bool HelperPkcs11UpdateCertificateTable(uint8_t keyUsageMask, const char* issuerFilters,
                                        const char* subjectFilters, TokenCertEntry* table, size_t size);
// The longest remaining validity in SECONDS (0 when expired) over the
// token's certificates that are not CA certificates; -1 when there is none.
// The callers divide by 86,400 for the days they show.
int64_t HelperPkcs11GetTokenExpiryDays(CK_SLOT_ID slot);
