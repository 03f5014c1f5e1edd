// Natural numbers as arrays of 64-bit digits, least significant digit first,
// always handled together with a digit count given by the caller. Working
// numbers hold up to kBigNumMaxDigits digits (a 4,096-bit modulus plus one
// digit); products and division work areas twice that plus one or two.
// Nothing allocates; every temporary that may hold key material is wiped
// before a function returns.
#pragma once

#include <cstddef>
#include <cstdint>

using BigNumDigit = uint64_t;

constexpr unsigned kBigNumDigitBits = 64;
constexpr unsigned kBigNumMaxDigits = 65;
constexpr unsigned kBigNumProductDigits = 2 * kBigNumMaxDigits;

// -1, 0 or 1 as a is below, equal to or above b (n digits each).
int BigNumCompare(const BigNumDigit* a, const BigNumDigit* b, unsigned n);
// The count of significant digits of a (0 for zero).
unsigned BigNumDigits(const BigNumDigit* a, unsigned n);
// The count of significant bits of one digit (0 to 64).
unsigned BigNumDigitBits(BigNumDigit digit);

// Big-endian bytes to n digits; digits beyond the bytes are zero, bytes beyond
// n digits (the most significant ones) are not read.
void BigNumDecode(BigNumDigit* a, unsigned n, const unsigned char* bytes, size_t length);
// n digits to exactly `length` big-endian bytes, zero-filled in front; digits
// that do not fit are dropped.
void BigNumEncode(unsigned char* bytes, size_t length, const BigNumDigit* a, unsigned n);

void BigNumAssign(BigNumDigit* out, const BigNumDigit* a, unsigned n);
void BigNumAssignZero(BigNumDigit* a, unsigned n);
// a = 2^bit; a = 0 when bit is 64n or more.
void BigNumAssign2Exp(BigNumDigit* a, unsigned bit, unsigned n);
bool BigNumIsZero(const BigNumDigit* a, unsigned n);

// out = a + b, returns the carry; out may be a or b.
BigNumDigit BigNumAdd(BigNumDigit* out, const BigNumDigit* a, const BigNumDigit* b, unsigned n);
// out = a - b, returns the borrow; out may be a or b.
BigNumDigit BigNumSub(BigNumDigit* out, const BigNumDigit* a, const BigNumDigit* b, unsigned n);
// out (2n digits) = a x b; out may overlap a or b. n is at most
// kBigNumMaxDigits (nothing is done beyond).
void BigNumMult(BigNumDigit* out, const BigNumDigit* a, const BigNumDigit* b, unsigned n);
// Shifts by fewer than 64 bits and returns the bits shifted out; with 64 bits
// or more nothing is done and 0 is returned.
BigNumDigit BigNumShiftLeft(BigNumDigit* out, const BigNumDigit* a, unsigned bits, unsigned n);
BigNumDigit BigNumShiftRight(BigNumDigit* out, const BigNumDigit* a, unsigned bits, unsigned n);

// quotient (bDigits) and remainder (cDigits) of b / c. Nothing is done when c
// is zero. bDigits is at most kBigNumProductDigits, cDigits at most
// kBigNumMaxDigits. quotient may be null.
void BigNumDiv(BigNumDigit* quotient, BigNumDigit* remainder, const BigNumDigit* b, unsigned bDigits,
               const BigNumDigit* c, unsigned cDigits);
// out (cDigits) = b mod c.
void BigNumMod(BigNumDigit* out, const BigNumDigit* b, unsigned bDigits, const BigNumDigit* c,
               unsigned cDigits);
// out = (a x b) mod c, all n digits.
void BigNumModMult(BigNumDigit* out, const BigNumDigit* a, const BigNumDigit* b, const BigNumDigit* c,
                   unsigned n);
// out (mDigits, at most kBigNumMaxDigits) = b^e mod m; b has mDigits digits.
// An exponent of zero gives 1, a modulus of zero gives 0.
// The running time does not depend on the values of b and e (for an odd m),
// so the exponent may be secret.
void BigNumModExp(BigNumDigit* out, const BigNumDigit* b, const BigNumDigit* e, unsigned eDigits,
                  const BigNumDigit* m, unsigned mDigits);
// out = greatest common divisor of a and b, all n digits.
void BigNumGcd(BigNumDigit* out, const BigNumDigit* a, const BigNumDigit* b, unsigned n);
// out = a^-1 mod m, all n digits (a and m relatively prime).
void BigNumModInv(BigNumDigit* out, const BigNumDigit* a, const BigNumDigit* m, unsigned n);

// a = b + c x d (n digits), returns the carry digit.
BigNumDigit BigNumAddDigitMult(BigNumDigit* a, const BigNumDigit* b, BigNumDigit c, const BigNumDigit* d,
                               unsigned n);
// a = b - c x d (n digits), returns the borrow digit.
BigNumDigit BigNumSubDigitMult(BigNumDigit* a, const BigNumDigit* b, BigNumDigit c, const BigNumDigit* d,
                               unsigned n);
// out[1]:out[0] = a x b.
void BigNumDigitMult(BigNumDigit out[2], BigNumDigit a, BigNumDigit b);
// The quotient digit of b[1]:b[0] / c for a normalised c (top bit set) and
// b[1] below c; a quotient that would not fit gives all ones.
BigNumDigit BigNumDigitDiv(const BigNumDigit b[2], BigNumDigit c);

// Primes. a has n digits in each.
// True when a is divisible by one of 3, 5, 7, 11 and is not that prime.
bool BigNumSmallFactor(const BigNumDigit* a, unsigned n);
// True when 2^a mod a = 2.
bool BigNumFermatTest(const BigNumDigit* a, unsigned n);
// No small factor, the Fermat test holds, and Miller-Rabin rounds with random
// bases find no witness.
bool BigNumProbablePrime(const BigNumDigit* a, unsigned n);
// A probable prime a with low <= a <= high and step dividing a - 1, searched
// upwards from a random start. 0 found, -1 no random bytes, -2 none found.
int BigNumGeneratePrime(BigNumDigit* a, const BigNumDigit* low, const BigNumDigit* high,
                        const BigNumDigit* step, unsigned n);
