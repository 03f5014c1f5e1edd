// What the certificate mover asks and tells the user, on Qt's offscreen
// platform with the real dialogs: the question before a token's root
// enters ROOT, the expiry warning at a fixed instant of the clock, the
// change-PIN dialog of a token whose PIN must change, and the directory
// finds that never bring a question.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "main/dialogs/dlg_change_pin.h"
#include "main/dialogs/dlg_pin_templates.h"
#include "main/main_hooks.h"
#include "main/ui/dlg_probe.h"
#include "main/ui/ui_desktop.h"
#include "main/ui/ui_hooks.h"
#include "tests/main/taskbar/mover_fixture.h"
#include "tests/main/ui/texts_fit.h"

namespace {

using movertest::Thumbprints;
using movertest::Trim;
using testsupport::ReadFile;

// Drives the certificate mover with Qt dialogs on the offscreen platform and checks what the user
// is asked and told. The fixture answers message boxes through a hook that records each text in
// boxes_ and returns answer_. Tests set the answer, clear the record, run rounds by Restart and
// Event, then compare the boxes with the store contents. The expiry tests also freeze the clock
// and call CheckCardExpire directly, with no mover running. Hooks are process-wide and capture
// test state, so polling has to stop before they are taken off.
class MoverPromptTest : public movertest::CMoverTest {
 protected:
  // The platform variable is set before the desktop backend is installed, since Qt picks its
  // platform plugin when the application object is created.
  void SetUp() override {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    UiInstallDesktopBackend();
    CMoverTest::SetUp();
    UiSetMessageBoxHook([this](CMessageBoxProbe& box) {
      std::lock_guard<std::mutex> guard(boxLock_);
      boxes_.push_back(box.Text());
      // Only the picture's name depends on the text: a box mentioning "Thumbprint" is taken for
      // the root question, any other gets the name the test left in boxPicture_.
      box.Grab(box.Text().find("Thumbprint") != std::string::npos ? "mover-root-question" : boxPicture_);
      return answer_;
    });
  }

  // Polling stops first because a round may still be inside a hook that uses this object; only
  // then are the hooks cleared.
  void TearDown() override {
    StopCertificatePolling(false);
    UiSetMessageBoxHook(nullptr);
    UiSetDialogHook(nullptr);
    MainHooks hooks = MainHooksGet();
    hooks.changePin = nullptr;
    MainHooksSet(hooks);
    CMoverTest::TearDown();
  }

  // Returns a copy taken under the lock, so a test can examine it while the mover goes on adding
  // boxes.
  std::vector<std::string> Boxes() {
    std::lock_guard<std::mutex> guard(boxLock_);
    return boxes_;
  }

  void ClearBoxes() {
    std::lock_guard<std::mutex> guard(boxLock_);
    boxes_.clear();
  }

