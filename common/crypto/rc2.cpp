#include "common/crypto/rc2.h"

#include <strings.h>

#include <bit>
#include <cstring>

namespace {

constexpr uint8_t kPiTable[256] = {
    0xD9, 0x78, 0xF9, 0xC4, 0x19, 0xDD, 0xB5, 0xED, 0x28, 0xE9, 0xFD, 0x79, 0x4A, 0xA0, 0xD8, 0x9D,
    0xC6, 0x7E, 0x37, 0x83, 0x2B, 0x76, 0x53, 0x8E, 0x62, 0x4C, 0x64, 0x88, 0x44, 0x8B, 0xFB, 0xA2,
    0x17, 0x9A, 0x59, 0xF5, 0x87, 0xB3, 0x4F, 0x13, 0x61, 0x45, 0x6D, 0x8D, 0x09, 0x81, 0x7D, 0x32,
    0xBD, 0x8F, 0x40, 0xEB, 0x86, 0xB7, 0x7B, 0x0B, 0xF0, 0x95, 0x21, 0x22, 0x5C, 0x6B, 0x4E, 0x82,
    0x54, 0xD6, 0x65, 0x93, 0xCE, 0x60, 0xB2, 0x1C, 0x73, 0x56, 0xC0, 0x14, 0xA7, 0x8C, 0xF1, 0xDC,
    0x12, 0x75, 0xCA, 0x1F, 0x3B, 0xBE, 0xE4, 0xD1, 0x42, 0x3D, 0xD4, 0x30, 0xA3, 0x3C, 0xB6, 0x26,
    0x6F, 0xBF, 0x0E, 0xDA, 0x46, 0x69, 0x07, 0x57, 0x27, 0xF2, 0x1D, 0x9B, 0xBC, 0x94, 0x43, 0x03,
    0xF8, 0x11, 0xC7, 0xF6, 0x90, 0xEF, 0x3E, 0xE7, 0x06, 0xC3, 0xD5, 0x2F, 0xC8, 0x66, 0x1E, 0xD7,
    0x08, 0xE8, 0xEA, 0xDE, 0x80, 0x52, 0xEE, 0xF7, 0x84, 0xAA, 0x72, 0xAC, 0x35, 0x4D, 0x6A, 0x2A,
    0x96, 0x1A, 0xD2, 0x71, 0x5A, 0x15, 0x49, 0x74, 0x4B, 0x9F, 0xD0, 0x5E, 0x04, 0x18, 0xA4, 0xEC,
    0xC2, 0xE0, 0x41, 0x6E, 0x0F, 0x51, 0xCB, 0xCC, 0x24, 0x91, 0xAF, 0x50, 0xA1, 0xF4, 0x70, 0x39,
    0x99, 0x7C, 0x3A, 0x85, 0x23, 0xB8, 0xB4, 0x7A, 0xFC, 0x02, 0x36, 0x5B, 0x25, 0x55, 0x97, 0x31,
    0x2D, 0x5D, 0xFA, 0x98, 0xE3, 0x8A, 0x92, 0xAE, 0x05, 0xDF, 0x29, 0x10, 0x67, 0x6C, 0xBA, 0xC9,
    0xD3, 0x00, 0xE6, 0xCF, 0xE1, 0x9E, 0xA8, 0x2C, 0x63, 0x16, 0x01, 0x3F, 0x58, 0xE2, 0x89, 0xA9,
    0x0D, 0x38, 0x34, 0x1B, 0xAB, 0x33, 0xFF, 0xB0, 0xBB, 0x48, 0x0C, 0x5F, 0xB9, 0xB1, 0xCD, 0x2E,
    0xC5, 0xF3, 0xDB, 0x47, 0xE5, 0xA5, 0x9C, 0x77, 0x0A, 0xA6, 0x20, 0x68, 0xFE, 0x7F, 0xC1, 0xAD,
};

}  // namespace

int Rc2ExpandKey(Rc2KeySchedule* schedule, const uint8_t* key, size_t length) {
  if (length == 0) return -1;
  const size_t t = length > 128 ? 128 : length;
  size_t bits = schedule->effectiveBits == 0 ? 8 * t : schedule->effectiveBits;
  if (bits > 1024) bits = 1024;
  uint8_t l[128];
  std::memcpy(l, key, t);
  for (size_t i = t; i < 128; ++i) l[i] = kPiTable[(l[i - 1] + l[i - t]) & 0xFF];
  const size_t t8 = (bits + 7) / 8;
  const uint8_t tm = static_cast<uint8_t>(0xFF >> (8 * t8 - bits));
  l[128 - t8] = kPiTable[l[128 - t8] & tm];
  for (size_t i = 128 - t8; i-- > 0;) l[i] = kPiTable[l[i + 1] ^ l[i + t8]];
  for (size_t i = 0; i < 64; ++i) schedule->words[i] = static_cast<uint16_t>(l[2 * i] | l[2 * i + 1] << 8);
  explicit_bzero(l, sizeof(l));
  return 0;
}

