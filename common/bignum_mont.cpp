#include "common/bignum_mont.h"

#include <string.h>

#include <atomic>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace {

using Wide = unsigned __int128;

constexpr unsigned kMaxWindow = 6;

// The work area of one product or square: up to 2k + 2 digits of sums, then
// k digits for the final subtraction. An exponentiation passes one to all its
// products and wipes it once at the end.
constexpr unsigned kScratchDigits = kBigNumProductDigits + 2 + kBigNumMaxDigits;
struct Scratch {
  BigNumDigit d[kScratchDigits];
  Scratch() = default;
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() { BigNumWipe(d, sizeof(d)); }
};

inline BigNumDigit Low(Wide w) { return static_cast<BigNumDigit>(w); }
inline BigNumDigit High(Wide w) { return static_cast<BigNumDigit>(w >> 64); }

// out = t - m when t (k digits plus the carry digit top, below 2m) is at
// least m, else t; without a branch on the values. s holds k digits of work.
inline void FinalSubtract(BigNumDigit* out, const BigNumDigit* t, BigNumDigit top, const BigNumDigit* m,
                          unsigned k, BigNumDigit* s) {
  BigNumDigit borrow = BigNumSub(s, t, m, k);
  BigNumDigit keep = 0 - ((top ^ 1) & borrow);  // all ones when t < m
  for (unsigned j = 0; j < k; j++) out[j] = (t[j] & keep) | (s[j] & ~keep);
}

// Finely integrated operand scanning: each row adds a b[i] and u m in one
// pass, u chosen so that the row's lowest digit becomes zero.
void MontMultPortable(const BigNumMont& mont, BigNumDigit* out, const BigNumDigit* a, const BigNumDigit* b,
                      BigNumDigit* scratch) {
  const unsigned k = mont.k;
  const BigNumDigit* m = mont.m;
  const BigNumDigit m0inv = mont.m0inv;
  BigNumDigit* t = scratch;
  for (unsigned j = 0; j <= k; j++) t[j] = 0;
  for (unsigned i = 0; i < k; i++) {
    const BigNumDigit bi = b[i];
    Wide s1 = static_cast<Wide>(a[0]) * bi + t[0];
    const BigNumDigit u = Low(s1) * m0inv;
    Wide s2 = static_cast<Wide>(u) * m[0] + Low(s1);
    BigNumDigit c1 = High(s1), c2 = High(s2);
    for (unsigned j = 1; j < k; j++) {
      s1 = static_cast<Wide>(a[j]) * bi + t[j] + c1;
      c1 = High(s1);
      s2 = static_cast<Wide>(u) * m[j] + Low(s1) + c2;
      c2 = High(s2);
      t[j - 1] = Low(s2);
    }
    Wide top = static_cast<Wide>(t[k]) + c1 + c2;
    t[k - 1] = Low(top);
    t[k] = High(top);
  }
  FinalSubtract(out, t, t[k], m, k, t + k + 1);
}

#if defined(__x86_64__)
// FinalSubtract for K digits: one unrolled borrow chain, then a masked
// choice over a fixed count. t < 2m, so a carry digit of 1 always comes
// with a borrow, and top - borrow is all ones exactly when t < m.
template <unsigned K>
inline void FinalSubtractFixed(BigNumDigit* out, const BigNumDigit* t, BigNumDigit top, const BigNumDigit* m,
                               BigNumDigit* s) {
  asm volatile(
      "mov (%[t]), %%rax\n\t"
      "sub (%[m]), %%rax\n\t"
      "mov %%rax, (%[s])\n\t"
      ".set vrn_off, 8\n\t"
      ".rept %c[k] - 1\n\t"
      "mov vrn_off(%[t]), %%rax\n\t"
      "sbb vrn_off(%[m]), %%rax\n\t"
      "mov %%rax, vrn_off(%[s])\n\t"
      ".set vrn_off, vrn_off + 8\n\t"
      ".endr\n\t"
      "sbb $0, %[top]\n\t"
      : [top] "+r"(top)
      : [t] "r"(t), [m] "r"(m), [s] "r"(s), [k] "n"(K)
      : "rax", "cc", "memory");
  const BigNumDigit keep = top;
  for (unsigned j = 0; j < K; j++) out[j] = s[j] ^ ((s[j] ^ t[j]) & keep);
}

