#include "common/bignum_mont.h"

#include <string.h>

namespace {

using Wide = unsigned __int128;

constexpr unsigned kMaxWindow = 6;

inline BigNumDigit Low(Wide w) { return static_cast<BigNumDigit>(w); }
inline BigNumDigit High(Wide w) { return static_cast<BigNumDigit>(w >> 64); }

// out = t - m when t (k digits plus the carry digit top) is at least m,
// else t; without a branch on the values.
inline void FinalSubtract(BigNumDigit* out, const BigNumDigit* t, BigNumDigit top, const BigNumDigit* m,
                          unsigned k) {
  BigNumDigit s[kBigNumMaxDigits];
  BigNumDigit borrow = BigNumSub(s, t, m, k);
  BigNumDigit keep = 0 - ((top ^ 1) & borrow);  // all ones when t < m
  for (unsigned j = 0; j < k; j++) out[j] = (t[j] & keep) | (s[j] & ~keep);
  BigNumWipe(s, k * sizeof(BigNumDigit));
}

// Coarsely integrated operand scanning. K is the digit count when known at
// compile time (the loops unroll), else 0 and the count comes from mont.
template <unsigned K>
void MontMult(const BigNumMont& mont, BigNumDigit* out, const BigNumDigit* a, const BigNumDigit* b) {
  const unsigned k = K ? K : mont.k;
  const BigNumDigit* m = mont.m;
  BigNumDigit t[kBigNumMaxDigits + 2];
  for (unsigned j = 0; j < k + 2; j++) t[j] = 0;
  for (unsigned i = 0; i < k; i++) {
    BigNumDigit bi = b[i];
    BigNumDigit carry = 0;
#pragma GCC unroll 16
    for (unsigned j = 0; j < k; j++) {
      Wide s = static_cast<Wide>(a[j]) * bi + t[j] + carry;
      t[j] = Low(s);
      carry = High(s);
    }
    Wide s = static_cast<Wide>(t[k]) + carry;
    t[k] = Low(s);
    t[k + 1] = High(s);
    BigNumDigit u = t[0] * mont.m0inv;
    s = static_cast<Wide>(u) * m[0] + t[0];
    carry = High(s);
#pragma GCC unroll 16
    for (unsigned j = 1; j < k; j++) {
      s = static_cast<Wide>(u) * m[j] + t[j] + carry;
      t[j - 1] = Low(s);
      carry = High(s);
    }
    s = static_cast<Wide>(t[k]) + carry;
    t[k - 1] = Low(s);
    t[k] = t[k + 1] + High(s);
  }
  FinalSubtract(out, t, t[k], m, k);
  BigNumWipe(t, (k + 2) * sizeof(BigNumDigit));
}

using MultFunction = void (*)(const BigNumMont&, BigNumDigit*, const BigNumDigit*, const BigNumDigit*);

MultFunction MultFor(unsigned k) {
  switch (k) {
    case 4:
      return MontMult<4>;
    case 8:
      return MontMult<8>;
    case 16:
      return MontMult<16>;
    case 24:
      return MontMult<24>;
    case 32:
      return MontMult<32>;
    case 48:
      return MontMult<48>;
    case 64:
      return MontMult<64>;
    default:
      return MontMult<0>;
  }
}

// out = 2 a mod m for a below m.
void Double(const BigNumMont& mont, BigNumDigit* out, const BigNumDigit* a) {
  BigNumDigit t[kBigNumMaxDigits];
  BigNumDigit top = BigNumShiftLeft(t, a, 1, mont.k);
  FinalSubtract(out, t, top, mont.m, mont.k);
}

// Window widths as the exponent grows, balancing table size and products.
unsigned FixedWindowBits(unsigned bits) { return bits > 937 ? 6 : bits > 306 ? 5 : bits > 89 ? 4 : 3; }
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

}  // namespace

BigNumMont::~BigNumMont() { BigNumWipe(this, sizeof(*this)); }

void BigNumWipe(void* data, size_t length) { explicit_bzero(data, length); }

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
  BigNumAssign2Exp(mont->one, bits - 1, k);
  for (unsigned i = bits - 1; i < k * kBigNumDigitBits; i++) Double(*mont, mont->one, mont->one);
  // R^2 mod m is 2^(64k) in Montgomery form: raise 2 (the double of R) to
  // 64k by squaring and doubling over the bits of 64k.
  MultFunction mult = MultFor(k);
  unsigned power = k * kBigNumDigitBits;
  Double(*mont, mont->rr, mont->one);
  for (unsigned bit = BigNumDigitBits(power) - 1; bit-- > 0;) {
    mult(*mont, mont->rr, mont->rr, mont->rr);
    if ((power >> bit) & 1) Double(*mont, mont->rr, mont->rr);
  }
  return true;
}

