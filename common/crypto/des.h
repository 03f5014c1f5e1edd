// DES (FIPS 46-3) and triple DES (EDE) on single 8-byte blocks. Blocks
// travel as two 32-bit words, the first from bytes 0-3 big-endian.
#pragma once

#include <cstddef>
#include <cstdint>

// 16 round keys of two words, each word four 6-bit groups laid out for the
// combined S-box and permutation tables.
struct DesSchedule {
  uint32_t keys[16][2];
};

struct Des3Context {
  DesSchedule k1, k2, k3;
};

constexpr size_t kDesBlockLength = 8;

// DesCore flags.
constexpr int kDesReverseKeys = 0x02;  // decryption
constexpr int kDesInitialPermutation = 0x10;
constexpr int kDesFinalPermutation = 0x20;

// Des3EcbBlock / DesEcbBlock directions.
constexpr int kDesEncrypt = 1;
constexpr int kDesDecrypt = 2;

// The parity bits of the key are ignored.
void DesKeySchedule(DesSchedule* schedule, const uint8_t key[8]);
// The 16 rounds. Without the initial permutation the input words are the
// halves L0, R0; without the final permutation the output is R16, L16.
void DesCore(int flags, uint32_t out[2], const uint32_t in[2], const DesSchedule* schedule);
// Odd parity in each byte (bit 0 adjusted).
void DesSetParity(uint8_t key[8]);
// K1 from bytes 0-7, K2 from 8-15 (with 16 bytes or more), K3 from 16-23
// (with 24), else K3 = K1. An 8-byte key also sets K2 = K1, so triple DES
// with it is single DES rather than running on an unset key. 0, or -1 for
// a key shorter than 8 bytes (the context is cleared).
int Des3SetKey(Des3Context* context, const uint8_t* key, size_t length);
// One DES block with K1.
void DesEcbBlock(const Des3Context* context, int direction, uint8_t out[8], const uint8_t in[8]);
// Encryption: K1 encrypt, K2 decrypt, K3 encrypt; decryption the reverse.
void Des3EcbBlock(const Des3Context* context, int direction, uint8_t out[8], const uint8_t in[8]);
// ISO/IEC 9797-1 MAC algorithm 3 with padding method 2 (the retail MAC):
// DES with K1 over every block, triple DES (K1, K2, K3 = K1) over the last,
// the data padded with 80 and zeros (a whole block of padding when its
// length is a multiple of 8). With first, that block goes in front of the
// data. The context's K3 must equal K1 (a two-key context).
void DesRetailMac(const Des3Context* context, const uint8_t* first, const uint8_t* data, size_t length,
                  uint8_t mac[8]);
