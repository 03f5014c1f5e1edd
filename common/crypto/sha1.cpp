/*
 * Computes SHA-1 for streamed data, for single blocks and for 20-byte digests that are hashed over
 * and over. Two block functions give the same result, one in plain C++ and one on the x86 SHA
 * instructions; CPUID is asked on first use and the answer kept in function-local statics.
 * Streaming goes through a context that Sha1Init must set up: the hashblock helpers work on its
 * count and buffer and hand blocks to the chosen function, which updates its state words.
 * Sha1Final wipes the context, so it needs Sha1Init again before reuse. The iteration functions
 * need no context, since their message always fits one padded block.
 */
#include "common/crypto/sha1.h"

#include <cpuid.h>
#include <immintrin.h>

#include <cstring>
#include <utility>

#include "common/crypto/hash_block.h"

namespace {

// n must be 1 to 31: with 0 the right shift would be by 32, which is undefined.
inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t LoadBigEndian(const uint8_t* p) {
  uint32_t v;
  // The copy allows input at any alignment; the swap then assumes a little-endian host.
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}

// ---- Portable ----------------------------------------------------------

// One round: the roles of the five words rotate instead of the words moving.
// The message schedule runs in a ring of 16 words alongside the rounds.
template <int T>
inline void PortableRound(uint32_t a, uint32_t& b, uint32_t c, uint32_t d, uint32_t& e, uint32_t* w) {
  // Slot T & 15 still holds word T - 16 when it is overwritten, so the ring has every word the
  // schedule needs. For T = 16 it combines slots 13, 8, 2 and 0.
  if constexpr (T >= 16)
    w[T & 15] = Rotl(w[(T - 3) & 15] ^ w[(T - 8) & 15] ^ w[(T - 14) & 15] ^ w[T & 15], 1);
  uint32_t f, k;
  if constexpr (T < 20) {
    // Picks c where a bit of b is set and d elsewhere, without needing a NOT.
    f = d ^ (b & (c ^ d));
    k = 0x5A827999;
  } else if constexpr (T < 40) {
    f = b ^ c ^ d;
    k = 0x6ED9EBA1;
  } else if constexpr (T < 60) {
    // The majority of b, c and d, bit by bit.
    f = (b & c) | (d & (b | c));
    k = 0x8F1BBCDC;
  } else {
    f = b ^ c ^ d;
    k = 0xCA62C1D6;
  }
  // Only e and b change. e now holds the new first word, so the next call passes it as a and the
  // others one place on; after five calls each name is back in its place.
  e += Rotl(a, 5) + f + k + w[T & 15];
  b = Rotl(b, 30);
}

// Twenty rounds of one kind, five at a time.
template <int T0, int... I>
inline void PortableRoundsOf(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, uint32_t& e, uint32_t* w,
                             std::integer_sequence<int, I...>) {
  ((PortableRound<T0 + 5 * I>(a, b, c, d, e, w), PortableRound<T0 + 5 * I + 1>(e, a, b, c, d, w),
    PortableRound<T0 + 5 * I + 2>(d, e, a, b, c, w), PortableRound<T0 + 5 * I + 3>(c, d, e, a, b, w),
    PortableRound<T0 + 5 * I + 4>(b, c, d, e, a, w)),
   ...);
}

template <int T0>
inline void PortableRounds(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, uint32_t& e, uint32_t* w) {
  // Four groups of five make the twenty rounds, so T0 must be 0, 20, 40 or 60 for each call to
  // stay within one round kind.
  PortableRoundsOf<T0>(a, b, c, d, e, w, std::make_integer_sequence<int, 4>());
}

// ---- SHA extensions ----------------------------------------------------
// Four rounds per step; G is the step (0..19). The message words for step G
// sit in msg[G % 4]; the schedule for the steps ahead is advanced in the
// same breath, as far as later steps still need it.
template <int G>
__attribute__((target("sha,sse4.1"), always_inline)) inline void ShaNiStep(__m128i& abcd, __m128i& e0,
                                                                           __m128i& e1, __m128i* msg) {
  // The two E registers take turns: even steps use e0 and leave the coming E in e1, odd steps the
  // reverse.
  __m128i& e = (G % 2 == 0) ? e0 : e1;
  __m128i& next = (G % 2 == 0) ? e1 : e0;
  __m128i& m = msg[G % 4];
  // At step 0 the register holds E itself. Later it holds the abcd of the step before, from which
  // sha1nexte takes A rotated by 30 as the new E.
  if constexpr (G == 0) {
    e = _mm_add_epi32(e, m);
  } else {
    e = _mm_sha1nexte_epu32(e, m);
  }
  // Saved before the rounds overwrite abcd, since the next step draws its E from it.
  next = abcd;
  // The words of a later step are built over three steps: msg1 three steps ahead, the XOR two
  // ahead and msg2 one ahead. For step 4 that is at G = 1, 2 and 3; for step 19 at G = 16, 17 and
  // 18. The limits on G follow from these two ends.
  if constexpr (G >= 3 && G <= 18) msg[(G + 1) % 4] = _mm_sha1msg2_epu32(msg[(G + 1) % 4], m);
  // G / 5 selects the round function and constant: steps 0 to 4 are rounds 0 to 19 and use
  // selector 0.
  abcd = _mm_sha1rnds4_epu32(abcd, e, G / 5);
  if constexpr (G >= 1 && G <= 16) msg[(G + 3) % 4] = _mm_sha1msg1_epu32(msg[(G + 3) % 4], m);
  if constexpr (G >= 2 && G <= 17) msg[(G + 2) % 4] = _mm_xor_si128(msg[(G + 2) % 4], m);
}

template <int... G>
__attribute__((target("sha,sse4.1"), always_inline)) inline void ShaNiSteps(
    __m128i& abcd, __m128i& e0, __m128i& e1, __m128i* msg, std::integer_sequence<int, G...>) {
  (ShaNiStep<G>(abcd, e0, e1, msg), ...);
}

// Two lanes step by step, each step of one beside the same step of the
// other.
template <int... G>
__attribute__((target("sha,sse4.1"), always_inline)) inline void ShaNiSteps2(
    __m128i* abcd, __m128i* e0, __m128i* e1, __m128i (*msg)[4], std::integer_sequence<int, G...>) {
  ((ShaNiStep<G>(abcd[0], e0[0], e1[0], msg[0]), ShaNiStep<G>(abcd[1], e0[1], e1[1], msg[1])), ...);
}

// Runs only on a processor that passed CpuHasShaExtensions; elsewhere its instructions would
// fault.
__attribute__((target("sha,sse4.1"))) void ShaNiBlocks(uint32_t state[5], const uint8_t* data, size_t count) {
  // Reverses all sixteen bytes, which turns each word from big-endian and puts the first word in
  // the top lane, where the SHA instructions expect it. The 0x1B shuffles do the same reordering
  // for the state words.
  const __m128i byteOrder = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
  __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
  __m128i e1;
  for (; count > 0; --count, data += kSha1BlockLength) {
    const __m128i abcdSaved = abcd;
    const __m128i eSaved = e0;
    __m128i msg[4];
    for (int i = 0; i < 4; ++i)
      msg[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), byteOrder);
    ShaNiSteps(abcd, e0, e1, msg, std::make_integer_sequence<int, 20>());
    // Step 19 left the abcd from before the last four rounds in e0. One instruction rotates its A
    // into the final E and adds the E the block began with.
    e0 = _mm_sha1nexte_epu32(e0, eSaved);
    abcd = _mm_add_epi32(abcd, abcdSaved);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1B));
  state[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

// The iterations of Sha1Iterate in registers: the digest of one round is
// the first five message words of the next, the padding and the length of
// 160 bits the rest. Lanes digests at once (1 or 2), their rounds
// interleaved: each chain waits on its own rounds only, so two fill the
// time one spends waiting.
template <int Lanes>
__attribute__((target("sha,sse4.1"))) void ShaNiIterate(uint32_t (*digests)[5], uint32_t count) {
  const __m128i initialAbcd =
      _mm_set_epi32(0x67452301, static_cast<int>(0xEFCDAB89), static_cast<int>(0x98BADCFE), 0x10325476);
  const __m128i initialE = _mm_set_epi32(static_cast<int>(0xC3D2E1F0), 0, 0, 0);
  // The 0x80000000 lands in message word 5, right after the digest, and the 160 below in word 15.
  const __m128i padding = _mm_set_epi32(0, static_cast<int>(0x80000000), 0, 0);
  const __m128i bits = _mm_set_epi32(0, 0, 0, 160);
  __m128i abcd[Lanes], e0[Lanes], e1[Lanes];
  for (int l = 0; l < Lanes; ++l) {
    const uint32_t* d = digests[l];
    abcd[l] = _mm_set_epi32(static_cast<int>(d[0]), static_cast<int>(d[1]), static_cast<int>(d[2]),
                            static_cast<int>(d[3]));
    e0[l] = _mm_set_epi32(static_cast<int>(d[4]), 0, 0, 0);
  }
  for (; count > 0; --count) {
    __m128i msg[Lanes][4];
    for (int l = 0; l < Lanes; ++l) {
      msg[l][0] = abcd[l];
      // The OR works because the lower three lanes of e0 are zero: they start so, and sha1nexte
      // passes them through from initialE. No byte swap is needed, as the words stay numbers from
      // round to round.
      msg[l][1] = _mm_or_si128(e0[l], padding);
      msg[l][2] = _mm_setzero_si128();
      msg[l][3] = bits;
      abcd[l] = initialAbcd;
      e0[l] = initialE;
    }
    if constexpr (Lanes == 1) {
      ShaNiSteps(abcd[0], e0[0], e1[0], msg[0], std::make_integer_sequence<int, 20>());
    } else {
      ShaNiSteps2(abcd, e0, e1, msg, std::make_integer_sequence<int, 20>());
    }
    for (int l = 0; l < Lanes; ++l) {
      e0[l] = _mm_sha1nexte_epu32(e0[l], initialE);
      abcd[l] = _mm_add_epi32(abcd[l], initialAbcd);
    }
  }
  // With a count of 0 the loop is skipped and the digests go back unchanged.
  for (int l = 0; l < Lanes; ++l) {
    uint32_t* d = digests[l];
    d[0] = static_cast<uint32_t>(_mm_extract_epi32(abcd[l], 3));
    d[1] = static_cast<uint32_t>(_mm_extract_epi32(abcd[l], 2));
    d[2] = static_cast<uint32_t>(_mm_extract_epi32(abcd[l], 1));
    d[3] = static_cast<uint32_t>(_mm_extract_epi32(abcd[l], 0));
    d[4] = static_cast<uint32_t>(_mm_extract_epi32(e0[l], 3));
  }
}

bool CpuHasShaExtensions() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  // The flags of leaf 1 are taken before the second query overwrites c. SSSE3 covers the byte
  // shuffle and SSE4.1 the lane extraction.
  const bool ssse3 = (c & bit_SSSE3) != 0, sse41 = (c & bit_SSE4_1) != 0;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return ssse3 && sse41 && (b & bit_SHA) != 0;
}

