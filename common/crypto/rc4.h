// RC4: the key schedule and the keystream XOR; the state carries on from one
// call to the next.
#pragma once

#include <cstddef>
#include <cstdint>

struct Rc4State {
  uint32_t i;
  uint32_t j;
  // Word entries: byte loads and stores would stall on partial-register merges.
  uint32_t s[256];
};

// 0, or -1 for an empty key (the state is left alone).
int Rc4Init(Rc4State* state, const uint8_t* key, size_t length);
// Out and in may be the same buffer.
void Rc4Crypt(Rc4State* state, uint8_t* out, const uint8_t* in, size_t length);