namespace {

// A 16-bit add or subtract followed by a 16-bit rotate: the compiler keeps
// the words in registers and uses the 16-bit rotate, so one mixing step is
// four dependent instructions (select, add, add, rotate).
inline uint16_t Add(uint16_t a, uint16_t b) { return static_cast<uint16_t>(a + b); }
inline uint16_t Sub(uint16_t a, uint16_t b) { return static_cast<uint16_t>(a - b); }
// (x & a) + (~x & b) as one select: the two halves never share a bit, and
// x, the word just computed, enters once, last.
inline uint16_t Select(uint16_t x, uint16_t a, uint16_t b) {
  return static_cast<uint16_t>(b ^ (x & (a ^ b)));
}

inline void Encrypt(const uint16_t* k, uint16_t& r0, uint16_t& r1, uint16_t& r2, uint16_t& r3) {
  auto mix = [&](int j) {
    r0 = std::rotl(Add(Add(r0, k[j]), Select(r3, r2, r1)), 1);
    r1 = std::rotl(Add(Add(r1, k[j + 1]), Select(r0, r3, r2)), 2);
    r2 = std::rotl(Add(Add(r2, k[j + 2]), Select(r1, r0, r3)), 3);
    r3 = std::rotl(Add(Add(r3, k[j + 3]), Select(r2, r1, r0)), 5);
  };
  auto mash = [&] {
    r0 = Add(r0, k[r3 & 63]);
    r1 = Add(r1, k[r0 & 63]);
    r2 = Add(r2, k[r1 & 63]);
    r3 = Add(r3, k[r2 & 63]);
  };
#pragma GCC unroll 16
  for (int j = 0; j < 20; j += 4) mix(j);
  mash();
#pragma GCC unroll 16
  for (int j = 20; j < 44; j += 4) mix(j);
  mash();
#pragma GCC unroll 16
  for (int j = 44; j < 64; j += 4) mix(j);
}

// The newest word enters each step once, in the last subtraction.
inline void Decrypt(const uint16_t* k, uint16_t& r0, uint16_t& r1, uint16_t& r2, uint16_t& r3) {
  auto mix = [&](int j) {
    r3 = Sub(Sub(Sub(std::rotr(r3, 5), k[j + 3]), r2 & r1), static_cast<uint16_t>(~r2 & r0));
    r2 = Sub(Sub(Sub(std::rotr(r2, 3), k[j + 2]), r1 & r0), static_cast<uint16_t>(~r1 & r3));
    r1 = Sub(Sub(Sub(std::rotr(r1, 2), k[j + 1]), r0 & r3), static_cast<uint16_t>(~r0 & r2));
    r0 = Sub(Sub(Sub(std::rotr(r0, 1), k[j]), r3 & r2), static_cast<uint16_t>(~r3 & r1));
  };
  auto mash = [&] {
    r3 = Sub(r3, k[r2 & 63]);
    r2 = Sub(r2, k[r1 & 63]);
    r1 = Sub(r1, k[r0 & 63]);
    r0 = Sub(r0, k[r3 & 63]);
  };
#pragma GCC unroll 16
  for (int j = 60; j >= 44; j -= 4) mix(j);
  mash();
#pragma GCC unroll 16
  for (int j = 40; j >= 20; j -= 4) mix(j);
  mash();
#pragma GCC unroll 16
  for (int j = 16; j >= 0; j -= 4) mix(j);
}

// The block as one little-endian word: one load and one store, which the
// caller's own whole-block reads and writes forward to and from.
uint64_t Load(const uint8_t* p) {
  uint64_t block;
  std::memcpy(&block, p, sizeof(block));
  if constexpr (std::endian::native == std::endian::big) block = __builtin_bswap64(block);
  return block;
}

void Store(uint8_t* p, uint64_t block) {
  if constexpr (std::endian::native == std::endian::big) block = __builtin_bswap64(block);
  std::memcpy(p, &block, sizeof(block));
}

// Out of line, each direction on its own: inlined side by side, the compiler
// hoists the key words both read above the branch and spills them.
template <auto Rounds>
[[gnu::noinline]] void CryptBlock(const uint16_t* k, uint8_t* out, const uint8_t* in) {
  const uint64_t block = Load(in);
  uint16_t r0 = static_cast<uint16_t>(block), r1 = static_cast<uint16_t>(block >> 16),
           r2 = static_cast<uint16_t>(block >> 32), r3 = static_cast<uint16_t>(block >> 48);
  Rounds(k, r0, r1, r2, r3);
  Store(out, r0 | uint64_t{r1} << 16 | uint64_t{r2} << 32 | uint64_t{r3} << 48);
}

}  // namespace

void Rc2Crypt(const Rc2KeySchedule* schedule, int mode, uint8_t out[kRc2BlockLength],
              const uint8_t in[kRc2BlockLength]) {
  if ((mode & kRc2Decrypt) == 0) {
    CryptBlock<Encrypt>(schedule->words, out, in);
  } else {
    CryptBlock<Decrypt>(schedule->words, out, in);
  }
}
