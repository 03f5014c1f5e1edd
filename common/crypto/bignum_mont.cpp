#include "common/crypto/bignum_mont.h"

#include <string.h>

#include <atomic>

#include "common/crypto/bignum_mont_adx.h"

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
  // Two steps a round, the high halves taking turns in r10 and r11, so no
  // move passes one on.
  asm volatile(
      "xor %%r11d, %%r11d\n\t"
      ".set vrn_off, 0\n\t"
      ".rept %c[l] / 2\n\t"
      "mulx vrn_off(%[a]), %%rax, %%r10\n\t"
      "adcx vrn_off(%[t]), %%rax\n\t"
      "adox %%r11, %%rax\n\t"
      "mov %%rax, vrn_off(%[t])\n\t"
      "mulx vrn_off + 8(%[a]), %%rax, %%r11\n\t"
      "adcx vrn_off + 8(%[t]), %%rax\n\t"
      "adox %%r10, %%rax\n\t"
      "mov %%rax, vrn_off + 8(%[t])\n\t"
      ".set vrn_off, vrn_off + 16\n\t"
      ".endr\n\t"
      ".if %c[l] & 1\n\t"
      "mulx vrn_off(%[a]), %%rax, %%r10\n\t"
      "adcx vrn_off(%[t]), %%rax\n\t"
      "adox %%r11, %%rax\n\t"
      "mov %%rax, vrn_off(%[t])\n\t"
      "mov %%r10, %%r11\n\t"
      ".endif\n\t"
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

// The product and the square in the kernels of 8 x 8 digit blocks, for
// digit counts that are multiples of 8.
static_assert(BigNumMontAdxWorkDigits(64) <= kScratchDigits);
void MontMultBlocks(const BigNumMont& mont, BigNumDigit* out, const BigNumDigit* a, const BigNumDigit* b,
                    BigNumDigit* scratch) {
  BigNumMontMultAdx(out, a, b, mont.m, mont.m0inv, mont.k, scratch);
}

void MontSquareBlocks(const BigNumMont& mont, BigNumDigit* out, const BigNumDigit* a, unsigned count,
                      BigNumDigit* scratch) {
  BigNumMontSquareAdx(out, a, mont.m, mont.m0inv, mont.k, scratch, count);
}

void MontMult8(const BigNumMont& mont, BigNumDigit* out, const BigNumDigit* a, const BigNumDigit* b,
               BigNumDigit* scratch) {
  BigNumMontMult8Adx(out, a, b, mont.m, mont.m0inv, scratch);
}

void MontSquare8(const BigNumMont& mont, BigNumDigit* out, const BigNumDigit* a, unsigned count,
                 BigNumDigit* scratch) {
  BigNumMontSquare8Adx(out, a, mont.m, mont.m0inv, scratch, count);
}

// Reads every entry of the table (entries x K digits) and keeps the one at
// index by a mask: four digits a step in vector registers, each a blend
// (one instruction where an and and an or would take two).
template <unsigned K>
__attribute__((target("avx2"))) void SelectAvx2(BigNumDigit* pick, const BigNumDigit* table, unsigned entries,
                                                unsigned index) {
  static_assert(K % 4 == 0);
  __m256i acc[K / 4];
#pragma GCC unroll 16
  for (unsigned j = 0; j < K / 4; j++) acc[j] = _mm256_setzero_si256();
  const __m256i want = _mm256_set1_epi64x(index);
  const __m256i step = _mm256_set1_epi64x(1);
  __m256i at = _mm256_setzero_si256();
  const BigNumDigit* const end = table + entries * K;
#pragma GCC unroll 4
  for (const BigNumDigit* entry = table; entry != end; entry += K) {
    const __m256d mask = _mm256_castsi256_pd(_mm256_cmpeq_epi64(at, want));
#pragma GCC unroll 16
    for (unsigned j = 0; j < K / 4; j++) {
      const __m256d digits = _mm256_loadu_pd(reinterpret_cast<const double*>(entry + 4 * j));
      acc[j] = _mm256_castpd_si256(_mm256_blendv_pd(_mm256_castsi256_pd(acc[j]), digits, mask));
    }
    at = _mm256_add_epi64(at, step);
  }
#pragma GCC unroll 16
  for (unsigned j = 0; j < K / 4; j++) _mm256_storeu_si256(reinterpret_cast<__m256i*>(pick + 4 * j), acc[j]);
}

bool CpuHasAdx() {
  unsigned eax, ebx, ecx, edx;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  return (ebx & (1u << 8)) && (ebx & (1u << 19));  // BMI2 (mulx) and ADX
}

bool CpuHasAvx2() { return __builtin_cpu_supports("avx2"); }

bool CpuHasIfma() {
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
         __builtin_cpu_supports("avx512ifma");
}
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

bool UsePath(unsigned path) {
  return (CpuPaths() & gAllowedPaths.load(std::memory_order_relaxed) & path) != 0;
}

using MultFunction = void (*)(const BigNumMont&, BigNumDigit*, const BigNumDigit*, const BigNumDigit*,
                              BigNumDigit*);

MultFunction MultFor(unsigned k) {
#if defined(__x86_64__)
  if (UsePath(kBigNumMontAdx)) {
    if (k == 8) return MontMult8;
    if (k % 8 == 0) return MontMultBlocks;
    if (k == 65) return MontMultAdx<65>;
  }
#else
  (void)k;
#endif
  return MontMultPortable;
}

// count squares in a row, of a and then of out.
using SquareFunction = void (*)(const BigNumMont&, BigNumDigit*, const BigNumDigit*, unsigned, BigNumDigit*);

// A dedicated square for the digit counts the block kernels take, else
// null (the product serves).
SquareFunction SquareFor(unsigned k) {
#if defined(__x86_64__)
  if (UsePath(kBigNumMontAdx) && k == 8) return MontSquare8;
  if (UsePath(kBigNumMontAdx) && k % 8 == 0) return MontSquareBlocks;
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
  void Square(BigNumDigit* x) const { Squares(x, 1); }
  // count squares of x in a row.
  void Squares(BigNumDigit* x, unsigned count) const {
    if (square) {
      square(mont, x, x, count, scratch);
    } else {
      for (unsigned i = 0; i < count; i++) mult(mont, x, x, x, scratch);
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

// The walks over the exponent, for an arithmetic X that keeps kJobs
// accumulators, each with its table and pick:
//   Table(entries): entry 0 the form of 1, entry i base^i;
//   Select(n, index): job n's pick = its entry index, every entry read;
//   Start(): accumulators = picks; Square(); MultPick(): accumulators x picks;
//   Squares(count) where it has its own for squares in a row.
// The fixed window reads the same number of bits at every step, so a secret
// exponent leaves no trace in the sequence of products.
template <class X>
void FixedWindowWalk(X& x, const BigNumDigit* const* e, unsigned eDigits) {
  const unsigned bits = eDigits * kBigNumDigitBits;
  const unsigned w = FixedWindowBits(bits);
  x.Table(1u << w);
  const unsigned top = bits % w ? bits % w : w;
  unsigned position = bits - top;
  for (unsigned n = 0; n < X::kJobs; n++) x.Select(n, ExponentBits(e[n], position, top));
  x.Start();
  while (position > 0) {
    position -= w;
    if constexpr (requires { x.Squares(w); }) {
      x.Squares(w);
    } else {
      for (unsigned s = 0; s < w; s++) x.Square();
    }
    for (unsigned n = 0; n < X::kJobs; n++) x.Select(n, ExponentBits(e[n], position, w));
    x.MultPick();
  }
}

// The sliding window over the significant bits, for one job:
//   OddPowers(entries): entry i base^(2i + 1); StartOne(); StartOdd(i);
//   Square(); MultOdd(i).
// Its products follow the exponent's bits: only for public exponents.
template <class X>
void SlidingWindowWalk(X& x, const BigNumDigit* e, unsigned eDigits) {
  const unsigned digits = BigNumDigits(e, eDigits);
  if (digits == 0) {
    x.StartOne();
    return;
  }
  const unsigned bits = (digits - 1) * kBigNumDigitBits + BigNumDigitBits(e[digits - 1]);
  const unsigned w = SlidingWindowBits(bits);
  x.OddPowers(1u << (w - 1));
  auto bit = [&](unsigned i) { return (e[i / kBigNumDigitBits] >> (i % kBigNumDigitBits)) & 1; };
  bool started = false;
  int i = static_cast<int>(bits) - 1;
  while (i >= 0) {
    if (!bit(static_cast<unsigned>(i))) {
      if (started) x.Square();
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
      for (int j = i; j >= low; j--) x.Square();
      x.MultOdd(value >> 1);
    } else {
      x.StartOdd(value >> 1);
      started = true;
    }
    i = low - 1;
  }
}

// The walks' arithmetic on 64-bit digits (the portable and mulx products),
// one job, values in the form for R.
struct DigitExp {
  static constexpr unsigned kJobs = 1;
  const BigNumMont& mont;
  const BigNumDigit* base;
  Scratch scratch;
  Arithmetic arithmetic{mont, scratch.d};
  unsigned entries = 0;
  BigNumDigit table[(1u << kMaxWindow) * kBigNumMaxDigits];
  BigNumDigit acc[kBigNumMaxDigits];
  BigNumDigit pick[kBigNumMaxDigits];
  DigitExp(const BigNumMont& m, const BigNumDigit* b) : mont(m), base(b) {}
  DigitExp(const DigitExp&) = delete;
  DigitExp& operator=(const DigitExp&) = delete;
  ~DigitExp() {
    BigNumWipe(table, entries * mont.k * sizeof(BigNumDigit));
    BigNumWipe(acc, sizeof(acc));
    BigNumWipe(pick, sizeof(pick));
  }
  BigNumDigit* Entry(unsigned i) { return table + i * mont.k; }
  void Table(unsigned count) {
    entries = count;
    BigNumAssign(Entry(0), mont.one, mont.k);
    BigNumAssign(Entry(1), base, mont.k);
    for (unsigned i = 2; i < count; i++) arithmetic.Mult(Entry(i), Entry(i - 1), base);
  }
  void Select(unsigned, unsigned index) { arithmetic.Select(pick, table, entries, index); }
  void Start() { BigNumAssign(acc, pick, mont.k); }
  void Square() { arithmetic.Square(acc); }
  void Squares(unsigned count) { arithmetic.Squares(acc, count); }
  void MultPick() { arithmetic.Mult(acc, acc, pick); }
  void OddPowers(unsigned count) {
    entries = count;
    BigNumAssign(Entry(0), base, mont.k);
    if (count > 1) {
      BigNumAssign(pick, base, mont.k);
      arithmetic.Square(pick);
      for (unsigned i = 1; i < count; i++) arithmetic.Mult(Entry(i), Entry(i - 1), pick);
    }
  }
  void StartOne() { BigNumAssign(acc, mont.one, mont.k); }
  void StartOdd(unsigned i) { BigNumAssign(acc, Entry(i), mont.k); }
  void MultOdd(unsigned i) { arithmetic.Mult(acc, acc, Entry(i)); }
};

#if defined(__x86_64__)
// Montgomery arithmetic in 52-bit limbs with AVX-512 IFMA. Values are L =
// 4V limbs (V vectors of four lanes) in Montgomery form for R' = 2^(52L),
// with 4m < R', and are kept below 2m rather than below m: each product of
// two such values is again below 2m, so no subtraction is needed until the
// end. Vectors of four lanes: on CPUs that split 512-bit work in two they
// cost half as much, and the sizes served fill them with little waste.
constexpr uint64_t kLimbMask = (uint64_t{1} << 52) - 1;

// V for a modulus of k digits, or 0 where the path has no code for k.
unsigned LimbVectorsFor(unsigned k) {
  switch (k) {
    case 8:
      return 3;
    case 16:
      return 5;
    case 24:
      return 8;
    case 32:
      return 10;
    case 48:
      return 15;
    case 64:
      return 20;
    default:
      return 0;
  }
}

// k digits to `limbs` limbs of 52 bits.
void ToLimbs(uint64_t* out, const BigNumDigit* d, unsigned k, unsigned limbs) {
  for (unsigned i = 0; i < limbs; i++) {
    const unsigned bit = 52 * i, digit = bit / 64, offset = bit % 64;
    uint64_t v = digit < k ? d[digit] >> offset : 0;
    if (offset > 12 && digit + 1 < k) v |= d[digit + 1] << (64 - offset);
    out[i] = v & kLimbMask;
  }
}

// Limbs below 2^52 each to as many digits as they span.
void FromLimbs(BigNumDigit* d, const uint64_t* limbs, unsigned count) {
  const unsigned digits = (52 * count + 63) / 64;
  for (unsigned j = 0; j < digits; j++) d[j] = 0;
  for (unsigned i = 0; i < count; i++) {
    const unsigned bit = 52 * i, digit = bit / 64, offset = bit % 64;
    d[digit] |= limbs[i] << offset;
    if (offset > 12 && digit + 1 < digits) d[digit + 1] |= limbs[i] >> (64 - offset);
  }
}

// GCC 12's AVX-512 headers read an undefined register on purpose.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#define VRN_IFMA_TARGET __attribute__((target("avx512f,avx512vl,avx512ifma")))

// One operand set of AmmIfma: out = a b / R' mod m.
struct AmmJob {
  uint64_t* out;
  const uint64_t* a;
  const uint64_t* b;
  const uint64_t* m;
  uint64_t m0inv;  // -m^-1 mod 2^52
};

// The lanes of x carried into 52-bit limbs, without a branch on the values.
// One step moves each lane's excess (at most a few bits) to the next lane;
// a lane can then exceed 2^52 - 1 only by a little, and the carries such
// lanes send on ripple through lanes equal to 2^52 - 1. Those ripples are an
// addition of bit masks: lanes above (g) and equal to (p) 2^52 - 1 give
// the lanes that take one more, ((g << 1) + p) ^ p.
template <unsigned V>
VRN_IFMA_TARGET inline void NormalizeLimbs(__m256i* x) {
  static_assert(4 * V < 128);
  const __m256i mask = _mm256_set1_epi64x(static_cast<long long>(kLimbMask));
  __m256i carry[V];
#pragma GCC unroll 32
  for (unsigned j = 0; j < V; j++) {
    carry[j] = _mm256_srli_epi64(x[j], 52);
    x[j] = _mm256_and_si256(x[j], mask);
  }
  x[0] = _mm256_add_epi64(x[0], _mm256_alignr_epi64(carry[0], _mm256_setzero_si256(), 3));
#pragma GCC unroll 32
  for (unsigned j = 1; j < V; j++)
    x[j] = _mm256_add_epi64(x[j], _mm256_alignr_epi64(carry[j], carry[j - 1], 3));
  Wide above = 0, equal = 0;
#pragma GCC unroll 32
  for (unsigned j = 0; j < V; j++) {
    above |= static_cast<Wide>(_mm256_cmpgt_epu64_mask(x[j], mask)) << (4 * j);
    equal |= static_cast<Wide>(_mm256_cmpeq_epu64_mask(x[j], mask)) << (4 * j);
  }
  const Wide takes = ((above << 1) + equal) ^ equal;
  const __m256i one = _mm256_set1_epi64x(1);
#pragma GCC unroll 32
  for (unsigned j = 0; j < V; j++) {
    const __mmask8 k = static_cast<__mmask8>(static_cast<unsigned>(takes >> (4 * j)) & 0xF);
    x[j] = _mm256_and_si256(_mm256_mask_add_epi64(x[j], k, x[j], one), mask);
  }
}

// out = a b / R' mod m, below 2m for a and b below 2m; out may be a or b.
// Rows of coarsely integrated scanning: each row adds a b[i] and u m, the
// lowest lane (then a multiple of 2^52) leaves with its carry and the rest
// move down one lane. Low halves are added before the move, high halves
// after it, so each lands in its lane. The lowest lane is kept exactly in a
// scalar register, and so is the next one's share of each row: u and the
// next row's lowest lane then follow from scalar products alone, while the
// vector lanes they leave behind are dropped at the move. Factors shifted
// up by 12 bits give the top 52 bits of a product as its high word. N
// independent products run interleaved, so that one's chain from row to row
// hides the other's.
template <unsigned V, unsigned N>
VRN_IFMA_TARGET void AmmIfma(const AmmJob* jobs) {
  constexpr unsigned L = 4 * V;
  const __m256i zero = _mm256_setzero_si256();
  __m256i x[N][V];
  uint64_t low[N], a0[N], m0[N];
#pragma GCC unroll 4
  for (unsigned n = 0; n < N; n++) {
#pragma GCC unroll 32
    for (unsigned j = 0; j < V; j++) x[n][j] = zero;
    low[n] = 0;
    a0[n] = jobs[n].a[0] << 12;
    m0[n] = jobs[n].m[0] << 12;
  }
  for (unsigned i = 0; i < L; i++) {
#pragma GCC unroll 4
    for (unsigned n = 0; n < N; n++) {
      const AmmJob& job = jobs[n];
      __m256i* v = x[n];
      const uint64_t bi = job.b[i];
      // The lowest lane: low + a[0] b[i] + u m[0], a multiple of 2^52.
      const Wide ab = static_cast<Wide>(a0[n]) * bi;
      const uint64_t sum = low[n] + (Low(ab) >> 12);
      const uint64_t u = (sum * job.m0inv) & kLimbMask;
      const uint64_t carry = High(ab) + (sum >> 52) + (((sum & kLimbMask) + kLimbMask) >> 52) +
                             High(static_cast<Wide>(m0[n]) * u);
      // The next lane before the move: what it holds, and the low halves.
      const uint64_t next = static_cast<uint64_t>(_mm256_extract_epi64(v[0], 1)) +
                            ((job.a[1] * bi) & kLimbMask) + ((job.m[1] * u) & kLimbMask);
      low[n] = carry + next;
      const __m256i bv = _mm256_set1_epi64x(static_cast<long long>(bi));
      const __m256i uv = _mm256_set1_epi64x(static_cast<long long>(u));
#pragma GCC unroll 32
      for (unsigned j = 0; j < V; j++) {
        const __m256i aj = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(job.a + 4 * j));
        const __m256i mj = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(job.m + 4 * j));
        v[j] = _mm256_madd52lo_epu64(_mm256_madd52lo_epu64(v[j], aj, bv), mj, uv);
      }
#pragma GCC unroll 32
      for (unsigned j = 0; j + 1 < V; j++) v[j] = _mm256_alignr_epi64(v[j + 1], v[j], 1);
      v[V - 1] = _mm256_alignr_epi64(zero, v[V - 1], 1);
#pragma GCC unroll 32
      for (unsigned j = 0; j < V; j++) {
        const __m256i aj = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(job.a + 4 * j));
        const __m256i mj = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(job.m + 4 * j));
        v[j] = _mm256_madd52hi_epu64(_mm256_madd52hi_epu64(v[j], aj, bv), mj, uv);
      }
    }
  }
#pragma GCC unroll 4
  for (unsigned n = 0; n < N; n++) {
    __m256i* v = x[n];
    v[0] = _mm256_mask_set1_epi64(v[0], 1, static_cast<long long>(low[n]));
    NormalizeLimbs<V>(v);
#pragma GCC unroll 32
    for (unsigned j = 0; j < V; j++)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(jobs[n].out + 4 * j), v[j]);
  }
}

