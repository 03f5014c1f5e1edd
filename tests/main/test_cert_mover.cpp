// The certificate mover in process over the suite's test module, whose
// tokens come and go by control lines: what reaches MY, CA and ROOT (read
// back through the store files), with which key-provider record, what
// stays when a token goes, the usage restriction, the root question, the
// directory finds and the expiry warning at a fixed instant of the clock.
// openssl makes the certificates and gives the thumbprints.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/base/brand.h"
#include "main/admin.h"
#include "main/cert_mover.h"
#include "main/main_hooks.h"
#include "main/ui/ui_desktop.h"
#include "main/ui/ui_hooks.h"
#include "platform/cert_store_files.h"
#include "platform/clock.h"
#include "tests/main/main_fixture.h"

namespace {

using testsupport::ReadFile;

// A root, an issuing CA under it, and end-entity certificates of it:
//   ee (digitalSignature, keyEncipherment), nonrep (nonRepudiation),
//   nonrep_eku (nonRepudiation with extended key usage), short (11 days),
//   other (a second end-entity certificate).
const char* kMakeCertificates =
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
    "for c in root ca ee other nonrep nonrep_eku short; do openssl x509 -in $c.pem -outform DER -out $c.der;"
    " openssl x509 -in $c.pem -noout -fingerprint -sha1 | sed 's/.*=//; s/://g' > $c.sha1;"
    " openssl x509 -in $c.pem -noout -startdate | sed 's/.*=//' > $c.start; done\n";

// Strips only trailing newlines and spaces. The thumbprint and date files end in a newline, and
// left on it would break every comparison and the store file names built from a thumbprint.
std::string Trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Each test makes its own certificates, so keys and thumbprints differ from run to run and have to
// be read from the files. Message boxes are caught by a hook and answered with answer_, and
// rounds_ ties what a test does to the mover's progress. A typical test calls Start, then Event
// for each change of the token, and reads the stores after each.
class MoverTest : public maintest::CMainTest {
 protected:
  void SetUp() override {
    CMainTest::SetUp();
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    UiInstallDesktopBackend();
    certs_ = tree_.Path("certs");
    testsupport::WriteFile(tree_.Path("make.sh"), kMakeCertificates);
    // The script takes the directory as $1, and set -e turns a failing command into a non-zero
    // exit. The fatal assertion here then keeps the test body from running without certificates.
    ASSERT_EQ(
        std::system(("mkdir -p " + certs_ + " && bash " + tree_.Path("make.sh") + " " + certs_).c_str()), 0);
    CertificateMoverResetForTest();
    boxes_.clear();
    // Boxes can be raised from the mover's rounds while the test reads them, so the list is filled
    // under boxLock_. The return value stands in for the button pressed.
    UiSetMessageBoxHook([this](CMessageBoxProbe& box) {
      std::lock_guard<std::mutex> guard(boxLock_);
      boxes_.push_back(box.Text());
      // Of the two kinds of box only the root question mentions a thumbprint, and that picks the
      // name for the grab.
      box.Grab(box.Text().find("Thumbprint") != std::string::npos ? "mover-root-question"
                                                                  : "mover-expiry-box");
      return answer_;
    });
  }

  void TearDown() override {
    if (getenv("MOVER_DEBUG")) std::system(("cat " + trace_ + " | tail -80; tail -40 " + log_).c_str());
    // Polling stops before the hook goes, since the hook captures this fixture and a round still
    // under way could raise a box. The clock is reset only after that, so a running round does not
    // see the time jump. Passing false leaves the copies in MY.
    StopCertificatePolling(false);
    UiSetMessageBoxHook(nullptr);
    platform::ClockResetForTest();
    CMainTest::TearDown();
  }

  std::string Der(const std::string& name) const { return certs_ + "/" + name + ".der"; }
  // The script has already cut the text up to the equals sign and the colons, so this is the bare
  // hex form that the stores list and the containers begin with.
  std::string Sha1(const std::string& name) const { return Trim(ReadFile(certs_ + "/" + name + ".sha1")); }
  std::vector<uint8_t> Bytes(const std::string& name) const {
    std::string s = ReadFile(Der(name));
    return std::vector<uint8_t>(s.begin(), s.end());
  }

