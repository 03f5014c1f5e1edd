// The certificate mover in process over the suite's test module, whose
// tokens come and go by control lines: the certificates openssl makes for
// the tokens, the mover's rounds, and the store files read back.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "main/admin.h"
#include "main/taskbar/cert_mover.h"
#include "platform/cert_store_files.h"
#include "platform/clock.h"
#include "tests/main/main_fixture.h"

namespace movertest {

// A root, an issuing CA under it, and end-entity certificates of it:
//   ee (digitalSignature, keyEncipherment), nonrep (nonRepudiation),
//   nonrep_eku (nonRepudiation with extended key usage), short (11 days),
//   other (a second end-entity certificate), ee2 (ee's key certified once
//   more, as a directory may hold it).
inline constexpr const char* kMakeCertificates =
    "set -e; cd \"$1\"\n"
    "openssl req -x509 -newkey rsa:1024 -nodes -keyout root.key -subj /CN=Root -days 30 -out root.pem "
    "-addext basicConstraints=critical,CA:TRUE 2>/dev/null\n"
    "openssl req -newkey rsa:1024 -nodes -keyout ca.key -subj /CN=Issuing -out ca.csr 2>/dev/null\n"
    "printf 'basicConstraints=critical,CA:TRUE\\n' > ca.ext\n"
    "openssl x509 -req -in ca.csr -CA root.pem -CAkey root.key -CAcreateserial -days 30 -extfile ca.ext "
    "-out ca.pem 2>/dev/null\n"
    "ee() { openssl req -newkey rsa:1024 -nodes -keyout $1.key -subj /CN=$1 -out $1.csr 2>/dev/null;"
    " printf \"basicConstraints=critical,CA:FALSE\\n$3\" > $1.ext;"
    " openssl x509 -req -in $1.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days $2 -extfile $1.ext"
    " -out $1.pem 2>/dev/null; }\n"
    "ee ee 30 'keyUsage=digitalSignature,keyEncipherment\\n'\n"
    "ee other 30 'keyUsage=digitalSignature\\n'\n"
    "ee nonrep 30 'keyUsage=nonRepudiation\\n'\n"
    "ee nonrep_eku 30 'keyUsage=nonRepudiation\\nextendedKeyUsage=emailProtection\\n'\n"
    "ee short 11 'keyUsage=digitalSignature\\n'\n"
    "openssl req -new -key ee.key -subj /CN=ee2 -out ee2.csr 2>/dev/null\n"
    "openssl x509 -req -in ee2.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 -extfile ee.ext"
    " -out ee2.pem 2>/dev/null\n"
    "for c in root ca ee ee2 other nonrep nonrep_eku short; do openssl x509 -in $c.pem -outform DER"
    " -out $c.der; openssl x509 -in $c.pem -noout -fingerprint -sha1 | sed 's/.*=//; s/://g' > $c.sha1;"
    " openssl x509 -in $c.pem -noout -startdate | sed 's/.*=//' > $c.start; done\n";

inline std::string Trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

using Thumbprints = std::vector<std::string>;

class CMoverTest : public maintest::CMainTest {
 protected:
  void SetUp() override {
    CMainTest::SetUp();
    certs_ = tree_.Path("certs");
    testsupport::WriteFile(tree_.Path("make.sh"), kMakeCertificates);
    ASSERT_EQ(
        std::system(("mkdir -p " + certs_ + " && bash " + tree_.Path("make.sh") + " " + certs_).c_str()), 0);
    CertificateMoverResetForTest();
  }

  void TearDown() override {
    if (getenv("MOVER_DEBUG")) std::system(("cat " + trace_ + " | tail -80; tail -40 " + log_).c_str());
    StopCertificatePolling(false);
    platform::ClockResetForTest();
    CMainTest::TearDown();
  }

  std::string Der(const std::string& name) const { return certs_ + "/" + name + ".der"; }
  std::string Sha1(const std::string& name) const {
    return Trim(testsupport::ReadFile(certs_ + "/" + name + ".sha1"));
  }
  std::vector<uint8_t> Bytes(const std::string& name) const {
    std::string s = testsupport::ReadFile(Der(name));
    return std::vector<uint8_t>(s.begin(), s.end());
  }

  // A reader slot (1) and its group's second slot (2) with the
  // certificates given, and a soft-token slot; extra lines go into slot 1.
  std::string Script(const std::vector<std::string>& first, const std::vector<std::string>& second = {},
                     const std::string& firstExtra = "") {
    std::string script = "[slot 1]\ndescription = Test Reader 00\nlabel = Card (0001)\n" + firstExtra;
    for (const std::string& c : first) script += "certificate = " + Der(c) + "\n";
    script += "[slot 2]\ndescription = Test Reader 00\nlabel = Card (0001)\n";
    if (second.empty()) script += "token = no\n";
    for (const std::string& c : second) script += "certificate = " + Der(c) + "\n";
    script += "[slot 100]\ndescription = Soft Slot\nlabel = Soft\n";
    return script;
  }

  // English texts, whatever the machine's language.
  void Use(const std::string& script, const std::string& config = "") {
    UseModule(script, "[Language]\nCurrent=English (United States)\n" + config);
  }

  void Start(const std::string& script, const std::string& config = "") {
    Use(script, config);
    AdminInitialize();
    StartCertificatePolling();
    WaitRounds(1);
  }

  // Starts afresh: an empty table and rejected list, no rounds counted.
  void Restart(const std::string& script, const std::string& config = "") {
    StopCertificatePolling(false);
    rounds_ = 0;
    CertificateMoverResetForTest();
    Start(script, config);
  }

  // Waits until the mover finished n rounds more than it had.
  void WaitRounds(uint32_t more) {
    const uint32_t target = rounds_ + more;
    for (int i = 0; i < 1500 && CertificateMoverRounds() < target; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(CertificateMoverRounds(), target);
    rounds_ = CertificateMoverRounds();
  }

  void Event(const std::string& line) {
    Control(line);
    WaitRounds(1);
  }

  std::vector<std::string> StoreThumbprints(const char* name) {
    std::optional<platform::CCertStoreFiles> store;
    if (platform::CCertStoreFiles::Open("vrn", name, &store) != platform::CertStoreResult::kOk) return {};
    return store->Thumbprints();
  }

  platform::CertStoreProperties Properties(const char* name, const std::string& thumbprint) {
    std::optional<platform::CCertStoreFiles> store;
    platform::CertStoreProperties properties;
    EXPECT_EQ(platform::CCertStoreFiles::Open("vrn", name, &store), platform::CertStoreResult::kOk);
    EXPECT_EQ(store->Find(thumbprint, nullptr, &properties), platform::CertStoreResult::kOk) << thumbprint;
    return properties;
  }

  std::string certs_;
  uint32_t rounds_ = 0;
};

}  // namespace movertest