// t[0..L] += a x multiplier + carry (the carry and the top half of the
// product go to t[L]); carry becomes what overflows t[L].
template <unsigned L>
inline void RowMulAdd(BigNumDigit* t, const BigNumDigit* a, BigNumDigit multiplier, BigNumDigit& carry) {
  asm volatile(
      "xor %%r11d, %%r11d\n\t"
      ".set vrn_off, 0\n\t"
      ".rept %c[l]\n\t"
      "mulx vrn_off(%[a]), %%rax, %%r10\n\t"
      "adcx vrn_off(%[t]), %%rax\n\t"
      "adox %%r11, %%rax\n\t"
      "mov %%rax, vrn_off(%[t])\n\t"
      "mov %%r10, %%r11\n\t"
      ".set vrn_off, vrn_off + 8\n\t"
      ".endr\n\t"
      "mov %c[l] * 8(%[t]), %%rax\n\t"
      "adcx %[c], %%rax\n\t"
      "adox %%r11, %%rax\n\t"
      "mov %%rax, %c[l] * 8(%[t])\n\t"
      "mov $0, %[c]\n\t"
      "mov $0, %%r10\n\t"
      "adcx %%r10, %[c]\n\t"
      "adox %%r10, %[c]\n\t"
      : [c] "+r"(carry)
      : "d"(multiplier), [a] "r"(a), [t] "r"(t), [l] "n"(L)
      : "rax", "r10", "r11", "cc", "memory");
}

// The product of MontMultPortable for K digits with mulx and two carry chains
// (adcx for the low halves, adox for the high halves), unrolled by the
// assembler. Rows of coarsely integrated scanning: t += a b[i], then
// t = (t + u m) / 2^64.
template <unsigned K>
void MontMultAdx(const BigNumMont& mont, BigNumDigit* out, const BigNumDigit* a, const BigNumDigit* b,
                 BigNumDigit* scratch) {
  BigNumDigit* t = scratch;
  for (unsigned j = 0; j < K + 2; j++) t[j] = 0;
  for (unsigned i = 0; i < K; i++) {
    BigNumDigit top = 0;
    RowMulAdd<K>(t, a, b[i], top);
    t[K + 1] = top;
    BigNumDigit u = t[0] * mont.m0inv;
    asm volatile(
        "xor %%r11d, %%r11d\n\t"
        "mulx (%[m]), %%rax, %%r11\n\t"
        "adcx (%[t]), %%rax\n\t"
        ".set vrn_off, 8\n\t"
        ".rept %c[k] - 1\n\t"
        "mulx vrn_off(%[m]), %%rax, %%r10\n\t"
        "adcx vrn_off(%[t]), %%rax\n\t"
        "adox %%r11, %%rax\n\t"
        "mov %%rax, vrn_off - 8(%[t])\n\t"
        "mov %%r10, %%r11\n\t"
        ".set vrn_off, vrn_off + 8\n\t"
        ".endr\n\t"
        "mov %c[k] * 8(%[t]), %%rax\n\t"
        "adcx %%r11, %%rax\n\t"
        "mov $0, %%r11\n\t"
        "adox %%r11, %%rax\n\t"
        "mov %%rax, %c[k] * 8 - 8(%[t])\n\t"
        "mov %c[k] * 8 + 8(%[t]), %%rax\n\t"
        "adcx %%r11, %%rax\n\t"
        "adox %%r11, %%rax\n\t"
        "mov %%rax, %c[k] * 8(%[t])\n\t"
        :
        : "d"(u), [m] "r"(mont.m), [t] "r"(t), [k] "n"(K)
        : "rax", "r10", "r11", "cc", "memory");
  }
  FinalSubtractFixed<K>(out, t, t[K], mont.m, t + K + 2);
}

// The products a[i] a[j], i < j < L, into t[1..2L-2], which are zero before.
template <unsigned L>
inline void Triangle(BigNumDigit* t, const BigNumDigit* a) {
  asm volatile(
      ".set vrn_i, 0\n\t"
      ".rept %c[l] - 1\n\t"
      ".set vrn_off, 8 * vrn_i\n\t"
      "mov vrn_off(%[a]), %%rdx\n\t"
      "xor %%r11d, %%r11d\n\t"
      ".set vrn_j, vrn_i + 1\n\t"
      ".rept %c[l] - 1 - vrn_i\n\t"
      ".set vrn_off, 8 * vrn_j\n\t"
      ".set vrn_t, 8 * (vrn_i + vrn_j)\n\t"
      "mulx vrn_off(%[a]), %%rax, %%r10\n\t"
      "adcx vrn_t(%[t]), %%rax\n\t"
      "adox %%r11, %%rax\n\t"
      "mov %%rax, vrn_t(%[t])\n\t"
      "mov %%r10, %%r11\n\t"
      ".set vrn_j, vrn_j + 1\n\t"
      ".endr\n\t"
      ".set vrn_t, 8 * (vrn_i + %c[l])\n\t"
      "mov $0, %%rax\n\t"
      "mov $0, %%r10\n\t"
      "adcx %%r11, %%rax\n\t"
      "adox %%r10, %%rax\n\t"
      "mov %%rax, vrn_t(%[t])\n\t"
      ".set vrn_i, vrn_i + 1\n\t"
      ".endr\n\t"
      :
      : [a] "r"(a), [t] "r"(t), [l] "n"(L)
      : "rax", "rdx", "r10", "r11", "cc", "memory");
}

