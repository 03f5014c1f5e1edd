// RSA keys for the tests: openssl-made fixtures read into key records, and
// key records written back as PKCS #1 DER for openssl to check.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base/trace.h"
#include "common/crypto/rsa.h"
#include "tests/common/crypto_oracle.h"
#include "tests/support/support.h"

namespace rsatest {

inline std::string FixturePath(const std::string& name) {
  return std::string(VRN_SOURCE_DIR) + "/tests/fixtures/rsa/" + name;
}

// Sends the trace to a private file while it lives.
struct TraceCapture {
  testsupport::TempTree tree;
  std::string path = tree.Path("trace.txt");
  TraceCapture() { TraceSetFile(path.c_str()); }
  ~TraceCapture() { TraceSetFile(nullptr); }
  std::string Text() const { return testsupport::ReadFile(path); }
};

// A key record that frees itself.
struct Key {
  RsaKeyAttributes record;
  Key() { RsaKeyInit(&record); }
  ~Key() { RsaKeyFree(&record); }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  std::string Value(RsaKeyValueIndex i) const {
    return std::string(reinterpret_cast<const char*>(record.value[i].data), record.value[i].length);
  }
};

// The INTEGERs of a DER SEQUENCE, unsigned (a leading 00 dropped).
inline std::vector<std::string> DerIntegers(const std::string& der) {
  std::vector<std::string> out;
  auto length = [&](size_t& at) {
    size_t n = static_cast<unsigned char>(der.at(at++));
    if (n < 0x80) return n;
    size_t count = n & 0x7F, value = 0;
    while (count--) value = (value << 8) | static_cast<unsigned char>(der.at(at++));
    return value;
  };
  size_t at = 1;
  length(at);
  while (at < der.size()) {
    EXPECT_EQ(der[at], 0x02);
    at++;
    size_t n = length(at);
    std::string value = der.substr(at, n);
    if (value.size() > 1 && value[0] == 0) value.erase(0, 1);
    out.push_back(value);
    at += n;
  }
  return out;
}

// Reads a PEM private key through openssl into the record, all eight values.
inline bool LoadKey(const std::string& pem, Key* key) {
  std::string der = oracle::Run({"openssl", "pkey", "-in", pem, "-outform", "DER"});
  if (der == "<failed>") return false;
  std::vector<std::string> integers = DerIntegers(der);  // version, n, e, d, p, q, dP, dQ, qInv
  if (integers.size() != 9) return false;
  for (unsigned i = 0; i < kRsaValueCount; i++) {
    const std::string& v = integers[i + 1];
    RsaKeySetValue(&key->record, static_cast<RsaKeyValueIndex>(i),
                   reinterpret_cast<const unsigned char*>(v.data()), v.size());
  }
  key->record.modulusBits = 8 * key->record.value[kRsaModulus].length;
  key->record.privateKey = 1;
  return true;
}

inline std::string DerLength(size_t n) {
  if (n < 0x80) return std::string(1, static_cast<char>(n));
  std::string bytes;
  for (; n; n >>= 8) bytes.insert(bytes.begin(), static_cast<char>(n & 0xFF));
  return std::string(1, static_cast<char>(0x80 | bytes.size())) + bytes;
}

inline std::string DerInteger(std::string value) {
  while (value.size() > 1 && value[0] == 0) value.erase(0, 1);
  if (value.empty() || (static_cast<unsigned char>(value[0]) & 0x80)) value.insert(value.begin(), '\0');
  return "\x02" + DerLength(value.size()) + value;
}

// The record as a PKCS #1 RSAPrivateKey.
inline std::string Pkcs1Der(const Key& key) {
  std::string body = DerInteger(std::string(1, '\0'));
  for (unsigned i = 0; i < kRsaValueCount; i++)
    body += DerInteger(key.Value(static_cast<RsaKeyValueIndex>(i)));
  return "\x30" + DerLength(body.size()) + body;
}

}  // namespace rsatest
