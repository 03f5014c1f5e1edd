/*
 * Checks RC2 key expansion and the single-block cipher against published vectors, values from
 * libcrypto and the openssl command. Schedule expands a key and Crypt runs one block through it;
 * the vector tests use both by way of ExpectVector, in both directions. The cipher under test
 * handles only single blocks, so the comparison with openssl builds the CBC chaining itself.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "common/crypto/rc2.h"
#include "tests/common/crypto_oracle.h"
#include "tests/common/rc2_vectors.h"

namespace {

using rc2test::kRfc2268;
using rc2test::Rc2Vector;

Rc2KeySchedule Schedule(const std::string& key, uint32_t effectiveBits) {
  Rc2KeySchedule schedule;
  // Set before the call because the expansion reads it as input. 0 selects eight times the key
  // length.
  schedule.effectiveBits = effectiveBits;
  EXPECT_EQ(Rc2ExpandKey(&schedule, reinterpret_cast<const uint8_t*>(key.data()), key.size()), 0);
  return schedule;
}

// Handles exactly one block, so the input must hold at least 8 bytes. Mode 0 encrypts and
// kRc2Decrypt reverses it.
std::string Crypt(const Rc2KeySchedule& schedule, int mode, const std::string& in) {
  uint8_t out[8];
  Rc2Crypt(&schedule, mode, out, reinterpret_cast<const uint8_t*>(in.data()));
  return std::string(reinterpret_cast<char*>(out), 8);
}

void ExpectVector(const Rc2Vector& v) {
  // The same key appears with different effective bits, so the key alone would not identify a
  // failing vector.
  SCOPED_TRACE(std::string(v.key) + "/" + std::to_string(v.effectiveBits));
  const Rc2KeySchedule schedule = Schedule(oracle::Unhex(v.key), v.effectiveBits);
  EXPECT_EQ(oracle::Hex(Crypt(schedule, 0, oracle::Unhex(v.plain))), v.cipher);
  EXPECT_EQ(oracle::Hex(Crypt(schedule, kRc2Decrypt, oracle::Unhex(v.cipher))), v.plain);
}

TEST(Rc2, Rfc2268Vectors) {
  for (const auto& v : kRfc2268) ExpectVector(v);
}

// From libcrypto's RC2_set_key and RC2_ecb_encrypt: the full 128-byte key,
// 1024 effective bits on keys of 1 and 16 bytes (the expansion fills the
// rest), and 63 bits cutting a 16-byte key.
TEST(Rc2, LongKeysAndEffectiveBitsMatchLibcrypto) {
  const Rc2Vector vectors[] = {
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f"
       "303132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f"
       "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f",
       1024, "0123456789abcdef", "6cb357e02ed2e03c"},
      {"88bca90e90875a7f0f79c384627bafb2", 1024, "0123456789abcdef", "164e87b548461a11"},
      {"88bca90e90875a7f0f79c384627bafb2", 63, "0123456789abcdef", "f6e8b410deede5b0"},
      {"88", 1024, "0123456789abcdef", "0bf7ed1c952d1af1"},
  };
  for (const auto& v : vectors) ExpectVector(v);
}

TEST(Rc2, EffectiveBitsZeroMeansEightTimesTheKeyLength) {
  const std::string key = oracle::Unhex("88bca90e90875a7f0f79c384627bafb2");
  // A 16-byte key gives 16 * 8 = 128 effective bits.
  EXPECT_EQ(oracle::Hex(Crypt(Schedule(key, 0), 0, std::string(8, '\0'))), "2269552ab0f85ca6");
}

TEST(Rc2, KeysBeyond128BytesUseTheFirst128) {
  const std::string key = oracle::Pattern(200);
  const std::string block = oracle::Pattern(8, 3);
  // Bytes 129 to 200 must have no influence: the cut key has to give the same block.
  EXPECT_EQ(Crypt(Schedule(key, 1024), 0, block), Crypt(Schedule(key.substr(0, 128), 1024), 0, block));
}

TEST(Rc2, EmptyKeyIsRefused) {
  Rc2KeySchedule schedule{};
  EXPECT_EQ(Rc2ExpandKey(&schedule, nullptr, 0), -1);
}

TEST(Rc2, InPlaceBlock) {
  const Rc2KeySchedule schedule = Schedule(oracle::Pattern(16), 0);
  uint8_t block[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Input and output are the same array, so the cipher must have read the whole block before it
  // writes any of it.
  Rc2Crypt(&schedule, 0, block, block);
  Rc2Crypt(&schedule, kRc2Decrypt, block, block);
  const uint8_t expected[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(0, std::memcmp(block, expected, 8));
}

// CBC over our blocks against openssl enc, for the three effective-bit
// forms openssl names (128 on a 16-byte key, 64 on 8 bytes, 40 on 5 bytes,
// the last being the RC2 of PKCS #12).
TEST(Rc2, CbcMatchesOpenssl) {
  struct Case {
    const char* cipher;
    size_t keyLength;
    uint32_t effectiveBits;
  };
  // The first row passes 0 and so relies on the default, which for 16 bytes is the 128 bits that
  // openssl uses for this cipher.
  const Case cases[] = {{"-rc2-cbc", 16, 0}, {"-rc2-64-cbc", 8, 64}, {"-rc2-40-cbc", 5, 40}};
  for (const auto& c : cases) {
    for (size_t blocks : {1, 3, 130}) {
      const std::string key = oracle::Pattern(c.keyLength, blocks);
      const std::string iv = oracle::Pattern(8, blocks + 1);
      const std::string plain = oracle::Pattern(8 * blocks, blocks + 2);
      const Rc2KeySchedule schedule = Schedule(key, c.effectiveBits);
      // The chain starts as the IV and then holds the previous cipher block. Each plain block is
      // XORed with it before encryption.
      std::string mine, chain = iv;
      for (size_t i = 0; i < plain.size(); i += 8) {
        std::string x = plain.substr(i, 8);
        for (int b = 0; b < 8; ++b) x[b] ^= chain[b];
        chain = Crypt(schedule, 0, x);
        mine += chain;
      }
      // The plain text is already a multiple of 8 bytes. With padding on, openssl would add a
      // whole block, 131 instead of 130, and the outputs would differ in length.
      std::vector<std::string> argv = {"openssl",        "enc", c.cipher,       "-nopad", "-K",
                                       oracle::Hex(key), "-iv", oracle::Hex(iv)};
      // OpenSSL 3 keeps RC2 in its legacy provider, which has to be requested on the command line.
      for (const auto& a : oracle::LegacyProviders()) argv.push_back(a);
      EXPECT_EQ(oracle::Hex(oracle::Run(argv, plain)), oracle::Hex(mine)) << c.cipher << " " << blocks;
    }
  }
}

}  // namespace