// t (2K digits) = 2 t + the squares a[i]^2 at digits 2i and 2i + 1.
template <unsigned K>
inline void DoubleAddSquares(BigNumDigit* t, const BigNumDigit* a) {
  asm volatile(
      "xor %%r11d, %%r11d\n\t"
      ".set vrn_i, 0\n\t"
      ".rept %c[k]\n\t"
      ".set vrn_off, 8 * vrn_i\n\t"
      ".set vrn_t, 16 * vrn_i\n\t"
      "mov vrn_off(%[a]), %%rdx\n\t"
      "mulx %%rdx, %%rax, %%r10\n\t"
      "mov vrn_t(%[t]), %%rcx\n\t"
      "adcx %%rcx, %%rcx\n\t"
      "adox %%rax, %%rcx\n\t"
      "mov %%rcx, vrn_t(%[t])\n\t"
      "mov vrn_t + 8(%[t]), %%rcx\n\t"
      "adcx %%rcx, %%rcx\n\t"
      "adox %%r10, %%rcx\n\t"
      "mov %%rcx, vrn_t + 8(%[t])\n\t"
      ".set vrn_i, vrn_i + 1\n\t"
      ".endr\n\t"
      :
      : [a] "r"(a), [t] "r"(t), [k] "n"(K)
      : "rax", "rcx", "rdx", "r10", "r11", "cc", "memory");
}

// The square for K digits: the products a[i] a[j] with i < j once, doubled,
// the squares a[i]^2 added, then the rows of Montgomery reduction over the
// 2K digits (the carry of each row goes to the top of the next).
template <unsigned K>
void MontSquareAdx(const BigNumMont& mont, BigNumDigit* out, const BigNumDigit* a, BigNumDigit* scratch) {
  BigNumDigit* t = scratch;
  for (unsigned j = 0; j < 2 * K + 1; j++) t[j] = 0;
  Triangle<K>(t, a);
  DoubleAddSquares<K>(t, a);
  BigNumDigit carry = 0;
  for (unsigned i = 0; i < K; i++) RowMulAdd<K>(t + i, mont.m, t[i] * mont.m0inv, carry);
  FinalSubtractFixed<K>(out, t + K, carry, mont.m, t + 2 * K + 1);
}

// Reads every entry of the table (entries x K digits) and keeps the one at
// index by a mask: four digits a step in vector registers.
template <unsigned K>
__attribute__((target("avx2"))) void SelectAvx2(BigNumDigit* pick, const BigNumDigit* table, unsigned entries,
                                                unsigned index) {
  static_assert(K % 4 == 0);
  __m256i acc[K / 4];
  for (unsigned j = 0; j < K / 4; j++) acc[j] = _mm256_setzero_si256();
  const __m256i want = _mm256_set1_epi64x(index);
  const __m256i step = _mm256_set1_epi64x(1);
  __m256i at = _mm256_setzero_si256();
  for (unsigned i = 0; i < entries; i++) {
    const __m256i mask = _mm256_cmpeq_epi64(at, want);
    const BigNumDigit* entry = table + i * K;
    for (unsigned j = 0; j < K / 4; j++) {
      const __m256i digits = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(entry + 4 * j));
      acc[j] = _mm256_or_si256(acc[j], _mm256_and_si256(digits, mask));
    }
    at = _mm256_add_epi64(at, step);
  }
  for (unsigned j = 0; j < K / 4; j++) _mm256_storeu_si256(reinterpret_cast<__m256i*>(pick + 4 * j), acc[j]);
}

bool CpuHasAdx() {
  unsigned eax, ebx, ecx, edx;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  return (ebx & (1u << 8)) && (ebx & (1u << 19));  // BMI2 (mulx) and ADX
}

bool CpuHasAvx2() { return __builtin_cpu_supports("avx2"); }

