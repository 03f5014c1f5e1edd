// Montgomery arithmetic modulo an odd number m of k significant digits, with
// R = 2^(64k). Values in Montgomery form are x R mod m, k digits each, below
// m. The code has no branches or memory accesses that depend on the values,
// so secret numbers (private exponents, primes) may pass through it.
#pragma once

#include "common/crypto/bignum.h"

// The modulus and its constants in 52-bit limbs, for the path that works in
// them (count 0 where it is not taken): R' = 2^(52 count).
constexpr unsigned kBigNumMontMaxLimbs = 80;
struct BigNumMontLimbs {
  uint64_t m[kBigNumMontMaxLimbs];
  uint64_t one[kBigNumMontMaxLimbs];    // R' mod m
  uint64_t rr[kBigNumMontMaxLimbs];     // R'^2 mod m: from plain numbers
  uint64_t fromR[kBigNumMontMaxLimbs];  // R'^2 / R mod m: from the form for R
  uint64_t m0inv;                       // -m^-1 mod 2^52
  unsigned count;
};

struct BigNumMont {
  BigNumDigit m[kBigNumMaxDigits];
  BigNumDigit rr[kBigNumMaxDigits];   // R^2 mod m: the factor into Montgomery form
  BigNumDigit one[kBigNumMaxDigits];  // R mod m: 1 in Montgomery form
  BigNumDigit m0inv;                  // -m^-1 mod 2^64
  unsigned k;
  BigNumMontLimbs limbs;
  BigNumMont() = default;
  BigNumMont(const BigNumMont&) = delete;
  BigNumMont& operator=(const BigNumMont&) = delete;
  ~BigNumMont();
};

// False when m (k digits, top digit non-zero) is even, 1 or longer than
// kBigNumMaxDigits.
bool BigNumMontInit(BigNumMont* mont, const BigNumDigit* m, unsigned k);
// out = a b R^-1 mod m for a, b below m (or a below R and b below m); out
// may be a or b.
void BigNumMontMult(const BigNumMont& mont, BigNumDigit* out, const BigNumDigit* a, const BigNumDigit* b);
// x = x x R^-1 mod m in place.
void BigNumMontSquare(const BigNumMont& mont, BigNumDigit* x);
// out = a R mod m for any a of k digits.
void BigNumMontTo(const BigNumMont& mont, BigNumDigit* out, const BigNumDigit* a);
// out = a R^-1 mod m: the plain value of a Montgomery form.
void BigNumMontFrom(const BigNumMont& mont, BigNumDigit* out, const BigNumDigit* a);
// out = base^e in Montgomery form, with a fixed window over all eDigits
// digits and a table read in full at every step: for secret exponents.
void BigNumMontExp(const BigNumMont& mont, BigNumDigit* out, const BigNumDigit* base, const BigNumDigit* e,
                   unsigned eDigits);
// Two of those with exponents of the same length, modulo numbers of the same
// size; paths that can interleave the two products do.
void BigNumMontExp2(const BigNumMont& mont1, BigNumDigit* out1, const BigNumDigit* base1, const BigNumDigit* e1,
                    const BigNumMont& mont2, BigNumDigit* out2, const BigNumDigit* base2, const BigNumDigit* e2,
                    unsigned eDigits);
// out = base^e mod m for plain numbers, base below m, with a sliding window
// over the exponent's significant bits, which shows the exponent in its
// timing: only for public exponents.
void BigNumMontExpPublicPlain(const BigNumMont& mont, BigNumDigit* out, const BigNumDigit* base,
                              const BigNumDigit* e, unsigned eDigits);
// The code paths beyond the portable one, each taken only where the CPU has
// its instructions: mulx with two carry chains (BMI2 and ADX), and 52-bit
// limbs in AVX-512 IFMA for the exponentiations modulo numbers of 8, 16, 24,
// 32, 48 and 64 digits.
constexpr unsigned kBigNumMontAdx = 1;
constexpr unsigned kBigNumMontIfma = 2;
// The paths this CPU can take.
unsigned BigNumMontCpuPaths();
// Restricts the paths to those in allowed (all at start), so tests can run
// every path the CPU has over the same numbers; process-wide.
void BigNumMontAllowPaths(unsigned allowed);
// Carries count lanes (20 or 80) of the limb path into 52-bit limbs as its
// products do; false where the CPU has no such path.
bool BigNumMontNormalizeLimbsForTest(uint64_t* lanes, unsigned count);
// Overwrites memory that held key material, in a way the optimiser keeps.
void BigNumWipe(void* data, size_t length);

// A work number of N digits, zero at first, wiped when it goes out of scope.
template <unsigned N = kBigNumMaxDigits>
struct BigNumWork {
  BigNumDigit d[N] = {};
  BigNumWork() = default;
  BigNumWork(const BigNumWork&) = delete;
  BigNumWork& operator=(const BigNumWork&) = delete;
  ~BigNumWork() { BigNumWipe(d, sizeof(d)); }
  operator BigNumDigit*() { return d; }
  operator const BigNumDigit*() const { return d; }
};