  // A reader slot (1) and its group's second slot (2) with the
  // certificates given, and a soft-token slot.
  std::string Script(const std::vector<std::string>& first, const std::vector<std::string>& second = {}) {
    // An empty first list still gives slot 1 a token, only one without certificates. That differs
    // from a slot with no token at all.
    std::string script = "[slot 1]\ndescription = Test Reader 00\nlabel = Card (0001)\n";
    for (const std::string& c : first) script += "certificate = " + Der(c) + "\n";
    script += "[slot 2]\ndescription = Test Reader 00\nlabel = Card (0001)\n";
    // With no second list, slot 2 exists but is empty. The test with Enable=0 relies on this when
    // it expects slot 2 among the slots without a token.
    if (second.empty()) script += "token = no\n";
    for (const std::string& c : second) script += "certificate = " + Der(c) + "\n";
    script += "[slot 100]\ndescription = Soft Slot\nlabel = Soft\n";
    return script;
  }

  // English texts, whatever the machine's language.
  void Use(const std::string& script, const std::string& config = "") {
    // The extra configuration is appended after the Language section, so it has to open with a
    // section header of its own, or its keys would fall under Language.
    UseModule(script, "[Language]\nCurrent=English (United States)\n" + config);
  }

  // Module and configuration have to be in place before AdminInitialize and the first round read
  // them. On return one round is complete, so the stores can be checked at once.
  void Start(const std::string& script, const std::string& config = "") {
    Use(script, config);
    AdminInitialize();
    StartCertificatePolling();
    WaitRounds(1);
  }