// Reads every entry of the table (entries x 4V limbs) and keeps the one at
// index by a mask register.
template <unsigned V>
VRN_IFMA_TARGET void SelectLimbs(uint64_t* pick, const uint64_t* table, unsigned entries, unsigned index) {
  __m256i acc[V];
#pragma GCC unroll 32
  for (unsigned j = 0; j < V; j++) acc[j] = _mm256_setzero_si256();
  const __m256i want = _mm256_set1_epi64x(index);
  const __m256i step = _mm256_set1_epi64x(1);
  __m256i at = _mm256_setzero_si256();
  for (unsigned i = 0; i < entries; i++) {
    const __mmask8 hit = _mm256_cmpeq_epi64_mask(at, want);
    const uint64_t* entry = table + i * 4 * V;
#pragma GCC unroll 32
    for (unsigned j = 0; j < V; j++)
      acc[j] = _mm256_mask_blend_epi64(hit, acc[j],
                                       _mm256_loadu_si256(reinterpret_cast<const __m256i*>(entry + 4 * j)));
    at = _mm256_add_epi64(at, step);
  }
#pragma GCC unroll 32
  for (unsigned j = 0; j < V; j++) _mm256_storeu_si256(reinterpret_cast<__m256i*>(pick + 4 * j), acc[j]);
}
// NormalizeLimbs on lanes in memory, for tests.
template <unsigned V>
VRN_IFMA_TARGET void NormalizeLanes(uint64_t* lanes) {
  __m256i x[V];
  for (unsigned j = 0; j < V; j++) x[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lanes + 4 * j));
  NormalizeLimbs<V>(x);
  for (unsigned j = 0; j < V; j++) _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes + 4 * j), x[j]);
}
#pragma GCC diagnostic pop

