// The certificate mover in process over the suite's test module, in a
// process without a display as the taskbar runs on a server or before the
// desktop: what reaches MY, CA and ROOT (read back through the store
// files), with which key-provider record, what stays when a token goes,
// the usage restriction, a root nobody can be asked about, and the finds of
// a directory (a private slapd). openssl makes the certificates and gives
// the thumbprints.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/base/brand.h"
#include "main/main_hooks.h"
#include "main/ui/ui_desktop.h"
#include "tests/main/taskbar/mover_fixture.h"
#include "tests/net/slapd_peer.h"

namespace {

using movertest::Thumbprints;
using testsupport::ReadFile;

class MoverTest : public movertest::CMoverTest {
 protected:
  void SetUp() override {
    // No display: a question to the user cannot be asked.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) unsetenv(name);
    UiInstallDesktopBackend();
    CMoverTest::SetUp();
  }
};

TEST_F(MoverTest, EndEntityGoesToMyWithTheProviderAndCaToCaAndOnlyMyLosesItWhenTheTokenGoes) {
  Start(Script({"ee", "ca"}));
  EXPECT_EQ(StoreThumbprints("MY"), Thumbprints{Sha1("ee")});
  EXPECT_EQ(StoreThumbprints("CA"), Thumbprints{Sha1("ca")});
  EXPECT_TRUE(StoreThumbprints("ROOT").empty());
  platform::CertStoreProperties my = Properties("MY", Sha1("ee"));
  ASSERT_TRUE(my.hasKeyProvider);
  EXPECT_EQ(my.keyProvider.container, Sha1("ee") + " (1)");
  EXPECT_EQ(my.keyProvider.provider, Brand().productName + " - CSP");
  EXPECT_EQ(my.keyProvider.providerType, 1u);
  EXPECT_EQ(my.keyProvider.keySpec, 1u);  // keyEncipherment without nonRepudiation
  EXPECT_FALSE(my.hasEnhancedKeyUsage);
  // The CA certificate has no key usage: a signature key.
  EXPECT_EQ(Properties("CA", Sha1("ca")).keyProvider.keySpec, 2u);
  EXPECT_EQ(CertificateMoverEntries().size(), 2u);

  Event("remove 1");
  EXPECT_TRUE(StoreThumbprints("MY").empty());
  EXPECT_EQ(StoreThumbprints("CA"), Thumbprints{Sha1("ca")});
  EXPECT_TRUE(CertificateMoverEntries().empty());
  Event("insert 1");
  EXPECT_EQ(StoreThumbprints("MY"), Thumbprints{Sha1("ee")});
}

TEST_F(MoverTest, KeepCertificatesKeepsMyWhenTheTokenGoesButNotPauseOrExit) {
  for (int keep : {0, 1}) {
    SCOPED_TRACE(keep);
    // Another program's certificate in MY is never touched.
    std::optional<platform::CCertStoreFiles> my;
    ASSERT_EQ(platform::CCertStoreFiles::Open("vrn", "MY", &my), platform::CertStoreResult::kOk);
    platform::CertStoreProperties foreign;
    foreign.hasKeyProvider = true;
    foreign.keyProvider.provider = "Another CSP";
    foreign.keyProvider.container = "x";
    std::vector<uint8_t> other = Bytes("other");
    ASSERT_EQ(my->Put(Sha1("other"), other, foreign), platform::CertStoreResult::kOk);

    rounds_ = 0;
    CertificateMoverResetForTest();
    Start(Script({"ee"}), "[CSP]\nKeepCertificates=" + std::to_string(keep) + "\n");
    Event("remove 1");
    Thumbprints expected = {Sha1("other")};
    if (keep == 1) expected.push_back(Sha1("ee"));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(StoreThumbprints("MY"), expected);
    // Stopping with removal (pause, exit) takes every copy of ours.
    StopCertificatePolling(true);
    EXPECT_EQ(StoreThumbprints("MY"), Thumbprints{Sha1("other")});
    ASSERT_EQ(my->Delete(Sha1("other")), platform::CertStoreResult::kOk);
  }
}

TEST_F(MoverTest, ACertificateNoLongerOnAPresentTokenLeavesMyWhateverKeepCertificatesSays) {
  // At the next start the copy of a token that went is removed too.
  Start(Script({"ee"}), "[CSP]\nKeepCertificates=1\n");
  StopCertificatePolling(false);
  EXPECT_EQ(StoreThumbprints("MY"), Thumbprints{Sha1("ee")});
  Use(Script({"other"}), "[CSP]\nKeepCertificates=1\n");
  rounds_ = CertificateMoverRounds();
  StartCertificatePolling();
  WaitRounds(1);
  EXPECT_EQ(StoreThumbprints("MY"), Thumbprints{Sha1("other")});
}

TEST_F(MoverTest, ACertificateOfTheSecondSlotOfAReaderIsRecordedOnceAcrossRounds) {
  Start(Script({}, {"ee"}));
  for (int i = 0; i < 3; ++i) Event("event 2");
  std::vector<MoverEntry> entries = CertificateMoverEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].slot, 2u);
  EXPECT_EQ(entries[0].baseSlot, 1);
  EXPECT_EQ(Properties("MY", Sha1("ee")).keyProvider.container, Sha1("ee") + " (2)");
  // A card leaving takes its reader's slots; the first slot's going
  // releases its group's entries.
  Control("remove 2");
  Event("remove 1");
  EXPECT_TRUE(CertificateMoverEntries().empty());
  EXPECT_TRUE(StoreThumbprints("MY").empty());
}

