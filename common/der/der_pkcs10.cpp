/*
 * Adapts the certificate codec to PKCS #10 requests by swapping in the steps where a request
 * differs. Two tables list the member functions for version, subject, public key and extensions,
 * and the inherited WalkInfo and EncodeFields work through them. The requested key usage is the
 * state kept here: EncodeExtensions patches it into a fixed byte template.
 */
#include "common/der/der_pkcs10.h"

#include <cstring>

#include "common/base/trace.h"

namespace {

constexpr const char* kModule = "Der Pkcs10";

// attributes [0] { SEQUENCE { extensionRequest, SET { Extensions {
// Extension { keyUsage, OCTET STRING { BIT STRING u k } } } } } }
constexpr uint8_t kKeyUsageRequest[] = {0xA0, 0x1E, 0x30, 0x1C, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7,
                                        0x0D, 0x01, 0x09, 0x0E, 0x31, 0x0F, 0x30, 0x0D, 0x30, 0x0B, 0x06,
                                        0x03, 0x55, 0x1D, 0x0F, 0x04, 0x04, 0x03, 0x02, 0x00, 0x00};

// The unused bits of a one-byte BIT STRING: the trailing zero bits among
// bits 0 to 6, so that at least the top bit is always counted as used.
uint8_t UnusedBits(uint8_t bits) {
  // 0x80 gives 7, 0xA0 gives 5 and 0x01 gives 0; a zero byte stops at the limit of 7.
  uint8_t unused = 0;
  while (unused < 7 && (bits & (1u << unused)) == 0) ++unused;
  return unused;
}

}  // namespace

DerResult CDerPkcs10::Decode(const uint8_t* data, size_t length) {
  Clear();
  return DecodeTop(data, length, kModule);
}

DerResult CDerPkcs10::DecodeInfo(const uint8_t* tlv, size_t length) {
  static constexpr Field kFields[] = {
      {"version", static_cast<FieldDecoder>(&CDerPkcs10::DecodeVersion)},
      {"subject", static_cast<FieldDecoder>(&CDerPkcs10::DecodeSubject)},
      {"publicKey", static_cast<FieldDecoder>(&CDerPkcs10::DecodePublicKey)},
      {"extensions", static_cast<FieldDecoder>(&CDerPkcs10::DecodeExtensions)},
  };
  return WalkInfo(tlv, length, kFields, 4, 2, kModule);
}

DerResult CDerPkcs10::EncodeInfo(uint8_t* out, size_t* length) {
  static constexpr EncodedField kFields[] = {
      {"version", static_cast<FieldEncoder>(&CDerPkcs10::EncodeVersion)},
      {"subject", static_cast<FieldEncoder>(&CDerPkcs10::EncodeSubject)},
      {"public key", static_cast<FieldEncoder>(&CDerPkcs10::EncodePublicKey)},
      {"extensions", static_cast<FieldEncoder>(&CDerPkcs10::EncodeExtensions)},
  };
  return EncodeFields(kFields, 4, kModule, out, length);
}

DerResult CDerPkcs10::DecodeVersion(const uint8_t* tlv, size_t length, bool* notMine) {
  // Set before the tag is looked at, so a request without an INTEGER still counts as having
  // version 0.
  versionPresent_ = true;
  version_ = 0;
  if (tlv[0] != kDerInteger) {
    *notMine = true;
    return kDerOk;
  }
  // Takes one content byte: 02 01 00 is version 0, while a two-byte number makes length 4 and is
  // refused.
  if (length != 3 || tlv[1] != 1) return kDerBadEncoding;
  version_ = tlv[2];
  return kDerOk;
}

DerResult CDerPkcs10::EncodeVersion(uint8_t* out, size_t* length) {
  return DerEncodeInteger(kDerInteger, version_, out, length);
}

DerResult CDerPkcs10::EncodeExtensions(uint8_t* out, size_t* length) {
  // Asking for no usage still writes the attributes, as the empty element A0 00: PKCS #10 does not
  // let the field be left out.
  if (requestedKeyUsage_ == 0) {
    if (*length < 2) return kDerBufferTooSmall;
    out[0] = 0xA0;
    out[1] = 0;
    *length = 2;
    return kDerOk;
  }
  if (*length < sizeof(kKeyUsageRequest)) return kDerBufferTooSmall;
  std::memcpy(out, kKeyUsageRequest, sizeof(kKeyUsageRequest));
  // The last two template bytes are the unused-bit count and the usage bits, so 0x80 makes them 07
  // 80. The size never changes, which keeps the lengths inside the template right.
  out[sizeof(kKeyUsageRequest) - 2] = UnusedBits(requestedKeyUsage_);
  out[sizeof(kKeyUsageRequest) - 1] = requestedKeyUsage_;
  *length = sizeof(kKeyUsageRequest);
  return kDerOk;
}