// The walks' arithmetic in limbs for N jobs at once; bases and results stay
// in the form for R (or are plain numbers, for Plain()).
template <unsigned V, unsigned N>
struct LimbExp {
  static constexpr unsigned kJobs = N;
  static constexpr unsigned L = 4 * V;
  struct Job {
    const BigNumMont* mont;
    alignas(32) uint64_t table[(1u << kMaxWindow) * L];
    alignas(32) uint64_t acc[L];
    alignas(32) uint64_t pick[L];
    BigNumDigit wide[kBigNumMaxDigits + 1];
  };
  // What one product of a job reads and writes.
  struct Operands {
    uint64_t* out;
    const uint64_t* a;
    const uint64_t* b;
  };
  Job job[N];
  unsigned entries = 0;
  Scratch scratch;
  LimbExp() = default;
  LimbExp(const LimbExp&) = delete;
  LimbExp& operator=(const LimbExp&) = delete;
  ~LimbExp() { BigNumWipe(job, sizeof(job)); }

  // One product for every job, operands(job) naming its operands.
  template <class Pick>
  void Amm(Pick operands) {
    AmmJob jobs[N];
    for (unsigned n = 0; n < N; n++) {
      const BigNumMontLimbs& limbs = job[n].mont->limbs;
      const Operands o = operands(job[n]);
      jobs[n] = {o.out, o.a, o.b, limbs.m, limbs.m0inv};
    }
    AmmIfma<V, N>(jobs);
  }
  static uint64_t* Entry(Job& j, unsigned i) { return j.table + i * L; }
  // The base of job n (below m) into entry `at`, taken by factor into the
  // form for R'.
  void Load(const BigNumDigit* const* bases, bool plain, unsigned at) {
    for (unsigned n = 0; n < N; n++) ToLimbs(job[n].acc, bases[n], job[n].mont->k, L);
    Amm([&](Job& j) {
      return Operands{Entry(j, at), j.acc, plain ? j.mont->limbs.rr : j.mont->limbs.fromR};
    });
  }
  // The result of job n: into the form for R (or plain), below m.
  void Store(BigNumDigit* const* outs, bool plain) {
    for (unsigned n = 0; n < N; n++) {
      if (plain) {
        BigNumAssign2Exp(job[n].pick, 0, L);
      } else {
        ToLimbs(job[n].pick, job[n].mont->one, job[n].mont->k, L);
      }
    }
    MultPick();
    for (unsigned n = 0; n < N; n++) {
      const BigNumMont& mont = *job[n].mont;
      FromLimbs(job[n].wide, job[n].acc, L);
      FinalSubtract(outs[n], job[n].wide, job[n].wide[mont.k], mont.m, mont.k, scratch.d);
    }
  }

