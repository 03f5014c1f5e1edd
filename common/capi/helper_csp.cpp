/*
 * Opens named certificate stores, searches, collects and chains the certificates in them, and also
 * looks after token entries, slot numbers and digit texts for display. The store lookups go
 * through HelperCspOpenStore and give null or false both when the store cannot be opened and when
 * nothing matches, so callers cannot tell the two apart. Lists belong to the caller:
 * HelperCspCollectCertificates fills the null places of a list, while HelperCspBuildChain starts
 * from the certificate at index 0 and overwrites what follows. Nothing is remembered between
 * calls; a store opened by name is opened afresh each time.
 */
#include "common/capi/helper_csp.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/base/brand.h"
#include "common/base/encode.h"
#include "common/base/trace.h"
#include "common/capi/capi_error.h"
#include "common/capi/cert_item.h"
#include "common/capi/cert_text.h"
#include "common/der/der_pkcs7.h"

namespace {

constexpr const char* kKeyUsage = "2.5.29.15";


// Null places are passed over, so the list may have gaps; capacity counts places, not
// certificates.
bool InList(const HelperCspContext* list, size_t capacity, const capi::CCertContext& context) {
  for (size_t i = 0; i < capacity; ++i) {
    if (list[i] && capi::CompareCertificate(*list[i], context)) return true;
  }
  return false;
}

}  // namespace

HelperCspStore HelperCspOpenStore(const char* name) {
  HelperCspStore store = capi::CCertStore::Open(name);
  if (!store) Trace("HelperCsp - Failed to open store: %s", name != nullptr ? name : "");
  return store;
}

bool HelperCspHasKeyUsage(const capi::CCertContext& context, uint8_t mask) {
  const uint8_t* value = nullptr;
  size_t length = 0;
  if (context.Decoded().GetExtension(kKeyUsage, &value, &length) != kDerOk) return true;
  // The extension's value is the BIT STRING inside the OCTET STRING.
  const uint8_t* bits = nullptr;
  size_t bitsLength = 0;
  // The content read here is the tag, the length, the count of unused bits and then the first byte
  // of bits, hence the minimum of 4. With 03 02 05 A0, bits[3] is A0: mask 0x80 passes and mask
  // 0x40 does not. An extension too short for this fails, unlike a missing one.
  if (DerGetValue(value, length, &bits, &bitsLength, nullptr) != kDerOk || bitsLength < 4) return false;
  return (bits[3] & mask) != 0;
}

bool HelperCspIsCA(const capi::CCertContext& context) {
  return CertItemIsCaDer(context.Der().data(), context.Der().size());
}

bool HelperCspIsSelfSigned(const capi::CCertContext& context) { return context.IsSelfIssued(); }

bool HelperCspMatchNameFilter(int which, const char* filters, const capi::CCertContext& context) {
  CDerCertificate certificate;
  if (certificate.Decode(context.Der().data(), context.Der().size()) != kDerOk) return false;
  // Only a result of exactly 1 is a match; other results of MatchNameList count as no match.
  if (filters == nullptr) return certificate.MatchNameList(which == 0 ? kDerIssuer : kDerSubject, nullptr) == 1;
  char* utf8 = nullptr;
  AnsiToUtf8(filters, &utf8);
  const int match = certificate.MatchNameList(which == 0 ? kDerIssuer : kDerSubject, utf8 != nullptr ? utf8 : "");
  std::free(utf8);
  return match == 1;
}

// The list must hold null or valid contexts on entry, since both the duplicate test and the search
// for a free place read all of it. Certificates already there are kept, which lets a caller gather
// from several stores by repeated calls. False can also mean that nothing new was found or that
// the list was full.
bool HelperCspCollectCertificates(const char* storeName, HelperCspContext* list, size_t capacity,
                                  uint8_t keyUsageMask, const char* issuerFilter, const char* subjectFilter) {
  if (list == nullptr) return false;
  HelperCspStore store = HelperCspOpenStore(storeName);
  if (!store) return false;
  bool added = false;
  for (const HelperCspContext& context : store->Enumerate()) {
    if (InList(list, capacity, *context) || !HelperCspHasKeyUsage(*context, keyUsageMask) ||
        !HelperCspMatchNameFilter(0, issuerFilter, *context) || !HelperCspMatchNameFilter(1, subjectFilter, *context)) {
      continue;
    }
    // The first null place is taken, so gaps are filled before the end. A full list ends the walk,
    // and what was added earlier still counts.
    HelperCspContext* free = std::find(list, list + capacity, nullptr);
    if (free == list + capacity) break;
    *free = context;
    added = true;
  }
  return added;
}