using BlockFunction = void (*)(uint32_t*, const uint8_t*, size_t);

BlockFunction Blocks() {
  // Initialized once, even when several threads make the first call together.
  static const BlockFunction chosen = CpuHasShaExtensions() ? ShaNiBlocks : Sha1BlocksPortable;
  return chosen;
}

}  // namespace

void Sha1BlocksPortable(uint32_t state[5], const uint8_t* data, size_t count) {
  uint32_t w[16];
  for (; count > 0; --count, data += kSha1BlockLength) {
    // The rounds overwrite w with later schedule words, so it is loaded afresh for each block.
    for (int t = 0; t < 16; ++t) w[t] = LoadBigEndian(data + 4 * t);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    PortableRounds<0>(a, b, c, d, e, w);
    PortableRounds<20>(a, b, c, d, e, w);
    PortableRounds<40>(a, b, c, d, e, w);
    PortableRounds<60>(a, b, c, d, e, w);
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
  }
  // w still holds words derived from the message; explicit_bzero is a wipe that the compiler may
  // not drop.
  explicit_bzero(w, sizeof(w));
}

bool Sha1AcceleratedAvailable() {
  static const bool available = CpuHasShaExtensions();
  return available;
}

bool Sha1BlocksAccelerated(uint32_t state[5], const uint8_t* blocks, size_t count) {
  // On false the state is untouched, so the caller can run the same blocks through the portable
  // function.
  if (!Sha1AcceleratedAvailable()) return false;
  ShaNiBlocks(state, blocks, count);
  return true;
}