  void Table(unsigned count) {
    entries = count;
    for (unsigned n = 0; n < N; n++) BigNumAssign(job[n].table, job[n].mont->limbs.one, L);
    for (unsigned i = 2; i < count; i++)
      Amm([&](Job& j) { return Operands{Entry(j, i), Entry(j, i - 1), Entry(j, 1)}; });
  }
  void Select(unsigned n, unsigned index) { SelectLimbs<V>(job[n].pick, job[n].table, entries, index); }
  void Start() {
    for (unsigned n = 0; n < N; n++) BigNumAssign(job[n].acc, job[n].pick, L);
  }
  void Square() {
    Amm([](Job& j) { return Operands{j.acc, j.acc, j.acc}; });
  }
  void MultPick() {
    Amm([](Job& j) { return Operands{j.acc, j.acc, j.pick}; });
  }
  void OddPowers(unsigned count) {
    entries = count;
    if (count < 2) return;
    Amm([](Job& j) { return Operands{j.pick, Entry(j, 0), Entry(j, 0)}; });
    for (unsigned i = 1; i < count; i++)
      Amm([&](Job& j) { return Operands{Entry(j, i), Entry(j, i - 1), j.pick}; });
  }
  void StartOne() {
    for (unsigned n = 0; n < N; n++) BigNumAssign(job[n].acc, job[n].mont->limbs.one, L);
  }
  void StartOdd(unsigned index) {
    for (unsigned n = 0; n < N; n++) BigNumAssign(job[n].acc, Entry(job[n], index), L);
  }
  void MultOdd(unsigned index) {
    Amm([&](Job& j) { return Operands{j.acc, j.acc, Entry(j, index)}; });
  }
};

