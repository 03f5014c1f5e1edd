/*
 * Checks single and triple DES against published vectors, a bit-by-bit initial permutation and the
 * openssl command line. Keys and data travel as raw byte strings, with Unhex and Hex converting at
 * the edges. The vector and openssl tests go through Ecb, and Cbc is chained on top of it, so an
 * error in the block functions shows in both modes. The parity and core tests call the library
 * directly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "common/crypto/des.h"
#include "tests/common/crypto_oracle.h"

namespace {

using oracle::Hex;
using oracle::Unhex;

// Single DES also gets its key through Des3SetKey, so the context must hold a schedule DesEcbBlock
// can use. Only whole blocks are processed: a tail of fewer than eight bytes would come out as
// zero bytes.
std::string Ecb(const std::string& key, int direction, const std::string& data, bool triple) {
  Des3Context context;
  EXPECT_EQ(Des3SetKey(&context, reinterpret_cast<const uint8_t*>(key.data()), key.size()), 0);
  std::string out(data.size(), '\0');
  for (size_t i = 0; i + 8 <= data.size(); i += 8) {
    auto o = reinterpret_cast<uint8_t*>(&out[i]);
    auto in = reinterpret_cast<const uint8_t*>(&data[i]);
    triple ? Des3EcbBlock(&context, direction, o, in) : DesEcbBlock(&context, direction, o, in);
  }
  return out;
}

// Encrypts only: each block is XORed with the previous cipher block, or the IV at the start, and
// passed to Ecb. The data must be a multiple of eight bytes and the IV eight bytes long, because
// the inner loop indexes eight bytes of both.
std::string Cbc(const std::string& key, const std::string& iv, const std::string& data, bool triple) {
  std::string out, chain = iv;
  for (size_t i = 0; i < data.size(); i += 8) {
    std::string x = data.substr(i, 8);
    for (int b = 0; b < 8; ++b) x[b] ^= chain[b];
    chain = Ecb(key, kDesEncrypt, x, triple);
    out += chain;
  }
  return out;
}

// Hex text throughout. Blanks are allowed only in the plain and cipher fields of the triple DES
// table, which pass through NoBlanks.
struct Vector {
  const char* key;
  const char* plain;
  const char* cipher;
};

// Single DES: the FIPS 81 ECB example ("Now is the time for all ") and the
// widely used worked example key 133457799BBCDFF1.
const Vector kDesVectors[] = {
    {"0123456789abcdef", "4e6f772069732074", "3fa40e8a984d4815"},
    {"0123456789abcdef", "68652074696d6520", "6a271787ab8883f9"},
    {"0123456789abcdef", "666f7220616c6c20", "893d51ec4b563b53"},
    {"133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
};

// Triple DES: the three-key example of NIST SP 800-67.
const Vector kTripleVectors[] = {
    {"0123456789abcdef23456789abcdef01456789abcdef0123", "5468652071756663 6b2062726f776e20 666f78206a756d70",
     "a826fd8ce53b855f cce21c8112256fe6 68d5c05dd9b6b900"},
};

std::string NoBlanks(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
  return s;
}

TEST(Des, KnownAnswers) {
  for (const auto& v : kDesVectors) {
    SCOPED_TRACE(v.plain);
    EXPECT_EQ(Hex(Ecb(Unhex(v.key), kDesEncrypt, Unhex(v.plain), false)), v.cipher);
    EXPECT_EQ(Hex(Ecb(Unhex(v.key), kDesDecrypt, Unhex(v.cipher), false)), v.plain);
  }
  for (const auto& v : kTripleVectors) {
    const std::string plain = Unhex(NoBlanks(v.plain)), cipher = NoBlanks(v.cipher);
    EXPECT_EQ(Hex(Ecb(Unhex(v.key), kDesEncrypt, plain, true)), cipher);
    EXPECT_EQ(Ecb(Unhex(v.key), kDesDecrypt, Unhex(cipher), true), plain);
  }
}

TEST(Des, ParityBitsAreIgnored) {
  // The keys differ only in the lowest bit of each byte, 01 against 00 up to ef against ee. That
  // is the parity bit, which takes no part in the encryption.
  const std::string key = Unhex("0123456789abcdef"), flipped = Unhex("0022446688aaccee");
  const std::string plain = Unhex("4e6f772069732074");
  EXPECT_EQ(Ecb(flipped, kDesEncrypt, plain, false), Ecb(key, kDesEncrypt, plain, false));
}

TEST(Des, SetParityTable) {
  // Each byte must end up with an odd number of one bits, adjusted through its lowest bit: 0x03
  // has two and becomes 0x02, 0x00 has none and becomes 0x01, 0xFE has seven and stays.
  uint8_t key[8] = {0x00, 0x01, 0x02, 0x03, 0xFE, 0xFF, 0x33, 0x80};
  const uint8_t expected[8] = {0x01, 0x01, 0x02, 0x02, 0xFE, 0xFE, 0x32, 0x80};
  DesSetParity(key);
  EXPECT_EQ(Hex(key, 8), Hex(expected, 8));
}

// The halves between the permutations follow the standard, so callers can
// chain DesCore calls: checked against a bit-by-bit initial permutation.
TEST(Des, CoreWithoutPermutationsWorksOnPermutedHalves) {
  // Bits are numbered from 1 at the top of the first word. Entry 58 comes first, so the first
  // output bit is bit 6, counted from the low end, of the second word.
  constexpr uint8_t kIp[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                               62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                               57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                               61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
  auto bit = [](const uint32_t w[2], int n) { return (w[(n - 1) / 32] >> (31 - (n - 1) % 32)) & 1; };
  // The inverse uses the same table with source and target exchanged, so no second table is
  // needed.
  auto permute = [&](const uint32_t in[2], uint32_t out[2], bool inverse) {
    out[0] = out[1] = 0;
    for (int i = 0; i < 64; ++i) {
      const int from = inverse ? i + 1 : kIp[i], to = inverse ? kIp[i] : i + 1;
      out[(to - 1) / 32] |= bit(in, from) << (31 - (to - 1) % 32);
    }
  };
  DesSchedule schedule;
  const uint8_t key[8] = {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};
  DesKeySchedule(&schedule, key);
  const uint32_t plain[2] = {0x01234567, 0x89ABCDEF};
  uint32_t permuted[2], rounds[2], out[2];
  permute(plain, permuted, false);
  EXPECT_EQ(permuted[0], 0xCC00CCFFu);  // L0 of the worked example
  EXPECT_EQ(permuted[1], 0xF0AAF0AAu);  // R0
  // Flags of 0 run the rounds alone. The inverse permutation then yields the known cipher text
  // directly, so the halves must already be in their final order.
  DesCore(0, rounds, permuted, &schedule);
  permute(rounds, out, true);
  EXPECT_EQ(out[0], 0x85E81354u);
  EXPECT_EQ(out[1], 0x0F0AB405u);
  DesCore(kDesInitialPermutation | kDesFinalPermutation, out, plain, &schedule);
  EXPECT_EQ(out[0], 0x85E81354u);
  DesCore(kDesInitialPermutation | kDesFinalPermutation | kDesReverseKeys, rounds, out, &schedule);
  EXPECT_EQ(rounds[0], plain[0]);
  EXPECT_EQ(rounds[1], plain[1]);
}

// Two keys mean that the first one serves again as the third. With one key in all three places,
// the middle step undoes the first and single DES remains.
TEST(Des, SixteenByteKeyIsTwoKeyTripleDesAndEightIsSingle) {
  const std::string k1 = oracle::Pattern(8, 1), k2 = oracle::Pattern(8, 2);
  const std::string plain = oracle::Pattern(64, 3);
  EXPECT_EQ(Ecb(k1 + k2, kDesEncrypt, plain, true), Ecb(k1 + k2 + k1, kDesEncrypt, plain, true));
  EXPECT_EQ(Ecb(k1, kDesEncrypt, plain, true), Ecb(k1, kDesEncrypt, plain, false));
  EXPECT_EQ(Ecb(k1, kDesDecrypt, plain, true), Ecb(k1, kDesDecrypt, plain, false));
}

TEST(Des, ShortKeyIsRefused) {
  Des3Context context;
  const uint8_t key[7] = {};
  EXPECT_EQ(Des3SetKey(&context, key, sizeof(key)), -1);
}

TEST(Des, MatchesOpenssl) {
  struct Case {
    const char* cipher;
    size_t keyLength;
    bool triple;
    bool cbc;
  };
  const Case cases[] = {{"-des-ecb", 8, false, false},  {"-des-cbc", 8, false, true},
                        {"-des-ede", 16, true, false},  {"-des-ede-cbc", 16, true, true},
                        {"-des-ede3", 24, true, false}, {"-des-ede3-cbc", 24, true, true}};
  for (const auto& c : cases) {
    for (size_t blocks : {1, 5, 131}) {
      const std::string key = oracle::Pattern(c.keyLength, blocks + 10);
      const std::string iv = oracle::Pattern(8, blocks + 11);
      const std::string plain = oracle::Pattern(8 * blocks, blocks + 12);
      // The input is whole blocks, so padding is turned off; otherwise openssl would append a
      // block that Ecb and Cbc do not produce.
      std::vector<std::string> argv = {"openssl", "enc", c.cipher, "-nopad", "-K", Hex(key)};
      if (c.cbc) {
        argv.push_back("-iv");
        argv.push_back(Hex(iv));
      }
      // OpenSSL 3 keeps single DES in its legacy provider, which has to be loaded by extra
      // arguments.
      for (const auto& a : oracle::LegacyProviders()) argv.push_back(a);
      const std::string mine = c.cbc ? Cbc(key, iv, plain, c.triple) : Ecb(key, kDesEncrypt, plain, c.triple);
      EXPECT_EQ(Hex(oracle::Run(argv, plain)), Hex(mine)) << c.cipher << " " << blocks;
      // Decryption is checked for ECB alone, as Cbc has no decrypting direction.
      if (!c.cbc) {
        EXPECT_EQ(Ecb(key, kDesDecrypt, mine, c.triple), plain);
      }
    }
  }
}

}  // namespace