bool CpuHasIfma() { return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512ifma"); }
#endif

// The paths tests allow (all by default); the CPU's own features still rule.
std::atomic<unsigned> gAllowedPaths{kBigNumMontAdx | kBigNumMontIfma};

unsigned CpuPaths() {
#if defined(__x86_64__)
  static const unsigned paths = (CpuHasAdx() ? kBigNumMontAdx : 0u) | (CpuHasIfma() ? kBigNumMontIfma : 0u);
  return paths;
#else
  return 0;
#endif
}

bool UsePath(unsigned path) { return (CpuPaths() & gAllowedPaths.load(std::memory_order_relaxed) & path) != 0; }

using MultFunction = void (*)(const BigNumMont&, BigNumDigit*, const BigNumDigit*, const BigNumDigit*,
                              BigNumDigit*);

MultFunction MultFor(unsigned k) {
#if defined(__x86_64__)
  if (UsePath(kBigNumMontAdx)) {
    switch (k) {
      case 8:
        return MontMultAdx<8>;
      case 16:
        return MontMultAdx<16>;
      case 24:
        return MontMultAdx<24>;
      case 32:
        return MontMultAdx<32>;
      case 48:
        return MontMultAdx<48>;
      case 64:
        return MontMultAdx<64>;
      case 65:
        return MontMultAdx<65>;
      default:
        break;
    }
  }
#endif
  return MontMultPortable;
}

using SquareFunction = void (*)(const BigNumMont&, BigNumDigit*, const BigNumDigit*, BigNumDigit*);

// A dedicated square where it is measurably faster than the product (the
// unrolled triangle of larger sizes outgrows the decoded-instruction cache),
// else null.
SquareFunction SquareFor(unsigned k) {
#if defined(__x86_64__)
  const bool adx = UsePath(kBigNumMontAdx);
  if (adx && k == 8) return MontSquareAdx<8>;
  if (adx && k == 16) return MontSquareAdx<16>;
#else
  (void)k;
#endif
  return nullptr;
}

using SelectFunction = void (*)(BigNumDigit*, const BigNumDigit*, unsigned, unsigned);

// The same reading every entry, one digit at a time, for any k.
void SelectPortable(BigNumDigit* pick, const BigNumDigit* table, unsigned entries, unsigned index,
                    unsigned k) {
  BigNumAssignZero(pick, k);
  for (unsigned i = 0; i < entries; i++) {
    BigNumDigit mask = 0 - static_cast<BigNumDigit>(i == index);
    const BigNumDigit* entry = table + i * k;
    for (unsigned j = 0; j < k; j++) pick[j] |= entry[j] & mask;
  }
}

SelectFunction SelectFor(unsigned k) {
#if defined(__x86_64__)
  static const bool avx2 = CpuHasAvx2();
  if (avx2) {
    switch (k) {
      case 8:
        return SelectAvx2<8>;
      case 16:
        return SelectAvx2<16>;
      case 24:
        return SelectAvx2<24>;
      case 32:
        return SelectAvx2<32>;
      default:
        break;
    }
  }
#else
  (void)k;
#endif
  return nullptr;
}

// Products, squares and table reads modulo one number, sharing the work
// area of their caller.
struct Arithmetic {
  const BigNumMont& mont;
  BigNumDigit* scratch;
  MultFunction mult = MultFor(mont.k);
  SquareFunction square = SquareFor(mont.k);
  SelectFunction select = SelectFor(mont.k);
  void Mult(BigNumDigit* out, const BigNumDigit* a, const BigNumDigit* b) const {
    mult(mont, out, a, b, scratch);
  }
  void Square(BigNumDigit* x) const {
    if (square) {
      square(mont, x, x, scratch);
    } else {
      mult(mont, x, x, x, scratch);
    }
  }
  void Select(BigNumDigit* pick, const BigNumDigit* table, unsigned entries, unsigned index) const {
    if (select) {
      select(pick, table, entries, index);
    } else {
      SelectPortable(pick, table, entries, index, mont.k);
    }
  }
};

// out = 2 a mod m for a below m.
void Double(const BigNumMont& mont, BigNumDigit* out, const BigNumDigit* a, BigNumDigit* scratch) {
  BigNumDigit* t = scratch;
  BigNumDigit top = BigNumShiftLeft(t, a, 1, mont.k);
  FinalSubtract(out, t, top, mont.m, mont.k, t + mont.k);
}

// Window widths as the exponent grows, balancing table size and products.
unsigned FixedWindowBits(unsigned bits) { return bits > 1937 ? 6 : bits > 306 ? 5 : bits > 89 ? 4 : 3; }
unsigned SlidingWindowBits(unsigned bits) {
  return bits > 671 ? 6 : bits > 239 ? 5 : bits > 79 ? 4 : bits > 23 ? 3 : 1;
}

unsigned ExponentBits(const BigNumDigit* e, unsigned bit, unsigned count) {
  // count bits from position bit upwards, bit + count within 64 digits' span.
  unsigned digit = bit / kBigNumDigitBits;
  unsigned offset = bit % kBigNumDigitBits;
  BigNumDigit value = e[digit] >> offset;
  if (offset + count > kBigNumDigitBits) value |= e[digit + 1] << (kBigNumDigitBits - offset);
  return static_cast<unsigned>(value & ((BigNumDigit{1} << count) - 1));
}

#if defined(__x86_64__)
// Exponentiation modulo a 16-digit number in 52-bit limbs with AVX-512 IFMA.
// Values are 20 limbs (1040 bits, three vectors of eight lanes, the last four
// lanes zero) in Montgomery form for R' = 2^1040, kept below 2m rather than
// below m: with 4m < R' each product of two such values is again below 2m,
// so no subtraction is needed until the end.
constexpr unsigned kIfmaLimbs = 20;
constexpr unsigned kIfmaLanes = 24;
constexpr uint64_t kLimbMask = (uint64_t{1} << 52) - 1;

// 16 digits to 24 limbs of 52 bits.
void ToLimbs(uint64_t* limbs, const BigNumDigit* d) {
  for (unsigned i = 0; i < kIfmaLanes; i++) {
    const unsigned bit = 52 * i, digit = bit / 64, offset = bit % 64;
    uint64_t v = 0;
    if (digit < 16) {
      v = d[digit] >> offset;
      if (offset > 12 && digit + 1 < 16) v |= d[digit + 1] << (64 - offset);
    }
    limbs[i] = v & kLimbMask;
  }
}

// Limbs below 2^52 each to 17 digits (the value is below 2m < 2^1025).
void FromLimbs(BigNumDigit* d, const uint64_t* limbs) {
  for (unsigned j = 0; j < 17; j++) d[j] = 0;
  for (unsigned i = 0; i < kIfmaLimbs; i++) {
    const unsigned bit = 52 * i, digit = bit / 64, offset = bit % 64;
    d[digit] |= limbs[i] << offset;
    if (offset > 12) d[digit + 1] |= limbs[i] >> (64 - offset);
  }
}

// GCC 12's AVX-512 headers read an undefined register on purpose.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// One operand set of AmmIfma: out = a b / R' mod m.
struct AmmJob {
  uint64_t* out;
  const uint64_t* a;
  const uint64_t* b;
  const uint64_t* m;
  uint64_t m0inv;  // -m^-1 mod 2^52
};

// out = a b / R' mod m, below 2m for a and b below 2m; out may be a or b.
// Rows of coarsely integrated scanning: each row adds a b[i] and u m, the
// lowest lane (then a multiple of 2^52) leaves with its carry and the rest
// move down one lane. The high halves are taken against copies of a and m
// moved up one lane, so every half lands in its lane before the move. u comes
// from the lowest lane alone, in a scalar register, while the vectors add
// a b[i]. N independent products run interleaved, so that one's chain from
// row to row hides the other's.
template <unsigned N>
__attribute__((target("avx512f,avx512ifma"))) void AmmIfma(const AmmJob* jobs) {
  const __m512i zero = _mm512_setzero_si512();
  __m512i a0[N], a1[N], a2[N], m0[N], m1[N], m2[N], ah0[N], ah1[N], ah2[N], mh0[N], mh1[N], mh2[N];
  __m512i x0[N], x1[N], x2[N];
#pragma GCC unroll 4
  for (unsigned n = 0; n < N; n++) {
    const uint64_t* a = jobs[n].a;
    const uint64_t* m = jobs[n].m;
    a0[n] = _mm512_loadu_si512(a), a1[n] = _mm512_loadu_si512(a + 8), a2[n] = _mm512_loadu_si512(a + 16);
    m0[n] = _mm512_loadu_si512(m), m1[n] = _mm512_loadu_si512(m + 8), m2[n] = _mm512_loadu_si512(m + 16);
    ah0[n] = _mm512_alignr_epi64(a0[n], zero, 7), ah1[n] = _mm512_alignr_epi64(a1[n], a0[n], 7);
    ah2[n] = _mm512_alignr_epi64(a2[n], a1[n], 7);
    mh0[n] = _mm512_alignr_epi64(m0[n], zero, 7), mh1[n] = _mm512_alignr_epi64(m1[n], m0[n], 7);
    mh2[n] = _mm512_alignr_epi64(m2[n], m1[n], 7);
    x0[n] = x1[n] = x2[n] = zero;
  }
  for (unsigned i = 0; i < kIfmaLimbs; i++) {
#pragma GCC unroll 4
    for (unsigned n = 0; n < N; n++) {
      const AmmJob& job = jobs[n];
      const uint64_t lane = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm512_castsi512_si128(x0[n])));
      const uint64_t bi = job.b[i];
      const __m512i bv = _mm512_set1_epi64(static_cast<long long>(bi));
      x0[n] = _mm512_madd52lo_epu64(x0[n], a0[n], bv);
      x1[n] = _mm512_madd52lo_epu64(x1[n], a1[n], bv);
      x2[n] = _mm512_madd52lo_epu64(x2[n], a2[n], bv);
      x0[n] = _mm512_madd52hi_epu64(x0[n], ah0[n], bv);
      x1[n] = _mm512_madd52hi_epu64(x1[n], ah1[n], bv);
      x2[n] = _mm512_madd52hi_epu64(x2[n], ah2[n], bv);
      const uint64_t low = lane + ((job.a[0] * bi) & kLimbMask);
      const uint64_t u = (low * job.m0inv) & kLimbMask;
      const uint64_t carry = (low + ((job.m[0] * u) & kLimbMask)) >> 52;
      const __m512i uu = _mm512_set1_epi64(static_cast<long long>(u));
      const __m512i l0 = _mm512_madd52lo_epu64(zero, m0[n], uu), h0 = _mm512_madd52hi_epu64(zero, mh0[n], uu);
      const __m512i l1 = _mm512_madd52lo_epu64(zero, m1[n], uu), h1 = _mm512_madd52hi_epu64(zero, mh1[n], uu);
      const __m512i l2 = _mm512_madd52lo_epu64(zero, m2[n], uu), h2 = _mm512_madd52hi_epu64(zero, mh2[n], uu);
      const __m512i y0 = _mm512_add_epi64(x0[n], _mm512_add_epi64(l0, h0));
      const __m512i y1 = _mm512_add_epi64(x1[n], _mm512_add_epi64(l1, h1));
      const __m512i y2 = _mm512_add_epi64(x2[n], _mm512_add_epi64(l2, h2));
      x0[n] = _mm512_alignr_epi64(y1, y0, 1);
      x1[n] = _mm512_alignr_epi64(y2, y1, 1);
      x2[n] = _mm512_alignr_epi64(zero, y2, 1);
      x0[n] = _mm512_add_epi64(x0[n], _mm512_zextsi128_si512(_mm_cvtsi64_si128(static_cast<long long>(carry))));
    }
  }
  for (unsigned n = 0; n < N; n++) {
    alignas(64) uint64_t t[kIfmaLanes];
    _mm512_store_si512(t, x0[n]);
    _mm512_store_si512(t + 8, x1[n]);
    _mm512_store_si512(t + 16, x2[n]);
    // Lanes hold up to about 2^59: carry them into 52-bit limbs.
    uint64_t carry = 0;
    for (unsigned j = 0; j < kIfmaLanes; j++) {
      const uint64_t v = t[j] + carry;
      jobs[n].out[j] = v & kLimbMask;
      carry = v >> 52;
    }
    BigNumWipe(t, sizeof(t));
  }
}
#pragma GCC diagnostic pop