template <unsigned V, unsigned N, class Run>
bool RunLimbExp(const Run& run) {
  LimbExp<V, N> exp;
  run(exp);
  return true;
}

// Calls run with the LimbExp for count limbs; false where there is none.
// Two jobs at once go up to 40 limbs, which the registers hold.
template <unsigned N, class Run>
bool WithLimbExp(unsigned count, const Run& run) {
  switch (count) {
    case 12:
      return RunLimbExp<3, N>(run);
    case 20:
      return RunLimbExp<5, N>(run);
    case 32:
      return RunLimbExp<8, N>(run);
    case 40:
      return RunLimbExp<10, N>(run);
    default:
      break;
  }
  if constexpr (N == 1) {
    if (count == 60) return RunLimbExp<15, 1>(run);
    if (count == 80) return RunLimbExp<20, 1>(run);
  }
  return false;
}

// The exponentiations on the limb path for N moduli with the same limb count.
template <unsigned N>
bool LimbFixedExp(const BigNumMont* const* monts, BigNumDigit* const* outs, const BigNumDigit* const* bases,
                  const BigNumDigit* const* e, unsigned eDigits) {
  return WithLimbExp<N>(monts[0]->limbs.count, [&](auto& exp) {
    for (unsigned n = 0; n < N; n++) exp.job[n].mont = monts[n];
    exp.Load(bases, false, 1);
    FixedWindowWalk(exp, e, eDigits);
    exp.Store(outs, false);
  });
}

