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

// One keystream byte. a is the entry at the index (already advanced); the
// entry after it is loaded before this step's stores, so the next step's j
// does not wait on them, and is fixed up when j lands on it. j runs unmasked
// (only its low byte matters) so the mask stays off the chain from byte to
// byte.
inline uint32_t Step(uint32_t* s, uint32_t* base, uint32_t at, uint32_t next, uint32_t& j, uint32_t& a) {
  j += a;
  const uint32_t swap = j & 0xFF;
  const uint32_t b = s[swap];
  uint32_t following = base[next];
  base[at] = b;
  s[swap] = a;
  const uint32_t out = s[(a + b) & 0xFF];
  // One time in 256: a branch keeps the compare off the chain from j to j,
  // where a conditional move would put it.
  if (__builtin_expect(swap == static_cast<uint32_t>(base - s) + next, 0)) {
    __asm__ volatile("");
    following = a;
  }
  a = following;
  return out;
}

}  // namespace

void Rc4Crypt(Rc4State* state, uint8_t* out, const uint8_t* in, size_t length) {
  uint32_t* s = state->s;
  uint32_t i = state->i & 0xFF, j = state->j & 0xFF;
  size_t n = 0;
  // Eight keystream bytes at a time, XORed as one word.
  if (length >= 8) {
    uint32_t a = s[(i + 1) & 0xFF];
    for (; n + 8 <= length; n += 8) {
      uint64_t stream = 0;
      if (i < 247) {
        // i + 1 .. i + 9 stay inside the box: fixed offsets, no masks.
        uint32_t* t = s + i;
#pragma GCC unroll 8
        for (uint32_t k = 0; k < 8; ++k)
          stream |= static_cast<uint64_t>(Step(s, t, k + 1, k + 2, j, a)) << (8 * k);
        i += 8;
      } else {
#pragma GCC unroll 8
        for (uint32_t k = 0; k < 8; ++k) {
          stream |= static_cast<uint64_t>(Step(s, s, (i + 1 + k) & 0xFF, (i + 2 + k) & 0xFF, j, a))
                    << (8 * k);
        }
        i = (i + 8) & 0xFF;
      }
      uint64_t word;
      std::memcpy(&word, in + n, 8);
      word ^= stream;
      std::memcpy(out + n, &word, 8);
    }
  }
  for (; n < length; ++n) {
    i = (i + 1) & 0xFF;
    const uint32_t a = s[i];
    j += a;
    const uint32_t b = s[j & 0xFF];
    s[i] = b;
    s[j & 0xFF] = a;
    out[n] = static_cast<uint8_t>(in[n] ^ s[(a + b) & 0xFF]);
  }
  state->i = i;
  state->j = j & 0xFF;
}
