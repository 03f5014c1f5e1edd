// Certificate items: a decoded certificate with the token slot it came
// from, their display names, validity and identifiers, lists of them
// gathered from the tokens and the certificate stores, chains, finding by
// thumbprint or key identifier, the four message operations and viewing.
// Time texts are compared in UTC through the suite's clock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/der/der_certificate.h"
#include "common/pkcs11/pkcs11_api.h"

struct CertItem {
  // The first slot of the reader's group of three; 0 when no token holds it.
  CK_SLOT_ID baseSlot = 0;
  CK_SLOT_ID slot = 0;
  uint8_t reserved[32] = {};
  uint32_t reservedWord = 0;
  CDerCertificate certificate;
};

inline constexpr size_t kCertItemChainSize = 128;
inline constexpr size_t kCertItemThumbprintSize = 48;

// ---- items and their properties ----

CertItem* CertItemCreate(const uint8_t* der, size_t length);
CertItem* CertItemDuplicate(const CertItem* item);
void CertItemFree(CertItem* item);
bool CertItemGetEncoding(const CertItem* item, const uint8_t** der, size_t* length);
bool CertItemEqual(const CertItem* a, const CertItem* b);
bool CertItemIsCA(const CertItem* item);
bool CertItemIsCaDer(const uint8_t* der, size_t length);
bool CertItemIsSelfSigned(const CertItem* item);
// The first byte of the keyUsage bits AND mask; false without keyUsage.
bool CertItemHasKeyUsage(const CertItem* item, uint8_t mask);
// The same on DER; false for empty bytes or a certificate that does not
// decode.
bool CertItemHasKeyUsageDer(const uint8_t* der, size_t length, uint8_t mask);
// Whole Name and INTEGER TLVs.
bool CertItemMatchIssuerSerial(const uint8_t* der, size_t length, const uint8_t* issuer, size_t issuerLength,
                               const uint8_t* serial, size_t serialLength);
// The name attribute (2.5.4.41) alone when the subject has one, else "CN, serialNumber,
// OU, O" of those present. ANSI, or UTF-8 for the two variants.
bool CertItemGetDisplayName(const CertItem* item, char* text, size_t capacity);
bool CertItemGetDisplayNameUtf8(const CertItem* item, char* text, size_t capacity);
bool CertItemGetDisplayNameDer(const uint8_t* der, size_t length, char* text, size_t capacity);
bool CertItemFormatSubjectName(const char* subject, char* text, size_t capacity);
// The value of "oid=" in a name text (a quoted value keeps its quotes).
bool CertItemGetNameAttribute(const char* name, const char* oid, char* value, size_t capacity);
// which 0: subject, otherwise issuer; ANSI.
bool CertItemGetSubjectOrIssuer(const CertItem* item, int which, char* text, size_t capacity);
// The time texts without their heads ("050101000000Z").
bool CertItemGetValidity(const CertItem* item, char* notBefore, size_t beforeCapacity, char* notAfter,
                         size_t afterCapacity);
// notBefore <= now <= notAfter in UTC, UTCTime and GeneralizedTime alike.
bool CertItemIsTimeValid(const CertItem* item);
// Seconds until notAfter, 0 when passed, -1 when it cannot be read.
int64_t CertItemGetSecondsToExpiry(const CertItem* item);
// YYYY-MM-DD from a 13-character UTCTime or 15-character GeneralizedTime
// text ending in 'Z'; empty otherwise. date holds at least 11 bytes.
void CertItemFormatDate(const char* time, char* date, size_t capacity);
bool CertItemGetNameAndExpiry(const uint8_t* der, size_t length, char* name, size_t nameCapacity, char* date,
                              size_t dateCapacity);
// The extension's OCTET STRING TLV.
bool CertItemGetExtension(const CertItem* item, const char* oid, const uint8_t** value, size_t* length);
// 40 upper-case hexadecimal digits of the SHA-1 of the DER and " (number)";
// capacity at least 48.
bool CertItemGetThumbprint(const uint8_t* der, size_t length, int number, char* text, size_t capacity);
bool CertItemGetThumbprintW(const uint8_t* der, size_t length, int number, char16_t* text, size_t capacity);
// Number 0 compares a prefix of the digits, otherwise the whole text; an
// empty text matches nothing.
bool CertItemMatchThumbprint(const char* text, int number, const uint8_t* der, size_t length);
// The OCTET STRING TLV of subjectKeyIdentifier; length: capacity in.
bool CertItemGetSubjectKeyId(const uint8_t* der, size_t length, uint8_t* out, size_t* outLength);
// The subjectKeyIdentifier TLV ends with the identifier's bytes; an empty
// identifier matches nothing.
bool CertItemMatchKeyId(const uint8_t* keyId, size_t keyIdLength, const uint8_t* der, size_t length);

// ---- lists (fixed arrays of item pointers, empty entries null) ----

bool CertItemListAdd(CertItem** list, size_t capacity, CK_SLOT_ID slot, const uint8_t* der, size_t length);
void CertItemListFree(CertItem** list, size_t capacity);
// The store's certificates ("addressbook" when addressBookOnly, else MY)
// when includeStore, and unless addressBookOnly those of all tokens; both
// filtered by key usage and the name filters.
bool CertItemCollect(CertItem** list, size_t capacity, uint8_t keyUsageMask, const char* issuerFilter,
                     const char* subjectFilter, bool addressBookOnly, bool includeStore);
// list holds 128 entries with the certificate first; count: entries in
// use, in and out. Issuers come from CA, then ROOT when asked.
bool CertItemBuildChain(CertItem** list, size_t* count, bool lookInRoot);
// On the tokens first, then in AddressBook.
bool CertItemFind(const char* thumbprint, const uint8_t* keyId, size_t keyIdLength, CertItem** item,
                  CK_SLOT_ID* slot);

// ---- messages and viewing ----

// promptFlag: the PIN prompt asks even with a cached PIN (the plug-in's
// "Authentication"). *result is a new buffer (free()).
long CertificateSignMessage(void* window, const CertItem* item, const char* pin, const uint8_t* data,
                            size_t length, bool promptFlag, bool detached, bool includeChain, bool lookInRoot,
                            uint8_t** result, size_t* resultLength);
// The signers come back as new items in list (capacity *count in, number
// out). trusted (may be null): every signer chains to ROOT and all of the
// chain is time-valid.
long CertificateVerifyMessage(bool detached, uint8_t* message, size_t* length, uint8_t** content,
                              size_t* contentLength, CertItem** list, size_t* count, bool* trusted = nullptr);
long CertificateEncryptMessage(const char* algorithm, bool appendCertificate, CertItem* const* items,
                               size_t count, const uint8_t* data, size_t length, uint8_t** result,
                               size_t* resultLength);
long CertificateDecryptMessage(void* window, const uint8_t* message, size_t length, uint8_t** result,
                               size_t* resultLength, const char* pin);
// The main library's export: 336 when the output cannot hold the message.
extern "C" long DecryptData(void* unused, const uint8_t* message, size_t length, uint8_t* output,
                            size_t* outputLength, const char* pin);
bool CertificateView(const CertItem* item);
bool CertificateViewDer(const uint8_t* der, size_t length);