bool LimbSlidingExp(const BigNumMont& mont, BigNumDigit* out, const BigNumDigit* base, const BigNumDigit* e,
                    unsigned eDigits) {
  return WithLimbExp<1>(mont.limbs.count, [&](auto& exp) {
    exp.job[0].mont = &mont;
    exp.Load(&base, true, 0);
    SlidingWindowWalk(exp, e, eDigits);
    exp.Store(&out, true);
  });
}

// The limb forms of a modulus: R' = 2^(52L) exceeds 4m, and with
// d = 104L - 128k below the bit length of m, 2^d needs no reduction, so
// each constant is one product in the form for R.
void InitLimbs(BigNumMont* mont, const Arithmetic& arithmetic) {
  const unsigned k = mont->k;
  const unsigned vectors = LimbVectorsFor(k);
  BigNumMontLimbs& limbs = mont->limbs;
  limbs.count = 0;
  if (vectors == 0) return;
  const unsigned count = 4 * vectors;
  BigNumDigit power[kBigNumMaxDigits], value[kBigNumMaxDigits];
  BigNumAssign2Exp(power, 104 * count - 128 * k, k);
  arithmetic.Mult(value, power, mont->rr);  // R'^2 / R
  ToLimbs(limbs.fromR, value, k, count);
  arithmetic.Mult(value, value, mont->rr);  // R'^2
  ToLimbs(limbs.rr, value, k, count);
  BigNumAssign2Exp(power, 52 * count - 64 * k, k);
  arithmetic.Mult(value, power, mont->rr);  // R'
  ToLimbs(limbs.one, value, k, count);
  ToLimbs(limbs.m, mont->m, k, count);
  limbs.m0inv = mont->m0inv & kLimbMask;
  limbs.count = count;
  BigNumWipe(value, sizeof(value));
}
#endif

