/*
 * Checks the MD5 functions against published vectors and the openssl command, and pins down how
 * the context behaves at its edges. Digest runs the usual order of Md5Init, Md5Update for each
 * piece and Md5Final, and gives hex for comparison. The other tests drive the context by hand to
 * look at its fields, at the bytes left after the final call and at the length limit.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "common/crypto/md5.h"
#include "tests/common/crypto_oracle.h"
#include "tests/support/support.h"

namespace {

std::string Digest(const std::string& data, const std::vector<size_t>& chunks = {}) {
  Md5Context context;
  Md5Init(&context);
  oracle::ForEachChunk(data.size(), chunks, [&](size_t offset, size_t n) {
    EXPECT_EQ(Md5Update(&context, data.data() + offset, n), 0);
  });
  uint8_t digest[kMd5DigestLength];
  EXPECT_EQ(Md5Final(&context, digest), 0);
  return oracle::Hex(digest, sizeof(digest));
}

// The test suite of RFC 1321.
const std::pair<const char*, const char*> kRfc1321[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(Md5, Rfc1321Vectors) {
  for (const auto& [message, digest] : kRfc1321) {
    EXPECT_EQ(Digest(message), digest) << message;
    // The cuts must not change the digest. On the 80-byte message the pieces of 1 and 3 leave 4
    // bytes waiting, so the piece of 64 completes a block with 60 bytes and leaves 4 again.
    EXPECT_EQ(Digest(message, {1, 3, 64}), digest) << message;
  }
}

TEST(Md5, FinalClearsTheWholeContext) {
  Md5Context context;
  Md5Init(&context);
  Md5Update(&context, "secret", 6);
  uint8_t digest[kMd5DigestLength];
  Md5Final(&context, digest);
  const Md5Context zero{};
  // Compares the raw bytes of the whole struct, so a field added later that Md5Final does not
  // clear fails here too.
  EXPECT_EQ(oracle::Hex(&context, sizeof(context)), oracle::Hex(&zero, sizeof(zero)));
}

TEST(Md5, TransformIsOneBlock) {
  const std::string block = oracle::Pattern(64, 2);
  Md5Context a;
  Md5Init(&a);
  // Copied before Md5Update changes the context, so both paths start from the same initial state.
  uint32_t state[4] = {a.state[0], a.state[1], a.state[2], a.state[3]};
  Md5Transform(state, reinterpret_cast<const uint8_t*>(block.data()));
  Md5Update(&a, block.data(), 64);  // a whole block is compressed at once
  EXPECT_EQ(oracle::Hex(state, sizeof(state)), oracle::Hex(a.state, sizeof(a.state)));
}

// Lengths 0..300 (56 bytes takes two final blocks) and 1 MiB in odd chunks,
// against openssl dgst.
TEST(Md5, MatchesOpensslOverManyLengths) {
  testsupport::TempTree tree;
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  lengths.push_back(1 << 20);
  // With -r each line is the digest and then the file name, in the order of the arguments. The
  // loop below reads two words per line, so the paths must not contain spaces.
  std::vector<std::string> argv = {"openssl", "dgst", "-md5", "-r"};
  for (size_t n : lengths) {
    const std::string path = tree.Path("m" + std::to_string(n));
    testsupport::WriteFile(path, oracle::Pattern(n, n + 7));
    argv.push_back(path);
  }
  std::istringstream lines(oracle::Run(argv));
  for (size_t n : lengths) {
    std::string expected, name;
    ASSERT_TRUE(lines >> expected >> name) << n;
    // The second argument of Pattern must equal the one used for the file. The pieces cross block
    // borders: 5 + 64 leaves 5 bytes waiting, 1 more makes 6, 63 more leaves 5, and 129 more
    // completes two blocks and leaves 6.
    EXPECT_EQ(Digest(oracle::Pattern(n, n + 7), {5, 64, 1, 63, 129}), expected) << n;
  }
}

TEST(Md5, MessageOf4GiBIsRefused) {
  Md5Context context;
  Md5Init(&context);
  // Sets the count directly instead of feeding gigabytes. Adding 4 gives 0xFFFFFFFE, which is
  // accepted; the next byte would make 0xFFFFFFFF and is already refused.
  context.count = 0xFFFFFFFA;
  EXPECT_EQ(Md5Update(&context, "abcd", 4), 0);
  EXPECT_EQ(Md5Update(&context, "a", 1), -1);
  uint8_t digest[kMd5DigestLength];
  // The refusal sticks to the context: the final call fails as well and gives 16 zero bytes
  // instead of a digest.
  EXPECT_EQ(Md5Final(&context, digest), -1);
  EXPECT_EQ(oracle::Hex(digest, sizeof(digest)), std::string(32, '0'));
}

}  // namespace