void Sha1Transform(uint32_t state[5], const uint8_t block[kSha1BlockLength]) { Blocks()(state, block, 1); }

namespace {

void LoadDigest(uint32_t words[5], const uint8_t* digest) {
  for (int i = 0; i < 5; ++i) words[i] = LoadBigEndian(digest + 4 * i);
}

void StoreDigest(uint8_t* digest, uint32_t words[5]) {
  for (int i = 0; i < 5; ++i) {
    const uint32_t v = __builtin_bswap32(words[i]);
    std::memcpy(digest + 4 * i, &v, 4);
  }
  // The words are gone after this call: a caller that goes on must set them again, as
  // Sha1IteratePortable does at the start of each round.
  explicit_bzero(words, 5 * sizeof(uint32_t));
}

}  // namespace

void Sha1IteratePortable(uint8_t* digests, size_t lanes, uint32_t count) {
  uint8_t block[kSha1BlockLength] = {};
  // The fixed tail of a 20-byte message: the end mark at byte 20 and the length in bits, 160,
  // which fits the last byte. StoreDigest rewrites only the first 20 bytes, so the tail serves
  // every round and lane.
  block[kSha1DigestLength] = 0x80;
  block[kSha1BlockLength - 1] = 8 * kSha1DigestLength;
  uint32_t words[5];
  for (size_t l = 0; l < lanes; ++l) {
    uint8_t* digest = digests + l * kSha1DigestLength;
    std::memcpy(block, digest, kSha1DigestLength);
    for (uint32_t n = count; n > 0; --n) {
      words[0] = 0x67452301;
      words[1] = 0xEFCDAB89;
      words[2] = 0x98BADCFE;
      words[3] = 0x10325476;
      words[4] = 0xC3D2E1F0;
      Sha1BlocksPortable(words, block, 1);
      StoreDigest(block, words);
    }
    std::memcpy(digest, block, kSha1DigestLength);
  }
  explicit_bzero(block, sizeof(block));
}

