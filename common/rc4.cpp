#include "common/rc4.h"

int Rc4Init(Rc4State* state, const uint8_t* key, size_t length) {
  if (length == 0) return -1;
  uint8_t* s = state->s;
  for (int n = 0; n < 256; ++n) s[n] = static_cast<uint8_t>(n);
  uint8_t j = 0;
  size_t k = 0;
  for (int n = 0; n < 256; ++n) {
    j = static_cast<uint8_t>(j + s[n] + key[k]);
    if (++k == length) k = 0;
    const uint8_t t = s[n];
    s[n] = s[j];
    s[j] = t;
  }
  state->i = 0;
  state->j = 0;
  return 0;
}

void Rc4Crypt(Rc4State* state, uint8_t* out, const uint8_t* in, size_t length) {
  uint8_t* s = state->s;
  uint8_t i = static_cast<uint8_t>(state->i), j = static_cast<uint8_t>(state->j);
  for (size_t n = 0; n < length; ++n) {
    i = static_cast<uint8_t>(i + 1);
    const uint8_t a = s[i];
    j = static_cast<uint8_t>(j + a);
    const uint8_t b = s[j];
    s[i] = b;
    s[j] = a;
    out[n] = in[n] ^ s[static_cast<uint8_t>(a + b)];
  }
  state->i = i;
  state->j = j;
}
