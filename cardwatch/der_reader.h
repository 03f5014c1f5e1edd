// The few DER readings the card tool makes of what its module hands it:
// a serial number's INTEGER and a certificate's outline and key usage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace cardwatch {

struct DerTlv {
  uint8_t tag = 0;
  std::span<const uint8_t> content;
  size_t size = 0;  // header and content
};

// The TLV at the start of the bytes: a one-byte tag and a definite length
// in the short or long form (up to four bytes). False when the length runs
// past the bytes.
bool DerRead(std::span<const uint8_t> bytes, DerTlv* tlv);

// The content of an INTEGER TLV such as a certificate object's serial
// number: the length in the short or long form, bounded by the bytes that
// follow the header.
std::span<const uint8_t> DerIntegerContent(std::span<const uint8_t> value);

// One whole certificate: SEQUENCE { tbsCertificate SEQUENCE, algorithm
// SEQUENCE, signature BIT STRING } spanning all the bytes.
bool DerIsCertificate(std::span<const uint8_t> der);

// The first byte of the key usage bits of a certificate (0 when the
// extension holds no bits); false when the certificate has no key usage.
bool DerKeyUsageFirstByte(std::span<const uint8_t> der, uint8_t* first);

}  // namespace cardwatch
