/*
 * Hashes a message in 64-byte blocks. Init sets the starting state, Update passes whole blocks to
 * Blocks and keeps the remainder in the context, and Final pads, copies out the state and wipes
 * the context. Blocks expands at compile time into 64 Step calls, and the shared hashblock
 * templates reach it through lambdas that capture the context.
 */
#include "common/crypto/md5.h"

#include <cstring>
#include <utility>

#include "common/crypto/hash_block.h"

namespace {

// n must lie between 1 and 31, since a shift by 32 is undefined; kShift stays within 4 to 23.
inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};
// Row is the round, I / 16, and column the step within a group of four: step 17 rotates by
// kShift[1][1], 9.
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// One step; the roles of the four words rotate instead of the words moving.
// Everything that does not need b (the word just computed) is added first, so
// the chain from step to step is only the part of f that reads b.
template <int I>
inline void Step(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, const uint32_t* x) {
  uint32_t t;
  if constexpr (I < 16) {
    t = a + kSine[I] + x[I];
    // Takes the bits of c where b is 1 and of d where b is 0; c ^ d can be ready before b is.
    t += d ^ (b & (c ^ d));
  } else if constexpr (I < 32) {
    // (b & d) | (c & ~d): the two halves never share a bit, so they add.
    t = a + kSine[I] + x[(5 * I + 1) % 16] + (c & ~d);
    t += b & d;
  } else if constexpr (I < 48) {
    t = a + kSine[I] + x[(3 * I + 5) % 16];
    t += b ^ (c ^ d);
  } else {
    t = a + kSine[I] + x[(7 * I) % 16];
    t += c ^ (b | ~d);
  }
  a = b + Rotl(t, kShift[I / 16][I % 4]);
}

// The comma fold runs strictly left to right, as each step reads the word the previous one wrote.
// After four steps every word has been replaced once and the argument order starts over, so 16
// groups make 64 steps.
template <int... I>
inline void Steps(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, const uint32_t* x,
                  std::integer_sequence<int, I...>) {
  ((Step<4 * I>(a, b, c, d, x), Step<4 * I + 1>(d, a, b, c, x), Step<4 * I + 2>(c, d, a, b, x),
    Step<4 * I + 3>(b, c, d, a, x)),
   ...);
}

void Blocks(uint32_t state[4], const uint8_t* data, size_t count) {
  uint32_t x[16];
  for (; count > 0; --count, data += 64) {
    std::memcpy(x, data, 64);  // little-endian words on this platform
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    Steps(a, b, c, d, x, std::make_integer_sequence<int, 16>());
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
  }
  explicit_bzero(x, sizeof(x));
}

}  // namespace

void Md5Init(Md5Context* context) {
  context->state[0] = 0x67452301;
  context->state[1] = 0xefcdab89;
  context->state[2] = 0x98badcfe;
  context->state[3] = 0x10325476;
  context->count = 0;
  std::memset(context->buffer, 0, sizeof(context->buffer));
}

void Md5Transform(uint32_t state[4], const uint8_t block[64]) { Blocks(state, block, 1); }

// With an empty buffer, 100 bytes compress one block straight from the caller's memory and leave
// 36 buffered.
int Md5Update(Md5Context* context, const void* data, size_t length) {
  return hashblock::Update(
      context->count, context->buffer, data, length,
      [context](const uint8_t* blocks, size_t count) { Blocks(context->state, blocks, count); });
}

int Md5Final(Md5Context* context, uint8_t digest[kMd5DigestLength]) {
  int result = 0;
  if (context->count == hashblock::kRefused) {
    std::memset(digest, 0, kMd5DigestLength);
    result = -1;
  } else {
    // False selects the little-endian bit count that MD5 uses; SHA-1 needs the other order.
    hashblock::Finish(context->count, context->buffer, false, [context](const uint8_t* blocks, size_t count) {
      Blocks(context->state, blocks, count);
    });
    std::memcpy(digest, context->state, kMd5DigestLength);
  }
  // This also erases the refused mark, but leaves a zero state, so Md5Init must run before the
  // context is used again.
  explicit_bzero(context, sizeof(*context));
  return result;
}
