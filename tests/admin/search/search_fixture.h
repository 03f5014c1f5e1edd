// The certificate search tests' directory: one private slapd on 127.0.0.1
// for the whole test program (operations logged), loaded by ldapadd with
// people whose certificates openssl made: alice, Bob Builder, two carols
// and two daves with one address each (valid 30 and 5 days), erin without
// a mail attribute but with an address in her certificate, frank with
// neither, and gina with an expired certificate. It also listens for
// "ldaps://" with a certificate no one trusts.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "tests/net/net_peer.h"
#include "tests/net/slapd_peer.h"
#include "tests/support/support.h"

namespace searchtest {

// name, days valid, subject extra, faketime offset (empty: now).
inline const char* kMakeCertificates =
    "set -e; cd \"$1\"\n"
    "mk() { ${4:+faketime \"$4\"} openssl req -x509 -new -newkey rsa:1024 -nodes -keyout $1.key "
    "-subj \"/CN=$1$3\" -days $2 -outform DER -out $1.der 2>/dev/null; }\n"
    "mk alice 30; mk bob 30; mk carol1 30; mk carol2 5; mk dave1 5; mk dave2 30\n"
    "mk erin 30 '/emailAddress=erin@cert.test'; mk frank 30; mk gina 2 '' '10 days ago'\n";

// serial: the employeeNumber filter templates look for.
inline std::string Person(const std::string& dir, const std::string& cn, const std::string& mail,
                          const std::string& cert, const std::string& serial = "") {
  std::string text = "dn: cn=" + cn + ",dc=test\nobjectClass: inetOrgPerson\ncn: " + cn + "\n";
  if (!mail.empty()) text += "mail: " + mail + "\n";
  if (!serial.empty()) text += "employeeNumber: " + serial + "\n";
  text += "sn: Person\nuserCertificate;binary:< file://" + dir + "/" + cert + ".der\n\n";
  return text;
}

inline std::string Entries(const std::string& dir) {
  return "dn: dc=test\nobjectClass: dcObject\nobjectClass: organization\no: test\ndc: test\n\n" +
         Person(dir, "alice", "alice@test", "alice", "SER-1") +
         Person(dir, "Bob Builder", "bob@test", "bob", "SER2") +
         Person(dir, "carol1", "carol@test", "carol1") + Person(dir, "carol2", "CAROL@test", "carol2") +
         Person(dir, "dave1", "dave@test", "dave1") + Person(dir, "dave2", "Dave@test", "dave2") +
         Person(dir, "erin", "", "erin") + Person(dir, "frank", "", "frank") +
         Person(dir, "gina", "gina@test", "gina");
}

struct Directory {
  std::string dir;
  std::unique_ptr<nettest::CSlapd> slapd;
};
inline Directory* theDirectory = nullptr;

class SlapdEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    auto d = std::make_unique<Directory>();
    char pattern[] = "/tmp/vrnsearch-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    d->dir = pattern;
    testsupport::WriteFile(d->dir + "/make.sh", kMakeCertificates);
    ASSERT_TRUE(nettest::Shell("bash " + d->dir + "/make.sh " + d->dir));
    d->slapd = std::make_unique<nettest::CSlapd>(d->dir, Entries(d->dir), "256", true);
    ASSERT_TRUE(d->slapd->Started()) << d->slapd->Log();
    theDirectory = d.release();
  }
  void TearDown() override {
    if (theDirectory == nullptr) return;
    const std::string dir = theDirectory->dir;
    delete theDirectory;
    theDirectory = nullptr;
    nettest::Shell("rm -rf " + dir);
  }
};

}  // namespace searchtest