// Each round looks for the issuer of the last certificate placed. With a leaf, one intermediate in
// CA and its root in ROOT, used goes 1, 2, 3; without lookInRoot it stops at 2. A refused call
// leaves *count as it was, and a capacity of 1 opens no store and returns false with a count of 1.
bool HelperCspBuildChain(HelperCspContext* list, size_t* count, bool lookInRoot) {
  if (list == nullptr || count == nullptr || *count == 0 || !list[0]) return false;
  const size_t capacity = *count;
  size_t used = 1;
  if (capacity > 1) {
    HelperCspStore ca = HelperCspOpenStore("CA");
    HelperCspStore root = lookInRoot ? HelperCspOpenStore("ROOT") : nullptr;
    // A self-signed certificate ends the chain: it is its own issuer.
    while (used < capacity && !list[used - 1]->IsSelfIssued()) {
      HelperCspContext issuer = ca ? ca->FindIssuerOf(*list[used - 1]) : nullptr;
      // A self-issued certificate found in CA is dropped, so the end of a chain is taken from ROOT
      // alone and appears only when lookInRoot asks for it.
      if (issuer && issuer->IsSelfIssued()) issuer.reset();
      if (issuer) {
        list[used++] = issuer;
        continue;
      }
      if (root) {
        issuer = root->FindIssuerOf(*list[used - 1]);
        if (issuer) list[used++] = issuer;
      }
      // One issuer from ROOT at most is added: the walk does not return to CA after it.
      break;
    }
  }
  *count = used;
  return used > 1;
}

bool HelperCspGetProviderName(char* text, size_t capacity) {
  return CertCopyIfFits(Brand().productName + " - CSP", text, capacity);
}

bool HelperCspGetProviderNameW(char16_t* text, size_t capacity) {
  const std::string name = Brand().productName + " - CSP";
  char16_t* wide = nullptr;
  Utf8ToWide(name.c_str(), &wide);
  if (wide == nullptr) return false;
  size_t length = 0;
  while (wide[length] != 0) ++length;
  // length counts char16_t units without the terminator, so it must be below capacity: a name of
  // 20 units needs room for 21. A name that does not fit leaves the buffer untouched.
  const bool fits = text != nullptr && length < capacity;
  if (fits) std::memcpy(text, wide, (length + 1) * sizeof(char16_t));
  std::free(wide);
  return fits;
}

bool HelperCspStoreContains(const capi::CCertStore& store, const capi::CCertContext& context) {
  return store.FindEqual(context) != nullptr;
}

bool HelperCspIsInStore(const char* storeName, const capi::CCertContext& context) {
  HelperCspStore store = HelperCspOpenStore(storeName);
  return store && HelperCspStoreContains(*store, context);
}

bool HelperCspGetKeyProvInfo(const capi::CCertContext& context, char* provider, size_t providerCapacity,
                             char* container, size_t containerCapacity, uint32_t* keySpec) {
  const capi::CertProperties& properties = context.Properties();
  if (!properties.hasKeyProvInfo) return false;
  // The container is not copied once the provider name has failed to fit. The key specification
  // below is stored even then, so a false result does not mean that *keySpec is unchanged.
  const bool copied = CertCopyIfFits(CertUtf8ToAnsi(properties.keyProvInfo.provider), provider, providerCapacity) &&
                      CertCopyIfFits(CertUtf8ToAnsi(properties.keyProvInfo.container), container, containerCapacity);
  if (keySpec != nullptr) *keySpec = properties.keyProvInfo.keySpec;
  return copied;
}

HelperCspContext HelperCspFindCertificate(const char* storeName, const char* thumbprint, const uint8_t* keyId,
                                          size_t keyIdLength) {
  HelperCspStore store = HelperCspOpenStore(storeName != nullptr ? storeName : "MY");
  if (!store) return nullptr;
  for (const HelperCspContext& context : store->Enumerate()) {
    const std::vector<uint8_t>& der = context->Der();
    // A thumbprint takes precedence; the key identifier is looked at only when thumbprint is null.
    const bool match = thumbprint != nullptr ? CertItemMatchThumbprint(thumbprint, 0, der.data(), der.size())
                                             : CertItemMatchKeyId(keyId, keyIdLength, der.data(), der.size());
    if (match) return context;
  }
  return nullptr;
}

HelperCspContext HelperCspFindInMy(const uint8_t* der, size_t length) {
  HelperCspStore store = HelperCspOpenStore("MY");
  return store && der != nullptr ? store->FindExisting(der, length) : nullptr;
}

