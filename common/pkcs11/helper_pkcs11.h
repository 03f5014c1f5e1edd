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

#include "common/base/host_services.h"
#include "common/capi/helper_csp.h"
#include "common/pkcs11/pkcs11_api.h"

// ---- token information and login ----

// The texts of a token's information without their padding blanks; the
// model carries the hardware version.
struct HelperTokenInfo {
  char label[33] = {};
  char serialNumber[32] = {};  // room for a grouped card serial number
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

// A session state in which the user is logged in (read-only or read-write).
inline bool HelperPkcs11UserState(CK_STATE state) {
  return state == CKS_RO_USER_FUNCTIONS || state == CKS_RW_USER_FUNCTIONS;
}
// C_Login with the PIN text (null: an empty PIN pointer and length 0).
// CKR_USER_ALREADY_LOGGED_IN counts as logged in: CKR_OK.
CK_RV HelperPkcs11Login(CK_SESSION_HANDLE session, CK_USER_TYPE user, const char* pin);
// 0 when the session is logged in afterwards: at once when it already is,
// else with the PIN given (its login error is returned), else through the
// host's PIN prompt (CKR_CANCEL when that does not answer 1). context: the
// caller's PIN request or null; the prompt gets a copy with the session's
// slot. Runs as one step on the token (token_step.h).
CK_RV HelperPkcs11EnsureLogin(void* window, CK_SESSION_HANDLE session, CK_USER_TYPE user, const char* pin,
                              const PinDialogContext* context);
// Logs out and closes the session of the token that holds the
// certificate's key, so the next signature asks for the PIN; as one step
// on the token.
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
// The same on the slot's token only.
bool HelperPkcs11FindKeyInSlot(CK_SLOT_ID slot, const uint8_t* certificate, size_t length, bool privateKey,
                               CK_SESSION_HANDLE* session, CK_OBJECT_HANDLE* object);
// Exactly one key of the class with the object's CKA_ID on the session's
// token, searched for in a session of its own.
bool HelperPkcs11FindKeyById(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, bool privateKey,
                             CK_OBJECT_HANDLE* found);
// The same searched for in the session itself, which must be inside no
// other search.
bool HelperPkcs11FindKeyByIdInSession(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, bool privateKey,
                                      CK_OBJECT_HANDLE* found);
// True when a signature with the private key, seen in a session on the
// slot's token, ends the token's login: the key asks for its PIN at each
// use (CKA_ALWAYS_AUTHENTICATE), or a soft token logs out after every
// signature. True also when that cannot be read.
bool HelperPkcs11SignatureLogsOut(CK_SESSION_HANDLE session, CK_SLOT_ID slot, CK_OBJECT_HANDLE privateKey);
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

// ---- soft-token store, token initialisation, card serial numbers ----

// [Soft Tokens] key n serves slot 99 + n; keys 1 to 666 are used.
inline constexpr int kSoftTokenKeys = 666;
inline constexpr size_t kSoftTokenLabelLength = 32;

// The tokens folder (the user's configuration folder + "tokens/", made
// with mode 0700 when missing).
bool HelperPkcs11GetTokensDirectory(char* buffer, size_t size);
// Replaces / \ : * ? " < > | ( ) by '_'; true when the label changed.
bool HelperPkcs11CheckTokenLabel(char* label);
// By the token label, else by the ".tkn" path among [Soft Tokens]. *slot
// is -1 when not found; the path (may be null) of a soft-token slot.
bool HelperPkcs11FindSoftToken(const char* label, long* slot, char* path, size_t size);
// 0, or CKR_FUNCTION_FAILED with an empty path for a slot that is neither a
// soft-token slot (100-499) nor a remote-token slot (500-999) or has no key.
CK_RV HelperPkcs11GetSoftTokenPath(CK_SLOT_ID slot, char* path, size_t size);
// mode, when a token with the label exists: 1 keep it (create returns at
// once, add writes the data into it), 2 keep a copy of its file as
// "<path>.001" (the first free number) and make a new one, 3 remove it and
// make a new one, other values keep its registration. PIN values of -1
// leave the configured ones. Create repairs a label with characters a file
// name must not hold; add refuses it (CKR_ARGUMENTS_BAD).
CK_RV HelperPkcs11CreateSoftToken(int mode, const char* label, int pinMinimum, int pinMaximum, int pinType,
                                  char* path, size_t pathSize, CK_SLOT_ID* slot);
CK_RV HelperPkcs11AddSoftToken(int mode, const char* label, char* path, size_t pathSize, CK_SLOT_ID* slot,
                               const uint8_t* data, size_t length);
// Soft-token slots (100-499) only; CKR_FUNCTION_FAILED for any other.
CK_RV HelperPkcs11DeleteSoftToken(CK_SLOT_ID slot);
// The profile's "Puk" and "Label" keys hold the values during C_InitToken
// only. An SO PIN "0x..." is hexadecimal bytes. The result of C_InitToken.
CK_RV HelperPkcs11InitToken(CK_SLOT_ID slot, const char* profile, const char* soPin, const char* puk,
                            const char* label);
// "-inittoken -slotid n -profile p -sopin s [-puk k] [-label l]".
CK_RV HelperPkcs11InitTokenCommand(const char* commandLine);
CK_RV HelperPkcs11ResetToken(CK_SLOT_ID slot, const char* pin);
// The "Card Serial Number" data object's digits, grouped for display when
// asked; empty when there is none. CKR_BUFFER_TOO_SMALL unless the value
// is shorter than size * 4 / 5.
CK_RV HelperPkcs11ReadCardSerialNumber(CK_SLOT_ID slot, bool group, char* buffer, size_t size);
// 15 random digits and their Luhn digit, written as the officer.
bool HelperPkcs11WriteCardSerialNumber(CK_SLOT_ID slot, const uint8_t* soPin, size_t soPinLength);
// Token information; for soft and remote tokens the file path (that
// lookup's result is returned), for card slots the card serial number in
// place of the token's serial number.
CK_RV HelperPkcs11GetTokenDetails(CK_SLOT_ID slot, HelperTokenInfo* info, char* path, size_t pathSize);
