// A three-level PKI made by openssl for the CryptoAPI layer's tests: a
// root, an issuing CA and two end-entity certificates (a signer and a
// recipient, the recipient without keyUsage), with PKCS #8 keys.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "common/capi/cert_store.h"
#include "tests/common/test_der_support.h"

namespace capitest {

using dertest::Bytes;
using dertest::Run;
using dertest::RunResult;

struct Pki {
  std::string dir;
  std::string Path(const std::string& name) const { return dir + "/" + name; }
  Bytes Read(const std::string& name) const {
    std::string text = testsupport::ReadFile(Path(name));
    return Bytes(text.begin(), text.end());
  }
  Bytes Der(const std::string& stem) const { return Read(stem + ".der"); }
};

inline bool MakePki(const std::string& dir, Pki* pki, std::string* log) {
  pki->dir = dir;
  std::string script =
      "set -e; cd " + dir +
      "; printf 'basicConstraints=critical,CA:TRUE\\nkeyUsage=keyCertSign,cRLSign\\n"
      "subjectKeyIdentifier=hash\\nauthorityKeyIdentifier=keyid\\n' > ca.ext"
      "; printf 'basicConstraints=CA:FALSE\\nkeyUsage=digitalSignature,nonRepudiation,keyEncipherment\\n"
      "subjectKeyIdentifier=hash\\nauthorityKeyIdentifier=keyid\\n' > ee.ext"
      "; printf 'subjectKeyIdentifier=hash\\n' > plain.ext"
      "; openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -subj '/C=SE/O=Varnel Test/CN=Test Root'"
      " -days 3650 -sha256 -addext subjectKeyIdentifier=hash -out root.pem"
      "; openssl req -newkey rsa:2048 -nodes -keyout ca.key -subj '/C=SE/O=Varnel Test/CN=Test Issuing CA'"
      " -out ca.csr"
      "; openssl x509 -req -in ca.csr -CA root.pem -CAkey root.key -set_serial 0x1234 -days 3000"
      " -extfile ca.ext -sha256 -out ca.pem"
      "; openssl req -newkey rsa:2048 -nodes -keyout signer.key -subj '/C=SE/O=Varnel Test/CN=Test Signer'"
      " -out signer.csr"
      "; openssl x509 -req -in signer.csr -CA ca.pem -CAkey ca.key -set_serial 0x00c0ffee01 -days 2000"
      " -extfile ee.ext -sha1 -out signer.pem"
      "; openssl req -newkey rsa:1024 -nodes -keyout recipient.key"
      " -subj '/C=SE/O=Varnel Test/name=Alias/CN=Test Recipient' -out recipient.csr"
      "; openssl x509 -req -in recipient.csr -CA ca.pem -CAkey ca.key -set_serial 77 -days 2000"
      " -extfile plain.ext -sha256 -out recipient.pem"
      "; for c in root ca signer recipient; do openssl x509 -in $c.pem -outform DER -out $c.der; done"
      "; for c in root ca signer recipient; do openssl pkcs8 -topk8 -nocrypt -in $c.key -outform DER -out $c.p8;"
      " done";
  testsupport::WriteFile(dir + "/make-pki.sh", script);
  RunResult run = Run("bash " + dir + "/make-pki.sh");
  *log = run.output;
  return run.status == 0;
}

// openssl's own answer for a certificate field.
inline std::string OpensslText(const std::string& command) {
  RunResult run = Run(command);
  std::string text = run.output;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// One PKI per test program; each test gets its own file tree (so its own
// stores) and no ROOT confirmation hook.
class PkiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (ready_) return;
    std::string dir = std::string(::testing::TempDir()) + "capi-pki-" + std::to_string(getpid());
    mkdir(dir.c_str(), 0700);
    std::string log;
    ok_ = MakePki(dir, &pki_, &log);
    ready_ = true;
    if (!ok_) std::fprintf(stderr, "%s\n", log.c_str());
  }
  static void TearDownTestSuite() {
    if (!ready_) return;
    std::error_code ignored;
    std::filesystem::remove_all(pki_.dir, ignored);
    ready_ = false;
  }
  void SetUp() override {
    ASSERT_TRUE(ok_);
    capi::SetRootAddConfirmation(nullptr);
  }
  static capi::CertContextPtr Context(const std::string& stem) {
    Bytes der = pki_.Der(stem);
    return capi::CCertContext::Create(der.data(), der.size());
  }
  static void Put(const char* store, const std::string& stem, const capi::CertProperties* properties = nullptr) {
    Bytes der = pki_.Der(stem);
    auto s = capi::CCertStore::Open(store);
    ASSERT_TRUE(s && s->Add(der.data(), der.size(), capi::AddDisposition::kReplaceExisting, properties));
  }

  testsupport::TempTree tree_;
  static inline Pki pki_;
  static inline bool ok_ = false;
  static inline bool ready_ = false;
};

inline bool AllowRoot(const capi::CCertContext&) { return true; }

}  // namespace capitest
