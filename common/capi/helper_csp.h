// The helpers that meet the certificate stores and the message functions
// of the CryptoAPI layer: opening stores, tests and filters on certificate
// contexts, collecting, chains from CA then ROOT, the provider name, the
// key-provider property, finding certificates, and signing, verifying,
// encrypting and decrypting messages with the key's provider. Also the
// token-certificate entries, the base slot of a reader's group and the
// grouping of long digit texts for display. Message results are Windows
// error numbers (0, 5, 8, 1223, 1627); verification also 2 and 6.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/capi/cert_store.h"
#include "common/pkcs11/pkcs11_api.h"

using HelperCspContext = capi::CertContextPtr;
using HelperCspStore = std::unique_ptr<capi::CCertStore>;

inline constexpr long kHelperCspOk = 0;
inline constexpr long kHelperCspAccessDenied = 5;
inline constexpr long kHelperCspNoMemory = 8;
inline constexpr long kHelperCspCancelled = 1223;
inline constexpr long kHelperCspFailed = 1627;

// The store of the user the process runs as (there is no other user's
// store to reach on this system).
HelperCspStore HelperCspOpenStore(const char* name);
// True without keyUsage; else the first bits byte AND mask.
bool HelperCspHasKeyUsage(const capi::CCertContext& context, uint8_t mask);
bool HelperCspIsCA(const capi::CCertContext& context);
bool HelperCspIsSelfSigned(const capi::CCertContext& context);
// which 0: issuer, 1: subject; the filter list is ANSI text.
bool HelperCspMatchNameFilter(int which, const char* filters, const capi::CCertContext& context);
bool HelperCspCollectCertificates(const char* storeName, HelperCspContext* list, size_t capacity,
                                  uint8_t keyUsageMask, const char* issuerFilter, const char* subjectFilter);
// count: the list's capacity in, the certificates in it out. True when an
// issuer was appended.
bool HelperCspBuildChain(HelperCspContext* list, size_t* count, bool lookInRoot);
bool HelperCspGetProviderName(char* text, size_t capacity);
bool HelperCspGetProviderNameW(char16_t* text, size_t capacity);
bool HelperCspIsInStore(const char* storeName, const capi::CCertContext& context);
bool HelperCspStoreContains(const capi::CCertStore& store, const capi::CCertContext& context);
bool HelperCspGetKeyProvInfo(const capi::CCertContext& context, char* provider, size_t providerCapacity,
                             char* container, size_t containerCapacity, uint32_t* keySpec);
// storeName null: MY.
HelperCspContext HelperCspFindCertificate(const char* storeName, const char* thumbprint, const uint8_t* keyId,
                                          size_t keyIdLength);
HelperCspContext HelperCspFindInMy(const uint8_t* der, size_t length);
HelperCspContext HelperCspFindByIssuerSerial(const uint8_t* issuer, size_t issuerLength, const uint8_t* serial,
                                             size_t serialLength);
HelperCspContext HelperCspFindRecipientCertificate(const uint8_t* message, size_t length);

// time: seconds since 1970 (UTC). *result is a new buffer (free()).
long HelperCspSignMessage(void* window, const HelperCspContext& context, const char* pin, bool detached,
                          bool includeChain, bool lookInRoot, int64_t time, const uint8_t* data, size_t length,
                          uint8_t** result, size_t* resultLength);
// message: Base64 text (beginning with 'M') is decoded in place, *length
// follows. Attached: *content becomes a new buffer (free()) with the
// innermost content. Detached: *content and *contentLength give the data.
// list and count may be null; trusted (may be null): each signer chains
// to ROOT through CA and every certificate of its chain is time-valid.
long HelperCspVerifyMessage(bool detached, uint8_t* message, size_t* length, uint8_t** content,
                            size_t* contentLength, HelperCspContext* list, size_t* count, bool* trusted = nullptr);
long HelperCspEncryptMessage(const char* algorithm, bool appendCertificate, const HelperCspContext* recipients,
                             size_t count, const uint8_t* data, size_t length, uint8_t** result,
                             size_t* resultLength);
long HelperCspDecryptMessage(void* window, const uint8_t* message, size_t length, uint8_t** result,
                             size_t* resultLength, const char* pin);

// Whether the certificate's enhanced key usage extension lists the usage
// (its dotted text, compared exactly); false without the extension.
bool HelperCspHasEnhancedKeyUsage(const capi::CCertContext& context, const char* oid);
// The user principal name of a smart-card logon certificate: the first
// otherName of the subject alternative name, shorter than 128 bytes, whose
// value is a UTF8String or PrintableString (its type identifier is not
// compared). It is copied only when shorter than size; true when the text
// is not empty. Every read stays inside the element it examines.
bool HelperCspGetLogonUpn(const uint8_t* der, size_t length, char* text, size_t size);

// One certificate of a token in the main library's table; base slot -1
// marks a free entry. The entry owns its copies.
struct TokenCertEntry {
  long baseSlot = -1;
  CK_SLOT_ID slot = 0;
  uint32_t state = 0;
  uint8_t* der = nullptr;
  size_t derLength = 0;
  char* label = nullptr;
  uint8_t flag = 0;
};

// Copies DER and label into the entry (an earlier content is freed first);
// when the DER cannot be copied the entry is left free.
void HelperCspSetCertEntry(TokenCertEntry* entry, uint32_t state, long baseSlot, CK_SLOT_ID slot,
                           const char* label, const uint8_t* der, size_t length, uint8_t flag);
void HelperCspClearCertEntry(TokenCertEntry* entry);

// Reader slots come in groups of three: an id below 100 maps to the first of
// its group, other ids to themselves.
CK_SLOT_ID HelperCspGetBaseSlot(CK_SLOT_ID slot);

// Inserts blanks for display: 19 characters as 4 4 3 4 4, 15 as 5 5 5, 8 as
// 2 3 3, any other text longer than 4 in groups of 4. size is the buffer's
// capacity: a grouped text that would not fit leaves the text unchanged.
void HelperCspGroupDigits(char* text, size_t size);