HelperCspContext HelperCspFindByIssuerSerial(const uint8_t* issuer, size_t issuerLength, const uint8_t* serial,
                                             size_t serialLength) {
  HelperCspStore store = HelperCspOpenStore("MY");
  if (!store) return nullptr;
  for (const HelperCspContext& context : store->Enumerate()) {
    const std::vector<uint8_t>& der = context->Der();
    if (CertItemMatchIssuerSerial(der.data(), der.size(), issuer, issuerLength, serial, serialLength)) {
      return context;
    }
  }
  return nullptr;
}

HelperCspContext HelperCspFindRecipientCertificate(const uint8_t* message, size_t length) {
  CDerPkcs7 pkcs7;
  if (message == nullptr || pkcs7.Decode(message, length) != kDerOk) return nullptr;
  // Recipients are tried in message order and the first with a certificate in MY wins. Each try
  // opens MY again through HelperCspFindByIssuerSerial.
  for (size_t i = 0; i < pkcs7.RecipientCount(); ++i) {
    const Pkcs7RecipientInfo& recipient = pkcs7.Recipient(i);
    HelperCspContext context = HelperCspFindByIssuerSerial(recipient.issuer.data, recipient.issuer.length,
                                                           recipient.serialNumber.data, recipient.serialNumber.length);
    if (context) return context;
  }
  return nullptr;
}

// Resetting to the default entry puts baseSlot back to -1, which marks it free, and nulls both
// pointers, so clearing twice does not free the copies twice.
void HelperCspClearCertEntry(TokenCertEntry* entry) {
  if (entry == nullptr) return;
  std::free(entry->der);
  std::free(entry->label);
  *entry = TokenCertEntry{};
}

void HelperCspSetCertEntry(TokenCertEntry* entry, uint32_t state, long baseSlot, CK_SLOT_ID slot,
                           const char* label, const uint8_t* der, size_t length, uint8_t flag) {
  if (entry == nullptr) return;
  // The old copies go first, so der and label must not point into this same entry. Every early
  // return after this leaves the entry free.
  HelperCspClearCertEntry(entry);
  if (der == nullptr || length == 0) return;
  auto* copy = static_cast<uint8_t*>(std::malloc(length));
  if (copy == nullptr) return;
  std::memcpy(copy, der, length);
  entry->der = copy;
  entry->derLength = length;
  // A label that cannot be copied is left null and the entry is still filled; only the DER copy is
  // essential.
  entry->label = label != nullptr ? strdup(label) : nullptr;
  entry->baseSlot = baseSlot;
  entry->slot = slot;
  entry->state = state;
  entry->flag = flag;
}

CK_SLOT_ID HelperCspGetBaseSlot(CK_SLOT_ID slot) {
  if (slot >= 100 || slot == 0 || (slot - 1) % 3 == 0) return slot;
  // Integer division drops the place within the group: slots 4, 5 and 6 all give 4, as for slot 6
  // the sum is 5 / 3 * 3 + 1.
  return (slot - 1) / 3 * 3 + 1;
}

void HelperCspGroupDigits(char* text, size_t size) {
  if (text == nullptr) return;
  const size_t length = strnlen(text, size);
  // strnlen gives size when no terminator lies inside the buffer, so the second test also turns
  // away unterminated text.
  if (length <= 4 || length >= size) return;
  static constexpr unsigned k19[] = {4, 4, 3, 4, 4};
  static constexpr unsigned k15[] = {5, 5, 5};
  static constexpr unsigned k8[] = {2, 3, 3};
  const unsigned* groups = nullptr;
  size_t groupCount = 0;
  if (length == 19) {
    groups = k19;
    groupCount = 5;
  } else if (length == 15) {
    groups = k15;
    groupCount = 3;
  } else if (length == 8) {
    groups = k8;
    groupCount = 3;
  }
  std::string out;
  size_t taken = 0;
  for (size_t g = 0; taken < length; ++g) {
    // Each table adds up to its own length, so the fallback of 4 serves only lengths without a
    // table: 10 characters become 4 4 2. Blanks count as characters, so grouping a text twice
    // would split it anew.
    const size_t run = groups != nullptr && g < groupCount ? groups[g] : 4;
    if (!out.empty()) out.push_back(' ');
    out.append(text + taken, std::min(run, length - taken));
    taken += run;
  }
  // The terminator needs a place too: 8 digits grow to 10 characters and need a buffer of 11.
  if (out.size() >= size) return;
  std::memcpy(text, out.c_str(), out.size() + 1);
}
