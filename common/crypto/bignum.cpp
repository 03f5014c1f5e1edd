/*
 * Digit-array arithmetic built in layers. The digit-by-array loops carry the schoolbook product
 * and the long division; on those stand reduction, modular product, gcd and inverse. Modular
 * exponentiation goes to Montgomery arithmetic where the modulus allows it, and otherwise to a
 * plain square-and-multiply on the division. No state is kept between calls. The larger operations
 * compute in local work areas and write their outputs late, which is what lets an output share
 * storage with an input.
 */
#include "common/crypto/bignum.h"

#include <string.h>

#include "common/crypto/bignum_mont.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

using Wide = unsigned __int128;

constexpr BigNumDigit kAllOnes = ~BigNumDigit{0};
// One digit beyond the longest dividend, for the bits that normalisation shifts out of its top
// digit.
constexpr unsigned kDivWorkDigits = kBigNumProductDigits + 1;

// One digit from or to eight big-endian bytes.
BigNumDigit BigEndianDigit(const unsigned char* bytes) {
  BigNumDigit digit;
  // Copying through memcpy lets the bytes start at any alignment.
  memcpy(&digit, bytes, sizeof(digit));
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  digit = __builtin_bswap64(digit);
#endif
  return digit;
}

void PutBigEndianDigit(unsigned char* bytes, BigNumDigit digit) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  digit = __builtin_bswap64(digit);
#endif
  memcpy(bytes, &digit, sizeof(digit));
}

// b^e mod m by two exponent bits at a time: the way for an even modulus,
// where Montgomery arithmetic does not apply. Nothing secret goes this way.
void ModExpByPairs(BigNumDigit* out, const BigNumDigit* b, const BigNumDigit* e, unsigned eDigits,
                   const BigNumDigit* m, unsigned mDigits) {
  // power[i] holds b^(i + 1), so a non-zero pair of exponent bits p uses power[p - 1].
  BigNumWork<> power[3];
  BigNumWork<> t;
  BigNumAssign(power[0], b, mDigits);
  BigNumModMult(power[1], power[0], b, m, mDigits);
  BigNumModMult(power[2], power[1], b, m, mDigits);
  BigNumAssignZero(t, mDigits);
  t[0] = 1;
  unsigned digits = BigNumDigits(e, eDigits);
  for (unsigned i = digits; i-- > 0;) {
    BigNumDigit ei = e[i];
    unsigned bits = kBigNumDigitBits;
    // Leading zero pairs of the top digit are skipped. That digit is non-zero by the choice of
    // digits, so the shifting ends.
    if (i == digits - 1) {
      while ((ei >> 62) == 0) {
        ei <<= 2;
        bits -= 2;
      }
    }
    // Two squarings make room for each pair. For e = 6, pairs 01 and 10: t becomes b, then b^4,
    // then b^4 x b^2 = b^6.
    for (unsigned j = 0; j < bits; j += 2, ei <<= 2) {
      BigNumModMult(t, t, t, m, mDigits);
      BigNumModMult(t, t, t, m, mDigits);
      unsigned pair = static_cast<unsigned>(ei >> 62);
      if (pair != 0) BigNumModMult(t, t, power[pair - 1], m, mDigits);
    }
  }
  BigNumAssign(out, t, mDigits);
}

}  // namespace

int BigNumCompare(const BigNumDigit* a, const BigNumDigit* b, unsigned n) {
  // The highest digit that differs decides, so the scan runs from the top.
  for (unsigned i = n; i-- > 0;) {
    if (a[i] > b[i]) return 1;
    if (a[i] < b[i]) return -1;
  }
  return 0;
}

unsigned BigNumDigits(const BigNumDigit* a, unsigned n) {
  while (n > 0 && a[n - 1] == 0) n--;
  return n;
}

unsigned BigNumDigitBits(BigNumDigit digit) {
  // The zero test is needed because __builtin_clzll is undefined for 0. For 5 it counts 61 leading
  // zeros, which gives 3 bits.
  return digit == 0 ? 0 : kBigNumDigitBits - static_cast<unsigned>(__builtin_clzll(digit));
}

void BigNumDecode(BigNumDigit* a, unsigned n, const unsigned char* bytes, size_t length) {
  size_t j = length;
  unsigned i = 0;
  // Whole digits eight bytes at a time, from the last bytes up.
  for (; i < n && j >= sizeof(BigNumDigit); i++) {
    j -= sizeof(BigNumDigit);
    a[i] = BigEndianDigit(bytes + j);
  }
  // The first bytes, fewer than eight, then zero digits.
  if (i < n && j > 0) {
    BigNumDigit digit = 0;
    // With 9 bytes, digit 0 came from bytes 1 to 8 and byte 0 alone forms digit 1.
    for (unsigned shift = 0; j > 0; shift += 8) digit |= static_cast<BigNumDigit>(bytes[--j]) << shift;
    a[i++] = digit;
  }
  for (; i < n; i++) a[i] = 0;
}