  // Waits until the mover finished n rounds more than it had.
  void WaitRounds(uint32_t more) {
    // The target counts from the round last seen here, not from the counter's present value, so a
    // round that ends before the wait begins still counts. With rounds_ at 3 and one more asked
    // for, the target is 4; if the counter already shows 5, the wait ends at once and rounds_
    // becomes 5.
    const uint32_t target = rounds_ + more;
    // The wait gives up after 1500 sleeps of 10 ms, about 15 seconds.
    for (int i = 0; i < 1500 && CertificateMoverRounds() < target; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A fatal assertion in a helper leaves only the helper. The calling test goes on, so later
    // failures may just follow from this one.
    ASSERT_GE(CertificateMoverRounds(), target);
    rounds_ = CertificateMoverRounds();
  }

  void Event(const std::string& line) {
    Control(line);
    WaitRounds(1);
  }

  // The store is opened afresh on each call, so the result reflects the files and not the mover's
  // memory. A store that does not open gives an empty list. Comparisons depend on order, which is
  // why tests expecting two thumbprints sort them first.
  std::vector<std::string> StoreThumbprints(const char* name) {
    std::optional<platform::CCertStoreFiles> store;
    if (platform::CCertStoreFiles::Open("vrn", name, &store) != platform::CertStoreResult::kOk) return {};
    return store->Thumbprints();
  }

  // These checks are EXPECT because gtest's fatal assertions cannot be used in a function that
  // returns a value.
  platform::CertStoreProperties Properties(const char* name, const std::string& thumbprint) {
    std::optional<platform::CCertStoreFiles> store;
    platform::CertStoreProperties properties;
    EXPECT_EQ(platform::CCertStoreFiles::Open("vrn", name, &store), platform::CertStoreResult::kOk);
    EXPECT_EQ(store->Find(thumbprint, nullptr, &properties), platform::CertStoreResult::kOk) << thumbprint;
    return properties;
  }

  // Returns a copy, so the caller can examine it without holding the lock while further boxes
  // arrive.
  std::vector<std::string> Boxes() {
    std::lock_guard<std::mutex> guard(boxLock_);
    return boxes_;
  }

  std::string certs_;
  // The counter value at the last wait. It has to go back to 0 whenever a test calls
  // CertificateMoverResetForTest midway, so that the next target is counted from the fresh start.
  uint32_t rounds_ = 0;
  std::mutex boxLock_;
  std::vector<std::string> boxes_;
  // Read by the hook without the lock, so it is set before the mover starts. The root test uses 6
  // to accept and 7 to refuse.
  int answer_ = 1;
};

using Thumbprints = std::vector<std::string>;

TEST_F(MoverTest, EndEntityGoesToMyWithTheProviderAndCaToCaAndOnlyMyLosesItWhenTheTokenGoes) {
  Start(Script({"ee", "ca"}));
  EXPECT_EQ(StoreThumbprints("MY"), Thumbprints{Sha1("ee")});
  EXPECT_EQ(StoreThumbprints("CA"), Thumbprints{Sha1("ca")});
  EXPECT_TRUE(StoreThumbprints("ROOT").empty());
  platform::CertStoreProperties my = Properties("MY", Sha1("ee"));
  ASSERT_TRUE(my.hasKeyProvider);
  // The container is the thumbprint followed by the slot number in brackets, so a copy can be
  // traced to the slot it came from.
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
  // The entries and the store files are separate: the CA certificate loses its entry with the
  // token although its file stays in CA.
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
    // This copy differs from the mover's own in provider and container. It has to survive both the
    // token's removal and the stop with removal.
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
    // With KeepCertificates=0 only the foreign copy is left after the removal; with 1 the token's
    // own certificate is left beside it.
    if (keep == 1) expected.push_back(Sha1("ee"));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(StoreThumbprints("MY"), expected);
    // Stopping with removal (pause, exit) takes every copy of ours.
    StopCertificatePolling(true);
    EXPECT_EQ(StoreThumbprints("MY"), Thumbprints{Sha1("other")});
    // The foreign copy is taken out by hand, so the second pass starts from the same empty MY as
    // the first.
    ASSERT_EQ(my->Delete(Sha1("other")), platform::CertStoreResult::kOk);
  }
}

TEST_F(MoverTest, ACertificateNoLongerOnAPresentTokenLeavesMyWhateverKeepCertificatesSays) {
  // At the next start the copy of a token that went is removed too.
  Start(Script({"ee"}), "[CSP]\nKeepCertificates=1\n");
  // Stopping without removal leaves the copy of ee behind, which sets up the case: the next start
  // finds a copy whose certificate is no longer on the token in slot 1.
  StopCertificatePolling(false);
  EXPECT_EQ(StoreThumbprints("MY"), Thumbprints{Sha1("ee")});
  Use(Script({"other"}), "[CSP]\nKeepCertificates=1\n");
  // No reset happens here, so the counter runs on. Reading it again keeps rounds finished before
  // the stop from satisfying the wait for the restarted mover.
  rounds_ = CertificateMoverRounds();
  StartCertificatePolling();
  WaitRounds(1);
  EXPECT_EQ(StoreThumbprints("MY"), Thumbprints{Sha1("other")});
}

TEST_F(MoverTest, ACertificateOfTheSecondSlotOfAReaderIsRecordedOnceAcrossRounds) {
  Start(Script({}, {"ee"}));
  // Each event causes another round over an unchanged token; a second entry for the same
  // certificate would show up in the count below.
  for (int i = 0; i < 3; ++i) Event("event 2");
  std::vector<MoverEntry> entries = CertificateMoverEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].slot, 2u);
  // The entry keeps both numbers: slot 2, where the certificate lies and which the container
  // names, and base slot 1, the first of its reader, by which the group is released.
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
    // The flag is what tells the cases apart, since the usage string is expected to be the same in
    // all of them.
    EXPECT_EQ(properties.hasEnhancedKeyUsage, c.restricted);
    EXPECT_EQ(properties.enhancedKeyUsage, "");
    EXPECT_EQ(properties.keyProvider.keySpec, c.keySpec);
    std::string props =
        ReadFile(tree_.Path("home/.local/share/vrn/certstores/MY/" + Sha1(c.certificate) + ".props"));
    // On disk the restriction is a usage line with nothing after the equals sign. An unrestricted
    // certificate must not have that line, as it would read as offered for no purpose.
    EXPECT_EQ(props.find("EnhancedKeyUsage=\n") != std::string::npos, c.restricted) << props;
    StopCertificatePolling(true);
  }
}