TEST_F(MoverTest, NonRepudiationCertificatesAreOfferedForNoPurposeUnderDisableNonRep) {
  const struct {
    const char* certificate;
    const char* disableNonRep;
    bool restricted;
    uint32_t keySpec;
  } cases[] = {
      {"nonrep", "1", true, 2}, {"nonrep", "0", false, 2}, {"nonrep_eku", "1", false, 2},
      {"ee", "1", false, 1},    {"nonrep", "", true, 2},  // the default is on
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.certificate) + " DisableNonRep=" + c.disableNonRep);
    std::string config =
        c.disableNonRep[0] != '\0' ? std::string("[CSP]\nDisableNonRep=") + c.disableNonRep + "\n" : "";
    rounds_ = 0;
    CertificateMoverResetForTest();
    Start(Script({c.certificate}), config);
    platform::CertStoreProperties properties = Properties("MY", Sha1(c.certificate));
    EXPECT_EQ(properties.hasEnhancedKeyUsage, c.restricted);
    EXPECT_EQ(properties.enhancedKeyUsage, "");
    EXPECT_EQ(properties.keyProvider.keySpec, c.keySpec);
    std::string props =
        ReadFile(tree_.Path("home/.local/share/vrn/certstores/MY/" + Sha1(c.certificate) + ".props"));
    EXPECT_EQ(props.find("EnhancedKeyUsage=\n") != std::string::npos, c.restricted) << props;
    StopCertificatePolling(true);
  }
}

TEST_F(MoverTest, EnableZeroCopiesNothingButTheTokenIsStillWatched) {
  Start(Script({"ee"}), "[CSP]\nEnable=0\n");
  EXPECT_TRUE(StoreThumbprints("MY").empty());
  EXPECT_TRUE(CertificateMoverEntries().empty());
  std::vector<CK_SLOT_ID> stopped;
  static std::vector<CK_SLOT_ID>* record = nullptr;
  record = &stopped;
  MainHooks hooks = MainHooksGet();
  hooks.netControlStopSlot = [](CK_SLOT_ID slot) { record->push_back(slot); };
  MainHooksSet(hooks);
  Event("remove 1");
  hooks.netControlStopSlot = nullptr;
  MainHooksSet(hooks);
  // Session control hears of every slot without a token, the removed one too.
  EXPECT_NE(std::find(stopped.begin(), stopped.end(), 1u), stopped.end());
  EXPECT_NE(std::find(stopped.begin(), stopped.end(), 2u), stopped.end());
}

TEST_F(MoverTest, StoppingTracesItsStepsAndAStartStopsTheRunningMover) {
  Start(Script({"ee"}));
  StartCertificatePolling();
  WaitRounds(1);
  StopCertificatePolling(false);
  StopCertificatePolling(false);
  const std::vector<std::string> lines = TraceLines("Certificate Store - ");
  auto count = [&](const std::string& text) { return std::count(lines.begin(), lines.end(), text); };
  EXPECT_EQ(count("Certificate Store - Starting certificate polling"), 2);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.rfind("Certificate Store - Certificate polling started (", 0) == 0;
                          }),
            2);
  EXPECT_EQ(count("Certificate Store - Polling stopped"), 2);
  EXPECT_EQ(count("Certificate Store - Certificate polling stopped"), 2);
  EXPECT_EQ(count("Certificate Store - Stopping certificate polling completed"), 4);
  EXPECT_FALSE(CertificatePollingRunning());
  // Stopped without removal, the copy stays until the next start.
  EXPECT_EQ(StoreThumbprints("MY"), Thumbprints{Sha1("ee")});
}