void BigNumEncode(unsigned char* bytes, size_t length, const BigNumDigit* a, unsigned n) {
  size_t j = length;
  unsigned i = 0;
  for (; i < n && j >= sizeof(BigNumDigit); i++) {
    j -= sizeof(BigNumDigit);
    PutBigEndianDigit(bytes + j, a[i]);
  }
  // Reached with digits left only when fewer than eight bytes remain; they take the low bytes of
  // one more digit.
  for (; i < n && j > 0; i++) {
    BigNumDigit digit = a[i];
    for (unsigned shift = 0; j > 0 && shift < kBigNumDigitBits; shift += 8) {
      bytes[--j] = static_cast<unsigned char>(digit >> shift);
    }
  }
  while (j > 0) bytes[--j] = 0;
}

void BigNumAssign(BigNumDigit* out, const BigNumDigit* a, unsigned n) {
  for (unsigned i = 0; i < n; i++) out[i] = a[i];
}

void BigNumAssignZero(BigNumDigit* a, unsigned n) {
  for (unsigned i = 0; i < n; i++) a[i] = 0;
}

void BigNumAssign2Exp(BigNumDigit* a, unsigned bit, unsigned n) {
  BigNumAssignZero(a, n);
  // Bit 70, for example, sets digit 1 to 2^6.
  if (bit / kBigNumDigitBits < n) a[bit / kBigNumDigitBits] = BigNumDigit{1} << (bit % kBigNumDigitBits);
}

bool BigNumIsZero(const BigNumDigit* a, unsigned n) {
  BigNumDigit any = 0;
  // Every digit is read, with no early exit at the first non-zero one.
  for (unsigned i = 0; i < n; i++) any |= a[i];
  return any == 0;
}

BigNumDigit BigNumAdd(BigNumDigit* out, const BigNumDigit* a, const BigNumDigit* b, unsigned n) {
#if defined(__x86_64__)
  unsigned char carry = 0;
  for (unsigned i = 0; i < n; i++) {
    unsigned long long sum;
    carry = _addcarry_u64(carry, a[i], b[i], &sum);
    out[i] = sum;
  }
  return carry;
#else
  BigNumDigit carry = 0;
  for (unsigned i = 0; i < n; i++) {
    Wide sum = static_cast<Wide>(a[i]) + b[i] + carry;
    out[i] = static_cast<BigNumDigit>(sum);
    carry = static_cast<BigNumDigit>(sum >> 64);
  }
  return carry;
#endif
}

BigNumDigit BigNumSub(BigNumDigit* out, const BigNumDigit* a, const BigNumDigit* b, unsigned n) {
#if defined(__x86_64__)
  unsigned char borrow = 0;
  for (unsigned i = 0; i < n; i++) {
    unsigned long long diff;
    borrow = _subborrow_u64(borrow, a[i], b[i], &diff);
    out[i] = diff;
  }
  return borrow;
#else
  BigNumDigit borrow = 0;
  for (unsigned i = 0; i < n; i++) {
    Wide diff = static_cast<Wide>(a[i]) - b[i] - borrow;
    out[i] = static_cast<BigNumDigit>(diff);
    // A negative difference wraps in 128 bits and leaves the high half all ones; the mask turns
    // that into a borrow of 1.
    borrow = static_cast<BigNumDigit>(diff >> 64) & 1;
  }
  return borrow;
#endif
}

void BigNumMult(BigNumDigit* out, const BigNumDigit* a, const BigNumDigit* b, unsigned n) {
  if (n > kBigNumMaxDigits) return;
  BigNumWork<kBigNumProductDigits> t;
  BigNumAssignZero(t, 2 * n);
  unsigned aDigits = BigNumDigits(a, n);
  unsigned bDigits = BigNumDigits(b, n);
  for (unsigned i = 0; i < aDigits; i++) {
    // Earlier rows reach only up to t[i + bDigits - 1], so this digit is still zero and adding the
    // row's carry cannot overflow.
    t[i + bDigits] += BigNumAddDigitMult(&t[i], &t[i], a[i], b, bDigits);
  }
  BigNumAssign(out, t, 2 * n);
}

BigNumDigit BigNumShiftLeft(BigNumDigit* out, const BigNumDigit* a, unsigned bits, unsigned n) {
  if (bits >= kBigNumDigitBits) return 0;
  BigNumDigit carry = 0;
  for (unsigned i = 0; i < n; i++) {
    BigNumDigit digit = a[i];
    out[i] = (digit << bits) | carry;
    // A shift of 0 needs its own case, since shifting a 64-bit digit by 64 is undefined.
    carry = bits ? digit >> (kBigNumDigitBits - bits) : 0;
  }
  return carry;
}

