/*
 * Checks the prime tests and the prime generator of the bignum code against known primes,
 * pseudoprimes and two outside programs, Python and openssl. Numbers are arrays of 64-bit digits,
 * lowest digit first, with the digit count passed beside the pointer. Trial division and the
 * base-2 Fermat test are tried alone and then beside the combined test, which has to reject what
 * they let through. The last test swaps the random sources of the process and puts them back
 * before it ends.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/crypto/bignum.h"
#include "common/crypto/random.h"
#include "tests/common/crypto_oracle.h"

namespace {

using Num = std::vector<BigNumDigit>;

// 2^bits - 1 in n digits.
Num Mersenne(unsigned bits, unsigned n) {
  Num a(n, 0), one(n, 0);
  one[0] = 1;
  BigNumAssign2Exp(a.data(), bits, n);
  // With bits equal to 64 * n, as for 512 in 8 digits, the power itself has no digit to sit in; if
  // it comes out as zero, 0 - 1 wraps to all ones, which is the wanted 2^512 - 1.
  BigNumSub(a.data(), a.data(), one.data(), n);
  return a;
}

std::string Hex(const Num& a) {
  std::vector<unsigned char> bytes(a.size() * 8);
  BigNumEncode(bytes.data(), bytes.size(), a.data(), static_cast<unsigned>(a.size()));
  return oracle::Hex(bytes.data(), bytes.size());
}

bool OpensslSaysPrime(const Num& a) {
  std::string out = oracle::Run({"openssl", "prime", "-hex", Hex(a)});
  // openssl answers "is prime" or "is not prime"; the first text is not part of the second, so a
  // plain search tells them apart.
  return out.find("is prime") != std::string::npos;
}

// The table expects 3, 7 and 11 to be found as factors but not 13 (169 passes), a small prime not
// to count as its own factor, and 0 to count as divisible.
TEST(BigNumPrime, SmallFactor) {
  struct {
    BigNumDigit a;
    bool expected;
  } const table[] = {{7, false}, {21, true},  {3, false},  {5, false},   {11, false}, {13, false},
                     {1, false}, {121, true}, {143, true}, {169, false}, {0, true},   {9, true}};
  for (const auto& row : table) {
    BigNumDigit a[2] = {row.a, 0};
    EXPECT_EQ(BigNumSmallFactor(a, 2), row.expected) << row.a;
  }
  // A multi-digit multiple of 7: 7 x 2^64.
  BigNumDigit big[2] = {0, 7};
  EXPECT_TRUE(BigNumSmallFactor(big, 2));
}

TEST(BigNumPrime, FermatAndProbablePrime) {
  struct {
    BigNumDigit a;
    bool fermat, prime;
  } const table[] = {
      {3, true, true},
      {5, true, true},
      {13, true, true},
      {2, false, false},
      {15, false, false},
      {341, true, false},         // base-2 pseudoprime with factor 11
      {561, true, false},         // Carmichael, factor 3
      {2047, true, false},        // strong base-2 pseudoprime 23 x 89
      {29341, true, false},       // Carmichael 13 x 37 x 61
      {3215031751, true, false},  // strong pseudoprime to 2, 3, 5, 7
      {(BigNumDigit{1} << 61) - 1, true, true},
      {18446744073709551557u, true, true},
  };
  for (const auto& row : table) {
    BigNumDigit a[1] = {row.a};
    // 341 = 11 x 31 passes because 2^10 = 1024 = 3 x 341 + 1, so 2^340 leaves 1 as well.
    EXPECT_EQ(BigNumFermatTest(a, 1), row.fermat) << row.a;
    EXPECT_EQ(BigNumProbablePrime(a, 1), row.prime) << row.a;
  }
  // m89 fills two of its ten digits, so the Fermat test below also meets leading zero digits.
  Num m521 = Mersenne(521, 9), m607 = Mersenne(607, 10), m89 = Mersenne(89, 10);
  EXPECT_TRUE(BigNumProbablePrime(m521.data(), 9));
  EXPECT_TRUE(BigNumProbablePrime(m607.data(), 10));
  // A product of two primes.
  Num product(10, 0);
  BigNumMult(product.data(), Mersenne(127, 5).data(), Mersenne(89, 5).data(), 5);
  EXPECT_FALSE(BigNumProbablePrime(product.data(), 10));
  EXPECT_TRUE(BigNumFermatTest(m89.data(), 10));
}

TEST(BigNumPrime, CarmichaelWithoutSmallFactorsIsComposite) {
  // (6k+1)(12k+1)(18k+1) with all three factors prime is a Carmichael
  // number: it passes the base-2 Fermat test. Python finds the first k from
  // 2^30, which gives a two-digit number.
  std::string hex = oracle::Run(
      {"/usr/bin/python3", "-c",
       "import sys\n"
       "def isp(n):\n"
       "  return all(pow(b, n - 1, n) == 1 for b in (2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37))\n"
       "k = 1 << 30\n"
       "while not (isp(6*k+1) and isp(12*k+1) and isp(18*k+1)): k += 1\n"
       "print(format((6*k+1)*(12*k+1)*(18*k+1), '032x'))\n"});
  ASSERT_NE(hex, "<failed>");
  // The first 32 characters are exactly two digits; cutting there also drops a newline after them.
  std::string bytes = oracle::Unhex(hex.substr(0, 32));
  Num a(2);
  BigNumDecode(a.data(), 2, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  ASSERT_NE(a[1], 0u);
  EXPECT_FALSE(BigNumSmallFactor(a.data(), 2));
  EXPECT_TRUE(BigNumFermatTest(a.data(), 2));
  EXPECT_FALSE(BigNumProbablePrime(a.data(), 2));
}

TEST(BigNumPrime, GeneratePrimeInRangeWithStep) {
  struct {
    unsigned lowBit, highBit, n;
    Num step;
  } const table[] = {
      {510, 512, 8, {2}},
      {1022, 1024, 16, {2}},
      {300, 320, 5, {6}},
      {200, 260, 5, {0, 1 << 6}},  // step 2^70: no sieve
  };
  for (const auto& row : table) {
    Num low(row.n), high(row.n), step = row.step, a(row.n), one(row.n, 0);
    step.resize(row.n, 0);
    one[0] = 1;
    BigNumAssign2Exp(low.data(), row.lowBit, row.n);
    high = Mersenne(row.highBit, row.n);
    ASSERT_EQ(BigNumGeneratePrime(a.data(), low.data(), high.data(), step.data(), row.n), 0) << row.highBit;
    EXPECT_GE(BigNumCompare(a.data(), low.data(), row.n), 0);
    EXPECT_LE(BigNumCompare(a.data(), high.data(), row.n), 0);
    Num aMinus1(row.n), r(row.n);
    // A generated prime must leave 1 when divided by the step, so a - 1 must leave 0.
    BigNumSub(aMinus1.data(), a.data(), one.data(), row.n);
    BigNumMod(r.data(), aMinus1.data(), row.n, step.data(), row.n);
    EXPECT_TRUE(BigNumIsZero(r.data(), row.n)) << Hex(a);
    EXPECT_TRUE(OpensslSaysPrime(a)) << Hex(a);
  }
}

TEST(BigNumPrime, GeneratePrimeFailures) {
  // 25 and 27 are the only candidates: none is prime.
  BigNumDigit low[1] = {24}, high[1] = {28}, step[1] = {2}, a[1];
  EXPECT_EQ(BigNumGeneratePrime(a, low, high, step, 1), -2);
  BigNumDigit higher[1] = {30};
  EXPECT_EQ(BigNumGeneratePrime(a, low, higher, step, 1), 0);
  EXPECT_EQ(a[0], 29u);
  // Below the sieve primes (no sieve), with a prime at the top of the range,
  // so that every start finds one.
  const std::set<BigNumDigit> primes = {17, 19, 23, 29, 31, 37, 41, 43, 47, 53, 59, 61};
  BigNumDigit small[1] = {16}, top[1] = {61};
  for (int i = 0; i < 50; i++) {
    ASSERT_EQ(BigNumGeneratePrime(a, small, top, step, 1), 0);
    EXPECT_EQ(primes.count(a[0]), 1u) << a[0];
  }
  BigNumDigit zero[1] = {0};
  // A zero step could never reach another candidate; it is answered like a range without primes.
  EXPECT_EQ(BigNumGeneratePrime(a, low, higher, zero, 1), -2);

  // Without random bytes.
  RandomSources none = {[] { return 1u; }, [] { return 2u; }, [] { return 3u; },
                        [](void*, size_t) { return false; }};
  RandomSetSourcesForTest(&none);
  EXPECT_EQ(BigNumGeneratePrime(a, low, higher, step, 1), -1);
  // The check above is an EXPECT, so this line runs even after a wrong answer and later tests get
  // random bytes again.
  RandomSetSourcesForTest(nullptr);
}

}  // namespace
