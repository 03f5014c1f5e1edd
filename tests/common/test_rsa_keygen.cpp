/*
 * Generates RSA key pairs of several sizes and exponents and lets openssl judge them. Each key
 * goes from RsaGenerateKeyPair through Pkcs1Der into a file in a temporary tree, which openssl
 * first checks and then uses for a private operation that must equal our own. The other tests
 * cover arguments that must be refused and the two gcd checks on small numbers.
 */
#include <gtest/gtest.h>

#include "common/base/trace.h"
#include "common/crypto/bignum.h"
#include "common/crypto/rsa.h"
#include "tests/common/crypto_oracle.h"
#include "tests/common/test_rsa_keys.h"
#include "tests/support/support.h"

namespace {

using rsatest::Key;

unsigned char* Data(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

struct KeySize {
  unsigned bits;
  std::string exponent;
};

class RsaKeyGen : public ::testing::TestWithParam<KeySize> {};

// openssl checks the generated key in full (primes, n = pq, d, dP, dQ,
// qInv) and gives the same private operation.
TEST_P(RsaKeyGen, OpensslAcceptsTheKey) {
  const KeySize& size = GetParam();
  Key key;
  std::string e = size.exponent;
  ASSERT_EQ(RsaGenerateKeyPair(size.bits, Data(e), e.size(), &key.record), CKR_OK);
  EXPECT_EQ(key.record.privateKey, 1);
  const std::string n = key.Value(kRsaModulus);
  ASSERT_EQ(n.size(), (size.bits + 7) / 8);
  EXPECT_EQ(key.record.modulusBits, 8 * n.size());
  // The shift leaves only the top bit of the byte: for 1000 bits it is 1007 % 8 = 7, and n[0] >> 7
  // must be 1.
  EXPECT_EQ(static_cast<unsigned char>(n[0]) >> ((size.bits + 7) % 8), 1) << "top bit of the modulus";
  EXPECT_EQ(key.Value(kRsaPublicExponent), e);
  // Half the modulus bits, rounded up to whole bytes: 1000 bits give 1015 / 16 = 63. The values
  // keep this length even where their leading bytes are zero.
  const size_t primeLength = (size.bits + 15) / 16;
  for (unsigned i = kRsaPrime1; i <= kRsaCoefficient; i++) {
    EXPECT_EQ(key.record.value[i].length, primeLength) << i;
  }
  EXPECT_GE(key.Value(kRsaPrime1), key.Value(kRsaPrime2));

  testsupport::TempTree tree;
  const std::string der = tree.Path("key.der");
  testsupport::WriteFile(der, rsatest::Pkcs1Der(key));
  EXPECT_EQ(oracle::Run({"openssl", "rsa", "-check", "-noout", "-inform", "DER", "-in", der}),
            "RSA key ok\n");

  std::string block = oracle::Pattern(n.size(), size.bits);
  // n has its top bit set, so a zero top byte keeps the pattern below it.
  block[0] = 0;
  std::string theirs = oracle::Run({"openssl", "pkeyutl", "-decrypt", "-keyform", "DER", "-inkey", der,
                                    "-pkeyopt", "rsa_padding_mode:none"},
                                   block);
  ASSERT_EQ(RsaPrivateCrypt(&key.record, Data(block), block.size()), CKR_OK);
  EXPECT_EQ(oracle::Hex(block), oracle::Hex(theirs));
}

// The exponents carry explicit lengths because a plain literal would end at its first zero byte.
// The last one must come back from the key with its leading zero.
INSTANTIATE_TEST_SUITE_P(Sizes, RsaKeyGen,
                         ::testing::Values(KeySize{1024, std::string("\x01\x00\x01", 3)},
                                           KeySize{2048, std::string("\x01\x00\x01", 3)},
                                           KeySize{768, std::string("\x03", 1)},
                                           KeySize{1000, std::string("\x00\x01\x00\x01", 4)}));

TEST(RsaKeyGenErrors, RefusesExponentsAndSizesThatCannotWork) {
  rsatest::TraceCapture trace;
  struct {
    unsigned bits;
    std::string exponent;
  } const table[] = {
      {1024, std::string("\x01\x00\x00", 3)},  // even: never prime to p - 1
      {1024, std::string("\x01", 1)},         {1024, std::string("", 0)}, {8, std::string("\x03", 1)},
      {4160, std::string("\x03", 1)},
  };
  for (const auto& row : table) {
    Key key;
    std::string e = row.exponent;
    EXPECT_EQ(RsaGenerateKeyPair(row.bits, Data(e), e.size(), &key.record), CKR_DEVICE_ERROR) << row.bits;
    EXPECT_EQ(key.record.value[kRsaModulus].data, nullptr);
  }
  EXPECT_NE(trace.Text().find("Rsa - Failed to generate prime (p)"), std::string::npos);
}

TEST(RsaKeyGenErrors, RelativelyPrimeAndFilter) {
  struct {
    BigNumDigit a, b;
    bool relativelyPrime, filter;  // gcd(a, b) = 1, gcd(a - 1, b) = 1
  } const table[] = {{15, 10, false, false}, {15, 7, true, false}, {16, 7, true, true},
                     {8, 7, true, false},    {9, 4, true, false},  {1, 0, true, false}};
  for (const auto& row : table) {
    // The upper digit of a is zero, so operands of unlike length meet. For 8 and 7 the gcd is 1,
    // but 8 - 1 = 7 shares the factor 7, so only the filter says no.
    BigNumDigit a[2] = {row.a, 0}, b[1] = {row.b};
    EXPECT_EQ(RsaRelativelyPrime(a, 2, b, 1), row.relativelyPrime) << row.a << " " << row.b;
    EXPECT_EQ(RsaFilter(a, 2, b, 1), row.filter) << row.a << " " << row.b;
  }
}

}  // namespace
