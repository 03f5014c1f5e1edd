#include "cardwatch/der_reader.h"

#include <algorithm>

namespace cardwatch {
namespace {

constexpr uint8_t kSequence = 0x30;
constexpr uint8_t kBitString = 0x03;
constexpr uint8_t kOctetString = 0x04;
constexpr uint8_t kObjectId = 0x06;
constexpr uint8_t kExtensions = 0xA3;                   // [3] EXPLICIT of TBSCertificate
constexpr uint8_t kKeyUsageOid[] = {0x55, 0x1D, 0x0F};  // 2.5.29.15

// The length after the tag: its value and the bytes it takes, or false.
bool ReadLength(std::span<const uint8_t> bytes, size_t* length, size_t* taken) {
  if (bytes.empty()) return false;
  const uint8_t first = bytes[0];
  if (first < 0x80) {
    *length = first;
    *taken = 1;
    return true;
  }
  const size_t count = first & 0x7F;
  // 0x80 is the indefinite form, which DER has not.
  if (count == 0 || count > 4 || bytes.size() < 1 + count) return false;
  size_t value = 0;
  for (size_t i = 1; i <= count; ++i) value = (value << 8) | bytes[i];
  *length = value;
  *taken = 1 + count;
  return true;
}

// The TLVs inside a content, in order; false when one runs past it.
template <typename Visit>
bool ForEach(std::span<const uint8_t> content, Visit visit) {
  while (!content.empty()) {
    DerTlv tlv;
    if (!DerRead(content, &tlv)) return false;
    if (!visit(tlv)) return true;
    content = content.subspan(tlv.size);
  }
  return true;
}

bool ReadWhole(std::span<const uint8_t> bytes, uint8_t tag, DerTlv* tlv) {
  return DerRead(bytes, tlv) && tlv->tag == tag && tlv->size == bytes.size();
}

}  // namespace

bool DerRead(std::span<const uint8_t> bytes, DerTlv* tlv) {
  // Tags above 30 (a low five bits of 0x1F) do not occur in what is read here.
  if (bytes.size() < 2 || (bytes[0] & 0x1F) == 0x1F) return false;
  size_t length = 0, taken = 0;
  if (!ReadLength(bytes.subspan(1), &length, &taken)) return false;
  const size_t header = 1 + taken;
  if (length > bytes.size() - header) return false;
  tlv->tag = bytes[0];
  tlv->content = bytes.subspan(header, length);
  tlv->size = header + length;
  return true;
}

std::span<const uint8_t> DerIntegerContent(std::span<const uint8_t> value) {
  size_t length = 0, taken = 0;
  if (value.size() < 2 || !ReadLength(value.subspan(1), &length, &taken)) return {};
  const std::span<const uint8_t> rest = value.subspan(1 + taken);
  return rest.first(std::min(length, rest.size()));
}

bool DerIsCertificate(std::span<const uint8_t> der) {
  DerTlv certificate;
  if (!ReadWhole(der, kSequence, &certificate)) return false;
  uint8_t tags[3] = {};
  size_t count = 0;
  const bool read = ForEach(certificate.content, [&](const DerTlv& part) {
    if (count < 3) tags[count] = part.tag;
    ++count;
    return true;
  });
  return read && count == 3 && tags[0] == kSequence && tags[1] == kSequence && tags[2] == kBitString;
}

bool DerKeyUsageFirstByte(std::span<const uint8_t> der, uint8_t* first) {
  if (!DerIsCertificate(der)) return false;
  DerTlv certificate, tbs;
  DerRead(der, &certificate);
  DerRead(certificate.content, &tbs);
  std::span<const uint8_t> extensions;
  ForEach(tbs.content, [&](const DerTlv& field) {
    if (field.tag != kExtensions) return true;
    DerTlv list;
    if (ReadWhole(field.content, kSequence, &list)) extensions = list.content;
    return false;
  });
  bool found = false;
  ForEach(extensions, [&](const DerTlv& extension) {
    DerTlv oid;
    if (extension.tag != kSequence || !DerRead(extension.content, &oid) || oid.tag != kObjectId ||
        !std::equal(oid.content.begin(), oid.content.end(), std::begin(kKeyUsageOid),
                    std::end(kKeyUsageOid))) {
      return true;
    }
    // The value is the last part: after the identifier and the optional
    // critical flag.
    std::span<const uint8_t> value;
    ForEach(extension.content.subspan(oid.size), [&](const DerTlv& part) {
      if (part.tag == kOctetString) value = part.content;
      return true;
    });
    DerTlv bits;
    if (!ReadWhole(value, kBitString, &bits)) return false;
    // The first content byte counts the unused bits of the last one.
    *first = bits.content.size() >= 2 ? bits.content[1] : 0;
    found = true;
    return false;
  });
  return found;
}

}  // namespace cardwatch