bool UseLimbs(const BigNumMont& mont) { return mont.limbs.count != 0 && UsePath(kBigNumMontIfma); }

}  // namespace

BigNumMont::~BigNumMont() { BigNumWipe(this, sizeof(*this)); }

void BigNumWipe(void* data, size_t length) { explicit_bzero(data, length); }

unsigned BigNumMontCpuPaths() { return CpuPaths(); }

void BigNumMontAllowPaths(unsigned allowed) { gAllowedPaths.store(allowed, std::memory_order_relaxed); }

bool BigNumMontNormalizeLimbsForTest(uint64_t* lanes, unsigned count) {
#if defined(__x86_64__)
  if (!(CpuPaths() & kBigNumMontIfma)) return false;
  if (count == 20) {
    NormalizeLanes<5>(lanes);
    return true;
  }
  if (count == 80) {
    NormalizeLanes<20>(lanes);
    return true;
  }
#else
  (void)lanes, (void)count;
#endif
  return false;
}

bool BigNumMontInit(BigNumMont* mont, const BigNumDigit* m, unsigned k) {
  if (k == 0 || k > kBigNumMaxDigits || (m[0] & 1) == 0 || m[k - 1] == 0) return false;
  if (k == 1 && m[0] == 1) return false;
  mont->k = k;
  mont->limbs.count = 0;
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
#if defined(__x86_64__)
  // Where the CPU has the limb path, whether or not it is allowed now.
  if (CpuPaths() & kBigNumMontIfma) InitLimbs(mont, arithmetic);
#endif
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
#if defined(__x86_64__)
  const BigNumMont* monts[] = {&mont};
  if (UseLimbs(mont) && LimbFixedExp<1>(monts, &out, &base, &e, eDigits)) return;
#endif
  DigitExp exp(mont, base);
  FixedWindowWalk(exp, &e, eDigits);
  BigNumAssign(out, exp.acc, mont.k);
}