  // Guards boxes_, which the hook fills during the mover's rounds while the test thread reads it.
  // answer_ and boxPicture_ are outside the lock, so tests set them while no mover runs.
  std::mutex boxLock_;
  std::vector<std::string> boxes_;
  std::string boxPicture_ = "mover-expiry-box";
  int answer_ = 1;
};

// Each case runs three rounds, one from Restart and two from events, and expects a single box.
// Answer 7 refuses the root and 6 lets it into ROOT. The refusal has to come first: an accepted
// root stays in ROOT even after stopping with removal, and would spoil the check that ROOT is
// empty.
TEST_F(MoverPromptTest, ARootIsAskedForOnceAndARefusedOneIsNotOfferedAgain) {
  const struct {
    int answer;
    bool inRoot;
    size_t rejected;
  } cases[] = {{7, false, 1}, {6, true, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    answer_ = c.answer;
    ClearBoxes();
    // Restart also empties the rejected list; otherwise the root refused in the first case would
    // not be offered in the second.
    Restart(Script({"root"}));
    Event("event 1");
    Event("event 1");
    std::vector<std::string> boxes = Boxes();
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

// A subject is the token's to choose: a "%s" in it stays text and takes
// no place of the thumbprint's.
TEST_F(MoverPromptTest, TheRootQuestionShowsASubjectWithAPlaceholderAsItIs) {
  const std::string folder = tree_.Path("odd");
  ASSERT_EQ(std::system(("mkdir -p " + folder + " && cd " + folder +
                         " && openssl req -x509 -newkey rsa:1024 -nodes -keyout k.pem -subj '/CN=100%s sure'"
                         " -days 30 -outform DER -out c.der 2>/dev/null && openssl x509 -inform DER -in c.der"
                         " -noout -fingerprint -sha1 | sed 's/.*=//; s/://g' > c.sha1")
                            .c_str()),
            0);
  const std::string der = testsupport::ReadFile(folder + "/c.der");
  capi::CertContextPtr certificate =
      capi::CCertContext::Create(reinterpret_cast<const uint8_t*>(der.data()), der.size());
  ASSERT_TRUE(certificate);
  answer_ = 7;
  // Called directly, with no mover started, so the answer comes back as the return value and
  // nothing depends on rounds.
  EXPECT_FALSE(CertificateConfirmRoot(*certificate));
  std::vector<std::string> boxes = Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  const std::string& text = boxes[0];
  const size_t subject = text.find("100%s sure");
  ASSERT_NE(subject, std::string::npos) << text;
  const size_t thumbprint = text.find(Trim(testsupport::ReadFile(folder + "/c.sha1")));
  ASSERT_NE(thumbprint, std::string::npos) << text;
  // Had the subject's "%s" been taken as a placeholder, the thumbprint would have landed inside
  // the subject instead of after it.
  EXPECT_GT(thumbprint, subject) << text;
  // The search begins behind the subject, so its own "%s" does not count; one found later would be
  // a placeholder left unfilled.
  EXPECT_EQ(text.find("%s", subject + std::strlen("100%s sure")), std::string::npos) << text;
}

TEST_F(MoverPromptTest, DirectoryFindsAreRecordedUnderTheSlotWithoutAQuestionAndNeverGoToRoot) {
  Start(Script({"ee"}));
  // As the directory look-up hands its finds to the sink.
  std::vector<uint8_t> other = Bytes("other"), root = Bytes("root");
  // The sink is called for slot 1 without key data. The stores are read straight afterwards, with
  // no round awaited in between.
  CertificateStoreAddFound(1, other.data(), other.size(), nullptr, 0, 0);
  CertificateStoreAddFound(1, root.data(), root.size(), nullptr, 0, 0);
  EXPECT_TRUE(Boxes().empty());
  EXPECT_TRUE(StoreThumbprints("ROOT").empty());
  Thumbprints mine = {Sha1("ee"), Sha1("other")};
  std::sort(mine.begin(), mine.end());
  EXPECT_EQ(StoreThumbprints("CA"), Thumbprints{Sha1("root")});
  EXPECT_EQ(StoreThumbprints("MY"), mine);
  EXPECT_EQ(Properties("MY", Sha1("other")).keyProvider.container, Sha1("other") + " (1)");
  // One more round must not clear the finds away, although the token itself holds only ee. The
  // three entries are ee, other and root.
  Event("event 1");
  EXPECT_EQ(StoreThumbprints("MY"), mine);
  EXPECT_EQ(CertificateMoverEntries().size(), 3u);
  Event("remove 1");
  EXPECT_TRUE(StoreThumbprints("MY").empty());
  EXPECT_EQ(StoreThumbprints("CA"), Thumbprints{Sha1("root")});
}

// Seconds since 1970 of openssl's "Mon DD HH:MM:SS YYYY GMT".
int64_t OpensslTime(const std::string& text) {
  // strptime sets only the fields it parses, so the struct starts zeroed. The format ends at the
  // year and leaves " GMT" unread; timegm then takes the fields as UTC, where mktime would apply
  // the local zone.
  std::tm when{};
  EXPECT_NE(strptime(text.c_str(), "%b %d %H:%M:%S %Y", &when), nullptr) << text;
  return static_cast<int64_t>(timegm(&when));
}

// The short certificate lives 11 days. At one day and an hour, 9 days and 23 hours remain, shown
// as 9; at ten days and a second, less than a day remains, shown as 0; at twelve days it has
// expired. With a limit of 5, the 9 days left bring no box, and a limit of 0 brings none even with
// one day left.
TEST_F(MoverPromptTest, TheExpiryWarningCountsTheWholeDaysLeftAtTheInstant) {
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
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.checkCardExpire) + " at +" + std::to_string(c.at));
    // The ca certificate, with 28 whole days left in the first case, is also within the limit of
    // 30, yet no box of its own is expected.
    Use(Script({"short", "ca"}), std::string("[Admin Utility]\nCheckCardExpire=") + c.checkCardExpire + "\n");
    AdminInitialize();
    platform::ClockResetForTest();
    platform::ClockFreezeForTest();
    // The advance is relative and in milliseconds, so the distance is measured from the clock just
    // reset and frozen; without the reset, the previous case's shift would still be in it.
    platform::ClockAdvanceForTest((notBefore + c.at - platform::WallNow().seconds) * 1000);
    ClearBoxes();
    // No mover runs here to open the module, so the test initializes and finalizes it around the
    // check.
    ASSERT_EQ(WrapperPkcs11().Initialize(nullptr, true), CKR_OK);
    CheckCardExpire(1);
    WrapperPkcs11().Finalize(nullptr);
    std::vector<std::string> boxes = Boxes();
    if (c.box == nullptr) {
      EXPECT_TRUE(boxes.empty());
    } else {
      EXPECT_EQ(boxes, std::vector<std::string>{c.box});
    }
  }
  // A round of the mover warns for the reader's first slot.
  platform::ClockResetForTest();
  platform::ClockFreezeForTest();
  platform::ClockAdvanceForTest((notBefore + day + 3600 - platform::WallNow().seconds) * 1000);
  ClearBoxes();
  Restart(Script({"short"}), "[Admin Utility]\nCheckCardExpire=30\n");
  EXPECT_EQ(Boxes(), std::vector<std::string>{
                         "Your card is due to expire in 9 day(s). Contact your issuer for an update."});
}

// The expiry warnings and the root question in each language: every text
// fits its box; a picture of each.
TEST_F(MoverPromptTest, TheWarningsAndTheRootQuestionHoldTheirTextsInEachLanguage) {
  const int64_t notBefore = OpensslTime(Trim(ReadFile(certs_ + "/short.start")));
  // Faults found in each box, keyed by picture name; the hook reads picture to know which box it
  // is measuring.
  std::map<std::string, std::vector<std::string>> clipped;
  std::string picture;
  UiSetMessageBoxHook([&](CMessageBoxProbe& box) {
    std::lock_guard<std::mutex> guard(boxLock_);
    boxes_.push_back(box.Text());
    clipped[picture] = textsfit::TextFaults(box.Widget());
    box.Grab(textsfit::PictureName(picture));
    // Answering 7 refuses the root, so ROOT stays without it from one language to the next.
    return 7;
  });
  for (const std::string& language : textsfit::Languages()) {
    for (int64_t at : {int64_t{86400 + 3600}, int64_t{12 * 86400}}) {
      picture = at < 86400 * 10 ? "mover-expiry-box" : "mover-expired-box";
      Use(Script({"short", "ca"}), "[Admin Utility]\nCheckCardExpire=30\n");
      AdminInitialize();
      // Selected after AdminInitialize, because Use has just written English into the
      // configuration.
      ASSERT_TRUE(Language().SelectLanguage(language.c_str()));
      platform::ClockResetForTest();
      platform::ClockFreezeForTest();
      platform::ClockAdvanceForTest((notBefore + at - platform::WallNow().seconds) * 1000);
      ClearBoxes();
      ASSERT_EQ(WrapperPkcs11().Initialize(nullptr, true), CKR_OK);
      CheckCardExpire(1);
      WrapperPkcs11().Finalize(nullptr);
      // Only the number of boxes is compared, as the wording differs by language.
      EXPECT_EQ(Boxes().size(), 1u) << picture << " " << language;
    }
    platform::ClockResetForTest();
    picture = "mover-root-question";
    // The mover's start reads the language again: the user's choice.
    testsupport::WriteConfigFile(false, "[Language]\nCurrent=" + language + "\n");
    ClearBoxes();
    Restart(Script({"root"}));
    Event("event 1");
    EXPECT_EQ(Boxes().size(), 1u) << picture << " " << language;
    // The mover is stopped before clipped is read and cleared, since its hook writes to that map.
    StopCertificatePolling(true);
    for (const auto& [box, cut] : clipped)
      EXPECT_EQ(cut, std::vector<std::string>{}) << box << " " << language;
    clipped.clear();
  }
}

// Two rounds run in each case. A confirmed change clears the token's flag, so the second round
// asks nothing; a cancelled one leaves it set and the dialog comes twice. InitChangePin=0
// suppresses the dialog, while Enable=0 stops only the copying, so MY stays empty but the PIN is
// still asked for.
TEST_F(MoverPromptTest, ATokenWhosePinMustChangeBringsTheChangeDialogUntilItIsChanged) {
  MainHooks hooks = MainHooksGet();
  hooks.changePin = DlgChangePin;
  MainHooksSet(hooks);
  const struct {
    const char* name;
    const char* flag;    // the token's CKF_USER_PIN_TO_BE_CHANGED
    const char* config;  // [CSP] lines
    bool change;         // the user types the PINs and clicks OK, else Cancel
    int dialogs;         // over the first round and one event
    bool mustChangeAfter;
    size_t inMy;
  } cases[] = {
      {"changed at once", "yes", "", true, 1, false, 1},
      {"cancelled, asked again", "yes", "", false, 2, true, 1},
      {"no prompt by the setting", "yes", "InitChangePin=0\n", true, 0, true, 1},
      {"asked though nothing is copied", "yes", "Enable=0\n", true, 1, false, 0},
      {"a token that needs no change", "no", "", true, 0, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex lock;
    int shown = 0;
    std::string prompt;
    UiSetDialogHook([&](CDialogProbe& probe) {
      // The hook also hears other dialog events; acting on kShown alone counts each dialog once.
      if (probe.Event() != DialogEvent::kShown) return;
      {
        std::lock_guard<std::mutex> guard(lock);
        ++shown;
        prompt = probe.Text(kCtlChangePrompt);
      }
      if (!c.change) {
        probe.Click(kCtlCancel);
        return;
      }
      probe.SetText(kCtlOldPin, "1234");
      probe.SetText(kCtlNewPin, "5678");
      probe.SetText(kCtlConfirmPin, "5678");
      probe.Grab("mover-change-pin");
      probe.Click(kCtlOk);
    });
    boxPicture_ = "mover-pin-changed-box";
    ClearBoxes();
    Restart(Script({"ee"}, {}, std::string("change_pin = ") + c.flag + "\n"),
            std::string("[CSP]\n") + c.config);
    Event("event 1");
    {
      std::lock_guard<std::mutex> guard(lock);
      EXPECT_EQ(shown, c.dialogs);
      if (shown > 0) {
        EXPECT_EQ(prompt, "Change password for Card (0001):");
      }
    }
    EXPECT_EQ(StoreThumbprints("MY").size(), c.inMy);
    EXPECT_EQ(Calls("C_SetPIN"), c.dialogs > 0 && c.change ? 1u : 0u);
    StopCertificatePolling(true);
    // The module is opened again after the mover has stopped, to read the flag from the token
    // itself rather than infer it from the dialogs.
    ASSERT_EQ(WrapperPkcs11().Initialize(nullptr, true), CKR_OK);
    CK_TOKEN_INFO info{};
    ASSERT_EQ(WrapperPkcs11().GetTokenInfo(1, &info), CKR_OK);
    EXPECT_EQ((info.flags & CKF_USER_PIN_TO_BE_CHANGED) != 0, c.mustChangeAfter);
    WrapperPkcs11().Finalize(nullptr);
    // The hook refers to this iteration's locals, so it goes before they do.
    UiSetDialogHook(nullptr);
  }
}

}  // namespace