// One exponentiation of ExpIfma: its modulus, operands and work.
struct IfmaExp {
  const BigNumMont* mont;
  BigNumDigit* out;
  const BigNumDigit* base;
  const BigNumDigit* e;
  alignas(64) uint64_t m[kIfmaLanes];
  alignas(64) uint64_t table[(1u << kMaxWindow) * kIfmaLanes];
  alignas(64) uint64_t factor[kIfmaLanes];
  alignas(64) uint64_t acc[kIfmaLanes];
  alignas(64) uint64_t pick[kIfmaLanes];
  BigNumDigit wide[kBigNumMaxDigits];
  uint64_t m0inv;
  IfmaExp() = default;
  IfmaExp(const IfmaExp&) = delete;
  IfmaExp& operator=(const IfmaExp&) = delete;
  ~IfmaExp() { BigNumWipe(this, sizeof(*this)); }
};

// BigNumMontExp for N exponentiations modulo 16-digit numbers (R = 2^1024),
// with exponents of the same length, through 52-bit limbs: the same fixed
// window and full table reads; bases and results stay in the form for R.
template <unsigned N>
void ExpIfma(IfmaExp* x, unsigned eDigits, BigNumDigit* scratch) {
  constexpr unsigned k = 16;
  const unsigned bits = eDigits * kBigNumDigitBits;
  const unsigned w = FixedWindowBits(bits);
  const unsigned entries = 1u << w;
  for (unsigned n = 0; n < N; n++) {
    IfmaExp& one = x[n];
    const BigNumMont& mont = *one.mont;
    one.m0inv = mont.m0inv & kLimbMask;
    ToLimbs(one.m, mont.m);
    // R' mod m (1 in the new form) and 2^1056 mod m, which takes x R to x R'.
    BigNumAssign(one.wide, mont.one, k);
    for (unsigned i = 0; i < 16; i++) Double(mont, one.wide, one.wide, scratch);
    ToLimbs(one.table, one.wide);
    for (unsigned i = 16; i < 32; i++) Double(mont, one.wide, one.wide, scratch);
    ToLimbs(one.factor, one.wide);
    ToLimbs(one.table + kIfmaLanes, one.base);
  }
  AmmJob jobs[N];
  for (unsigned n = 0; n < N; n++) {
    uint64_t* first = x[n].table + kIfmaLanes;
    jobs[n] = {first, first, x[n].factor, x[n].m, x[n].m0inv};
  }
  AmmIfma<N>(jobs);
  for (unsigned i = 2; i < entries; i++) {
    for (unsigned n = 0; n < N; n++) {
      uint64_t* table = x[n].table;
      jobs[n] = {table + i * kIfmaLanes, table + (i - 1) * kIfmaLanes, table + kIfmaLanes, x[n].m, x[n].m0inv};
    }
    AmmIfma<N>(jobs);
  }
  auto select = [&](unsigned position, unsigned count) {
    for (unsigned n = 0; n < N; n++)
      SelectAvx2<kIfmaLanes>(x[n].pick, x[n].table, entries, ExponentBits(x[n].e, position, count));
  };
  auto product = [&](bool square) {
    for (unsigned n = 0; n < N; n++) jobs[n] = {x[n].acc, x[n].acc, square ? x[n].acc : x[n].pick, x[n].m, x[n].m0inv};
    AmmIfma<N>(jobs);
  };
  const unsigned top = bits % w ? bits % w : w;
  unsigned position = bits - top;
  select(position, top);
  for (unsigned n = 0; n < N; n++)
    for (unsigned j = 0; j < kIfmaLanes; j++) x[n].acc[j] = x[n].pick[j];
  while (position > 0) {
    position -= w;
    for (unsigned s = 0; s < w; s++) product(true);
    select(position, w);
    product(false);
  }
  // Back to the form for R: a product with R mod m, then below m.
  for (unsigned n = 0; n < N; n++) {
    ToLimbs(x[n].factor, x[n].mont->one);
    jobs[n] = {x[n].acc, x[n].acc, x[n].factor, x[n].m, x[n].m0inv};
  }
  AmmIfma<N>(jobs);
  for (unsigned n = 0; n < N; n++) {
    FromLimbs(x[n].wide, x[n].acc);
    FinalSubtract(x[n].out, x[n].wide, x[n].wide[k], x[n].mont->m, k, scratch);
  }
}
#endif

}  // namespace

