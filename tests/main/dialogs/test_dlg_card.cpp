// The PIN dialogs on the card bench (run through tests/sim/harness): a
// reader with a PIN pad (the test PC/SC library over the simulated card)
// that takes the PIN on its keypad, wrong PINs the card counts itself, the
// unlock code, and a card taken out while a dialog is open.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "common/base/config.h"
#include "common/pkcs11/helper_pkcs11_session.h"
#include "common/res/text_ids.h"
#include "main/dialogs/dlg_change_pin.h"
#include "main/dialogs/dlg_enter_pin.h"
#include "main/dialogs/dlg_pin_templates.h"
#include "main/dialogs/dlg_show.h"
#include "main/dialogs/dlg_view_token.h"
#include "main/dialogs/res/text_ids.h"
#include "tests/card/run_program.h"
#include "tests/main/dialogs/dialog_fixture.h"

namespace {

using dialogtest::CBoxes;
using dialogtest::OnShown;
using dialogtest::Text;

constexpr const char* kCardLabel = "Simulated SetCOS";
constexpr const char* kCardPin = "1234";
constexpr const char* kPuk = "12345678";
// The module over the bench's readers; the card's slot is found by its label.
class CardDialogTest : public dialogtest::TokenDialogTest {
 protected:
  void SetUp() override {
    if (std::getenv(Bench()) == nullptr) GTEST_SKIP() << "run through tests/sim/harness";
    dialogtest::TokenDialogTest::SetUp();
    if (HasFatalFailure()) return;
    CK_SLOT_ID slots[16];
    CK_ULONG count = 16;
    ASSERT_EQ(WrapperPkcs11().GetSlotList(CK_TRUE, slots, &count), CKR_OK);
    for (CK_ULONG i = 0; i < count; ++i) {
      HelperTokenInfo info;
      if (HelperPkcs11GetTokenInfo(slots[i], &info) == CKR_OK && std::string(info.label) == kCardLabel) {
        slot_ = slots[i];
      }
    }
    ASSERT_NE(slot_, 0u) << "no card token";
  }
  virtual const char* Bench() { return "SIM_CTL"; }
  std::string MachineFile() override {
    return "[Install]\nDirectory=" + tree_.Path("lib") + "/\n[Pkcs11]\nInsertEmptySlots=0\n" + ModuleTrace() +
           MachineExtra();
  }
  bool SetPinFirst() override { return false; }
  bool LoggedIn() { return HelperPkcs11IsLoggedIn(slot_); }
  // pkcs11-tool logs in on the card in a new process.
  bool ToolLogsIn(const std::string& pin) {
    return helpertest::Run(std::string("pkcs11-tool --module ") + VRN_MODULE + " --slot " +
                           std::to_string(slot_) + " --login --pin " + pin + " -O")
               .status == 0;
  }

