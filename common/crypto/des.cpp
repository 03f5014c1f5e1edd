/*
 * Encrypts and decrypts single 8-byte blocks with DES and triple DES, and computes a block-chained
 * MAC from both. The compiler builds the tables that merge each S-box with the permutation P; at
 * run time a key becomes 16 round keys laid out for those lookups, and one core routine runs the
 * 16 rounds. Flags tell the core whether to apply the outer permutations and in which order to
 * take the keys, so triple DES chains three passes without permuting in between. A context needs
 * its key set before a block or MAC function uses it.
 */
#include "common/crypto/des.h"

#include <array>
#include <cstring>

namespace {

constexpr uint8_t kSBoxes[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8, 3, 10, 6, 12, 5,  9,  0,  7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5, 3, 8,  4, 1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2, 4, 9,  1, 7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4, 9,  7,  2, 13, 12, 0,  5,  10, 3,  13, 4,  7, 15, 2,
     8,  14, 12, 0,  1,  10, 6,  9, 11, 5,  0, 14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,
     9,  3,  2,  15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7, 0,  9, 3, 4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0, 11, 1, 2, 12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5, 2,  12},
    {7, 13, 14, 3, 0, 6,  9, 10, 1,  2, 8,  5, 11, 12, 4,  15, 13, 8,  11, 5, 6, 15,
     0, 3,  4,  7, 2, 12, 1, 10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
     5, 2,  8,  4, 3, 15, 0, 6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6, 8, 5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9, 8, 6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7, 1, 14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6, 8,  0, 13, 3,  4,  14, 7,  5, 11, 10, 15, 4, 2, 7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3, 8,  9,  14, 15, 5,  2, 8,  12, 3,  7, 0, 4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9, 5,  15, 10, 11, 14, 1, 7,  6,  0,  8, 13},
    {4, 11, 2,  14, 15, 0,  8,  13, 3, 12, 9,  7, 5,  10, 6,  1,  13, 0,  11, 7,  4, 9,
     1, 10, 14, 3,  5,  12, 2,  15, 8, 6,  1,  4, 11, 13, 12, 3,  7,  14, 10, 15, 6, 8,
     0, 5,  9,  2,  6,  11, 13, 8,  1, 4,  10, 7, 9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2, 8,  4, 6, 15, 11, 1,  10, 9,  3, 14, 5,  0,  12, 7,  1,  15, 13, 8, 10, 3,
     7,  4, 12, 5, 6, 11, 0,  14, 9,  2,  7, 11, 4,  1,  9,  12, 14, 2,  0,  6, 10, 13,
     15, 3, 5,  8, 2, 1,  14, 7,  4,  10, 8, 13, 15, 12, 9,  0,  3,  5,  6,  11},
};

// Bit positions count from 1 at the most significant bit, as the standard does.
constexpr uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                            2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
// No multiple of 8 appears here, so the lowest bit of every key byte, its parity bit, has no
// effect on the round keys.
constexpr uint8_t kPc1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
                              35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
                              46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
constexpr uint8_t kPc2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                              26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                              51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
// The shifts add up to 28, the length of C and of D, so both are back at their starting position
// after round 16.
constexpr uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

// Catches a mistyped S-box value at build time: 16 entries set all 16 bits of seen only if no
// value in the row repeats. Two values exchanged within a row would still pass.
constexpr bool SBoxRowsArePermutations() {
  for (const auto& box : kSBoxes) {
    for (int row = 0; row < 4; ++row) {
      unsigned seen = 0;
      for (int col = 0; col < 16; ++col) seen |= 1u << box[16 * row + col];
      if (seen != 0xFFFF) return false;
    }
  }
  return true;
}
static_assert(SBoxRowsArePermutations());

// n must be 1 to 31 in both rotations, since a shift by 32 is undefined.
constexpr uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
constexpr uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// S-box i followed by the permutation P, for every 6-bit input, rotated left
// by one bit as the halves are kept inside the rounds.
constexpr std::array<std::array<uint32_t, 64>, 8> MakeSpTables() {
  std::array<std::array<uint32_t, 64>, 8> tables{};
  for (int i = 0; i < 8; ++i) {
    for (int x = 0; x < 64; ++x) {
      // The outer two bits of the input choose the row and the middle four the column: x = 43
      // (101011) gives row 3, column 5, entry 53 of the box.
      const int row = ((x >> 4) & 2) | (x & 1), col = (x >> 1) & 15;
      const uint32_t s = static_cast<uint32_t>(kSBoxes[i][16 * row + col]) << (28 - 4 * i);
      uint32_t p = 0;
      // Bit j of the result, from the top, is bit kP[j] of s. For j = 0 that is bit 16 from the
      // top, the lowest output bit of the fourth S-box.
      for (int j = 0; j < 32; ++j)
        if ((s >> (32 - kP[j])) & 1) p |= 1u << (31 - j);
      tables[i][x] = Rotl(p, 1);
    }
  }
  return tables;
}
constexpr auto kSp = MakeSpTables();

