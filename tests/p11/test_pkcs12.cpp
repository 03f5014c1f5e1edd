#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "p11/pkcs12.h"
#include "tests/common/crypto_oracle.h"

namespace {

std::string Derive(const std::string& password, uint8_t id, const std::string& salt, uint32_t iterations,
                   size_t length) {
  std::string out(length, '\x55');
  EXPECT_EQ(Pkcs12DeriveKey(password.c_str(), id, reinterpret_cast<const uint8_t*>(salt.data()), salt.size(),
                            iterations, reinterpret_cast<uint8_t*>(out.data()), length),
            0);
  return oracle::Hex(out);
}

std::string Reference(const std::string& password, uint8_t id, const std::string& salt, uint32_t iterations,
                      size_t length) {
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   VRN_SOURCE_DIR "/tests/p11/pkcs12_kdf_reference.py",
                                   "--cut32",
                                   std::to_string(id),
                                   oracle::Hex(salt),
                                   std::to_string(iterations),
                                   std::to_string(length)};
  if (!password.empty()) argv.push_back(oracle::Hex(password));
  std::string out = oracle::Run(argv);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// openssl's own PKCS #12 KDF, fed the BMPString with its terminator.
std::string Openssl(const std::string& password, uint8_t id, const std::string& salt, uint32_t iterations,
                    size_t length) {
  std::string bmp;
  for (char c : password) bmp += std::string(1, '\0') + c;
  bmp += std::string(2, '\0');
  std::string out =
      oracle::Run({"openssl", "kdf", "-keylen", std::to_string(length), "-kdfopt", "digest:SHA1", "-kdfopt",
                   "hexpass:" + oracle::Hex(bmp), "-kdfopt", "hexsalt:" + oracle::Hex(salt), "-kdfopt",
                   "iter:" + std::to_string(iterations), "-kdfopt", "id:" + std::to_string(id), "PKCS12KDF"});
  std::string hex;
  for (char c : out)
    if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::tolower(c));
  return hex;
}

std::string Password(size_t length) {
  std::string p;
  for (size_t i = 0; i < length; ++i) p += static_cast<char>('a' + (i * 7) % 26);
  return p;
}

struct KdfCase {
  size_t passwordLength;
  uint8_t id;
  size_t saltLength;
  uint32_t iterations;
  size_t outLength;
};

// IDs 1 to 3 with the key, IV and MAC lengths of the PBE algorithms, around
// the 32-character cut, with one iteration and the usual 2048, a salt that
// fills no whole block and outputs of several blocks (the soft token's
// 128-byte value key).
const KdfCase kCases[] = {
    {0, 1, 8, 2048, 24},  {0, 2, 8, 2048, 8},    {0, 3, 8, 2048, 20},  {31, 1, 8, 2048, 24},
    {31, 2, 8, 2048, 8},  {31, 3, 8, 2048, 20},  {32, 1, 8, 2048, 24}, {32, 2, 8, 1, 8},
    {32, 3, 8, 2048, 20}, {40, 1, 8, 1, 24},     {40, 2, 8, 2048, 8},  {40, 3, 8, 2048, 20},
    {5, 1, 8, 1, 16},     {5, 1, 20, 8192, 128}, {31, 3, 65, 2, 100},  {12, 1, 0, 3, 41},
};

TEST(Pkcs12DeriveKey, MatchesTheRfcReference) {
  for (const KdfCase& c : kCases) {
    const std::string password = Password(c.passwordLength);
    const std::string salt = oracle::Pattern(c.saltLength, c.id + c.passwordLength);
    EXPECT_EQ(Derive(password, c.id, salt, c.iterations, c.outLength),
              Reference(password, c.id, salt, c.iterations, c.outLength))
        << "password " << c.passwordLength << " id " << int(c.id) << " salt " << c.saltLength;
  }
}

// Below the cut the derivation is openssl's too.
TEST(Pkcs12DeriveKey, MatchesOpensslBelowThirtyTwoCharacters) {
  for (size_t length : {1, 8, 30, 31}) {
    const std::string password = Password(length), salt = oracle::Pattern(8, length);
    for (uint8_t id : {1, 2, 3})
      EXPECT_EQ(Derive(password, id, salt, 2048, 24), Openssl(password, id, salt, 2048, 24)) << length;
  }
}

TEST(Pkcs12DeriveKey, LongPasswordsCountTheirFirstThirtyTwoCharacters) {
  const std::string salt = oracle::Pattern(8, 3);
  const std::string forty = Password(40);
  EXPECT_EQ(Derive(forty, 1, salt, 2048, 24), Derive(forty.substr(0, 32), 1, salt, 2048, 24));
  EXPECT_NE(Derive(forty.substr(0, 31), 1, salt, 2048, 24), Derive(forty.substr(0, 32), 1, salt, 2048, 24));
}

TEST(Pkcs12DeriveKey, NonAsciiPasswordsAreUtf16Characters) {
  const std::string password = "p\xc3\xa4ss\xe2\x82\xac";  // "päss€"
  const std::string salt = oracle::Pattern(8, 9);
  const std::string bmp = oracle::Unhex(
      "007000e400730073"
      "20ac0000");
  std::string expected = oracle::Run(
      {"/usr/bin/python3", "-c",
       "import sys; sys.path.insert(0, '" VRN_SOURCE_DIR "/tests/p11'); import pkcs12_kdf_reference as r; "
       "print(r.derive(bytes.fromhex('" +
           oracle::Hex(bmp) + "'), 1, bytes.fromhex('" + oracle::Hex(salt) + "'), 2048, 24).hex())"});
  expected.pop_back();
  EXPECT_EQ(Derive(password, 1, salt, 2048, 24), expected);
}

TEST(Pkcs12DeriveKey, NullAndEmptyPasswordsAreAnEmptyP) {
  const std::string salt = oracle::Pattern(8, 4);
  uint8_t a[24], b[24];
  ASSERT_EQ(Pkcs12DeriveKey(nullptr, 1, reinterpret_cast<const uint8_t*>(salt.data()), 8, 2048, a, 24), 0);
  ASSERT_EQ(Pkcs12DeriveKey("", 1, reinterpret_cast<const uint8_t*>(salt.data()), 8, 2048, b, 24), 0);
  EXPECT_EQ(oracle::Hex(a, 24), oracle::Hex(b, 24));
  EXPECT_EQ(oracle::Hex(a, 24), Reference("", 1, salt, 2048, 24));
}

TEST(Pkcs12DeriveKey, ZeroIterationsHashOnceAndZeroLengthDerivesNothing) {
  const std::string salt = oracle::Pattern(8, 5);
  EXPECT_EQ(Derive("pw", 1, salt, 0, 24), Derive("pw", 1, salt, 1, 24));
  uint8_t untouched = 0xAB;
  EXPECT_EQ(Pkcs12DeriveKey("pw", 1, reinterpret_cast<const uint8_t*>(salt.data()), 8, 2048, &untouched, 0),
            0);
  EXPECT_EQ(untouched, 0xAB);
}

TEST(Pkcs12FillRepeated, RepeatsTheSourceAndZeroesWithoutOne) {
  uint8_t out[7];
  const uint8_t src[3] = {1, 2, 3};
  Pkcs12FillRepeated(out, sizeof(out), src, sizeof(src));
  EXPECT_EQ(oracle::Hex(out, 7), "01020301020301");
  Pkcs12FillRepeated(out, sizeof(out), nullptr, 0);
  EXPECT_EQ(oracle::Hex(out, 7), "00000000000000");
}

}  // namespace