BigNumMont::~BigNumMont() { BigNumWipe(this, sizeof(*this)); }

void BigNumWipe(void* data, size_t length) { explicit_bzero(data, length); }

unsigned BigNumMontCpuPaths() { return CpuPaths(); }

void BigNumMontAllowPaths(unsigned allowed) { gAllowedPaths.store(allowed, std::memory_order_relaxed); }

bool BigNumMontInit(BigNumMont* mont, const BigNumDigit* m, unsigned k) {
  if (k == 0 || k > kBigNumMaxDigits || (m[0] & 1) == 0 || m[k - 1] == 0) return false;
  if (k == 1 && m[0] == 1) return false;
  mont->k = k;
  BigNumAssign(mont->m, m, k);
  // Newton's iteration doubles the correct low bits of the inverse each step.
  BigNumDigit inverse = m[0];
  for (int i = 0; i < 5; i++) inverse *= 2 - m[0] * inverse;
  mont->m0inv = 0 - inverse;

  // R mod m: from 2^(bits - 1), below m, double up to 2^(64k).
  unsigned bits = (k - 1) * kBigNumDigitBits + BigNumDigitBits(m[k - 1]);
  Scratch scratch;
  BigNumAssign2Exp(mont->one, bits - 1, k);
  for (unsigned i = bits - 1; i < k * kBigNumDigitBits; i++) Double(*mont, mont->one, mont->one, scratch.d);
  // R^2 mod m is 2^(64k) in Montgomery form. Doublings of R (the form of 1)
  // give the form of 2^top for the top six bits of 64k; squarings and
  // doublings over the remaining bits raise it to 2^(64k).
  Arithmetic arithmetic{*mont, scratch.d};
  unsigned power = k * kBigNumDigitBits;
  unsigned rest = BigNumDigitBits(power) - 6;
  BigNumAssign(mont->rr, mont->one, k);
  for (unsigned i = 0; i < (power >> rest); i++) Double(*mont, mont->rr, mont->rr, scratch.d);
  for (unsigned bit = rest; bit-- > 0;) {
    arithmetic.Square(mont->rr);
    if ((power >> bit) & 1) Double(*mont, mont->rr, mont->rr, scratch.d);
  }
  return true;
}