bool Sha1IterateAccelerated(uint8_t* digests, size_t lanes, uint32_t count) {
  if (!Sha1AcceleratedAvailable()) return false;
  uint32_t words[2][5];
  for (size_t l = 0; l < lanes; l += 2) {
    // Lanes go in pairs with a single one at the end: 5 lanes run as 2, 2 and 1.
    const size_t now = lanes - l >= 2 ? 2 : 1;
    for (size_t k = 0; k < now; ++k) LoadDigest(words[k], digests + (l + k) * kSha1DigestLength);
    if (now == 2) {
      ShaNiIterate<2>(words, count);
    } else {
      ShaNiIterate<1>(words, count);
    }
    for (size_t k = 0; k < now; ++k) StoreDigest(digests + (l + k) * kSha1DigestLength, words[k]);
  }
  return true;
}

void Sha1Iterate(uint8_t* digests, size_t lanes, uint32_t count) {
  if (!Sha1IterateAccelerated(digests, lanes, count)) Sha1IteratePortable(digests, lanes, count);
}

void Sha1SwapBytes(uint32_t* words, size_t length) {
  // The length is in bytes, and a tail of less than four stays as it is: 10 bytes swap two words.
  for (size_t i = 0; i < length / 4; ++i) words[i] = __builtin_bswap32(words[i]);
}

void Sha1Init(Sha1Context* context) {
  context->state[0] = 0x67452301;
  context->state[1] = 0xEFCDAB89;
  context->state[2] = 0x98BADCFE;
  context->state[3] = 0x10325476;
  context->state[4] = 0xC3D2E1F0;
  context->count = 0;
  std::memset(context->buffer, 0, sizeof(context->buffer));
}

int Sha1Update(Sha1Context* context, const void* data, size_t length) {
  // The helper works on the count and buffer, while the lambda lets it run blocks into this
  // context's state without knowing the hash.
  return hashblock::Update(
      context->count, context->buffer, data, length,
      [context](const uint8_t* blocks, size_t count) { Blocks()(context->state, blocks, count); });
}

int Sha1Final(Sha1Context* context, uint8_t digest[kSha1DigestLength]) {
  // A refused stream yields no digest: the output is zeroed and the context wiped before the -1,
  // so neither keeps earlier data.
  if (context->count == hashblock::kRefused) {
    std::memset(digest, 0, kSha1DigestLength);
    explicit_bzero(context, sizeof(*context));
    return -1;
  }
  hashblock::Finish(context->count, context->buffer, true, [context](const uint8_t* blocks, size_t count) {
    Blocks()(context->state, blocks, count);
  });
  // Written by shifts, the digest is big-endian whatever the host's byte order.
  for (int i = 0; i < 5; ++i) {
    const uint32_t v = context->state[i];
    digest[4 * i] = static_cast<uint8_t>(v >> 24);
    digest[4 * i + 1] = static_cast<uint8_t>(v >> 16);
    digest[4 * i + 2] = static_cast<uint8_t>(v >> 8);
    digest[4 * i + 3] = static_cast<uint8_t>(v);
  }
  explicit_bzero(context, sizeof(*context));
  return 0;
}
