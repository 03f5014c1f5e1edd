/*
 * Checks HmacSha1 against fixed published vectors and against two independent implementations, the
 * openssl command and Python's hmac module. Both sides meet as hex text: Mac turns the raw digest
 * into hex, and the expected value is either a literal or the last word the tool printed.
 */
#include <gtest/gtest.h>

#include "common/crypto/hmac.h"
#include "tests/common/crypto_oracle.h"

namespace {

// Takes the data before the key, as HmacSha1 does, while Case stores the key first. Both are
// strings, so the compiler does not notice a swap.
std::string Mac(const std::string& data, const std::string& key) {
  uint8_t out[kSha1DigestLength];
  EXPECT_EQ(HmacSha1(data.data(), data.size(), key.data(), key.size(), out), 0);
  return oracle::Hex(out, sizeof(out));
}

struct Case {
  std::string key;
  std::string data;
  const char* mac;
};

// The seven HMAC-SHA1 cases of RFC 2202.
const Case kRfc2202[] = {
    {std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
    {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
    {std::string(20, '\xaa'), std::string(50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
    {oracle::Unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
     "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
    {std::string(20, '\x0c'), "Test With Truncation", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
    {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
     "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
    {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
     "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
};

TEST(Hmac, Rfc2202Vectors) {
  for (const auto& c : kRfc2202) EXPECT_EQ(Mac(c.data, c.key), c.mac) << c.data;
}

// Keys around the block size (64 is kept, 65 is hashed first) and data
// lengths around it, against openssl.
TEST(Hmac, MatchesOpenssl) {
  // The inner hash sees one 64-byte key block and then the data. With 55 data bytes the last block
  // holds 55 + 1 marker byte + 8 length bytes = 64 and is just full; 64 data bytes push the
  // padding into a block of its own.
  for (size_t keyLength : {1, 20, 63, 64, 65, 200}) {
    for (size_t dataLength : {0, 1, 55, 64, 1000}) {
      const std::string key = oracle::Pattern(keyLength, keyLength), data = oracle::Pattern(dataLength, 3);
      // openssl prints a label before the digest, so only the last word is compared.
      const std::string expected = oracle::LastWord(oracle::Run(
          {"openssl", "dgst", "-sha1", "-mac", "HMAC", "-macopt", "hexkey:" + oracle::Hex(key)}, data));
      EXPECT_EQ(Mac(data, key), expected) << keyLength << "/" << dataLength;
    }
  }
}

// An empty key, against Python's hmac module (RFC 2104: the key is padded
// with zeros to the block size).
TEST(Hmac, EmptyKeyMatchesPython) {
  for (const std::string& data : {std::string(), std::string("data"), std::string(100, 'd')}) {
    const std::string expected = oracle::LastWord(
        oracle::Run({"/usr/bin/python3", "-c",
                     "import hashlib, hmac, sys; "
                     "print(hmac.new(b'', sys.stdin.buffer.read(), hashlib.sha1).hexdigest())"},
                    data));
    EXPECT_EQ(Mac(data, ""), expected) << data.size();
  }
}

}  // namespace