BigNumDigit BigNumShiftRight(BigNumDigit* out, const BigNumDigit* a, unsigned bits, unsigned n) {
  if (bits >= kBigNumDigitBits) return 0;
  BigNumDigit carry = 0;
  for (unsigned i = n; i-- > 0;) {
    BigNumDigit digit = a[i];
    out[i] = (digit >> bits) | carry;
    // The bits shifted out stay at the top of the returned digit: 5 shifted right by 1 gives 2 and
    // returns 2^63.
    carry = bits ? digit << (kBigNumDigitBits - bits) : 0;
  }
  return carry;
}

BigNumDigit BigNumAddDigitMult(BigNumDigit* a, const BigNumDigit* b, BigNumDigit c, const BigNumDigit* d,
                               unsigned n) {
  BigNumDigit carry = 0;
  for (unsigned i = 0; i < n; i++) {
    // The sum cannot overflow: (2^64 - 1)^2 + 2(2^64 - 1) is exactly 2^128 - 1.
    Wide t = static_cast<Wide>(c) * d[i] + b[i] + carry;
    a[i] = static_cast<BigNumDigit>(t);
    carry = static_cast<BigNumDigit>(t >> 64);
  }
  return carry;
}

BigNumDigit BigNumSubDigitMult(BigNumDigit* a, const BigNumDigit* b, BigNumDigit c, const BigNumDigit* d,
                               unsigned n) {
  BigNumDigit borrow = 0;
  for (unsigned i = 0; i < n; i++) {
    Wide product = static_cast<Wide>(c) * d[i] + borrow;
    BigNumDigit low = static_cast<BigNumDigit>(product);
    // The comparison must come before a[i] is written, because a and b may be the same array, as
    // in BigNumDiv.
    borrow = static_cast<BigNumDigit>(product >> 64) + (b[i] < low);
    a[i] = b[i] - low;
  }
  return borrow;
}

void BigNumDigitMult(BigNumDigit out[2], BigNumDigit a, BigNumDigit b) {
  Wide product = static_cast<Wide>(a) * b;
  out[0] = static_cast<BigNumDigit>(product);
  out[1] = static_cast<BigNumDigit>(product >> 64);
}

BigNumDigit BigNumDigitDiv(const BigNumDigit b[2], BigNumDigit c) {
  // With b[1] below c the quotient fits one digit; this test also catches c = 0 before the
  // division.
  if (b[1] >= c) return kAllOnes;
  Wide dividend = (static_cast<Wide>(b[1]) << 64) | b[0];
  return static_cast<BigNumDigit>(dividend / c);
}

void BigNumDiv(BigNumDigit* quotient, BigNumDigit* remainder, const BigNumDigit* b, unsigned bDigits,
               const BigNumDigit* c, unsigned cDigits) {
  unsigned d = BigNumDigits(c, cDigits);
  if (d == 0 || d > kBigNumMaxDigits || bDigits > kBigNumProductDigits) return;
  // Both numbers are shifted until the divisor's top bit is set, which keeps the digit estimates
  // close. A top digit of 1 gives a shift of 63. The quotient is unchanged by this, and the
  // remainder is shifted back at the end.
  unsigned shift = kBigNumDigitBits - BigNumDigitBits(c[d - 1]);
  BigNumWork<kDivWorkDigits> cc;
  BigNumWork<> dd;
  // Matters when b has fewer digits than c: the loop below then does not run, and the final shift
  // still reads d digits of cc.
  BigNumAssignZero(cc, d + 1);
  cc[bDigits] = BigNumShiftLeft(cc, b, shift, bDigits);
  BigNumShiftLeft(dd, c, shift, d);
  BigNumDigit t = dd[d - 1];
  if (quotient) BigNumAssignZero(quotient, bDigits);
  for (int i = static_cast<int>(bDigits) - static_cast<int>(d); i >= 0; i--) {
    BigNumDigit* window = &cc[i];
    // Dividing by t + 1 rounds the divisor up, so the estimate is never too large and the
    // subtraction cannot go negative. For t of all ones, t + 1 would wrap to 0; dividing by 2^64
    // instead just picks window[d].
    BigNumDigit ai = t == kAllOnes ? window[d] : BigNumDigitDiv(&window[d - 1], t + 1);
    window[d] -= BigNumSubDigitMult(window, window, ai, dd, d);
    // Raises a low estimate to the true digit. In decimal, 53 / 7 estimates 53 / 8 = 6 and leaves
    // 11; one more subtraction gives 7, remainder 4. Afterwards the window is below dd, which
    // bounds the next digit.
    while (window[d] != 0 || BigNumCompare(window, dd, d) >= 0) {
      ai++;
      window[d] -= BigNumSub(window, window, dd, d);
    }
    if (quotient) quotient[i] = ai;
  }
  // Clears the digits above d, which the shift does not write. b and c are no longer read here, so
  // remainder may be either of them.
  BigNumAssignZero(remainder, cDigits);
  BigNumShiftRight(remainder, cc, shift, d);
}