TEST_F(MoverTest, WithoutAUserToAskARootIsRefusedOnceAndNotOfferedAgain) {
  Start(Script({"root", "ee"}));
  EXPECT_TRUE(StoreThumbprints("ROOT").empty());
  EXPECT_TRUE(StoreThumbprints("CA").empty());
  EXPECT_EQ(StoreThumbprints("MY"), Thumbprints{Sha1("ee")});
  EXPECT_EQ(CertificateMoverRejectedCount(), 1u);
  // Later rounds and the token coming back leave the refused root alone.
  Event("event 1");
  Event("remove 1");
  Event("insert 1");
  EXPECT_EQ(CertificateMoverRejectedCount(), 1u);
  EXPECT_TRUE(StoreThumbprints("ROOT").empty());
  const std::vector<std::string> refused = TraceLines("Certificate Store - Failed to add certificate");
  EXPECT_EQ(refused.size(), 1u);
}

// The directory's entry holds the token's own certificate, its key
// certified once more (ee2), someone else's certificate (other), the
// issuing CA and the self-signed root.
std::string DirectoryEntries(const std::string& certs) {
  return nettest::ReplaceAll(
      "dn: dc=test\nobjectClass: dcObject\nobjectClass: organization\no: test\ndc: test\n\n"
      "dn: cn=alice,dc=test\nobjectClass: inetOrgPerson\nobjectClass: pkiUser\ncn: alice\nsn: Smith\n"
      "userCertificate;binary:< file://DIR/ee.der\nuserCertificate;binary:< file://DIR/ee2.der\n"
      "userCertificate;binary:< file://DIR/other.der\nuserCertificate;binary:< file://DIR/ca.der\n"
      "userCertificate;binary:< file://DIR/root.der\n",
      "DIR", certs);
}

TEST_F(MoverTest, DirectoryFindsGoUnderTheTokensSlotNeverToRootAndLeaveMyWithTheToken) {
  std::filesystem::create_directories(tree_.Path("slapd"));
  nettest::CSlapd slapd(tree_.Path("slapd"), DirectoryEntries(certs_));
  ASSERT_TRUE(slapd.Started()) << slapd.Log();
  const std::string directory = "[Directory]\n1=test|" + slapd.Address() + "|dc=test|(cn=alice)\n";
  for (const char* keep : {"0", "1"}) {
    SCOPED_TRACE(std::string("KeepCertificates=") + keep);
    Restart(Script({"ee"}), directory + "[CSP]\nKeepCertificates=" + keep + "\n");
    Thumbprints mine = {Sha1("ee"), Sha1("ee2")};
    std::sort(mine.begin(), mine.end());
    Thumbprints authorities = {Sha1("ca"), Sha1("root")};
    std::sort(authorities.begin(), authorities.end());
    EXPECT_EQ(StoreThumbprints("MY"), mine);
    EXPECT_EQ(StoreThumbprints("CA"), authorities);
    EXPECT_TRUE(StoreThumbprints("ROOT").empty());
    EXPECT_EQ(CertificateMoverRejectedCount(), 0u);
    // The token's key holds the second certificate: its container names
    // the token's slot.
    platform::CertStoreProperties found = Properties("MY", Sha1("ee2"));
    EXPECT_EQ(found.keyProvider.container, Sha1("ee2") + " (1)");
    EXPECT_EQ(found.keyProvider.provider, Brand().productName + " - CSP");
    // Recorded under the slot; the token's certificate once, though the
    // directory gave it too.
    std::vector<MoverEntry> entries = CertificateMoverEntries();
    ASSERT_EQ(entries.size(), 4u);
    for (const MoverEntry& entry : entries) {
      EXPECT_EQ(entry.slot, 1u);
      EXPECT_EQ(entry.baseSlot, 1);
    }
    // They stay while the token is there and leave MY with it, unless
    // KeepCertificates keeps what the token brought.
    Event("event 1");
    EXPECT_EQ(StoreThumbprints("MY"), mine);
    EXPECT_EQ(CertificateMoverEntries().size(), 4u);
    Event("remove 1");
    EXPECT_EQ(StoreThumbprints("MY"), keep[0] == '1' ? mine : Thumbprints{});
    EXPECT_EQ(StoreThumbprints("CA"), authorities);
    EXPECT_TRUE(StoreThumbprints("ROOT").empty());
    EXPECT_TRUE(CertificateMoverEntries().empty());
    StopCertificatePolling(true);
  }
  EXPECT_FALSE(TraceLines("Ldap - Added '" + slapd.Address() + "':'dc=test'").empty());
}

}  // namespace