void BigNumMontMult(const BigNumMont& mont, BigNumDigit* out, const BigNumDigit* a, const BigNumDigit* b) {
  Scratch scratch;
  MultFor(mont.k)(mont, out, a, b, scratch.d);
}

void BigNumMontSquare(const BigNumMont& mont, BigNumDigit* x) {
  Scratch scratch;
  Arithmetic{mont, scratch.d}.Square(x);
}

void BigNumMontTo(const BigNumMont& mont, BigNumDigit* out, const BigNumDigit* a) {
  Scratch scratch;
  MultFor(mont.k)(mont, out, a, mont.rr, scratch.d);
}

void BigNumMontFrom(const BigNumMont& mont, BigNumDigit* out, const BigNumDigit* a) {
  Scratch scratch;
  BigNumDigit one[kBigNumMaxDigits];
  BigNumAssign2Exp(one, 0, mont.k);
  MultFor(mont.k)(mont, out, a, one, scratch.d);
}

void BigNumMontExp(const BigNumMont& mont, BigNumDigit* out, const BigNumDigit* base, const BigNumDigit* e,
                   unsigned eDigits) {
  const unsigned k = mont.k;
  Scratch scratch;
#if defined(__x86_64__)
  if (k == 16 && UsePath(kBigNumMontIfma)) {
    IfmaExp x[1];
    x[0].mont = &mont, x[0].out = out, x[0].base = base, x[0].e = e;
    ExpIfma<1>(x, eDigits, scratch.d);
    return;
  }
#endif
  Arithmetic arithmetic{mont, scratch.d};
  unsigned bits = eDigits * kBigNumDigitBits;
  unsigned w = FixedWindowBits(bits);
  unsigned entries = 1u << w;
  BigNumDigit table[(1u << kMaxWindow) * kBigNumMaxDigits];
  BigNumDigit acc[kBigNumMaxDigits];
  BigNumDigit pick[kBigNumMaxDigits];
  BigNumAssign(table, mont.one, k);
  BigNumAssign(table + k, base, k);
  for (unsigned i = 2; i < entries; i++) arithmetic.Mult(table + i * k, table + (i - 1) * k, base);

  auto select = [&](unsigned index) { arithmetic.Select(pick, table, entries, index); };

  unsigned top = bits % w ? bits % w : w;
  unsigned position = bits - top;
  select(ExponentBits(e, position, top));
  BigNumAssign(acc, pick, k);
  while (position > 0) {
    position -= w;
    for (unsigned s = 0; s < w; s++) arithmetic.Square(acc);
    select(ExponentBits(e, position, w));
    arithmetic.Mult(acc, acc, pick);
  }
  BigNumAssign(out, acc, k);
  BigNumWipe(table, entries * k * sizeof(BigNumDigit));
  BigNumWipe(acc, sizeof(acc));
  BigNumWipe(pick, sizeof(pick));
}