// The expansion of r to 48 bits happens through overlapping 6-bit windows. With r already rotated
// left by one, r itself has the inputs of S-boxes 2, 4, 6 and 8 at shifts 24, 16, 8 and 0, and r
// rotated right by 4 has those of 1, 3, 5 and 7. The round key must use the same layout; the mask
// 63 drops the two bits between windows.
inline uint32_t F(uint32_t r, const uint32_t key[2]) {
  const uint32_t even = Rotr(r, 4) ^ key[0], odd = r ^ key[1];
  return kSp[0][(even >> 24) & 63] ^ kSp[2][(even >> 16) & 63] ^ kSp[4][(even >> 8) & 63] ^
         kSp[6][even & 63] ^ kSp[1][(odd >> 24) & 63] ^ kSp[3][(odd >> 16) & 63] ^ kSp[5][(odd >> 8) & 63] ^
         kSp[7][odd & 63];
}

// Exchanges the bits of b under mask with the bits of a shifted right by n.
inline void SwapMove(uint32_t& a, uint32_t& b, int n, uint32_t mask) {
  // t marks the positions where the two differ, so one xor on each side exchanges them. With a =
  // A0, b = 05, n = 4 and mask 0F, t is 0F, b becomes 0A and a becomes 50. A second call with the
  // same arguments undoes the first.
  const uint32_t t = ((a >> n) ^ b) & mask;
  b ^= t;
  a ^= t << n;
}

// The initial permutation, leaving both halves rotated left by one bit.
inline void InitialPermutation(uint32_t& l, uint32_t& r) {
  SwapMove(l, r, 4, 0x0F0F0F0F);
  SwapMove(l, r, 16, 0x0000FFFF);
  SwapMove(r, l, 2, 0x33333333);
  SwapMove(r, l, 8, 0x00FF00FF);
  r = Rotl(r, 1);
  // The last exchange of the permutation, done with r already rotated and l not yet, which lines
  // up the bits to swap without another shift. Moving either rotation across it would break the
  // result.
  const uint32_t t = (l ^ r) & 0xAAAAAAAA;
  l ^= t;
  r ^= t;
  l = Rotl(l, 1);
}

// Its inverse, from halves rotated left by one bit.
inline void FinalPermutation(uint32_t& l, uint32_t& r) {
  // Undoes the steps of InitialPermutation in exactly the reverse order; a change to one function
  // needs the mirrored change in the other.
  l = Rotr(l, 1);
  const uint32_t t = (l ^ r) & 0xAAAAAAAA;
  l ^= t;
  r ^= t;
  r = Rotr(r, 1);
  SwapMove(r, l, 8, 0x00FF00FF);
  SwapMove(r, l, 2, 0x33333333);
  SwapMove(l, r, 16, 0x0000FFFF);
  SwapMove(l, r, 4, 0x0F0F0F0F);
}

