// PFX files made by openssl for the PKCS #12 tests, and what openssl reads
// back from them: a key, its self-signed certificate and a private folder.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/base/encode.h"
#include "tests/common/crypto_oracle.h"
#include "tests/support/support.h"

namespace pkcs12test {

using Bytes = std::vector<uint8_t>;

inline Bytes ToBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The six PKCS #12 PBE algorithms by openssl's names, with their OIDs.
struct Pbe {
  const char* name;
  const char* oid;
};
inline constexpr Pbe kPbes[] = {
    {"PBE-SHA1-RC4-128", "1.2.840.113549.1.12.1.1"}, {"PBE-SHA1-RC4-40", "1.2.840.113549.1.12.1.2"},
    {"PBE-SHA1-3DES", "1.2.840.113549.1.12.1.3"},    {"PBE-SHA1-2DES", "1.2.840.113549.1.12.1.4"},
    {"PBE-SHA1-RC2-128", "1.2.840.113549.1.12.1.5"}, {"PBE-SHA1-RC2-40", "1.2.840.113549.1.12.1.6"},
};

class CPfxMaker {
 public:
  CPfxMaker() {
    char folder[] = "/tmp/vrn-pkcs12-XXXXXX";
    folder_ = mkdtemp(folder) ? folder : "";
    key_ = std::string(VRN_SOURCE_DIR) + "/tests/fixtures/rsa/key1024.pem";
    cert_ = folder_ + "/cert.pem";
    ok_ = !folder_.empty() &&
          oracle::Run({"openssl", "req", "-x509", "-new", "-key", key_, "-subj",
                       "/CN=Pkcs12 Test/O=Varnel Tests", "-days", "30", "-out", cert_}) != "<failed>";
  }
  ~CPfxMaker() {
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }
  CPfxMaker(const CPfxMaker&) = delete;
  CPfxMaker& operator=(const CPfxMaker&) = delete;

  bool ok() const { return ok_; }
  const std::string& KeyPem() const { return key_; }
  const std::string& CertPem() const { return cert_; }
  std::string Path(const std::string& name) const { return folder_ + "/" + name; }

  // `openssl pkcs12 -export` of the key and certificate with the extra
  // arguments (legacy provider loaded); the file's bytes, empty on failure.
  Bytes Export(const std::string& name, const std::string& password,
               const std::vector<std::string>& extra) const {
    std::vector<std::string> argv = {"openssl", "pkcs12",   "-export",          "-in",  cert_,     "-inkey",
                                     key_,      "-passout", "pass:" + password, "-out", Path(name)};
    if (!legacyLoaded(extra)) argv.insert(argv.end(), {"-provider", "legacy", "-provider", "default"});
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (oracle::Run(argv) == "<failed>") return {};
    return ToBytes(testsupport::ReadFile(Path(name)));
  }

  // What `openssl pkcs12 -nodes` prints of a file: the PKCS #8 key and the
  // certificate, each as DER.
  void Nodes(const std::string& name, const std::string& password, Bytes* key, Bytes* cert) const {
    const std::string text = oracle::Run({"openssl", "pkcs12", "-in", Path(name), "-nodes", "-passin",
                                          "pass:" + password, "-provider", "legacy", "-provider", "default"});
    *key = Block(text, "PRIVATE KEY");
    *cert = Block(text, "CERTIFICATE");
  }

  // The certificate and key as DER, straight from their PEM files.
  Bytes CertDer() const { return ToBytes(oracle::Run({"openssl", "x509", "-in", cert_, "-outform", "der"})); }

 private:
  static bool legacyLoaded(const std::vector<std::string>& extra) {
    for (const auto& a : extra)
      if (a == "-legacy") return true;
    return false;
  }

  static Bytes Block(const std::string& text, const std::string& label) {
    const std::string begin = "-----BEGIN " + label + "-----", end = "-----END " + label + "-----";
    const size_t from = text.find(begin), to = text.find(end);
    if (from == std::string::npos || to == std::string::npos) return {};
    std::string body = text.substr(from + begin.size(), to - from - begin.size());
    Bytes out(body.size());
    const int n = Base64Decode(out.data(), out.size(), body.data(), body.size());
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  }

  std::string folder_, key_, cert_;
  bool ok_ = false;
};

// A test suite sharing one maker (one certificate) across its tests.
class CPfxTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { maker_ = new CPfxMaker; }
  static void TearDownTestSuite() {
    delete maker_;
    maker_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(maker_->ok()); }

  static inline CPfxMaker* maker_ = nullptr;
};

// The BER form of a PFX (indefinite lengths, the authSafe in pieces).
inline Bytes BerRewrite(const Bytes& pfx, int piece = 100) {
  return ToBytes(
      oracle::Run({"/usr/bin/python3", VRN_SOURCE_DIR "/tests/common/pkcs12_ber.py", std::to_string(piece)},
                  std::string(pfx.begin(), pfx.end())));
}

}  // namespace pkcs12test
