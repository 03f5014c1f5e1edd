/*
 * Computes the keyed digest as two SHA-1 runs through one reused context, the second hashing the
 * first one's digest behind a differently masked key block.
 */
#include "common/crypto/hmac.h"

#include <cstring>

int HmacSha1(const void* data, size_t length, const void* key, size_t keyLength,
             uint8_t out[kSha1DigestLength]) {
  // Zeros fill whatever the key leaves free: a 20-byte digest of a long key is followed by 44 of
  // them.
  uint8_t block[kSha1BlockLength] = {};
  Sha1Context context;
  if (keyLength > kSha1BlockLength) {
    Sha1Init(&context);
    Sha1Update(&context, key, keyLength);
    Sha1Final(&context, block);
  } else if (keyLength > 0) {
    std::memcpy(block, key, keyLength);
  }
  uint8_t pad[kSha1BlockLength], inner[kSha1DigestLength];
  for (size_t i = 0; i < kSha1BlockLength; ++i) pad[i] = block[i] ^ 0x36;
  Sha1Init(&context);
  Sha1Update(&context, pad, sizeof(pad));
  Sha1Update(&context, data, length);
  int result = Sha1Final(&context, inner);
  if (result == 0) {
    for (size_t i = 0; i < kSha1BlockLength; ++i) pad[i] = block[i] ^ 0x5C;
    Sha1Init(&context);
    Sha1Update(&context, pad, sizeof(pad));
    Sha1Update(&context, inner, sizeof(inner));
    // Only 84 bytes go into this outer hash, and out is first written here, after data has been
    // read.
    result = Sha1Final(&context, out);
  } else {
    std::memset(out, 0, kSha1DigestLength);
  }
  explicit_bzero(block, sizeof(block));
  explicit_bzero(pad, sizeof(pad));
  explicit_bzero(inner, sizeof(inner));
  return result;
}
