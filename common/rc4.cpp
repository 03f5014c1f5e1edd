/*
 * RC4 stream cipher: the key is mixed into a 256-byte permutation, whose bytes are then drawn as a
 * keystream and XORed with the data. Encrypting and decrypting are the same operation. The state
 * carries both positions between calls, so a message may be split into pieces of any length as
 * long as they are processed in order.
 */
#include "common/rc4.h"

#include <cstring>
#include <utility>

int Rc4Init(Rc4State* state, const uint8_t* key, size_t length) {
  // Refused before the state is touched; the loop below would otherwise read key[0] of an empty
  // key.
  if (length == 0) return -1;
  uint8_t* s = state->s;
  for (int n = 0; n < 256; ++n) s[n] = static_cast<uint8_t>(n);
  uint8_t j = 0;
  size_t k = 0;
  for (int n = 0; n < 256; ++n) {
    j = static_cast<uint8_t>(j + s[n] + key[k]);
    // Short keys repeat: with length 3 the indexes run 0, 1, 2, 0. Key bytes after the 256th have
    // no effect.
    if (++k == length) k = 0;
    const uint8_t t = s[n];
    s[n] = s[j];
    s[j] = t;
  }
  state->i = 0;
  state->j = 0;
  return 0;
}

namespace {

inline uint8_t NextByte(uint8_t* s, uint32_t& i, uint32_t& j) {
  i = (i + 1) & 0xFF;
  const uint32_t a = s[i];
  j = (j + a) & 0xFF;
  const uint32_t b = s[j];
  s[i] = static_cast<uint8_t>(b);
  s[j] = static_cast<uint8_t>(a);
  // a and b were read before the swap, but their sum is the same after it.
  return s[(a + b) & 0xFF];
}

// The keystream bytes in memory order of a little-endian word.
template <int... K>
inline uint64_t EightBytes(uint8_t* s, uint32_t& i, uint32_t& j, std::integer_sequence<int, K...>) {
  uint64_t stream = 0;
  ((stream |= static_cast<uint64_t>(NextByte(s, i, j)) << (8 * K)), ...);
  return stream;
}

}  // namespace

void Rc4Crypt(Rc4State* state, uint8_t* out, const uint8_t* in, size_t length) {
  uint8_t* s = state->s;
  uint32_t i = state->i & 0xFF, j = state->j & 0xFF;
  size_t n = 0;
  // Eight keystream bytes at a time, XORed as one word.
  for (; n + 8 <= length; n += 8) {
    const uint64_t stream = EightBytes(s, i, j, std::make_integer_sequence<int, 8>());
    uint64_t word;
    std::memcpy(&word, in + n, 8);
    word ^= stream;
    std::memcpy(out + n, &word, 8);
  }
  for (; n < length; ++n) out[n] = in[n] ^ NextByte(s, i, j);
  state->i = i;
  state->j = j;
}
