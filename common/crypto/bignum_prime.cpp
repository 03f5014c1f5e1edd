// Probable primes and the random search for them.
#include <array>

#include "common/crypto/bignum.h"
#include "common/crypto/bignum_mont.h"
#include "common/crypto/random.h"

namespace {

// Odd primes below 2^13 for the sieve of the prime search.
constexpr unsigned kSieveLimit = 8192;
constexpr unsigned kSievePrimeCount = 1027;

constexpr std::array<uint16_t, kSievePrimeCount> MakeSievePrimes() {
  std::array<bool, kSieveLimit> composite{};
  std::array<uint16_t, kSievePrimeCount> primes{};
  unsigned count = 0;
  for (unsigned i = 3; i < kSieveLimit; i += 2) {
    if (composite[i]) continue;
    primes[count++] = static_cast<uint16_t>(i);
    for (unsigned j = i * i; j < kSieveLimit; j += 2 * i) composite[j] = true;
  }
  return primes;
}
constexpr std::array<uint16_t, kSievePrimeCount> kSievePrimes = MakeSievePrimes();
static_assert(kSievePrimes[kSievePrimeCount - 1] == 8191);

// Candidates tested per sieve window.
constexpr unsigned kWindow = 4096;

unsigned ModSmall(const BigNumDigit* a, unsigned n, uint32_t divisor) {
  uint64_t r = 0;
  for (unsigned i = n; i-- > 0;) {
    r = ((r << 32) | (a[i] >> 32)) % divisor;
    r = ((r << 32) | (a[i] & 0xFFFFFFFFu)) % divisor;
  }
  return static_cast<unsigned>(r);
}

bool EqualsDigit(const BigNumDigit* a, unsigned n, BigNumDigit digit) {
  return n > 0 && a[0] == digit && BigNumDigits(a + 1, n - 1) == 0;
}

unsigned Bits(const BigNumDigit* a, unsigned n) {
  unsigned digits = BigNumDigits(a, n);
  return digits == 0 ? 0 : (digits - 1) * kBigNumDigitBits + BigNumDigitBits(a[digits - 1]);
}

// Rounds for an error below 2^-100 on random candidates, more for small ones.
unsigned MillerRabinRounds(unsigned bits) {
  return bits >= 1536 ? 4 : bits >= 1024 ? 5 : bits >= 512 ? 7 : bits >= 256 ? 16 : 32;
}

// Miller-Rabin for an odd a > 3 of k significant digits: false when a base
// shows a composite. Bases are random in [2, a - 2]; for a single digit they
// are the first primes, which decides every such number exactly.
bool MillerRabin(const BigNumDigit* a, unsigned k) {
  BigNumMont mont;
  if (!BigNumMontInit(&mont, a, k)) return false;
  BigNumWork<> aMinus1, d, minusOne, base, x, span;
  BigNumAssign(aMinus1, a, k);
  aMinus1[0] -= 1;  // a is odd
  unsigned s = 0;
  while (((aMinus1[s / kBigNumDigitBits] >> (s % kBigNumDigitBits)) & 1) == 0) s++;
  BigNumAssign(d, aMinus1, k);
  for (unsigned shifted = 0; shifted < s;) {
    unsigned step = s - shifted < kBigNumDigitBits ? s - shifted : kBigNumDigitBits - 1;
    BigNumShiftRight(d, d, step, k);
    shifted += step;
  }
  BigNumMontTo(mont, minusOne, aMinus1);
  static constexpr BigNumDigit kSmallBases[] = {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37};
  unsigned rounds = k == 1 ? sizeof(kSmallBases) / sizeof(kSmallBases[0]) : MillerRabinRounds(Bits(a, k));
  BigNumAssign(span, aMinus1, k);
  span[0] -= 2;  // bases 2 + (r mod (a - 3))
  for (unsigned round = 0; round < rounds; round++) {
    if (k == 1) {
      if (kSmallBases[round] >= a[0] - 1) break;
      BigNumAssign2Exp(base, 0, k);
      base[0] = kSmallBases[round];
    } else {
      BigNumWork<kBigNumMaxDigits + 1> random;
      if (RandomGetBytes(random.d, (k + 1) * sizeof(BigNumDigit)) != 0) return false;
      BigNumMod(base, random, k + 1, span, k);
      BigNumDigit two[kBigNumMaxDigits] = {2};
      BigNumAdd(base, base, two, k);
    }
    BigNumMontTo(mont, x, base);
    BigNumMontExp(mont, x, x, d, k);
    if (BigNumCompare(x, mont.one, k) == 0 || BigNumCompare(x, minusOne, k) == 0) continue;
    bool witness = true;
    for (unsigned i = 1; i < s && witness; i++) {
      BigNumMontSquare(mont, x);
      if (BigNumCompare(x, minusOne, k) == 0) witness = false;
      if (BigNumCompare(x, mont.one, k) == 0) break;
    }
    if (witness) return false;
  }
  return true;
}

// Marks the window's candidates a + i step that a sieve prime divides. The
// residues of a are moved on to the next window.
void SieveWindow(bool* composite, unsigned* residue, unsigned step) {
  for (unsigned i = 0; i < kWindow; i++) composite[i] = false;
  for (unsigned j = 0; j < kSievePrimeCount; j++) {
    unsigned p = kSievePrimes[j];
    unsigned s = step % p;
    if (s == 0) continue;
    // The first i with residue + i s = 0 mod p: i = -residue / s mod p.
    unsigned inverse = 1;
    for (unsigned e = p - 2, base = s; e; e >>= 1, base = base * base % p) {
      if (e & 1) inverse = inverse * base % p;
    }
    unsigned first = (p - residue[j]) % p * inverse % p;
    for (unsigned i = first; i < kWindow; i += p) composite[i] = true;
    residue[j] = static_cast<unsigned>((residue[j] + static_cast<uint64_t>(kWindow) * s) % p);
  }
}

}  // namespace

