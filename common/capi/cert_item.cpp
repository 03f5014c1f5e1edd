/*
 * Answers questions about single certificates and gathers them into lists, from both the
 * certificate store and PKCS #11 tokens. Functions work either on a CertItem, which holds a
 * decoded certificate and the slot it came from, or on raw DER, which they decode for the one
 * call. A list is a fixed array of owned pointers in which null marks a free place.
 * CertItemCollect fills it through CertItemListAdd, and CertItemBuildChain appends issuers to a
 * chain. CertItemFind searches the tokens first and turns to the address book only when they have
 * no match.
 */
#include "common/capi/cert_item.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "common/base/encode.h"
#include "common/base/trace.h"
#include "common/capi/cert_text.h"
#include "common/capi/helper_csp.h"
#include "common/crypto/sha1.h"
#include "common/pkcs11/helper_pkcs11.h"
#include "common/pkcs11/helper_pkcs11_session.h"
#include "common/pkcs11/wrapper_pkcs11.h"
#include "platform/clock.h"

namespace {

constexpr const char* kSubjectKeyIdentifier = "2.5.29.14";
constexpr size_t kFindBufferSize = 16384;
constexpr size_t kDisplayNameRoom = 1024;


bool AllDigits(const char* text, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// A UTCTime (11 or 13 characters) or GeneralizedTime (15) text as the 14
// digits YYYYMMDDHHMMSS; UTCTime years below 50 are 20YY.
bool NormalTime(const char* text, size_t length, char out[15]) {
  // All characters before the Z must be digits, which lets callers take the result apart with
  // TwoDigits without checking again.
  if (length < 11 || text[length - 1] != 'Z' || !AllDigits(text, length - 1)) return false;
  if (length == 11 || length == 13) {
    // The first digit alone picks the century: 491231235959Z becomes 20491231235959, and
    // 500101000000Z becomes 19500101000000.
    out[0] = text[0] < '5' ? '2' : '1';
    out[1] = text[0] < '5' ? '0' : '9';
    std::memcpy(out + 2, text, length - 1);
    // The 11-character form has no seconds, so its ten digits end at index 11 and "00" completes
    // the text.
    if (length == 11) std::memcpy(out + 12, "00", 2);
  } else if (length == 15) {
    std::memcpy(out, text, 14);
  } else {
    return false;
  }
  out[14] = '\0';
  return true;
}

// Writes the current time in UTC in the same 14-digit form as NormalTime, so the two can be
// compared as strings.
void NowText(char out[15]) {
  const time_t now = static_cast<time_t>(platform::WallNow().seconds);
  tm parts {};
  gmtime_r(&now, &parts);
  char text[64];
  // The modulo keeps the year at four digits, so that the date and time fill exactly the 14
  // characters copied below.
  std::snprintf(text, sizeof text, "%.4d%.2d%.2d%.2d%.2d%.2d", (parts.tm_year + 1900) % 10000, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  std::memcpy(out, text, 14);
  out[14] = '\0';
}

std::string TimeText(const DerValue& tlv) {
  if (tlv.data == nullptr || tlv.length < 2) return {};
  // Skips the tag and a one-byte length. Time texts are far shorter than 128 bytes, so DER uses no
  // longer length form: 17 0D is followed by 13 characters.
  return std::string(reinterpret_cast<const char*>(tlv.data) + 2, tlv.length - 2);
}

// Needs two characters already known to be digits.
int TwoDigits(const char* text) { return (text[0] - '0') * 10 + (text[1] - '0'); }

// Formats the name in a buffer of its own first, so a name is cut only at 1023 bytes; fitting it
// into the caller's room is left to CertCopyIfFits.
bool DisplayNameUtf8(const CDerCertificate& certificate, char* text, size_t capacity) {
  std::vector<char> buffer(kDisplayNameRoom, '\0');
  if (!CertItemFormatSubjectName(certificate.SubjectText().c_str(), buffer.data(), buffer.size())) return false;
  return CertCopyIfFits(buffer.data(), text, capacity);
}

bool ThumbprintText(const uint8_t* der, size_t length, int number, std::string* text) {
  if (der == nullptr || length == 0) return false;
  uint8_t digest[kSha1DigestLength];
  Sha1Context sha;
  Sha1Init(&sha);
  Sha1Update(&sha, der, length);
  if (Sha1Final(&sha, digest) != 0) return false;
  char hex[64] = {};
  BytesToHex(digest, sizeof digest, hex, sizeof hex);
  for (char* c = hex; *c != '\0'; ++c) *c = static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
  char tail[24];
  // Appends the number even when it is 0, so the text is 40 upper-case digits followed by, for
  // example, " (0)".
  std::snprintf(tail, sizeof tail, " (%d)", number);
  *text = std::string(hex) + tail;
  return true;
}

}  // namespace

// Returns an item that the caller owns and releases with CertItemFree, or null for empty input,
// lack of memory or DER that does not decode.
CertItem* CertItemCreate(const uint8_t* der, size_t length) {
  if (der == nullptr || length == 0) return nullptr;
  auto* item = new (std::nothrow) CertItem();
  if (item == nullptr) return nullptr;
  if (item->certificate.Decode(der, length) != kDerOk) {
    delete item;
    return nullptr;
  }
  return item;
}

// The copy is decoded afresh from the encoding alone, so the source's slot and baseSlot are not
// carried over.
CertItem* CertItemDuplicate(const CertItem* item) {
  const uint8_t* der = nullptr;
  size_t length = 0;
  if (!CertItemGetEncoding(item, &der, &length)) return nullptr;
  return CertItemCreate(der, length);
}

void CertItemFree(CertItem* item) { delete item; }

// An empty encoding counts as failure, so after true the caller has at least one byte to read. A
// null item leaves both outputs untouched; der and length themselves must not be null.
bool CertItemGetEncoding(const CertItem* item, const uint8_t** der, size_t* length) {
  if (item == nullptr) return false;
  return item->certificate.GetEncoding(der, length) == kDerOk && *der != nullptr && *length > 0;
}

// Compares the full encodings, which is stricter than capi::CompareCertificate with its issuer and
// serial number. Two null items are not equal.
bool CertItemEqual(const CertItem* a, const CertItem* b) {
  const uint8_t *da = nullptr, *db = nullptr;
  size_t la = 0, lb = 0;
  if (!CertItemGetEncoding(a, &da, &la) || !CertItemGetEncoding(b, &db, &lb)) return false;
  return la == lb && std::memcmp(da, db, la) == 0;
}

bool CertItemIsCA(const CertItem* item) { return item != nullptr && item->certificate.IsCA(); }

bool CertItemIsCaDer(const uint8_t* der, size_t length) {
  CDerCertificate certificate;
  return der != nullptr && certificate.Decode(der, length) == kDerOk && certificate.IsCA();
}

bool CertItemIsSelfSigned(const CertItem* item) { return item != nullptr && item->certificate.IsSelfSigned(); }

// The first byte of the keyUsage bits AND mask; false without keyUsage.
static bool FirstKeyUsageByte(const CDerCertificate& certificate, uint8_t mask) {
  const DerValue& bits = certificate.KeyUsage();
  return bits.data != nullptr && bits.length > 0 && (bits.data[0] & mask) != 0;
}

// One bit in common with the mask is enough: mask 0xC0 accepts a certificate with either of the
// two top bits. A mask of 0 never matches.
bool CertItemHasKeyUsage(const CertItem* item, uint8_t mask) {
  return item != nullptr && FirstKeyUsageByte(item->certificate, mask);
}

bool CertItemHasKeyUsageDer(const uint8_t* der, size_t length, uint8_t mask) {
  CDerCertificate certificate;
  return der != nullptr && length > 0 && certificate.Decode(der, length) == kDerOk &&
         FirstKeyUsageByte(certificate, mask);
}

// Issuer and serial must be passed as whole TLVs, tag and length included, because they are
// compared with the decoded fields byte for byte.
bool CertItemMatchIssuerSerial(const uint8_t* der, size_t length, const uint8_t* issuer, size_t issuerLength,
                               const uint8_t* serial, size_t serialLength) {
  CDerCertificate certificate;
  if (der == nullptr || certificate.Decode(der, length) != kDerOk) return false;
  return capi::SameBytes(certificate.Issuer(), issuer, issuerLength) &&
         capi::SameBytes(certificate.SerialNumber(), serial, serialLength);
}

bool CertItemGetNameAttribute(const char* name, const char* oid, char* value, size_t capacity) {
  if (value == nullptr || capacity == 0) return false;
  value[0] = '\0';
  if (name == nullptr || oid == nullptr || oid[0] == '\0') return false;
  const size_t oidLength = std::strlen(oid);
  const char* at = name;
  while ((at = std::strstr(at, oid)) != nullptr) {
    // A longer identifier that ends in this one is another attribute.
    const bool starts = at == name || at[-1] == ' ' || at[-1] == ',' || at[-1] == '+';
    if (starts && at[oidLength] == '=') break;
    at += oidLength;
  }
  if (at == nullptr) return false;
  const char* begin = at + oidLength + 1;
  const char* end = nullptr;
  // A quoted value may contain ',' or '+', so it runs to the closing quote, or to the end of the
  // text without one. The quotes stay in the result.
  if (*begin == '"') {
    end = std::strchr(begin + 1, '"');
    end = end != nullptr ? end + 1 : begin + std::strlen(begin);
  } else {
    end = begin + std::strcspn(begin, ",+");
    while (end > begin && end[-1] == ' ') --end;
  }
  size_t length = static_cast<size_t>(end - begin);
  // A value that is too long is cut and still reported as found; only an empty value gives false.
  if (length > capacity - 1) length = capacity - 1;
  std::memcpy(value, begin, length);
  value[length] = '\0';
  return length > 0;
}

bool CertItemFormatSubjectName(const char* subject, char* text, size_t capacity) {
  if (text == nullptr || capacity == 0) return false;
  text[0] = '\0';
  if (subject == nullptr) return false;
  // If this attribute is present it is the whole display name; the parts below are joined only
  // without it.
  if (CertItemGetNameAttribute(subject, "2.5.4.41", text, capacity)) return true;
  static constexpr const char* kParts[] = {"2.5.4.3", "2.5.4.5", "2.5.4.11", "2.5.4.10"};
  size_t used = 0;
  for (const char* oid : kParts) {
    if (capacity - used <= 2) break;
    // The two bytes held back are for the separator. With capacity 10 and nothing used yet, a
    // value takes at most 7 characters, and ", " with its terminator then ends at index 9.
    if (!CertItemGetNameAttribute(subject, oid, text + used, capacity - used - 2)) continue;
    used += std::strlen(text + used);
    std::memcpy(text + used, ", ", 3);
    used += 2;
  }
  // Every part added a separator behind itself, so the last one is taken off again.
  if (used >= 2) used -= 2;
  text[used] = '\0';
  return used > 0;
}

bool CertItemGetDisplayName(const CertItem* item, char* text, size_t capacity) {
  if (item == nullptr || text == nullptr || capacity == 0) return false;
  // The subject is converted before formatting, so the name goes straight into the caller's buffer
  // and is cut there if it is too long.
  const std::string subject = CertUtf8ToAnsi(item->certificate.SubjectText());
  return CertItemFormatSubjectName(subject.c_str(), text, capacity);
}

bool CertItemGetDisplayNameUtf8(const CertItem* item, char* text, size_t capacity) {
  return item != nullptr && DisplayNameUtf8(item->certificate, text, capacity);
}

bool CertItemGetDisplayNameDer(const uint8_t* der, size_t length, char* text, size_t capacity) {
  CDerCertificate certificate;
  return der != nullptr && certificate.Decode(der, length) == kDerOk &&
         DisplayNameUtf8(certificate, text, capacity);
}

// A which of 0 selects the subject, any other value the issuer.
bool CertItemGetSubjectOrIssuer(const CertItem* item, int which, char* text, size_t capacity) {
  if (item == nullptr) return false;
  const std::string name =
      CertUtf8ToAnsi(which == 0 ? item->certificate.SubjectText() : item->certificate.IssuerText());
  return !name.empty() && CertCopyIfFits(name, text, capacity);
}

// Hands out the times as they stand in the certificate, such as 250101000000Z, so callers
// normalise them before comparing. Both must be present, and on false notBefore may already have
// been written.
bool CertItemGetValidity(const CertItem* item, char* notBefore, size_t beforeCapacity, char* notAfter,
                         size_t afterCapacity) {
  if (item == nullptr) return false;
  const std::string before = TimeText(item->certificate.NotBefore());
  const std::string after = TimeText(item->certificate.NotAfter());
  if (before.empty() || after.empty()) return false;
  return CertCopyIfFits(before, notBefore, beforeCapacity) && CertCopyIfFits(after, notAfter, afterCapacity);
}

bool CertItemIsTimeValid(const CertItem* item) {
  char before[32], after[32], from[15], until[15], now[15];
  if (!CertItemGetValidity(item, before, sizeof before, after, sizeof after)) return false;
  if (!NormalTime(before, std::strlen(before), from) || !NormalTime(after, std::strlen(after), until)) {
    return false;
  }
  NowText(now);
  // Fixed-width digits from year down to second sort as text in time order, so strcmp suffices.
  // Both limits belong to the valid period.
  return std::strcmp(from, now) <= 0 && std::strcmp(now, until) <= 0;
}

// Gives -1 when the validity cannot be read, including a missing notBefore, and 0 when the expiry
// time has passed.
int64_t CertItemGetSecondsToExpiry(const CertItem* item) {
  char before[32], after[32], until[15], now[15];
  if (!CertItemGetValidity(item, before, sizeof before, after, sizeof after)) return -1;
  if (!NormalTime(after, std::strlen(after), until)) return -1;
  NowText(now);
  if (std::strcmp(now, until) > 0) return 0;
  tm parts {};
  // tm counts years from 1900 and months from 0: 2049 is built as 20 * 100 + 49 and stored as 149,
  // December as 11.
  parts.tm_year = (TwoDigits(until) * 100 + TwoDigits(until + 2)) - 1900;
  parts.tm_mon = TwoDigits(until + 4) - 1;
  parts.tm_mday = TwoDigits(until + 6);
  parts.tm_hour = TwoDigits(until + 8);
  parts.tm_min = TwoDigits(until + 10);
  parts.tm_sec = TwoDigits(until + 12);
  // timegm reads the fields as UTC, which the Z of the certificate time calls for; mktime would
  // shift the result by the local zone.
  return static_cast<int64_t>(timegm(&parts)) - platform::WallNow().seconds;
}

void CertItemFormatDate(const char* time, char* date, size_t capacity) {
  if (date == nullptr || capacity == 0) return;
  date[0] = '\0';
  // The result needs 11 bytes, ten characters and the terminator. With less room, or with a time
  // of another form, date stays empty.
  if (time == nullptr || capacity < 11) return;
  const size_t length = std::strlen(time);
  if (length == 0 || time[length - 1] != 'Z') return;
  char digits[9];
  if (length == 13) {
    std::memcpy(digits, time[0] < '6' ? "20" : "19", 2);
    std::memcpy(digits + 2, time, 6);
  } else if (length == 15) {
    std::memcpy(digits, time, 8);
  } else {
    return;
  }
  // digits has no terminator; the precisions stop each read in time. 20300615120000Z gives
  // 2030-06-15.
  std::snprintf(date, capacity, "%.4s-%.2s-%.2s", digits, digits + 4, digits + 6);
}

// Either output may be left out by passing null or no room. True means that at least one of them
// was produced, so a caller that needs both must check that each is not empty.
bool CertItemGetNameAndExpiry(const uint8_t* der, size_t length, char* name, size_t nameCapacity, char* date,
                              size_t dateCapacity) {
  CertItem* item = CertItemCreate(der, length);
  if (item == nullptr) return false;
  bool produced = false;
  if (name != nullptr && nameCapacity > 0) {
    name[0] = '\0';
    if (CertItemGetDisplayName(item, name, nameCapacity)) {
      // The display name may join several attributes with commas; only the text before the first
      // comma is kept.
      if (char* comma = std::strchr(name, ',')) *comma = '\0';
      produced = name[0] != '\0';
    }
  }
  if (date != nullptr && dateCapacity > 0) {
    date[0] = '\0';
    const std::string after = TimeText(item->certificate.NotAfter());
    char formatted[16] = {};
    CertItemFormatDate(after.c_str(), formatted, sizeof formatted);
    const std::string text = CertUtf8ToAnsi(formatted);
    if (!text.empty() && CertCopyIfFits(text, date, dateCapacity)) produced = true;
  }
  CertItemFree(item);
  return produced;
}

bool CertItemGetExtension(const CertItem* item, const char* oid, const uint8_t** value, size_t* length) {
  return item != nullptr && oid != nullptr && item->certificate.GetExtension(oid, value, length) == kDerOk;
}

bool CertItemGetThumbprint(const uint8_t* der, size_t length, int number, char* text, size_t capacity) {
  std::string thumbprint;
  // Room for the largest thumbprint text is demanded up front, whatever this number needs, so
  // success does not depend on how many digits the number has.
  if (text == nullptr || capacity < kCertItemThumbprintSize || !ThumbprintText(der, length, number, &thumbprint)) {
    return false;
  }
  return CertCopyIfFits(thumbprint, text, capacity);
}

bool CertItemGetThumbprintW(const uint8_t* der, size_t length, int number, char16_t* text, size_t capacity) {
  std::string thumbprint;
  if (text == nullptr || capacity < kCertItemThumbprintSize || !ThumbprintText(der, length, number, &thumbprint) ||
      thumbprint.size() >= capacity) {
    return false;
  }
  // The loop runs through size() to copy the terminator too. Widening byte by byte works because
  // the text is plain ASCII.
  for (size_t i = 0; i <= thumbprint.size(); ++i) text[i] = static_cast<char16_t>(thumbprint.c_str()[i]);
  return true;
}

bool CertItemMatchThumbprint(const char* text, int number, const uint8_t* der, size_t length) {
  // An empty text must be refused here: the comparisons below would cover no characters and match
  // every certificate.
  if (text == nullptr || text[0] == '\0') return false;
  std::string thumbprint;
  if (!ThumbprintText(der, length, number, &thumbprint)) return false;
  const size_t textLength = std::strlen(text);
  if (number == 0) {
    // With number 0 at most 40 characters count, so a suffix such as " (2)" in the text is
    // ignored. A shorter text matches as a prefix, in either letter case.
    const size_t count = std::min({size_t{40}, thumbprint.size(), textLength});
    return strncasecmp(text, thumbprint.c_str(), count) == 0;
  }
  // With another number the suffix takes part, but the text may still be just a prefix of the full
  // form.
  return textLength <= thumbprint.size() && strncasecmp(text, thumbprint.c_str(), textLength) == 0;
}

bool CertItemGetSubjectKeyId(const uint8_t* der, size_t length, uint8_t* out, size_t* outLength) {
  CDerCertificate certificate;
  const uint8_t* value = nullptr;
  size_t valueLength = 0;
  // outLength holds the room on entry and the size on return. The room must exceed the value by at
  // least one byte: 24 bytes need a room of 25. The value is copied with its OCTET STRING headers.
  if (der == nullptr || out == nullptr || outLength == nullptr || certificate.Decode(der, length) != kDerOk ||
      certificate.GetExtension(kSubjectKeyIdentifier, &value, &valueLength) != kDerOk ||
      valueLength >= *outLength) {
    return false;
  }
  std::memcpy(out, value, valueLength);
  *outLength = valueLength;
  return true;
}

bool CertItemMatchKeyId(const uint8_t* keyId, size_t keyIdLength, const uint8_t* der, size_t length) {
  CDerCertificate certificate;
  const uint8_t* value = nullptr;
  size_t valueLength = 0;
  if (keyId == nullptr || keyIdLength == 0 || der == nullptr || certificate.Decode(der, length) != kDerOk ||
      certificate.GetExtension(kSubjectKeyIdentifier, &value, &valueLength) != kDerOk) {
    return false;
  }
  // The identifier stands at the end of the extension value, behind the headers, so the tail is
  // compared. With a 24-byte value and a 20-byte identifier the comparison starts at offset 4.
  return valueLength >= keyIdLength && std::memcmp(value + valueLength - keyIdLength, keyId, keyIdLength) == 0;
}

// Returns true only when a new entry was placed. Matching an entry already there gives false, even
// if that entry took over the slot.
bool CertItemListAdd(CertItem** list, size_t capacity, CK_SLOT_ID slot, const uint8_t* der, size_t length) {
  if (list == nullptr || der == nullptr || length == 0) return false;
  size_t free = capacity;
  for (size_t i = 0; i < capacity; ++i) {
    if (list[i] == nullptr) {
      free = i;
      break;
    }
  }
  if (free == capacity) return false;
  CertItem* item = CertItemCreate(der, length);
  if (item == nullptr) return false;
  // Slot 0 means that the certificate comes from no token, and baseSlot 0 marks such an entry in
  // the list.
  const CK_SLOT_ID baseSlot = slot != 0 ? HelperCspGetBaseSlot(slot) : 0;
  for (size_t i = 0; i < capacity; ++i) {
    CertItem* other = list[i];
    if (other == nullptr || !CertItemEqual(other, item)) continue;
    // An entry without a token takes over the slot of the token that holds the same certificate,
    // so it appears once and its slot is known.
    if (other->baseSlot == 0) {
      other->baseSlot = baseSlot;
      other->slot = slot;
      CertItemFree(item);
      return false;
    }
    // The same certificate is kept once per base slot; copies under two different base slots both
    // stay in the list.
    if (other->baseSlot == baseSlot) {
      CertItemFree(item);
      return false;
    }
  }
  item->baseSlot = baseSlot;
  item->slot = slot;
  list[free] = item;
  return true;
}

void CertItemListFree(CertItem** list, size_t capacity) {
  if (list == nullptr) return;
  for (size_t i = 0; i < capacity; ++i) {
    CertItemFree(list[i]);
    // Clearing the places leaves the array ready for reuse, and a second call does no harm.
    list[i] = nullptr;
  }
}

bool CertItemCollect(CertItem** list, size_t capacity, uint8_t keyUsageMask, const char* issuerFilter,
                     const char* subjectFilter, bool addressBookOnly, bool includeStore) {
  bool added = false;
  // The store is read before the tokens so that CertItemListAdd can give a store entry the slot of
  // a token with the same certificate. In the reverse order both entries would stay.
  if (includeStore) {
    std::vector<HelperCspContext> contexts(capacity);
    HelperCspCollectCertificates(addressBookOnly ? "addressbook" : "MY", contexts.data(), contexts.size(),
                                 keyUsageMask, issuerFilter, subjectFilter);
    for (const HelperCspContext& context : contexts) {
      if (context && CertItemListAdd(list, capacity, 0, context->Der().data(), context->Der().size())) added = true;
    }
  }
  if (!addressBookOnly) {
    std::vector<TokenCertEntry> table(capacity);
    HelperPkcs11UpdateCertificateTable(keyUsageMask, issuerFilter, subjectFilter, table.data(), table.size());
    for (TokenCertEntry& entry : table) {
      // Unused table entries are recognised by a negative baseSlot. The clearing below is done for
      // every entry, whether or not it was added.
      if (entry.baseSlot >= 0 && CertItemListAdd(list, capacity, entry.slot, entry.der, entry.derLength)) {
        added = true;
      }
      HelperCspClearCertEntry(&entry);
    }
  }
  return added;
}

// The list must have kCertItemChainSize places, with null behind the last item. The incoming count
// is only tested for 0; the real length is found by scanning.
bool CertItemBuildChain(CertItem** list, size_t* count, bool lookInRoot) {
  if (list == nullptr || count == nullptr || *count == 0 || list[0] == nullptr) return false;
  size_t used = 0;
  while (used < kCertItemChainSize && list[used] != nullptr) ++used;
  const uint8_t* der = nullptr;
  size_t length = 0;
  if (CertItemGetEncoding(list[used - 1], &der, &length)) {
    // One place is for the starting certificate and the others match the free places in the list:
    // with two items present, kCertItemChainSize - 1 in all.
    std::vector<HelperCspContext> chain(kCertItemChainSize - used + 1);
    chain[0] = capi::CCertContext::Create(der, length);
    size_t found = chain.size();
    if (chain[0] && HelperCspBuildChain(chain.data(), &found, lookInRoot)) {
      // Starts at 1 because chain[0] is the certificate already at the end of the list.
      for (size_t i = 1; i < found && used < kCertItemChainSize; ++i) {
        CertItem* issuer = CertItemCreate(chain[i]->Der().data(), chain[i]->Der().size());
        if (issuer == nullptr) break;
        list[used++] = issuer;
      }
    }
  }
  *count = used;
  // Finding no issuer is no failure: the list stays as it was and count gives its length.
  return used > 0;
}

// A thumbprint, if given, decides alone and the key identifier is ignored. Both outputs are
// optional, so the call can serve as a mere test of existence.
bool CertItemFind(const char* thumbprint, const uint8_t* keyId, size_t keyIdLength, CertItem** item,
                  CK_SLOT_ID* slot) {
  if (item != nullptr) *item = nullptr;
  std::vector<uint8_t> buffer(kFindBufferSize);
  size_t found = 0;
  CK_SLOT_ID foundSlot = 0;
  std::vector<CK_SLOT_ID> slots;
  if (helperpkcs11::TokenSlots(&slots)) {
    for (CK_SLOT_ID candidate : slots) {
      helperpkcs11::CSession session;
      // A token that cannot be opened is skipped, so it does not keep the search from the others.
      if (session.Open(candidate, true) != CKR_OK) continue;
      uint32_t state = 0;
      bool modifiable = false;
      char label[80];
      size_t length = buffer.size();
      while (HelperPkcs11NextCertificate(session.get(), buffer.data(), &length, label, sizeof label, &modifiable,
                                         &state)) {
        const bool match = thumbprint != nullptr ? CertItemMatchThumbprint(thumbprint, 0, buffer.data(), length)
                                                 : CertItemMatchKeyId(keyId, keyIdLength, buffer.data(), length);
        if (match) {
          found = length;
          foundSlot = candidate;
          break;
        }
        // The length was overwritten with the size of the last certificate and must offer the full
        // buffer again, or a larger certificate after it would not fit.
        length = buffer.size();
      }
      if (found > 0) break;
    }
  }
  if (found == 0) {
    // foundSlot is still 0 here, which tells the caller that the certificate came from no token.
    HelperCspContext context = HelperCspFindCertificate("AddressBook", thumbprint, keyId, keyIdLength);
    if (context && context->Der().size() < kFindBufferSize) {
      found = context->Der().size();
      std::memcpy(buffer.data(), context->Der().data(), found);
    }
  }
  if (found == 0) return false;
  if (slot != nullptr) *slot = foundSlot;
  if (item != nullptr) {
    *item = CertItemCreate(buffer.data(), found);
    if (*item == nullptr) return false;
  }
  return true;
}