void BigNumMontExp2(const BigNumMont& mont1, BigNumDigit* out1, const BigNumDigit* base1,
                    const BigNumDigit* e1, const BigNumMont& mont2, BigNumDigit* out2,
                    const BigNumDigit* base2, const BigNumDigit* e2, unsigned eDigits) {
#if defined(__x86_64__)
  if (UseLimbs(mont1) && mont2.limbs.count == mont1.limbs.count) {
    const BigNumMont* monts[] = {&mont1, &mont2};
    BigNumDigit* outs[] = {out1, out2};
    const BigNumDigit* bases[] = {base1, base2};
    const BigNumDigit* es[] = {e1, e2};
    if (LimbFixedExp<2>(monts, outs, bases, es, eDigits)) return;
  }
#endif
  BigNumMontExp(mont1, out1, base1, e1, eDigits);
  BigNumMontExp(mont2, out2, base2, e2, eDigits);
}

void BigNumMontExpPublicPlain(const BigNumMont& mont, BigNumDigit* out, const BigNumDigit* base,
                              const BigNumDigit* e, unsigned eDigits) {
#if defined(__x86_64__)
  if (UseLimbs(mont) && LimbSlidingExp(mont, out, base, e, eDigits)) return;
#endif
  BigNumWork<> x;
  BigNumMontTo(mont, x, base);
  DigitExp exp(mont, x);
  SlidingWindowWalk(exp, e, eDigits);
  BigNumMontFrom(mont, out, exp.acc);
}