bool BigNumSmallFactor(const BigNumDigit* a, unsigned n) {
  for (uint32_t p : {3u, 5u, 7u, 11u}) {
    if (ModSmall(a, n, p) == 0 && !EqualsDigit(a, n, p)) return true;
  }
  return false;
}

bool BigNumFermatTest(const BigNumDigit* a, unsigned n) {
  BigNumWork<> two, t;
  if (n == 0 || n > kBigNumMaxDigits) return false;
  two[0] = 2;
  BigNumModExp(t, two, a, n, a, n);
  return BigNumCompare(t, two, n) == 0;
}

bool BigNumProbablePrime(const BigNumDigit* a, unsigned n) {
  if (BigNumSmallFactor(a, n) || !BigNumFermatTest(a, n)) return false;
  // The Fermat test passed, so a is odd and above 2; 3 has no bases.
  unsigned k = BigNumDigits(a, n);
  return EqualsDigit(a, n, 3) || MillerRabin(a, k);
}

int BigNumGeneratePrime(BigNumDigit* a, const BigNumDigit* low, const BigNumDigit* high,
                        const BigNumDigit* step, unsigned n) {
  if (n == 0 || n > kBigNumMaxDigits || BigNumIsZero(step, n)) return -2;
  BigNumWork<> r, range, t, last;
  unsigned char bytes[kBigNumMaxDigits * sizeof(BigNumDigit)];
  if (RandomGetBytes(bytes, n * sizeof(BigNumDigit)) != 0) return -1;
  BigNumDecode(r, n, bytes, n * sizeof(BigNumDigit));
  BigNumWipe(bytes, sizeof(bytes));
  BigNumAssign2Exp(t, 0, n);
  BigNumSub(range, high, low, n);
  BigNumAdd(range, range, t, n);
  // A range of all 2^(64n) numbers wraps to zero: r is then the offset.
  if (!BigNumIsZero(range, n)) BigNumMod(r, r, n, range, n);
  BigNumAdd(a, low, r, n);
  // Onto the next number above a multiple of step, within the bounds.
  BigNumMod(t, a, n, step, n);
  BigNumSub(a, a, t, n);
  BigNumAssign2Exp(t, 0, n);
  BigNumAdd(a, a, t, n);
  if (BigNumCompare(a, low, n) < 0) BigNumAdd(a, a, step, n);
  if (BigNumCompare(a, high, n) > 0) BigNumSub(a, a, step, n);
  // The search ends above high - step; below zero, after the first try.
  bool noRoom = BigNumSub(last, high, step, n) != 0;

  // The sieve only skips numbers with a small factor; it needs a one-digit
  // step and candidates above the sieve primes themselves.
  bool sieve = BigNumDigits(step, n) == 1 && step[0] < (1u << 31) &&
               (BigNumDigits(low, n) > 1 || low[0] > kSieveLimit);
  bool composite[kWindow];
  unsigned residue[kSievePrimeCount];
  if (sieve) {
    for (unsigned j = 0; j < kSievePrimeCount; j++) residue[j] = ModSmall(a, n, kSievePrimes[j]);
  }
  int result = -2;
  for (unsigned i = 0;; i = (i + 1) % kWindow) {
    if (sieve && i == 0) SieveWindow(composite, residue, static_cast<unsigned>(step[0]));
    if (!(sieve && composite[i]) && BigNumProbablePrime(a, n)) {
      result = 0;
      break;
    }
    if (noRoom || BigNumCompare(a, last, n) > 0) break;
    BigNumAdd(a, a, step, n);
  }
  BigNumWipe(residue, sizeof(residue));
  BigNumWipe(composite, sizeof(composite));
  return result;
}