void BigNumMontMult(const BigNumMont& mont, BigNumDigit* out, const BigNumDigit* a, const BigNumDigit* b) {
  MultFor(mont.k)(mont, out, a, b);
}

void BigNumMontTo(const BigNumMont& mont, BigNumDigit* out, const BigNumDigit* a) {
  MultFor(mont.k)(mont, out, a, mont.rr);
}

void BigNumMontFrom(const BigNumMont& mont, BigNumDigit* out, const BigNumDigit* a) {
  BigNumDigit one[kBigNumMaxDigits];
  BigNumAssign2Exp(one, 0, mont.k);
  MultFor(mont.k)(mont, out, a, one);
}

void BigNumMontModMult(const BigNumMont& mont, BigNumDigit* out, const BigNumDigit* a, const BigNumDigit* b) {
  MultFunction mult = MultFor(mont.k);
  mult(mont, out, a, b);
  mult(mont, out, out, mont.rr);
}

void BigNumMontExp(const BigNumMont& mont, BigNumDigit* out, const BigNumDigit* base, const BigNumDigit* e,
                   unsigned eDigits) {
  const unsigned k = mont.k;
  MultFunction mult = MultFor(k);
  unsigned bits = eDigits * kBigNumDigitBits;
  unsigned w = FixedWindowBits(bits);
  unsigned entries = 1u << w;
  BigNumDigit table[(1u << kMaxWindow) * kBigNumMaxDigits];
  BigNumDigit acc[kBigNumMaxDigits];
  BigNumDigit pick[kBigNumMaxDigits];
  BigNumAssign(table, mont.one, k);
  BigNumAssign(table + k, base, k);
  for (unsigned i = 2; i < entries; i++) mult(mont, table + i * k, table + (i - 1) * k, base);

  // Reads every entry and keeps the wanted one by a mask.
  auto select = [&](unsigned index) {
    BigNumAssignZero(pick, k);
    for (unsigned i = 0; i < entries; i++) {
      BigNumDigit mask = 0 - static_cast<BigNumDigit>(i == index);
      const BigNumDigit* entry = table + i * k;
      for (unsigned j = 0; j < k; j++) pick[j] |= entry[j] & mask;
    }
  };

  unsigned top = bits % w ? bits % w : w;
  unsigned position = bits - top;
  select(ExponentBits(e, position, top));
  BigNumAssign(acc, pick, k);
  while (position > 0) {
    position -= w;
    for (unsigned s = 0; s < w; s++) mult(mont, acc, acc, acc);
    select(ExponentBits(e, position, w));
    mult(mont, acc, acc, pick);
  }
  BigNumAssign(out, acc, k);
  BigNumWipe(table, entries * k * sizeof(BigNumDigit));
  BigNumWipe(acc, sizeof(acc));
  BigNumWipe(pick, sizeof(pick));
}

void BigNumMontExpPublic(const BigNumMont& mont, BigNumDigit* out, const BigNumDigit* base,
                         const BigNumDigit* e, unsigned eDigits) {
  const unsigned k = mont.k;
  MultFunction mult = MultFor(k);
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
    mult(mont, square, base, base);
    for (unsigned i = 1; i < entries; i++) mult(mont, odd + i * k, odd + (i - 1) * k, square);
  }
  auto bit = [&](unsigned i) { return (e[i / kBigNumDigitBits] >> (i % kBigNumDigitBits)) & 1; };
  bool started = false;
  int i = static_cast<int>(bits) - 1;
  while (i >= 0) {
    if (!bit(static_cast<unsigned>(i))) {
      if (started) mult(mont, acc, acc, acc);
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
      for (int j = i; j >= low; j--) mult(mont, acc, acc, acc);
      mult(mont, acc, acc, odd + (value >> 1) * k);
    } else {
      BigNumAssign(acc, odd + (value >> 1) * k, k);
      started = true;
    }
    i = low - 1;
  }
  BigNumAssign(out, acc, k);
}
