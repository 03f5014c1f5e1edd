// Helpers shared by the DER codec tests: fixtures, hex, and openssl or
// Python as the outside reader of what we write.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/crypto/rsa.h"
#include "common/crypto/sha1.h"
#include "common/der/der_key_pair.h"
#include "tests/support/support.h"

namespace dertest {

using Bytes = std::vector<uint8_t>;

using testsupport::FromHex;
using testsupport::ToHex;

inline std::string ToHex(const Bytes& bytes) { return ToHex(bytes.data(), bytes.size()); }

inline std::string FixturePath(const std::string& name) {
  return std::string(VRN_SOURCE_DIR) + "/tests/fixtures/der/" + name;
}

inline Bytes ReadFixture(const std::string& name) {
  std::string text = testsupport::ReadFile(FixturePath(name));
  return Bytes(text.begin(), text.end());
}

inline std::string ReadFixtureText(const std::string& name) {
  std::string text = testsupport::ReadFile(FixturePath(name));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

inline void WriteBytes(const std::string& path, const Bytes& bytes) {
  testsupport::WriteFile(path, std::string(bytes.begin(), bytes.end()));
}

struct RunResult {
  int status = -1;
  std::string output;
};

// Runs a command line built by the test itself (fixed tools, paths under
// the test's own temporary tree), stdout and stderr together.
inline RunResult Run(const std::string& command) {
  RunResult result;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) result.output.append(buffer, n);
  result.status = pclose(pipe);
  return result;
}

// openssl's DER reader accepts the whole encoding.
inline ::testing::AssertionResult OpensslParses(const testsupport::TempTree& tree, const Bytes& der) {
  std::string path = tree.Path("parse.der");
  WriteBytes(path, der);
  RunResult run = Run("openssl asn1parse -inform DER -i -in " + path);
  if (run.status != 0 || run.output.find("Error") != std::string::npos) {
    return ::testing::AssertionFailure() << "openssl asn1parse refused " << ToHex(der) << ":\n" << run.output;
  }
  return ::testing::AssertionSuccess() << run.output;
}

// sha1WithRSAEncryption (PKCS #1 v1.5) by the suite's own SHA-1 and RSA,
// with the private key of the fixtures.
inline Bytes SignSha1WithFixtureKey(const Bytes& data) {
  Bytes pkcs8 = ReadFixture("rsa_pkcs8.der");
  CDerKeyPair pair;
  EXPECT_EQ(pair.Decode(pkcs8.data(), pkcs8.size()), kDerOk);
  RsaKeyAttributes key;
  RsaKeyInit(&key);
  for (int i = 0; i < kRsaValueCount; ++i) {
    EXPECT_TRUE(
        RsaKeySetValue(&key, static_cast<RsaKeyValueIndex>(i), pair.values[i].data, pair.values[i].length));
  }
  size_t modulusLength = pair.values[kRsaModulus].length;
  key.modulusBits = 8 * modulusLength;
  key.privateKey = 1;
  Sha1Context context;
  uint8_t digest[kSha1DigestLength];
  Sha1Init(&context);
  Sha1Update(&context, data.data(), data.size());
  Sha1Final(&context, digest);
  Bytes prefix = FromHex("3021300906052b0e03021a05000414");
  Bytes block(modulusLength, 0xFF);
  block[0] = 0x00;
  block[1] = 0x01;
  size_t tail = prefix.size() + sizeof(digest);
  block[modulusLength - tail - 1] = 0x00;
  std::copy(prefix.begin(), prefix.end(), block.end() - static_cast<std::ptrdiff_t>(tail));
  std::copy(digest, digest + sizeof(digest), block.end() - static_cast<std::ptrdiff_t>(sizeof(digest)));
  EXPECT_EQ(RsaPrivateCrypt(&key, block.data(), block.size()), CKR_OK);
  RsaKeyFree(&key);
  return block;
}

// The same signature made by openssl, as a check of the one above.
inline Bytes OpensslSignSha1(const testsupport::TempTree& tree, const Bytes& data) {
  WriteBytes(tree.Path("to-sign.der"), data);
  RunResult run = Run("openssl dgst -sha1 -sign " + FixturePath("rsa.key.pem") + " -out " +
                      tree.Path("openssl.sig") + " " + tree.Path("to-sign.der"));
  EXPECT_EQ(run.status, 0) << run.output;
  std::string signature = testsupport::ReadFile(tree.Path("openssl.sig"));
  return Bytes(signature.begin(), signature.end());
}

}  // namespace dertest
