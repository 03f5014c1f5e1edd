#include "common/crypto/rc4.h"

#include <cstring>

int Rc4Init(Rc4State* state, const uint8_t* key, size_t length) {
  if (length == 0) return -1;
  uint32_t* s = state->s;
  for (uint32_t n = 0; n < 256; ++n) s[n] = n;
  uint32_t j = 0;
  size_t k = 0;
  for (int n = 0; n < 256; ++n) {
    j = (j + s[n] + key[k]) & 0xFF;
    if (++k == length) k = 0;
    const uint32_t t = s[n];
    s[n] = s[j];
    s[j] = t;
  }
  state->i = 0;
  state->j = 0;
  return 0;
}

namespace {

// One keystream byte: base[i] is the entry at the index already advanced. j
// runs unmasked (only its low byte matters) so the mask stays off the chain
// from byte to byte.
inline uint32_t Step(uint32_t* s, uint32_t* base, uint32_t i, uint32_t& j) {
  const uint32_t a = base[i];
  j += a;
  const uint32_t b = s[j & 0xFF];
  base[i] = b;
  s[j & 0xFF] = a;
  return s[(a + b) & 0xFF];
}

}  // namespace

void Rc4Crypt(Rc4State* state, uint8_t* out, const uint8_t* in, size_t length) {
  uint32_t* s = state->s;
  uint32_t i = state->i & 0xFF, j = state->j & 0xFF;
  size_t n = 0;
  // Eight keystream bytes at a time, XORed as one word.
  for (; n + 8 <= length; n += 8) {
    uint64_t stream = 0;
    if (i < 248) {
      // i + 1 .. i + 8 stay inside the box: fixed offsets, no masks.
      uint32_t* t = s + i;
#pragma GCC unroll 8
      for (int k = 0; k < 8; ++k) stream |= static_cast<uint64_t>(Step(s, t, k + 1, j)) << (8 * k);
      i += 8;
    } else {
#pragma GCC unroll 8
      for (int k = 0; k < 8; ++k) stream |= static_cast<uint64_t>(Step(s, s, (i + 1 + k) & 0xFF, j)) << (8 * k);
      i = (i + 8) & 0xFF;
    }
    uint64_t word;
    std::memcpy(&word, in + n, 8);
    word ^= stream;
    std::memcpy(out + n, &word, 8);
  }
  for (; n < length; ++n) {
    i = (i + 1) & 0xFF;
    out[n] = static_cast<uint8_t>(in[n] ^ Step(s, s, i, j));
  }
  state->i = i;
  state->j = j & 0xFF;
}
