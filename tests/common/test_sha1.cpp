/*
 * Checks SHA-1 through the context calls, the block functions and the repeated hashing of digests.
 * Digest drives the context calls in chosen chunks, and its hex is compared with known answers and
 * with openssl. The portable and the accelerated block functions are compared with each other and,
 * on messages padded by the test itself, with Digest. The last tests pin the length limit, after
 * which a context stays refused.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "common/crypto/sha1.h"
#include "tests/common/crypto_oracle.h"
#include "tests/support/support.h"

namespace {

// The chunks go through one context in order, so the result may not depend on where the data is
// cut. The hex is in lower case, like the known answers and openssl's lines.
std::string Digest(const std::string& data, const std::vector<size_t>& chunks = {}) {
  Sha1Context context;
  Sha1Init(&context);
  oracle::ForEachChunk(data.size(), chunks, [&](size_t offset, size_t n) {
    EXPECT_EQ(Sha1Update(&context, data.data() + offset, n), 0);
  });
  uint8_t digest[kSha1DigestLength];
  EXPECT_EQ(Sha1Final(&context, digest), 0);
  return oracle::Hex(digest, sizeof(digest));
}

struct KnownAnswer {
  std::string message;
  const char* digest;
};

// The messages differ in how the padding falls. "abc" fits one block with it; the 56 bytes of the
// third need a second block, as 56 + 1 + 8 = 65 bytes exceed 64.
const KnownAnswer kFips180[] = {
    {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrs"
     "t"
     "nopqrstu",
     "a49b2446a02c645bf419f995b67091253a04a259"},
    {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
};

TEST(Sha1, Fips180Vectors) {
  for (const auto& v : kFips180) {
    SCOPED_TRACE(v.message.substr(0, 20));
    EXPECT_EQ(Digest(v.message), v.digest);
    EXPECT_EQ(Digest(v.message, {1, 63, 64, 1000, 7}), v.digest);
  }
}

TEST(Sha1, ChunksOfOne63And64EqualOneCallOf128) {
  // 1 and 63 bytes together end exactly at a block boundary, and the 64 that follow are one whole
  // block.
  const std::string data = oracle::Pattern(128);
  EXPECT_EQ(Digest(data, {1, 63, 64}), Digest(data));
}

// Both block functions on the padded block of "abc", and on many blocks of
// data, against each other.
TEST(Sha1, PortableAndAcceleratedPathsAgree) {
  // "abc" padded by hand: 0x80 after the data, zeros, and the length of 24 bits in the last byte,
  // so one block gives the final state.
  uint8_t block[64] = {'a', 'b', 'c', 0x80};
  block[63] = 24;
  const uint32_t init[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  const uint32_t abc[5] = {0xa9993e36, 0x4706816a, 0xba3e2571, 0x7850c26c, 0x9cd0d89d};
  uint32_t state[5];
  std::memcpy(state, init, sizeof(state));
  Sha1BlocksPortable(state, block, 1);
  EXPECT_EQ(0, std::memcmp(state, abc, sizeof(abc)));
  // The portable function has been checked by now, so a CPU without the extensions still tests
  // that much.
  if (!Sha1AcceleratedAvailable()) GTEST_SKIP() << "no SHA extensions on this CPU";
  std::memcpy(state, init, sizeof(state));
  ASSERT_TRUE(Sha1BlocksAccelerated(state, block, 1));
  EXPECT_EQ(0, std::memcmp(state, abc, sizeof(abc)));
  for (size_t blocks : {1, 2, 3, 17, 256}) {
    const std::string data = oracle::Pattern(64 * blocks, blocks);
    uint32_t a[5], b[5];
    std::memcpy(a, init, sizeof(a));
    std::memcpy(b, init, sizeof(b));
    Sha1BlocksPortable(a, reinterpret_cast<const uint8_t*>(data.data()), blocks);
    Sha1BlocksAccelerated(b, reinterpret_cast<const uint8_t*>(data.data()), blocks);
    EXPECT_EQ(0, std::memcmp(a, b, sizeof(a))) << blocks << " blocks";
  }
}

// Digests hashed again and again, one to three at once on each path,
// against python's hashlib doing the same; 0 leaves them as they are.
TEST(Sha1, IterateMatchesRepeatedHashing) {
  const uint32_t counts[] = {0, 1, 2, 3, 1000, 8192};
  const size_t kLanes = 3;
  // The lanes start from different digests, so a mix-up between them shows.
  const std::string start = oracle::Pattern(kLanes * kSha1DigestLength, 5);
  std::vector<std::string> argv = {"/usr/bin/python3", "-c",
                                   "import hashlib, sys\n"
                                   "start = bytes.fromhex(sys.argv[1])\n"
                                   "for n in sys.argv[2:]:\n"
                                   "  out = b''\n"
                                   "  for l in range(0, len(start), 20):\n"
                                   "    d = start[l:l + 20]\n"
                                   "    for _ in range(int(n)): d = hashlib.sha1(d).digest()\n"
                                   "    out += d\n"
                                   "  print(out.hex())\n",
                                   oracle::Hex(start)};
  for (uint32_t n : counts) argv.push_back(std::to_string(n));
  // One python run answers for all counts, one line for each, so the loop below must take them in
  // the order they were passed.
  std::istringstream lines(oracle::Run(argv));
  for (uint32_t n : counts) {
    std::string expected;
    ASSERT_TRUE(lines >> expected) << n;
    for (size_t lanes = 1; lanes <= kLanes; ++lanes) {
      // Two hex digits for each byte: two lanes take 2 * 2 * 20 = 80 of the line's 120 digits.
      const std::string want = expected.substr(0, 2 * lanes * kSha1DigestLength);
      uint8_t digests[kLanes * kSha1DigestLength];
      std::memcpy(digests, start.data(), sizeof(digests));
      Sha1Iterate(digests, lanes, n);
      EXPECT_EQ(oracle::Hex(digests, lanes * kSha1DigestLength), want)
          << n << " rounds, " << lanes << " lanes";
      std::memcpy(digests, start.data(), sizeof(digests));
      Sha1IteratePortable(digests, lanes, n);
      EXPECT_EQ(oracle::Hex(digests, lanes * kSha1DigestLength), want) << n << " rounds, portable";
      std::memcpy(digests, start.data(), sizeof(digests));
      // A false return counts as a path that cannot run here, not as a failure.
      if (Sha1IterateAccelerated(digests, lanes, n)) {
        EXPECT_EQ(oracle::Hex(digests, lanes * kSha1DigestLength), want) << n << " rounds, SHA extensions";
      }
      // The digests after the lanes stay as they were.
      EXPECT_EQ(0, std::memcmp(digests + lanes * kSha1DigestLength, start.data() + lanes * kSha1DigestLength,
                               (kLanes - lanes) * kSha1DigestLength));
    }
  }
}

// Whole messages through each block function alone, padded here, give the
// digests of Sha1Update (which openssl confirms below).
TEST(Sha1, EachPathAloneGivesTheDigest) {
  auto padded = [](const std::string& m) {
    std::string p = m + '\x80';
    while (p.size() % 64 != 56) p += '\0';
    // The length goes in as bits, high byte first. For 299 bytes the marker and zeros reach 312,
    // the 8 length bytes make 320, which is five blocks, and the count 2392 ends in the bytes 09
    // 58.
    const uint64_t bits = uint64_t{m.size()} * 8;
    for (int i = 7; i >= 0; --i) p += static_cast<char>(bits >> (8 * i));
    return p;
  };
  auto run = [](const std::string& p, bool accelerated) {
    uint32_t w[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    auto blocks = reinterpret_cast<const uint8_t*>(p.data());
    if (accelerated) {
      EXPECT_TRUE(Sha1BlocksAccelerated(w, blocks, p.size() / 64));
    } else {
      Sha1BlocksPortable(w, blocks, p.size() / 64);
    }
    // The state words are in the machine's byte order while a digest has the high byte first, so
    // they are turned before printing.
    Sha1SwapBytes(w, sizeof(w));
    return oracle::Hex(w, sizeof(w));
  };
  std::vector<std::string> messages = {std::string(1000000, 'a')};
  for (size_t n = 0; n <= 300; n += 13) messages.push_back(oracle::Pattern(n, n));
  for (const auto& m : messages) {
    const std::string expected = Digest(m);
    EXPECT_EQ(run(padded(m), false), expected) << m.size();
    if (Sha1AcceleratedAvailable()) {
      EXPECT_EQ(run(padded(m), true), expected) << m.size();
    }
  }
}

TEST(Sha1, TransformIsOneBlock) {
  const std::string data = oracle::Pattern(64, 5);
  // A start other than the standard state shows that the call goes on from the given words and
  // does not set its own.
  uint32_t a[5] = {1, 2, 3, 4, 5}, b[5] = {1, 2, 3, 4, 5};
  Sha1Transform(a, reinterpret_cast<const uint8_t*>(data.data()));
  Sha1BlocksPortable(b, reinterpret_cast<const uint8_t*>(data.data()), 1);
  EXPECT_EQ(0, std::memcmp(a, b, sizeof(a)));
}

TEST(Sha1, SwapBytesTurnsWholeWordsOnly) {
  uint32_t words[3] = {0x01020304, 0xA1B2C3D4, 0x11223344};
  Sha1SwapBytes(words, 10);  // two whole words
  EXPECT_EQ(words[0], 0x04030201u);
  EXPECT_EQ(words[1], 0xD4C3B2A1u);
  EXPECT_EQ(words[2], 0x11223344u);
}

// Every length 0..300, the block boundaries and 1 MiB, fed in odd chunks,
// against openssl dgst.
TEST(Sha1, MatchesOpensslOverManyLengths) {
  testsupport::TempTree tree;
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  lengths.push_back(1 << 20);
  // With -r openssl prints the digest before the name, so two reads take one line. One run hashes
  // all 302 files.
  std::vector<std::string> argv = {"openssl", "dgst", "-sha1", "-r"};
  for (size_t n : lengths) {
    const std::string path = tree.Path("m" + std::to_string(n));
    testsupport::WriteFile(path, oracle::Pattern(n, n));
    argv.push_back(path);
  }
  std::istringstream lines(oracle::Run(argv));
  for (size_t n : lengths) {
    std::string expected, name;
    ASSERT_TRUE(lines >> expected >> name) << "openssl gave no line for " << n;
    const std::string data = oracle::Pattern(n, n);
    EXPECT_EQ(Digest(data, {7, 1, 64, 63, 65, 1000}), expected) << n;
    EXPECT_EQ(Digest(data, {64}), expected) << n;
  }
}

TEST(Sha1, MessageOf4GiBIsRefused) {
  Sha1Context context;
  Sha1Init(&context);
  // The call claims 2^32 bytes but there is only this one. Cut to 32 bits the length would be 0
  // and pass for an empty call.
  const uint8_t byte = 0;
  // Lengths of 4 GiB and more are refused before any byte is read.
  EXPECT_EQ(Sha1Update(&context, &byte, size_t{1} << 32), -1);
  uint8_t digest[kSha1DigestLength];
  // Filled with another value first, so the zeros at the end show that Sha1Final wrote them.
  std::memset(digest, 0xAA, sizeof(digest));
  EXPECT_EQ(Sha1Update(&context, &byte, 1), -1);  // stays refused
  EXPECT_EQ(Sha1Final(&context, digest), -1);
  EXPECT_EQ(oracle::Hex(digest, sizeof(digest)), std::string(40, '0'));
}

TEST(Sha1, CountReachingTheLimitIsRefusedOneByteEarlier) {
  Sha1Context context;
  Sha1Init(&context);
  context.count = 0xFFFFFFF0;  // as if that much was hashed
  const std::string data(32, 'x');
  EXPECT_EQ(Sha1Update(&context, data.data(), 14), 0);  // 0xFFFFFFFE bytes
  // A refusal sticks to its context, so the byte too many goes to a copy: 0xFFFFFFFE + 1 is
  // refused there, and the original still gives a digest.
  Sha1Context copy = context;
  EXPECT_EQ(Sha1Update(&copy, data.data(), 1), -1);
  uint8_t digest[kSha1DigestLength];
  EXPECT_EQ(Sha1Final(&context, digest), 0);
  EXPECT_EQ(Sha1Final(&copy, digest), -1);
}

}  // namespace