  CK_SLOT_ID slot_ = 0;
};

// The test PC/SC library's pin-pad reader holding the terminal card. The
// library stays loaded for the whole program and reads its script once, so
// script, keypad and log live in the bench's run folder, not in a test's tree.
class PinPadDialogTest : public CardDialogTest {
 protected:
  const char* Bench() override { return "SIM_TERMINAL_PORT"; }
  static std::string RunFile(const char* name) { return std::string(std::getenv("SIM_DIR")) + "/" + name; }
  std::string MachineExtra() override {
    const std::string script = RunFile("dialog-pcsc-script");
    testsupport::WriteFile(script, std::string("reader Pin Pad Reader\nsimcard 0 ") +
                                       std::getenv("SIM_TERMINAL_PORT") +
                                       "\nfeatures 0 06 04 42 33 00 06 07 04 42 33 00 07\nkeypad 0 " +
                                       RunFile("dialog-keypad") + "\n");
    setenv("VRN_FAKE_PCSC_SCRIPT", script.c_str(), 1);
    setenv("VRN_FAKE_PCSC_LOG", RunFile("dialog-pcsc-log").c_str(), 1);
    testsupport::WriteFile(RunFile("dialog-pcsc-log"), "");
    return std::string("[PCSC]\nLibrary=") + VRN_FAKE_PCSC + "\n[Smart Card Reader]\nPoll=0\nCheckPinPad=1\n";
  }
  void Keypad(const std::string& entries) { testsupport::WriteFile(RunFile("dialog-keypad"), entries); }
  std::string PcscLog() { return testsupport::ReadFile(RunFile("dialog-pcsc-log")); }
};

TEST_F(PinPadDialogTest, TheReaderTakesThePinAndTheDialogLogsInWithoutTyping) {
  ASSERT_TRUE(HelperPkcs11HasPinPad(slot_));
  Keypad("1234\n");
  int shown = 0;
  std::string prompt;
  std::vector<std::string> buttons;
  OnShown([&](CDialogProbe& probe) {
    ++shown;
    EXPECT_EQ(probe.Id(), kDlgPinPad);
    prompt = probe.Text(kCtlPinPrompt);
    buttons = uitest::ButtonTexts(probe.Window());
    probe.Grab("enter-pin-pin-pad");
  });
  PinDialogContext context;
  context.slot = static_cast<uint32_t>(slot_);
  context.purpose = 1;
  EXPECT_EQ(DlgEnterPin(0, &context), 1);
  EXPECT_EQ(shown, 1);
  EXPECT_TRUE(LoggedIn());
  EXPECT_EQ(context.pin[0], '\0') << "nothing was typed into the dialog";
  EXPECT_EQ(prompt, DlgFormatText(DialogText::kEnterPinPadPrompt, kCardLabel));
  EXPECT_TRUE(buttons.empty());
  EXPECT_NE(PcscLog().find("keypad typed 4"), std::string::npos) << PcscLog();
}

TEST_F(PinPadDialogTest, ACancelOnTheKeypadEndsTheDialogAtOnce) {
  Keypad("cancel\n");
  CBoxes boxes("enter-pin-pin-pad-cancel");
  EXPECT_EQ(
      [&] {
        PinDialogContext context;
        context.slot = static_cast<uint32_t>(slot_);
        return DlgEnterPin(0, &context);
      }(),
      2);
  EXPECT_EQ(boxes.texts, (std::vector<std::string>{Text(CommonText::kCancelled)}));
  EXPECT_FALSE(LoggedIn());
}

TEST_F(PinPadDialogTest, ChangeAndUnlockRunOnTheKeypad) {
  Keypad("1234 5678\n5678\n");
  CBoxes boxes;
  std::string prompt;
  OnShown([&](CDialogProbe& probe) {
    EXPECT_EQ(probe.Id(), kDlgPinPad);
    prompt = probe.Text(kCtlPinPrompt);
    probe.Grab("change-pin-pin-pad");
  });
  EXPECT_EQ(DlgChangePin(0, slot_), 1);
  EXPECT_EQ(prompt, DlgFormatText(DialogText::kChangePinPadPrompt, kCardLabel));
  EXPECT_EQ(boxes.Count(DialogText::kPasswordChanged), 1) << ::testing::PrintToString(boxes.texts);
  EXPECT_NE(PcscLog().find("keypad typed 4 4"), std::string::npos) << PcscLog();
  // The new PIN is the one the keypad logs in with.
  OnShown([](CDialogProbe&) {});
  PinDialogContext context;
  context.slot = static_cast<uint32_t>(slot_);
  EXPECT_EQ(DlgEnterPin(0, &context), 1);
  EXPECT_TRUE(LoggedIn());
}

// Wrong PINs typed for a card: the card counts them, the dialog stays open.
// Then the unlock code gives the card a new PIN, which a new process uses.
TEST_F(CardDialogTest, WrongPinsStayInTheDialogAndTheUnlockCodeSetsANewPin) {
  CBoxes boxes("enter-pin-card-wrong");
  std::vector<bool> open;
  OnShown([&](CDialogProbe& probe) {
    for (int i = 0; i < 4; ++i) {
      probe.SetText(kCtlPin, "9999");
      probe.Click(kCtlOk);
      open.push_back(!probe.Dialog()->Ended());
    }
    probe.Click(kCtlCancel);
  });
  PinDialogContext context;
  context.slot = static_cast<uint32_t>(slot_);
  EXPECT_EQ(DlgEnterPin(0, &context), 2);
  EXPECT_EQ(open, (std::vector<bool>{true, true, true, true}));
  // The card's three tries, then its blocked PIN.
  EXPECT_EQ(boxes.Count(CommonText::kPasswordIncorrect), 3) << ::testing::PrintToString(boxes.texts);
  EXPECT_EQ(boxes.Count(2009), 1) << ::testing::PrintToString(boxes.texts);

  boxes.texts.clear();
  std::string title, labels;
  OnShown([&](CDialogProbe& probe) {
    EXPECT_EQ(probe.Id(), kDlgChangePin);
    title = probe.Title();
    labels = probe.Text(kCtlChangePrompt) + "|" + probe.Text(kCtlOldLabel) + "|" + probe.Text(kCtlNewLabel) +
             "|" + probe.Text(kCtlConfirmLabel);
    probe.SetText(kCtlOldPin, "87654321");
    probe.SetText(kCtlNewPin, "4321");
    probe.SetText(kCtlConfirmPin, "4321");
    probe.Click(kCtlOk);
    probe.SetText(kCtlOldPin, kPuk);
    probe.SetText(kCtlNewPin, "4321");
    probe.SetText(kCtlConfirmPin, "4321");
    probe.Grab("unlock-pin");
    probe.Click(kCtlOk);
  });
  EXPECT_EQ(DlgUnlockPin(0, slot_), 1);
  EXPECT_EQ(title, "Unlock Password - Varnel");
  EXPECT_EQ(labels,
            "Unlock password for Simulated SetCOS:|Enter unlock password:|Enter password:|Confirm password:");
  ASSERT_EQ(boxes.texts.size(), 2u) << ::testing::PrintToString(boxes.texts);
  EXPECT_EQ(boxes.Count(DialogText::kPasswordUnlocked), 1);
  EXPECT_TRUE(dialogtest::Traced(trace_, "Unlock Pin - Failed to change pin for slot"));
  WrapperPkcs11().Finalize(nullptr);
  EXPECT_TRUE(ToolLogsIn("4321"));
  EXPECT_FALSE(ToolLogsIn(kCardPin));
}

// The card leaves the reader while a dialog waits for the user: the dialog
// notices at its next watch and ends as cancelled.
TEST_F(CardDialogTest, TakingTheCardOutCancelsAnOpenDialog) {
  const struct {
    const char* name;
    std::function<int()> show;
  } cases[] = {
      {"enter-pin",
       [this] {
         PinDialogContext context;
         context.slot = static_cast<uint32_t>(slot_);
         return DlgEnterPin(0, &context);
       }},
      {"change-pin", [this] { return DlgChangePin(0, slot_); }},
      {"unlock-pin", [this] { return DlgUnlockPin(0, slot_); }},
  };
  for (const auto& c : cases) {
    std::atomic<int64_t> removedAt{0};
    std::thread remover;
    OnShown([&](CDialogProbe& probe) {
      probe.Grab(std::string(c.name) + "-card");
      remover = std::thread([&] {
        EXPECT_EQ(RunProgram({"simctl", "remove"}), 0);
        removedAt = platform::MonotonicMilliseconds();
      });
    });
    const int result = c.show();
    const int64_t endedAt = platform::MonotonicMilliseconds();
    remover.join();
    EXPECT_EQ(result, 2) << c.name;
    ASSERT_NE(removedAt.load(), 0) << c.name;
    // pcscd and the module each poll the reader; the dialog watches every
    // 666 ms. A generous bound, never a tight window.
    EXPECT_LT(endedAt - removedAt, 5000) << c.name;
    std::printf("%s: ended %lld ms after the card left\n", c.name,
                static_cast<long long>(endedAt - removedAt));
    ASSERT_EQ(RunProgram({"simctl", "insert"}), 0);
    HelperTokenInfo info;
    ASSERT_TRUE(UiWaitUntil([&] { return HelperPkcs11GetTokenInfo(slot_, &info) == CKR_OK; }, 10000, 100));
  }
}

// A card reader's slot and the card library named by [Atr] LastAtr: its
// viewer shows the token when the machine lists the library and its
// signature holds; otherwise the dialog shows.
class CardViewTest : public CardDialogTest {
 protected:
  void SetUp() override {
    CardDialogTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    setenv("VRN_TEST_CARDVIEW_LOG", Log().c_str(), 1);
    // A copy with its signature broken in the last byte, listed too.
    namespace fs = std::filesystem;
    fs::copy_file(VRN_CARD_VIEW, Unsigned());
    std::string bytes = testsupport::ReadFile(Unsigned());
    bytes.back() = static_cast<char>(bytes.back() ^ 0x01);
    testsupport::WriteFile(Unsigned(), bytes);
    fs::permissions(Unsigned(), fs::perms::owner_read | fs::perms::owner_write);
    fs::copy_file(VRN_CARD_VIEW, Unlisted());
  }
  void TearDown() override {
    unsetenv("VRN_TEST_CARDVIEW_LOG");
    unsetenv("VRN_TEST_CARDVIEW_RESULT");
    CardDialogTest::TearDown();
  }
  std::string MachineExtra() override {
    return "[Card Libraries]\n1=" + std::string(VRN_CARD_VIEW) + "\n2=" + Unsigned() + "\n";
  }
  std::string Log() { return tree_.Path("cardview.log"); }
  std::string Unsigned() { return tree_.Path("unsigned-cardview.so"); }
  std::string Unlisted() { return tree_.Path("unlisted-cardview.so"); }
  // What the card's identification wrote, with the library's path.
  void LastAtr(const std::string& library) {
    ASSERT_EQ(ConfigSetString("Atr", "LastAtr",
                              ("3B9F96801FC00068104405014649534531C80100008F:" + library).c_str()),
              kConfigOk);
  }
};

TEST_F(CardViewTest, TheCardLibrarysViewerTakesTheSlotWhenItAnswersZero) {
  const auto fields = dialogtest::ToolFields(
      helpertest::Run(std::string("pkcs11-tool --module ") + VRN_MODULE + " -T").output, slot_);
  ASSERT_EQ(fields.count("token label"), 1u);
  const struct {
    const char* name;
    std::string library;
    const char* result;
    bool dialog;
    std::string log;
  } cases[] = {
      {"viewer-answers-0", VRN_CARD_VIEW, "0", false, "CardView " + std::to_string(slot_) + "\n"},
      {"viewer-answers-1", VRN_CARD_VIEW, "1", true, "CardView " + std::to_string(slot_) + "\n"},
      {"not-a-machine-card-library", Unlisted(), "0", true, ""},
      {"signature-broken", Unsigned(), "0", true, ""},
  };
  for (const auto& c : cases) {
    testsupport::WriteFile(Log(), "");
    setenv("VRN_TEST_CARDVIEW_RESULT", c.result, 1);
    LastAtr(c.library);
    int shown = 0;
    std::string values;
    OnShown([&](CDialogProbe& probe) {
      ++shown;
      values = probe.Text(kCtlTokenValues);
      if (c.dialog) probe.Grab(std::string("view-token-card-") + c.name);
      probe.Click(1);
    });
    DlgViewToken(0, slot_);
    EXPECT_EQ(shown, c.dialog ? 1 : 0) << c.name;
    EXPECT_EQ(testsupport::ReadFile(Log()), c.log) << c.name;
    if (!c.dialog) continue;
    // What pkcs11-tool shows of the card, its serial number in groups of four.
    std::string serial = fields.at("serial num");
    for (size_t at = serial.size() - 4; at > 0 && at < serial.size(); at -= 4) serial.insert(at, " ");
    // A SetCOS model gives its version as major, then minor's two digits.
    int major = 0, minor = 0;
    ASSERT_EQ(std::sscanf(fields.at("hardware version").c_str(), "%d.%d", &major, &minor), 2);
    const std::string version =
        std::to_string(major) + "." + std::to_string(minor / 10) + "." + std::to_string(minor % 10);
    EXPECT_EQ(values, fields.at("token label") + "\n\n" + serial + "\n\n" + fields.at("token manufacturer") +
                          "\n\n" + fields.at("token model") + " " + version)
        << c.name;
  }
  EXPECT_TRUE(
      dialogtest::Traced(trace_, "DlgViewToken - '" + Unlisted() + "' is not a card library of the machine"));
  EXPECT_TRUE(dialogtest::Traced(trace_, "DlgViewToken - Invalid signature on '" + Unsigned() + "'"));
}

}  // namespace