TEST_F(MoverTest, ARootIsAskedForOnceAndARefusedOneIsNotOfferedAgain) {
  const struct {
    int answer;
    bool inRoot;
    size_t rejected;
  } cases[] = {{7, false, 1}, {6, true, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    answer_ = c.answer;
    rounds_ = 0;
    CertificateMoverResetForTest();
    {
      std::lock_guard<std::mutex> guard(boxLock_);
      boxes_.clear();
    }
    Start(Script({"root"}));
    Event("event 1");
    Event("event 1");
    std::vector<std::string> boxes = Boxes();
    // Three rounds have seen the root by now, the one in Start and two events, yet one question is
    // allowed. The assertion is fatal because boxes[0] is read next.
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(boxes[0].find(Sha1("root")), std::string::npos) << boxes[0];
    EXPECT_NE(boxes[0].find("Root"), std::string::npos) << boxes[0];
    EXPECT_EQ(StoreThumbprints("ROOT").empty(), !c.inRoot);
    EXPECT_TRUE(StoreThumbprints("MY").empty());
    EXPECT_EQ(CertificateMoverRejectedCount(), c.rejected);
    StopCertificatePolling(true);
    // A root stays in ROOT when the token goes.
    EXPECT_EQ(StoreThumbprints("ROOT").empty(), !c.inRoot);
  }
}

TEST_F(MoverTest, DirectoryFindsAreRecordedUnderTheSlotStayWhileItsTokenIsThereAndNeverGoToRoot) {
  Start(Script({"ee"}));
  // As the directory look-up hands its finds to the sink.
  std::vector<uint8_t> other = Bytes("other"), root = Bytes("root");
  // The find is passed in directly, under slot 1, with a certificate that is not on the token.
  CertificateStoreAddFound(1, other.data(), other.size(), nullptr, 0, 0);
  CertificateStoreAddFound(1, root.data(), root.size(), nullptr, 0, 0);
  EXPECT_TRUE(Boxes().empty());
  EXPECT_TRUE(StoreThumbprints("ROOT").empty());
  Thumbprints mine = {Sha1("ee"), Sha1("other")};
  std::sort(mine.begin(), mine.end());
  // A root found in a directory goes to CA without a question, unlike one on a token, which is
  // asked about and goes to ROOT.
  EXPECT_EQ(StoreThumbprints("CA"), Thumbprints{Sha1("root")});
  EXPECT_EQ(StoreThumbprints("MY"), mine);
  EXPECT_EQ(Properties("MY", Sha1("other")).keyProvider.container, Sha1("other") + " (1)");
  Event("event 1");
  // A round has compared the token with MY, and other stays although the token does not hold it. A
  // copy that once came from a token would be removed in that case.
  EXPECT_EQ(StoreThumbprints("MY"), mine);
  EXPECT_EQ(CertificateMoverEntries().size(), 3u);
  Event("remove 1");
  EXPECT_TRUE(StoreThumbprints("MY").empty());
  EXPECT_EQ(StoreThumbprints("CA"), Thumbprints{Sha1("root")});
}

// Seconds since 1970 of openssl's "Mon DD HH:MM:SS YYYY GMT".
int64_t OpensslTime(const std::string& text) {
  // The fields are zeroed first because strptime sets only what it parses. The trailing GMT is
  // left unread, and timegm takes the fields as UTC, so the machine's time zone has no effect.
  std::tm when{};
  EXPECT_NE(strptime(text.c_str(), "%b %d %H:%M:%S %Y", &when), nullptr) << text;
  return static_cast<int64_t>(timegm(&when));
}

TEST_F(MoverTest, TheExpiryWarningCountsTheWholeDaysLeftAtTheInstant) {
  const int64_t notBefore = OpensslTime(Trim(ReadFile(certs_ + "/short.start")));
  const int64_t day = 86400;
  const struct {
    const char* checkCardExpire;
    int64_t at;  // seconds after notBefore
    const char* box;
  } cases[] = {
      {"30", day + 3600, "Your card is due to expire in 9 day(s). Contact your issuer for an update."},
      {"30", 10 * day + 1, "Your card is due to expire in 0 day(s). Contact your issuer for an update."},
      {"30", 12 * day, "Your card has expired. Contact your issuer for an update."},
      {"5", day + 3600, nullptr},
      {"0", 10 * day, nullptr},
  };
  Use(Script({"short", "ca"}));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.checkCardExpire) + " at +" + std::to_string(c.at));
    Use(Script({"short", "ca"}), std::string("[Admin Utility]\nCheckCardExpire=") + c.checkCardExpire + "\n");
    AdminInitialize();
    platform::ClockResetForTest();
    platform::ClockFreezeForTest();
    // The wanted instant minus the present one gives seconds, and the advance takes milliseconds.
    // The clock is frozen first, so the time the test takes does not shift the instant.
    platform::ClockAdvanceForTest((notBefore + c.at - platform::WallNow().seconds) * 1000);
    {
      std::lock_guard<std::mutex> guard(boxLock_);
      boxes_.clear();
    }
    // CheckCardExpire is called here without a mover, so the test has to initialise the module
    // before it and finalise it after.
    ASSERT_EQ(WrapperPkcs11().Initialize(nullptr, true), CKR_OK);
    CheckCardExpire(1);
    WrapperPkcs11().Finalize(nullptr);
    std::vector<std::string> boxes = Boxes();
    if (c.box == nullptr) {
      EXPECT_TRUE(boxes.empty());
    } else {
      // Comparing the whole list also shows that the CA certificate on the same token adds no box,
      // though its 30 days are within the limit as well.
      EXPECT_EQ(boxes, std::vector<std::string>{c.box});
    }
  }
  // A round of the mover warns for the reader's first slot.
  Use(Script({"short"}), "[Admin Utility]\nCheckCardExpire=30\n");
  platform::ClockResetForTest();
  platform::ClockFreezeForTest();
  platform::ClockAdvanceForTest((notBefore + day + 3600 - platform::WallNow().seconds) * 1000);
  {
    std::lock_guard<std::mutex> guard(boxLock_);
    boxes_.clear();
  }
  rounds_ = 0;
  CertificateMoverResetForTest();
  Start(Script({"short"}), "[Admin Utility]\nCheckCardExpire=30\n");
  EXPECT_EQ(Boxes(), std::vector<std::string>{
                         "Your card is due to expire in 9 day(s). Contact your issuer for an update."});
}

