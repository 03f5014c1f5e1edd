// The PIN dialogs on the card bench (run through tests/sim/harness): a
// reader with a PIN pad (the test PC/SC library over the simulated card)
// that takes the PIN on its keypad, wrong PINs the card counts itself, the
// unlock code, and a card taken out while a dialog is open.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "common/pkcs11/helper_pkcs11_session.h"
#include "main/dialogs/dlg_change_pin.h"
#include "main/dialogs/dlg_enter_pin.h"
#include "main/dialogs/dlg_pin_templates.h"
#include "main/dialogs/dlg_show.h"
#include "tests/card/run_program.h"
#include "tests/main/dialogs/dialog_fixture.h"

namespace {

using dialogtest::CBoxes;
using dialogtest::OnShown;
using dialogtest::Text;

constexpr const char* kCardLabel = "Simulated SetCOS";
constexpr const char* kCardPin = "1234";
constexpr const char* kPuk = "12345678";
constexpr uint32_t kTextCancelled = 2003, kTextIncorrect = 2006, kTextChanged = 2105, kTextUnlocked = 2106;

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
  EXPECT_EQ(prompt, DlgFormatText(1524, kCardLabel));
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
  EXPECT_EQ(boxes.texts, (std::vector<std::string>{Text(kTextCancelled)}));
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
  EXPECT_EQ(prompt, DlgFormatText(1532, kCardLabel));
  EXPECT_EQ(boxes.Count(kTextChanged), 1) << ::testing::PrintToString(boxes.texts);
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
  EXPECT_EQ(boxes.Count(kTextIncorrect), 3) << ::testing::PrintToString(boxes.texts);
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
  EXPECT_EQ(boxes.Count(kTextUnlocked), 1);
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

}  // namespace
