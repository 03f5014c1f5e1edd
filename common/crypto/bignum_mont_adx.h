// The mulx kernels of the Montgomery arithmetic (BMI2 and ADX, x86-64 only)
// for moduli of k digits, k a positive multiple of 8. They work in blocks
// of 8 x 8 digit products whose running sums stay in registers, and write
// only where the result goes. The caller checks the CPU; nothing branches
// on or indexes memory by the values.
#pragma once

#include <cstdint>

#include "common/crypto/bignum.h"

// The size of their work area: the product, then the reduction's
// multipliers and carries. It is left holding values of the numbers, for
// the caller to wipe.
constexpr unsigned BigNumMontAdxWorkDigits(unsigned k) { return 2 * k + 11; }

#if defined(__x86_64__)
extern "C" {
// out = a b 2^(-64k) mod m for a below 2^(64k) and b below m, with
// m0inv = -m^-1 mod 2^64 and t the work area; out may be a or b.
__attribute__((visibility("hidden"))) void BigNumMontMultAdx(BigNumDigit* out, const BigNumDigit* a,
                                                             const BigNumDigit* b, const BigNumDigit* m,
                                                             BigNumDigit m0inv, uint64_t k, BigNumDigit* t);
// count (at least 1) of out = out out 2^(-64k) mod m in a row, out = a
// before the first, for a below m; out may be a.
__attribute__((visibility("hidden"))) void BigNumMontSquareAdx(BigNumDigit* out, const BigNumDigit* a,
                                                               const BigNumDigit* m, BigNumDigit m0inv,
                                                               uint64_t k, BigNumDigit* t, uint64_t count);
// The same for k = 8, each in one pass.
__attribute__((visibility("hidden"))) void BigNumMontMult8Adx(BigNumDigit* out, const BigNumDigit* a,
                                                              const BigNumDigit* b, const BigNumDigit* m,
                                                              BigNumDigit m0inv, BigNumDigit* t);
__attribute__((visibility("hidden"))) void BigNumMontSquare8Adx(BigNumDigit* out, const BigNumDigit* a,
                                                                const BigNumDigit* m, BigNumDigit m0inv,
                                                                BigNumDigit* t, uint64_t count);
}
#endif
