#include <gtest/gtest.h>

#include <sstream>
#include <utility>
#include <vector>

#include "common/crypto/rc4.h"
#include "tests/common/crypto_oracle.h"

namespace {

std::string Keystream(const std::string& key, size_t length, const std::vector<size_t>& chunks = {}) {
  Rc4State state;
  EXPECT_EQ(Rc4Init(&state, reinterpret_cast<const uint8_t*>(key.data()), key.size()), 0);
  std::string out(length, '\0');
  oracle::ForEachChunk(length, chunks, [&](size_t offset, size_t n) {
    auto p = reinterpret_cast<uint8_t*>(&out[offset]);
    Rc4Crypt(&state, p, p, n);
  });
  return out;
}

struct Offset {
  const char* key;
  size_t offset;
  const char* stream;
};

// RFC 6229: the 40-bit and 128-bit keys at a spread of offsets.
const Offset kRfc6229[] = {
    {"0102030405", 0, "b2396305f03dc027ccc3524a0a1118a8"},
    {"0102030405", 16, "6982944f18fc82d589c403a47a0d0919"},
    {"0102030405", 240, "28cb1132c96ce286421dcaadb8b69eae"},
    {"0102030405", 256, "1cfcf62b03eddb641d77dfcf7f8d8c93"},
    {"0102030405", 1008, "45129048e6a0ed0b56b490338f078da5"},
    {"0102030405", 1520, "3294f744d8f9790507e70f62e5bbceea"},
    {"0102030405", 3056, "f2e30f9bd102ecbf75aaade9bc35c43c"},
    {"0102030405", 4080, "068326a2118416d21f9d04b2cd1ca050"},
    {"0102030405060708090a0b0c0d0e0f10", 0, "9ac7cc9a609d1ef7b2932899cde41b97"},
    {"0102030405060708090a0b0c0d0e0f10", 16, "5248c4959014126a6e8a84f11d1a9e1c"},
    {"0102030405060708090a0b0c0d0e0f10", 496, "b6d1e6c4a5e4771cad79538df295fb11"},
    {"0102030405060708090a0b0c0d0e0f10", 2048, "8a44126411eaa78bd51e8d87a8879bf5"},
    {"0102030405060708090a0b0c0d0e0f10", 4080, "ff38265c1642c1abe8d3c2fe5e572bf8"},
};

TEST(Rc4, Rfc6229Offsets) {
  for (const auto& v : kRfc6229) {
    const std::string stream = Keystream(oracle::Unhex(v.key), 4096);
    EXPECT_EQ(oracle::Hex(stream.substr(v.offset, 16)), v.stream) << v.key << " @" << v.offset;
    // The state carries on between calls.
    EXPECT_EQ(Keystream(oracle::Unhex(v.key), 4096, {1, 15, 240, 7, 1000}), stream);
  }
}

// Every key length of RFC 6229 (40 to 256 bits) and the longest key of
// 256 bytes, against pycryptodome.
TEST(Rc4, MatchesPythonForAllKeyLengths) {
  const char* script =
      "import sys\n"
      "from Cryptodome.Cipher import ARC4\n"
      "for k in sys.argv[1:]:\n"
      "  print(ARC4.new(bytes.fromhex(k)).encrypt(bytes(1100)).hex())\n";
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", script};
  std::vector<std::string> keys;
  for (size_t n : {5, 7, 8, 10, 16, 24, 32, 256}) keys.push_back(oracle::Pattern(n, n));
  for (const auto& k : keys) argv.push_back(oracle::Hex(k));
  std::istringstream lines(oracle::Run(argv));
  for (const auto& k : keys) {
    std::string expected;
    ASSERT_TRUE(lines >> expected) << k.size();
    EXPECT_EQ(oracle::Hex(Keystream(k, 1100)), expected) << k.size() << "-byte key";
  }
}

TEST(Rc4, EncryptionMatchesOpenssl) {
  const std::string plain = oracle::Pattern(3000, 9);
  for (const auto& [cipher, keyLength] : {std::pair<const char*, size_t>{"-rc4", 16}, {"-rc4-40", 5}}) {
    const std::string key = oracle::Pattern(keyLength, 4);
    std::vector<std::string> argv = {"openssl", "enc", cipher, "-K", oracle::Hex(key)};
    for (const auto& a : oracle::LegacyProviders()) argv.push_back(a);
    Rc4State state;
    ASSERT_EQ(Rc4Init(&state, reinterpret_cast<const uint8_t*>(key.data()), key.size()), 0);
    std::string mine(plain.size(), '\0');
    Rc4Crypt(&state, reinterpret_cast<uint8_t*>(mine.data()), reinterpret_cast<const uint8_t*>(plain.data()),
             plain.size());
    EXPECT_EQ(oracle::Hex(oracle::Run(argv, plain)), oracle::Hex(mine)) << cipher;
  }
}

// Pieces of every length from 1 to 40, so that runs of eight bytes start at
// every i and leave every remainder, over 64 KiB into a buffer of their own:
// i wraps inside many runs, and j lands on the entry after i (the entry read
// ahead of the swap) hundreds of times.
TEST(Rc4, PiecesOfEveryLengthMatchOpenssl) {
  const std::string key = oracle::Pattern(16, 12);
  const std::string plain = oracle::Pattern(65536, 13);
  std::vector<size_t> chunks;
  for (size_t n = 1; n <= 40; n++) chunks.push_back(n);
  Rc4State state;
  ASSERT_EQ(Rc4Init(&state, reinterpret_cast<const uint8_t*>(key.data()), key.size()), 0);
  std::string mine(plain.size(), '\0');
  oracle::ForEachChunk(plain.size(), chunks, [&](size_t offset, size_t n) {
    Rc4Crypt(&state, reinterpret_cast<uint8_t*>(&mine[offset]),
             reinterpret_cast<const uint8_t*>(&plain[offset]), n);
  });
  EXPECT_EQ(plain, oracle::Pattern(65536, 13));
  std::vector<std::string> argv = {"openssl", "enc", "-rc4", "-K", oracle::Hex(key)};
  for (const auto& a : oracle::LegacyProviders()) argv.push_back(a);
  EXPECT_EQ(oracle::Hex(oracle::Run(argv, plain)), oracle::Hex(mine));

  // The landings on the entry after i, counted on a plain schedule of the key.
  Rc4State plainState;
  ASSERT_EQ(Rc4Init(&plainState, reinterpret_cast<const uint8_t*>(key.data()), key.size()), 0);
  unsigned i = 0, j = 0, landings = 0;
  for (size_t n = 0; n < plain.size(); n++) {
    i = (i + 1) & 0xFF;
    j = (j + plainState.s[i]) & 0xFF;
    std::swap(plainState.s[i], plainState.s[j]);
    if (j == ((i + 1) & 0xFF)) landings++;
  }
  EXPECT_GT(landings, 150u);
}

TEST(Rc4, EmptyKeyIsRefused) {
  Rc4State state{};
  EXPECT_EQ(Rc4Init(&state, nullptr, 0), -1);
}

}  // namespace
