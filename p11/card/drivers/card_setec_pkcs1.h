// PKCS #1 v1.5 blocks the SetCOS driver builds and takes apart itself: the
// signature block when the card is to do raw RSA only, and the encryption
// block of a raw decipherment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// 00 01 FF.. 00 data, k bytes; false (nothing written) when data does not
// leave room for the eight FF bytes.
inline bool SetecPadPkcs1Type1(const uint8_t* data, size_t length, uint8_t* block, size_t k) {
  if (k < 11 || length > k - 11 || (length > 0 && data == nullptr)) return false;
  block[0] = 0x00;
  block[1] = 0x01;
  std::memset(block + 2, 0xFF, k - 3 - length);
  block[k - length - 1] = 0x00;
  if (length > 0) std::memcpy(block + k - length, data, length);
  return true;
}

// 00 02, at least eight non-zero bytes, 00, data: *start is where the data
// begins. The whole block is looked at, whatever its content.
inline bool SetecRemovePkcs1Type2(const uint8_t* block, size_t length, size_t* start) {
  if (length < 11) return false;
  size_t separator = 0;
  for (size_t i = 2; i < length; ++i) {
    if (separator == 0 && block[i] == 0x00) separator = i;
  }
  if (block[0] != 0x00 || block[1] != 0x02 || separator < 10) return false;
  *start = separator + 1;
  return true;
}