void BigNumMod(BigNumDigit* out, const BigNumDigit* b, unsigned bDigits, const BigNumDigit* c,
               unsigned cDigits) {
  BigNumDiv(nullptr, out, b, bDigits, c, cDigits);
}

void BigNumModMult(BigNumDigit* out, const BigNumDigit* a, const BigNumDigit* b, const BigNumDigit* c,
                   unsigned n) {
  BigNumWork<kBigNumProductDigits> t;
  // The full double-length product is formed before reducing, so a and b need not be below c.
  BigNumMult(t, a, b, n);
  BigNumMod(out, t, 2 * n, c, n);
}

void BigNumModExp(BigNumDigit* out, const BigNumDigit* b, const BigNumDigit* e, unsigned eDigits,
                  const BigNumDigit* m, unsigned mDigits) {
  if (mDigits > kBigNumMaxDigits) return;
  // Leading zero digits are dropped because BigNumMontInit refuses a modulus whose top digit is
  // zero.
  unsigned k = BigNumDigits(m, mDigits);
  if (k == 0 || BigNumIsZero(e, eDigits)) {
    BigNumAssignZero(out, mDigits);
    if (mDigits > 0 && k != 0) out[0] = 1;
    return;
  }
  BigNumMont mont;
  // Refused here are even moduli and the modulus 1.
  if (!BigNumMontInit(&mont, m, k)) {
    ModExpByPairs(out, b, e, eDigits, m, mDigits);
    return;
  }
  BigNumWork<> base;
  // A base of at most k digits may still be at or above m; the product in BigNumMontTo, with one
  // factor below m, brings it below m.
  if (BigNumDigits(b, mDigits) > k) {
    BigNumMod(base, b, mDigits, m, k);
  } else {
    BigNumAssign(base, b, k);
  }
  BigNumMontTo(mont, base, base);
  BigNumMontExp(mont, base, base, e, eDigits);
  BigNumMontFrom(mont, base, base);
  BigNumAssignZero(out, mDigits);
  BigNumAssign(out, base, k);
}

void BigNumGcd(BigNumDigit* out, const BigNumDigit* a, const BigNumDigit* b, unsigned n) {
  BigNumWork<> g, t, u;
  BigNumAssign(g, a, n);
  BigNumAssign(t, b, n);
  // Each step replaces (g, t) by (t, g mod t). For 12 and 18: (18, 12), (12, 6), (6, 0), so 6. If
  // a is below b, the first step merely swaps them.
  while (!BigNumIsZero(t, n)) {
    BigNumMod(u, g, n, t, n);
    BigNumAssign(g, t, n);
    BigNumAssign(t, u, n);
  }
  BigNumAssign(out, g, n);
}

void BigNumModInv(BigNumDigit* out, const BigNumDigit* a, const BigNumDigit* m, unsigned n) {
  // Extended Euclid on magnitudes; the sign of u1 alternates each step.
  BigNumWork<> q, t1, t3, u1, u3, v1, v3;
  BigNumWork<kBigNumProductDigits> w;
  BigNumAssignZero(u1, n);
  u1[0] = 1;
  BigNumAssignZero(v1, n);
  BigNumAssign(u3, a, n);
  BigNumAssign(v3, m, n);
  bool negative = false;
  // u1 x a is congruent to u3 modulo m, up to the sign kept in negative. For a = 3, m = 7, u1 runs
  // 1, 0, 1, 2 and u3 runs 3, 7, 3, 1. Three steps leave the sign negative, so the result is 7 - 2
  // = 5, and 3 x 5 = 15 = 1 mod 7.
  while (!BigNumIsZero(v3, n)) {
    BigNumDiv(q, t3, u3, n, v3, n);
    BigNumMult(w, q, v1, n);
    // The low n digits of w are enough, as these magnitudes never exceed m.
    BigNumAdd(t1, u1, w, n);
    BigNumAssign(u1, v1, n);
    BigNumAssign(v1, t1, n);
    BigNumAssign(u3, v3, n);
    BigNumAssign(v3, t3, n);
    negative = !negative;
  }
  if (negative) {
    BigNumSub(out, m, u1, n);
  } else {
    BigNumAssign(out, u1, n);
  }
}