void BigNumMontExp2(const BigNumMont& mont1, BigNumDigit* out1, const BigNumDigit* base1, const BigNumDigit* e1,
                    const BigNumMont& mont2, BigNumDigit* out2, const BigNumDigit* base2, const BigNumDigit* e2,
                    unsigned eDigits) {
#if defined(__x86_64__)
  if (mont1.k == 16 && mont2.k == 16 && UsePath(kBigNumMontIfma)) {
    Scratch scratch;
    IfmaExp x[2];
    x[0].mont = &mont1, x[0].out = out1, x[0].base = base1, x[0].e = e1;
    x[1].mont = &mont2, x[1].out = out2, x[1].base = base2, x[1].e = e2;
    ExpIfma<2>(x, eDigits, scratch.d);
    return;
  }
#endif
  BigNumMontExp(mont1, out1, base1, e1, eDigits);
  BigNumMontExp(mont2, out2, base2, e2, eDigits);
}

void BigNumMontExpPublic(const BigNumMont& mont, BigNumDigit* out, const BigNumDigit* base,
                         const BigNumDigit* e, unsigned eDigits) {
  const unsigned k = mont.k;
  Scratch scratch;
  Arithmetic arithmetic{mont, scratch.d};
  unsigned digits = BigNumDigits(e, eDigits);
  if (digits == 0) {
    BigNumAssign(out, mont.one, k);
    return;
  }
  unsigned bits = (digits - 1) * kBigNumDigitBits + BigNumDigitBits(e[digits - 1]);
  unsigned w = SlidingWindowBits(bits);
  // Odd powers base^1, base^3, ... base^(2^w - 1).
  BigNumDigit odd[(1u << (kMaxWindow - 1)) * kBigNumMaxDigits];
  BigNumDigit square[kBigNumMaxDigits];
  BigNumDigit acc[kBigNumMaxDigits];
  unsigned entries = 1u << (w - 1);
  BigNumAssign(odd, base, k);
  if (entries > 1) {
    BigNumAssign(square, base, k);
    arithmetic.Square(square);
    for (unsigned i = 1; i < entries; i++) arithmetic.Mult(odd + i * k, odd + (i - 1) * k, square);
  }
  auto bit = [&](unsigned i) { return (e[i / kBigNumDigitBits] >> (i % kBigNumDigitBits)) & 1; };
  bool started = false;
  int i = static_cast<int>(bits) - 1;
  while (i >= 0) {
    if (!bit(static_cast<unsigned>(i))) {
      if (started) arithmetic.Square(acc);
      i--;
      continue;
    }
    // The longest window of at most w bits from i down that ends in a 1.
    int low = i - static_cast<int>(w) + 1;
    if (low < 0) low = 0;
    while (!bit(static_cast<unsigned>(low))) low++;
    unsigned value = 0;
    for (int j = i; j >= low; j--)
      value = (value << 1) | static_cast<unsigned>(bit(static_cast<unsigned>(j)));
    if (started) {
      for (int j = i; j >= low; j--) arithmetic.Square(acc);
      arithmetic.Mult(acc, acc, odd + (value >> 1) * k);
    } else {
      BigNumAssign(acc, odd + (value >> 1) * k, k);
      started = true;
    }
    i = low - 1;
  }
  BigNumAssign(out, acc, k);
}