// Big-endian, as DES numbers its bits from the first byte's top bit. The casts come before the
// shifts because a byte promoted to int could be shifted into the sign bit.
inline uint32_t Load(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

inline void Store(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace

void DesKeySchedule(DesSchedule* schedule, const uint8_t key[8]) {
  uint8_t bits[56];  // C then D, one bit a byte
  // Position 57, the first entry, is (57 - 1) / 8 = byte 7, shifted by 7 - 0: the top bit of the
  // last key byte.
  for (int i = 0; i < 56; ++i) bits[i] = (key[(kPc1[i] - 1) / 8] >> (7 - (kPc1[i] - 1) % 8)) & 1;
  for (int round = 0; round < 16; ++round) {
    for (int s = 0; s < kShifts[round]; ++s) {
      const uint8_t c0 = bits[0], d0 = bits[28];
      // C and D rotate separately, 28 entries each; the saved first bit of each half reenters at
      // its end.
      std::memmove(bits, bits + 1, 27);
      bits[27] = c0;
      std::memmove(bits + 28, bits + 29, 27);
      bits[55] = d0;
    }
    uint32_t group[8] = {};
    // Each run of six selected bits becomes the input mask of one S-box, first bit highest.
    for (int i = 0; i < 48; ++i) group[i / 6] = (group[i / 6] << 1) | bits[kPc2[i] - 1];
    // Even and odd groups go to separate words to match the two lookups words in F.
    schedule->keys[round][0] = group[0] << 24 | group[2] << 16 | group[4] << 8 | group[6];
    schedule->keys[round][1] = group[1] << 24 | group[3] << 16 | group[5] << 8 | group[7];
    explicit_bzero(group, sizeof(group));
  }
  explicit_bzero(bits, sizeof(bits));
}

void DesCore(int flags, uint32_t out[2], const uint32_t in[2], const DesSchedule* schedule) {
  // Both input words are read before anything is written, so out may be the same array as in.
  uint32_t l = in[0], r = in[1];
  if (flags & kDesInitialPermutation) {
    InitialPermutation(l, r);
  } else {
    // Without the initial permutation the halves still need the one-bit rotation that F and its
    // tables expect.
    l = Rotl(l, 1);
    r = Rotl(r, 1);
  }
  const auto& k = schedule->keys;
  if (flags & kDesReverseKeys) {
    // Two rounds a pass, with l and r changing roles instead of being swapped. Decryption is the
    // same network with the keys taken from 15 down to 0.
    for (int n = 15; n > 0; n -= 2) {
      l ^= F(r, k[n]);
      r ^= F(l, k[n - 1]);
    }
  } else {
    for (int n = 0; n < 16; n += 2) {
      l ^= F(r, k[n]);
      r ^= F(l, k[n + 1]);
    }
  }
  // The halves leave exchanged: R16 first.
  if (flags & kDesFinalPermutation) {
    FinalPermutation(r, l);
    out[0] = r;
    out[1] = l;
  } else {
    // Removes the internal rotation, so the words can go straight into another call without the
    // initial permutation. The final permutation and the next initial one would cancel anyway.
    out[0] = Rotr(r, 1);
    out[1] = Rotr(l, 1);
  }
}

void DesSetParity(uint8_t key[8]) {
  for (int i = 0; i < 8; ++i) {
    const uint8_t high = key[i] & 0xFE;
    // Sets the low bit so that the byte has an odd number of ones: 03 becomes 02, and 00 becomes
    // 01.
    key[i] = static_cast<uint8_t>(high | ((__builtin_popcount(high) & 1) ^ 1));
  }
}

int Des3SetKey(Des3Context* context, const uint8_t* key, size_t length) {
  // Clearing comes before the length check, so a failed call leaves no earlier key behind.
  explicit_bzero(context, sizeof(*context));
  if (length < 8) return -1;
  DesKeySchedule(&context->k1, key);
  if (length >= 16) {
    DesKeySchedule(&context->k2, key + 8);
  } else {
    // With 8 to 15 bytes all three schedules are equal and triple DES reduces to single DES, as
    // its first two passes cancel. From 16 bytes on k2 is separate, and from 24 also k3; a length
    // of 20 uses just the first 16 bytes.
    context->k2 = context->k1;
  }
  if (length >= 24) {
    DesKeySchedule(&context->k3, key + 16);
  } else {
    context->k3 = context->k1;
  }
  return 0;
}

void DesEcbBlock(const Des3Context* context, int direction, uint8_t out[8], const uint8_t in[8]) {
  const uint32_t words[2] = {Load(in), Load(in + 4)};
  uint32_t result[2];
  const int reverse = direction == kDesDecrypt ? kDesReverseKeys : 0;
  DesCore(kDesInitialPermutation | kDesFinalPermutation | reverse, result, words, &context->k1);
  Store(out, result[0]);
  Store(out + 4, result[1]);
}

void Des3EcbBlock(const Des3Context* context, int direction, uint8_t out[8], const uint8_t in[8]) {
  uint32_t a[2] = {Load(in), Load(in + 4)}, b[2];
  if (direction == kDesDecrypt) {
    // Inverts the encryption from its last step back: decrypt with k3, encrypt with k2, decrypt
    // with k1. The outer permutations belong to the first and last pass alone.
    DesCore(kDesInitialPermutation | kDesReverseKeys, b, a, &context->k3);
    DesCore(0, a, b, &context->k2);
    DesCore(kDesFinalPermutation | kDesReverseKeys, b, a, &context->k1);
  } else {
    DesCore(kDesInitialPermutation, b, a, &context->k1);
    DesCore(kDesReverseKeys, a, b, &context->k2);
    DesCore(kDesFinalPermutation, b, a, &context->k3);
  }
  Store(out, b[0]);
  Store(out + 4, b[1]);
}

void DesRetailMac(const Des3Context* context, const uint8_t* first, const uint8_t* data, size_t length,
                  uint8_t mac[8]) {
  uint8_t h[kDesBlockLength] = {};
  // As h is still zero, this equals chaining one extra block in front of the data.
  if (first != nullptr) DesEcbBlock(context, kDesEncrypt, h, first);
  size_t at = 0;
  // Subtracting at from length, which it never exceeds, avoids the overflow that at + 8 could
  // have.
  for (; length - at >= kDesBlockLength; at += kDesBlockLength) {
    for (size_t i = 0; i < kDesBlockLength; ++i) h[i] ^= data[at + i];
    DesEcbBlock(context, kDesEncrypt, h, h);
  }
  // The padding block: what is left, 80, zeros.
  uint8_t last[kDesBlockLength] = {};
  const size_t left = length - at;
  for (size_t i = 0; i < left; ++i) last[i] = data[at + i];
  // left is at most 7, so the marker fits. A length of 13 leaves 5 bytes and puts it at index 5; a
  // multiple of 8, zero included, gets a whole padding block.
  last[left] = 0x80;
  for (size_t i = 0; i < kDesBlockLength; ++i) h[i] ^= last[i];
  // The last block alone goes through all three keys; the chaining before it uses k1 only.
  Des3EcbBlock(context, kDesEncrypt, mac, h);
  explicit_bzero(h, sizeof h);
  explicit_bzero(last, sizeof last);
}