TEST_F(MoverTest, EnableZeroCopiesNothingButTheTokenIsStillWatched) {
  Start(Script({"ee"}), "[CSP]\nEnable=0\n");
  EXPECT_TRUE(StoreThumbprints("MY").empty());
  EXPECT_TRUE(CertificateMoverEntries().empty());
  std::vector<CK_SLOT_ID> stopped;
  // The hook's lambda captures nothing and reaches the local list through this static pointer.
  static std::vector<CK_SLOT_ID>* record = nullptr;
  record = &stopped;
  // The present hooks are copied and one member changed, so the others set by the fixture stay in
  // force.
  MainHooks hooks = MainHooksGet();
  hooks.netControlStopSlot = [](CK_SLOT_ID slot) { record->push_back(slot); };
  MainHooksSet(hooks);
  Event("remove 1");
  // The mover runs on until TearDown. Clearing the hook first keeps later rounds from adding to
  // the list while it is searched or after it is gone.
  hooks.netControlStopSlot = nullptr;
  MainHooksSet(hooks);
  // Session control hears of every slot without a token, the removed one too.
  EXPECT_NE(std::find(stopped.begin(), stopped.end(), 1u), stopped.end());
  EXPECT_NE(std::find(stopped.begin(), stopped.end(), 2u), stopped.end());
}

TEST_F(MoverTest, StoppingTracesItsStepsAndAStartStopsTheRunningMover) {
  Start(Script({"ee"}));
  // The second start comes while the first mover is running, so it has to stop that one before its
  // own begins.
  StartCertificatePolling();
  WaitRounds(1);
  StopCertificatePolling(false);
  // With nothing running any more this call has to return normally; it adds a completion line but
  // no further "Polling stopped".
  StopCertificatePolling(false);
  const std::vector<std::string> lines = TraceLines("Certificate Store - ");
  auto count = [&](const std::string& text) { return std::count(lines.begin(), lines.end(), text); };
  EXPECT_EQ(count("Certificate Store - Starting certificate polling"), 2);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            // Only the beginning is compared, because the text after the bracket
                            // is not fixed here.
                            return line.rfind("Certificate Store - Certificate polling started (", 0) == 0;
                          }),
            2);
  EXPECT_EQ(count("Certificate Store - Polling stopped"), 2);
  EXPECT_EQ(count("Certificate Store - Certificate polling stopped"), 2);
  // Completion is traced for stops that find nothing running too, hence four of these against two
  // movers actually stopped.
  EXPECT_EQ(count("Certificate Store - Stopping certificate polling completed"), 4);
  EXPECT_FALSE(CertificatePollingRunning());
  // Stopped without removal, the copy stays until the next start.
  EXPECT_EQ(StoreThumbprints("MY"), Thumbprints{Sha1("ee")});
}

}  // namespace
