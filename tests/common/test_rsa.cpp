/*
 * Checks the RSA operations on key records and on bare numbers against openssl, against each other
 * and against small results known by hand. LoadKey fills a record from a PEM fixture, Blocks
 * derives inputs from its modulus, and an operation writes its result over its input, so the tests
 * work on copies. Later tests compare cached with uncached runs, or an altered key with the sound
 * one. After a refusal the buffer must still hold what the caller put there.
 */
#include <gtest/gtest.h>

#include "common/base/trace.h"
#include "common/crypto/rsa.h"
#include "tests/common/crypto_oracle.h"
#include "tests/common/mont_paths.h"
#include "tests/common/test_rsa_keys.h"
#include "tests/support/support.h"

namespace {

using rsatest::FixturePath;
using rsatest::Key;

// The operations write through this pointer into the string itself; it is good only until the
// string is assigned or resized.
unsigned char* Data(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// Raw RSA through openssl: "-encrypt" is m^e mod n, "-decrypt" c^d mod n.
std::string Openssl(const std::string& pem, const char* operation, const std::string& block) {
  // Without padding openssl takes only a block as long as the modulus and numerically below it,
  // which is what Blocks makes.
  return oracle::Run({"openssl", "pkeyutl", operation, "-inkey", pem, "-pkeyopt", "rsa_padding_mode:none"},
                     block);
}

// Blocks below the modulus n: zero, one, n - 1 and patterns.
std::vector<std::string> Blocks(const std::string& n) {
  // n must come without leading zero bytes. Zero and one are their own powers, and n - 1 stands
  // for -1, which an odd exponent maps to itself.
  std::vector<std::string> blocks;
  blocks.push_back(std::string(n.size(), '\0'));
  std::string one(n.size(), '\0');
  one.back() = 1;
  blocks.push_back(one);
  std::string below = n;
  // No borrow can occur: an odd n ends in a byte of at least 1, so 0xC1 becomes 0xC0.
  below.back() = static_cast<char>(below.back() - 1);  // n is odd
  blocks.push_back(below);
  for (uint64_t seed = 1; seed <= 2; seed++) {
    std::string block = oracle::Pattern(n.size(), seed);
    // A top byte one lower than that of n puts the block below n whatever follows: 0xB4 gives
    // 0xB3. A zero top byte in n would wrap to 0xFF.
    block[0] = static_cast<char>(static_cast<unsigned char>(n[0]) - 1);
    blocks.push_back(block);
  }
  return blocks;
}

class RsaAgainstOpenssl : public ::testing::TestWithParam<const char*> {};

TEST_P(RsaAgainstOpenssl, PublicAndPrivateOperationsMatch) {
  const std::string pem = FixturePath(GetParam());
  Key key;
  ASSERT_TRUE(rsatest::LoadKey(pem, &key));
  const std::string n = key.Value(kRsaModulus);
  for (const std::string& block : Blocks(n)) {
    std::string ours = block;
    ASSERT_EQ(RsaCrypt(&key.record, Data(ours), ours.size()), CKR_OK);
    EXPECT_EQ(oracle::Hex(ours), oracle::Hex(Openssl(pem, "-encrypt", block))) << oracle::Hex(block);

    // Starts from the block and not from the ciphertext above, so an error in one direction cannot
    // cancel the same error in the other.
    std::string plain = block;
    ASSERT_EQ(RsaPrivateCrypt(&key.record, Data(plain), plain.size()), CKR_OK);
    EXPECT_EQ(oracle::Hex(plain), oracle::Hex(Openssl(pem, "-decrypt", block))) << oracle::Hex(block);

    // Back again through our own public operation.
    ASSERT_EQ(RsaCrypt(&key.record, Data(plain), plain.size()), CKR_OK);
    EXPECT_EQ(oracle::Hex(plain), oracle::Hex(block));
  }
}

// Every Montgomery code path this CPU has gives openssl's results.
TEST_P(RsaAgainstOpenssl, EveryCodePathMatches) {
  const std::string pem = FixturePath(GetParam());
  Key key;
  ASSERT_TRUE(rsatest::LoadKey(pem, &key));
  const std::vector<std::string> blocks = Blocks(key.Value(kRsaModulus));
  // The expected results do not depend on the path, so openssl is started once for each block and
  // operation, outside the loop over paths.
  std::vector<std::string> encrypted, decrypted;
  for (const std::string& block : blocks) {
    encrypted.push_back(oracle::Hex(Openssl(pem, "-encrypt", block)));
    decrypted.push_back(oracle::Hex(Openssl(pem, "-decrypt", block)));
  }
  for (const auto& path : montpaths::Available()) {
    // Lasts for one round. The cache is declared after it, so it is filled and destroyed under
    // this restriction, and contexts made on one path do not reach the next.
    montpaths::CAllow allow(path.paths);
    CRsaKeyCache cache;
    for (size_t i = 0; i < blocks.size(); i++) {
      std::string ours = blocks[i];
      ASSERT_EQ(RsaCrypt(&key.record, Data(ours), ours.size(), &cache), CKR_OK);
      EXPECT_EQ(oracle::Hex(ours), encrypted[i]) << path.name << " " << oracle::Hex(blocks[i]);
      std::string plain = blocks[i];
      ASSERT_EQ(RsaPrivateCrypt(&key.record, Data(plain), plain.size(), &cache), CKR_OK);
      EXPECT_EQ(oracle::Hex(plain), decrypted[i]) << path.name << " " << oracle::Hex(blocks[i]);
    }
  }
}

// A key with only the modulus and private exponent takes c^d mod n.
TEST_P(RsaAgainstOpenssl, PrivateOperationWithoutCrtValues) {
  const std::string pem = FixturePath(GetParam());
  Key key;
  ASSERT_TRUE(rsatest::LoadKey(pem, &key));
  // Null with length 0 removes a value. Indexes 3 to 7 go, which leaves the modulus and both
  // exponents, so the CRT has nothing to work on.
  for (unsigned i = kRsaPrime1; i <= kRsaCoefficient; i++) {
    RsaKeySetValue(&key.record, static_cast<RsaKeyValueIndex>(i), nullptr, 0);
  }
  std::string block = Blocks(key.Value(kRsaModulus)).back();
  std::string ours = block;
  ASSERT_EQ(RsaPrivateCrypt(&key.record, Data(ours), ours.size()), CKR_OK);
  EXPECT_EQ(oracle::Hex(ours), oracle::Hex(Openssl(pem, "-decrypt", block)));
}

// p below q with the same digit count: mQ may exceed p, the CRT must still
// reduce it. The coefficient of the swapped key comes from Python.
TEST(RsaCrt, PrimesInEitherOrderGiveTheSameResult) {
  Key key, swapped;
  ASSERT_TRUE(rsatest::LoadKey(FixturePath("key2048.pem"), &key));
  // order[i] names the value that goes to index i: index 3, the first prime, gets the old second
  // prime, and the CRT exponents trade places likewise. The coefficient is left out, as the
  // inverse for the other order is a different number.
  const RsaKeyValueIndex order[] = {kRsaModulus, kRsaPublicExponent, kRsaPrivateExponent, kRsaPrime2,
                                    kRsaPrime1,  kRsaExponent2,      kRsaExponent1};
  for (unsigned i = 0; i < 7; i++) {
    std::string v = key.Value(order[i]);
    RsaKeySetValue(&swapped.record, static_cast<RsaKeyValueIndex>(i), Data(v), v.size());
  }
  // Here p is the old second prime and q the old first. The format pads to 256 hex digits, the 128
  // bytes of a prime, so leading zeros are kept; substr then drops the newline that print adds.
  std::string hex = oracle::Run({"/usr/bin/python3", "-c",
                                 "import sys\np, q = (int(x, 16) for x in sys.argv[1:])\n"
                                 "print(format(pow(q, -1, p), '0256x'))",
                                 oracle::Hex(key.Value(kRsaPrime2)), oracle::Hex(key.Value(kRsaPrime1))});
  ASSERT_NE(hex, "<failed>");
  std::string coefficient = oracle::Unhex(hex.substr(0, 256));
  RsaKeySetValue(&swapped.record, kRsaCoefficient, Data(coefficient), coefficient.size());
  swapped.record.modulusBits = key.record.modulusBits;
  // Strings of equal length compare in the order of their numbers. With the fixture's primes the
  // other way round the swap would not make the case wanted here.
  ASSERT_LT(swapped.Value(kRsaPrime1), swapped.Value(kRsaPrime2));
  for (const std::string& block : Blocks(key.Value(kRsaModulus))) {
    std::string a = block, b = block;
    ASSERT_EQ(RsaPrivateCrypt(&key.record, Data(a), a.size()), CKR_OK);
    ASSERT_EQ(RsaPrivateCrypt(&swapped.record, Data(b), b.size()), CKR_OK);
    EXPECT_EQ(oracle::Hex(a), oracle::Hex(b));
  }
}

// A fault in one CRT half (here a wrong exponent or coefficient) would give
// a result that is right mod one prime only, and with it the factors of n:
// it must never come out.
TEST(RsaCrt, FaultyHalfNeverLeaves) {
  Key good;
  ASSERT_TRUE(rsatest::LoadKey(FixturePath("key2048.pem"), &good));
  const std::string block = Blocks(good.Value(kRsaModulus)).back();
  // Each round loads a fresh key, so one value at a time is wrong: an exponent spoils the half
  // modulo its own prime, the coefficient the joining of two right halves.
  for (RsaKeyValueIndex index : {kRsaExponent1, kRsaExponent2, kRsaCoefficient}) {
    Key faulty;
    ASSERT_TRUE(rsatest::LoadKey(FixturePath("key2048.pem"), &faulty));
    std::string value = faulty.Value(index);
    // Flipping bit 2 moves the value by 4, as 0x35 to 0x31, so an odd exponent stays odd and the
    // length stays the same.
    value.back() = static_cast<char>(value.back() ^ 0x04);
    RsaKeySetValue(&faulty.record, index, Data(value), value.size());
    std::string data = block;
    EXPECT_EQ(RsaPrivateCrypt(&faulty.record, Data(data), data.size()), CKR_DEVICE_ERROR) << index;
    EXPECT_EQ(data, block) << index;
  }
  // Without a public exponent to check against, the key takes d directly.
  Key bare;
  ASSERT_TRUE(rsatest::LoadKey(FixturePath("key2048.pem"), &bare));
  RsaKeySetValue(&bare.record, kRsaPublicExponent, nullptr, 0);
  std::string value = bare.Value(kRsaExponent1);
  value.back() = static_cast<char>(value.back() ^ 0x04);
  RsaKeySetValue(&bare.record, kRsaExponent1, Data(value), value.size());
  std::string a = block, b = block;
  // The wrong exponent is still in the record, so a result equal to the good key's shows that the
  // CRT values were not used.
  ASSERT_EQ(RsaPrivateCrypt(&bare.record, Data(a), a.size()), CKR_OK);
  ASSERT_EQ(RsaPrivateCrypt(&good.record, Data(b), b.size()), CKR_OK);
  EXPECT_EQ(oracle::Hex(a), oracle::Hex(b));
}

// One cache passed along keys that change under it gives each key's own
// result, in both directions.
TEST(RsaCrt, CacheFollowsTheKey) {
  CRsaKeyCache cache;
  for (const char* name : {"key1024.pem", "key2048.pem", "key1040-p-below-q.pem", "key2048.pem"}) {
    const std::string pem = FixturePath(name);
    // A new record in each round may lie at the address of the last one, so the address cannot
    // tell the cache which key it serves.
    Key key;
    ASSERT_TRUE(rsatest::LoadKey(pem, &key));
    for (const std::string& block : Blocks(key.Value(kRsaModulus))) {
      std::string plain = block;
      ASSERT_EQ(RsaPrivateCrypt(&key.record, Data(plain), plain.size(), &cache), CKR_OK);
      std::string uncached = block;
      ASSERT_EQ(RsaPrivateCrypt(&key.record, Data(uncached), uncached.size()), CKR_OK);
      EXPECT_EQ(oracle::Hex(plain), oracle::Hex(uncached)) << name;
      ASSERT_EQ(RsaCrypt(&key.record, Data(plain), plain.size(), &cache), CKR_OK);
      EXPECT_EQ(oracle::Hex(plain), oracle::Hex(block)) << name;
    }
  }
}

// A key value's number with its significant digits.
struct Number {
  // A digit has 64 bits, so a modulus of 128 bytes gives k = 16. The digits from k up are zero.
  BigNumDigit d[kBigNumMaxDigits] = {};
  unsigned k = 0;
  explicit Number(const std::string& bytes) {
    BigNumDecode(d, kBigNumMaxDigits, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    k = BigNumDigits(d, kBigNumMaxDigits);
  }
};

// An index that is neither the modulus nor the first prime is taken as the second prime, so
// callers pass only those three. They do not free the result.
const BigNumMont* ContextOf(CRsaKeyCache& cache, RsaKeyValueIndex index, const Number& m) {
  if (index == kRsaModulus) return cache.Modulus(m.d, m.k);
  return index == kRsaPrime1 ? cache.Prime1(m.d, m.k) : cache.Prime2(m.d, m.k);
}

// Contexts made up front give the uncached results and serve every cache
// made on them with the same contexts; a key they were not made for is
// served by the cache's own, with that key's results.
TEST(RsaKeyContexts, GiveTheUncachedResultsToEveryCache) {
  Key other;
  ASSERT_TRUE(rsatest::LoadKey(FixturePath("key3072.pem"), &other));
  const std::string otherBlock = Blocks(other.Value(kRsaModulus)).back();
  for (const char* name : {"key1024.pem", "key2048.pem", "key1040-p-below-q.pem", "key1000-e3.pem"}) {
    Key key;
    ASSERT_TRUE(rsatest::LoadKey(FixturePath(name), &key));
    // The caches below are given the address of made, so it is declared before them and destroyed
    // after them.
    const CRsaKeyContexts made(&key.record);
    EXPECT_TRUE(made.Match(&key.record)) << name;
    for (const std::string& block : Blocks(key.Value(kRsaModulus))) {
      CRsaKeyCache cache(&made);
      std::string ours = block, uncached = block;
      ASSERT_EQ(RsaCrypt(&key.record, Data(ours), ours.size(), &cache), CKR_OK);
      ASSERT_EQ(RsaCrypt(&key.record, Data(uncached), uncached.size()), CKR_OK);
      EXPECT_EQ(oracle::Hex(ours), oracle::Hex(uncached)) << name;
      ours = uncached = block;
      ASSERT_EQ(RsaPrivateCrypt(&key.record, Data(ours), ours.size(), &cache), CKR_OK);
      ASSERT_EQ(RsaPrivateCrypt(&key.record, Data(uncached), uncached.size()), CKR_OK);
      EXPECT_EQ(oracle::Hex(ours), oracle::Hex(uncached)) << name;
    }
    CRsaKeyCache a(&made), b(&made);
    for (RsaKeyValueIndex i : {kRsaModulus, kRsaPrime1, kRsaPrime2}) {
      const Number mine(key.Value(i)), others(other.Value(i));
      const BigNumMont* shared = ContextOf(a, i, mine);
      ASSERT_NE(shared, nullptr) << name << " " << i;
      // Equal pointers show one shared context; equal numbers alone would also fit two copies.
      EXPECT_EQ(ContextOf(b, i, mine), shared) << name << " " << i;
      // made has nothing for the 3072-bit key, so the cache must bring a context of its own. That
      // must not push out the shared one, which the last check asks for again.
      const BigNumMont* own = ContextOf(a, i, others);
      EXPECT_NE(own, nullptr) << name << " " << i;
      EXPECT_NE(own, shared) << name << " " << i;
      EXPECT_EQ(ContextOf(a, i, mine), shared) << name << " " << i;
    }
    std::string ours = otherBlock, uncached = otherBlock;
    ASSERT_EQ(RsaPrivateCrypt(&other.record, Data(ours), ours.size(), &a), CKR_OK);
    ASSERT_EQ(RsaPrivateCrypt(&other.record, Data(uncached), uncached.size()), CKR_OK);
    EXPECT_EQ(oracle::Hex(ours), oracle::Hex(uncached)) << name;
  }
}

// The contexts are those of the modulus and the primes: a change of any of
// them, or one gone, no longer matches; the other values are not theirs.
TEST(RsaKeyContexts, MatchFollowsTheModulusAndThePrimes) {
  Key key;
  ASSERT_TRUE(rsatest::LoadKey(FixturePath("key1024.pem"), &key));
  const CRsaKeyContexts made(&key.record);
  struct Case {
    RsaKeyValueIndex index;
    bool removed;
    bool matches;
  };
  const Case cases[] = {
      {kRsaModulus, false, false},        {kRsaModulus, true, false},          {kRsaPrime1, false, false},
      {kRsaPrime1, true, false},          {kRsaPrime2, false, false},          {kRsaPrime2, true, false},
      {kRsaPublicExponent, false, true},  {kRsaPrivateExponent, false, true},  {kRsaExponent1, false, true},
      {kRsaExponent2, true, true},        {kRsaCoefficient, false, true},
  };
  for (const Case& c : cases) {
    Key changed;
    ASSERT_TRUE(rsatest::LoadKey(FixturePath("key1024.pem"), &changed));
    std::string value = changed.Value(c.index);
    value.back() = static_cast<char>(value.back() ^ 0x02);  // odd stays odd
    ASSERT_TRUE(RsaKeySetValue(&changed.record, c.index, c.removed ? nullptr : Data(value),
                               c.removed ? 0 : value.size()));
    EXPECT_EQ(made.Match(&changed.record), c.matches) << c.index << (c.removed ? " removed" : " changed");
    // Contexts made from the changed record match it even where the modulus or a prime is gone: a
    // missing value equals a missing value.
    EXPECT_TRUE(CRsaKeyContexts(&changed.record).Match(&changed.record)) << c.index;
  }
  // The same numbers with leading zero bytes, within a digit and beyond.
  for (size_t zeros : {1, 9}) {
    Key padded;
    ASSERT_TRUE(rsatest::LoadKey(FixturePath("key1024.pem"), &padded));
    for (RsaKeyValueIndex i : {kRsaModulus, kRsaPrime1, kRsaPrime2}) {
      // The modulus grows from 128 bytes to 129 or 137, that is 17 or 18 digits with the upper
      // ones zero, so Match has to compare numbers and not stored lengths.
      std::string value = std::string(zeros, '\0') + padded.Value(i);
      ASSERT_TRUE(RsaKeySetValue(&padded.record, i, Data(value), value.size()));
    }
    EXPECT_TRUE(made.Match(&padded.record)) << zeros;
  }
  // An even modulus has no context, and matches only while it stays so.
  Key even, odd;
  std::string n = key.Value(kRsaModulus);
  ASSERT_TRUE(RsaKeySetValue(&odd.record, kRsaModulus, Data(n), n.size()));
  n.back() = static_cast<char>(n.back() ^ 0x01);
  ASSERT_TRUE(RsaKeySetValue(&even.record, kRsaModulus, Data(n), n.size()));
  const CRsaKeyContexts none(&even.record);
  EXPECT_TRUE(none.Match(&even.record));
  EXPECT_FALSE(none.Match(&odd.record));
  CRsaKeyCache cache(&none);
  const Number m(n);
  // Montgomery arithmetic needs an odd modulus, which alone has an inverse modulo a power of two.
  // n is the even number by now, so the answer is null.
  EXPECT_EQ(cache.Modulus(m.d, m.k), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Keys, RsaAgainstOpenssl,
                         ::testing::Values("key1024.pem", "key2048.pem", "key3072.pem", "key4096.pem",
                                           "key1000-e3.pem", "key1040-p-below-q.pem"));

// trace_ is declared before key_, so the trace goes to the private file before SetUp loads the key
// and until the key is freed. When SetUp fails, googletest skips the test body, so the tests can
// take key_ as loaded.
class RsaEdges : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(rsatest::LoadKey(FixturePath("key1024.pem"), &key_)); }
  std::string Traced() { return trace_.Text(); }

  rsatest::TraceCapture trace_;
  Key key_;
};

TEST_F(RsaEdges, PublicOperationRefusesWrongLengthAndLargeData) {
  std::string n = key_.Value(kRsaModulus);
  std::string shorter(127, '\x01');
  EXPECT_EQ(RsaCrypt(&key_.record, Data(shorter), shorter.size()), CKR_DEVICE_ERROR);
  EXPECT_EQ(shorter, std::string(127, '\x01'));
  EXPECT_NE(Traced().find("Rsa - Illegal length of data"), std::string::npos);

  // n itself is the smallest number refused; Blocks has n - 1, the largest one accepted.
  std::string same = n;
  EXPECT_EQ(RsaCrypt(&key_.record, Data(same), same.size()), CKR_DEVICE_ERROR);
  EXPECT_EQ(same, n);

  std::string zeros(128, '\0');
  EXPECT_EQ(RsaCrypt(&key_.record, Data(zeros), zeros.size()), CKR_OK);
  EXPECT_EQ(zeros, std::string(128, '\0'));
}

TEST_F(RsaEdges, ExponentThreeOnTwoGivesEight) {
  std::string n = key_.Value(kRsaModulus);
  const unsigned char three[] = {3};
  std::string data(n.size(), '\0');
  data.back() = 2;
  // 2^3 = 8 is far below n, so nothing is reduced and the result is known without openssl.
  ASSERT_EQ(RsaCryptWithKey(Data(n), n.size(), three, 1, Data(data), data.size()), CKR_OK);
  std::string eight(n.size(), '\0');
  eight.back() = 8;
  EXPECT_EQ(data, eight);
}

TEST_F(RsaEdges, CryptWithKeyEqualsRecord) {
  std::string n = key_.Value(kRsaModulus), e = key_.Value(kRsaPublicExponent);
  std::string a = oracle::Pattern(n.size(), 9);
  a[0] = 0x11;
  std::string b = a;
  ASSERT_EQ(RsaCrypt(&key_.record, Data(a), a.size()), CKR_OK);
  ASSERT_EQ(RsaCryptWithKey(Data(n), n.size(), Data(e), e.size(), Data(b), b.size()), CKR_OK);
  EXPECT_EQ(a, b);
  // A modulus given with a leading zero byte counts that byte in the length.
  std::string padded = std::string(1, '\0') + n;
  // The number that a held before its encryption, now in 129 bytes. The result must be the same
  // number as before, with the zero byte kept in front.
  std::string c = std::string(1, '\0') + oracle::Pattern(n.size(), 9);
  c[1] = 0x11;
  ASSERT_EQ(RsaCryptWithKey(Data(padded), padded.size(), Data(e), e.size(), Data(c), c.size()), CKR_OK);
  EXPECT_EQ(c.substr(1), a);
  EXPECT_EQ(c[0], '\0');
}

// A modulus of 65 bytes whose first 9 are zero: data above it in its top
// digit must not slip through a comparison over the modulus's digits.
TEST_F(RsaEdges, DataAboveAShortModulusIsRefused) {
  std::string n = std::string(9, '\0') + key_.Value(kRsaPrime1).substr(0, 56);
  const unsigned char e[] = {1, 0, 1};
  std::string data(65, '\0');
  // In 64-bit digits the modulus fills 7 digits with its 56 bytes, while 65 bytes of data reach
  // into a ninth. This byte is 2^512 and sits there alone, so the lower 7 digits are zero and
  // would look smaller than the modulus.
  data[0] = 1;
  EXPECT_EQ(RsaCryptWithKey(Data(n), n.size(), e, 3, Data(data), data.size()), CKR_DEVICE_ERROR);
}

// Up to 65 digits (4,160 bits) fit the working numbers; longer moduli are
// refused like a wrong length.
TEST_F(RsaEdges, ModulusBeyondTheWorkingNumbersIsRefused) {
  const unsigned char e[] = {3};
  // 520 bytes of 0xff are 65 full digits and an odd number; the 521st byte further down needs a
  // 66th digit.
  std::string fits(520, '\xff'), data(520, '\0');
  data.back() = 2;
  ASSERT_EQ(RsaCryptWithKey(Data(fits), fits.size(), e, 1, Data(data), data.size()), CKR_OK);
  EXPECT_EQ(static_cast<unsigned char>(data.back()), 8);
  std::string longer(521, '\xff'), more(521, '\0');
  more.back() = 2;
  EXPECT_EQ(RsaCryptWithKey(Data(longer), longer.size(), e, 1, Data(more), more.size()), CKR_DEVICE_ERROR);
  EXPECT_EQ(static_cast<unsigned char>(more.back()), 2);
}

TEST_F(RsaEdges, PrivateOperationRefusesDataNotBelowModulus) {
  std::string n = key_.Value(kRsaModulus);
  std::string same = n;
  EXPECT_EQ(RsaPrivateCrypt(&key_.record, Data(same), same.size()), CKR_DEVICE_ERROR);
  EXPECT_EQ(same, n);
  // The text for a wrong length, "Illegal length of data", does not contain this one, so the
  // search tells the two reasons apart.
  EXPECT_NE(Traced().find("Rsa - Illegal data"), std::string::npos);

  std::string zeros(n.size(), '\0');
  EXPECT_EQ(RsaPrivateCrypt(&key_.record, Data(zeros), zeros.size()), CKR_OK);
  EXPECT_EQ(zeros, std::string(n.size(), '\0'));

  // A buffer too short for the result is refused rather than cut.
  std::string shorter(100, '\x7f');
  EXPECT_EQ(RsaPrivateCrypt(&key_.record, Data(shorter), shorter.size()), CKR_DEVICE_ERROR);
  EXPECT_EQ(shorter, std::string(100, '\x7f'));
}

TEST_F(RsaEdges, PrivateOperationWithoutKeyValuesFails) {
  Key bare;
  std::string n = key_.Value(kRsaModulus);
  RsaKeySetValue(&bare.record, kRsaModulus, Data(n), n.size());
  std::string data(n.size(), '\x01');
  EXPECT_EQ(RsaPrivateCrypt(&bare.record, Data(data), data.size()), CKR_DEVICE_ERROR);
  EXPECT_EQ(data, std::string(n.size(), '\x01'));
  Key empty;
  EXPECT_EQ(RsaPrivateCrypt(&empty.record, Data(data), data.size()), CKR_DEVICE_ERROR);
}

TEST(RsaKey, InitSetsTypesAndFreeClearsValues) {
  RsaKeyAttributes key;
  RsaKeyInit(&key);
  // In the order of the value indexes, which LoadKey and Pkcs1Der rely on too. A value added there
  // needs its type here, as the loop runs to kRsaValueCount.
  const CK_ATTRIBUTE_TYPE types[] = {CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
                                     CKA_PRIME_2, CKA_EXPONENT_1,      CKA_EXPONENT_2,       CKA_COEFFICIENT};
  for (unsigned i = 0; i < kRsaValueCount; i++) {
    EXPECT_EQ(key.type[i], types[i]);
    EXPECT_EQ(key.value[i].data, nullptr);
    EXPECT_EQ(key.value[i].length, 0u);
  }
  EXPECT_EQ(key.privateKey, 0);
  const unsigned char v[] = {1, 2, 3};
  ASSERT_TRUE(RsaKeySetValue(&key, kRsaPrime2, v, 3));
  ASSERT_TRUE(RsaKeySetValue(&key, kRsaPrime2, v, 2));
  EXPECT_EQ(key.value[kRsaPrime2].length, 2u);
  RsaKeyFree(&key);
  EXPECT_EQ(key.value[kRsaPrime2].data, nullptr);
  // The first call left null behind, so a second one must find nothing to free.
  RsaKeyFree(&key);
}

}  // namespace
