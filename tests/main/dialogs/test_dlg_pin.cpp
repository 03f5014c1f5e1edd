// The PIN dialogs on our own module's soft token (PIN 1234): typed logins,
// the three tries, the context's PIN copy, the password variant, change PIN
// judged by pkcs11-tool in a new process, and the token helpers' prompt.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "common/base/host_services.h"
#include "common/pkcs11/helper_pkcs11_session.h"
#include "common/res/text_ids.h"
#include "main/dialogs/dlg_change_pin.h"
#include "main/dialogs/dlg_enter_pin.h"
#include "main/dialogs/dlg_enter_pin_ex.h"
#include "main/dialogs/dlg_pin_page.h"
#include "main/dialogs/dlg_pin_prompt.h"
#include "main/dialogs/dlg_pin_templates.h"
#include "main/dialogs/dlg_show.h"
#include "main/dialogs/res/text_ids.h"
#include "main/ui/message_box_model.h"
#include "main/ui/res/text_ids.h"
#include "tests/main/dialogs/dialog_fixture.h"

namespace {

using dialogtest::CBoxes;
using dialogtest::kPin;
using dialogtest::kSoftSlot;
using dialogtest::OnShown;
using dialogtest::Text;

// Adds to the token fixture what these tests repeat: asking the module for the login state,
// logging out between rounds, setting up the picture form, and trying a PIN through pkcs11-tool.
// The dialogs' return values run through the whole file: 1 when the user got through, 2 when the
// dialog was cancelled, ran out of tries or could not start.
class PinDialogTest : public dialogtest::TokenDialogTest {
 protected:
  // Asks for the slot's login state through the module helper, so a test can compare the dialog's
  // result with what really happened on the token.
  bool LoggedIn() { return HelperPkcs11IsLoggedIn(kSoftSlot); }
  // Login state in PKCS #11 belongs to the application and the token, not to one session, so a
  // fresh session can undo the login a dialog made. The result of Logout is dropped, which lets
  // the call pass when nobody is logged in. A failing ASSERT here leaves only this helper, not the
  // calling test.
  void LogOut() {
    helperpkcs11::CSession session;
    ASSERT_EQ(session.Open(kSoftSlot, false), CKR_OK);
    (void)WrapperPkcs11().Logout(session.get());
  }
  // The advanced form with a card picture for the certificate of "Ada
  // Holder", made by openssl; the certificate's DER.
  dialogtest::Bytes UsePictureForm() {
    // A 160 by 100 card in one colour, with a 12 by 12 patch in its upper left corner.
    const std::string picture = dialogtest::WriteCardPicture(tree_.Path("card.bmp"), {160, 100},
                                                             qRgb(0xFF, 0xF0, 0xB0), {0, 0, 12, 12});
    // Both settings are needed: with Advanced=1 but no [CardBitmap] entry the plain form appears.
    // If openssl fails afterwards, the empty result tells the caller, which is why the users of
    // this helper assert that the DER is not empty.
    testsupport::WriteConfigFile(false, "[Dialog]\nAdvanced=1\n[CardBitmap]\nDefault=" + picture + "\n");
    if (!Script("holder.sh",
                "openssl req -x509 -newkey rsa:1024 -nodes -keyout k.pem -days 30 "
                "-subj '/CN=Ada Holder' -outform DER -out c.der 2>/dev/null\n"))
      return {};
    return dialogtest::ReadBytes(tree_.Path("c.der"));
  }
  // pkcs11-tool logs in with the PIN and lists the objects.
  bool ToolLogsIn(const std::string& pin) { return Tool("--login --pin " + pin + " -O").status == 0; }
};

// Runs the same login for three purposes and checks the whole chain each time: the dialog's
// result, the token's state, the PIN copied to the context, and the title built from the purpose's
// text and the program name.
TEST_F(PinDialogTest, ATypedPinLogsInAndTheTitleNamesThePurpose) {
  const struct {
    uint32_t purpose;
    uint32_t title;
    const char* picture;
  } cases[] = {{1, 1010, "enter-pin-sign"}, {2, 1011, "enter-pin-authenticate"}, {7, 1012, "enter-pin-open"}};
  for (const auto& c : cases) {
    std::string title, prompt, field;
    std::vector<std::string> buttons;
    // The probe has to be registered before DlgEnterPin, because that call returns only when the
    // dialog is over. Texts are copied into locals so that they can still be compared after the
    // window has gone.
    OnShown([&](CDialogProbe& probe) {
      EXPECT_EQ(probe.Id(), kDlgEnterPin);
      title = probe.Title();
      prompt = probe.Text(kCtlPinPrompt);
      probe.SetText(kCtlPin, kPin);
      buttons = uitest::ButtonTexts(probe.Window());
      EXPECT_TRUE(probe.Grab(c.picture));
      probe.Click(kCtlOk);
    });
    PinDialogContext context;
    context.slot = kSoftSlot;
    context.purpose = c.purpose;
    EXPECT_EQ(DlgEnterPin(0, &context), 1) << c.picture;
    EXPECT_TRUE(LoggedIn()) << c.picture;
    EXPECT_STREQ(context.pin, kPin);
    EXPECT_EQ(title, Text(c.title) + " - Varnel");
    EXPECT_EQ(prompt, "Enter password for Holder:") << prompt;
    EXPECT_EQ(buttons, (std::vector<std::string>{"&OK", "&Cancel", "&Help"}));
    // Without this the next round would find the token logged in, and DlgEnterPin would then
    // return 1 without showing a dialog, so the probe would never see the next title.
    LogOut();
  }
  EXPECT_TRUE(dialogtest::Traced(trace_, "DlgEnterPin ...\n"));
  EXPECT_TRUE(dialogtest::Traced(trace_, "DlgEnterPin ... OK"));
  // Neither the program's trace nor the module's log may contain the typed PIN. The search is for
  // the bare digits, so any other number with 1234 in it would fail the test as well.
  for (const char* file : {"trace.txt", "module.txt"}) {
    EXPECT_EQ(testsupport::ReadFile(tree_.Path(file)).find("1234"), std::string::npos) << file;
  }
}

// Covers the limit of three tries within one dialog, and that the count belongs to the dialog: a
// second one on the same slot starts afresh.
TEST_F(PinDialogTest, ThreeWrongPinsEndTheDialogAfterTheThirdBox) {
  CBoxes boxes("enter-pin-wrong");
  std::vector<bool> endedAfter;
  std::vector<std::string> fieldAfter;
  OnShown([&](CDialogProbe& probe) {
    for (const char* wrong : {"9999", "0000", "4321"}) {
      probe.SetText(kCtlPin, wrong);
      probe.Click(kCtlOk);
      endedAfter.push_back(probe.Dialog()->Ended());
      // The field is read only while the dialog is open. The third wrong PIN ends it, so three
      // clicks give three entries in endedAfter but only two in fieldAfter.
      if (!probe.Dialog()->Ended()) fieldAfter.push_back(probe.Text(kCtlPin));
    }
  });
  PinDialogContext context;
  context.slot = kSoftSlot;
  // Using up the tries gives the same result as Cancel, 2, and the trace says CANCEL too. A caller
  // cannot tell the two apart from the return value.
  EXPECT_EQ(DlgEnterPin(0, &context), 2);
  EXPECT_EQ(boxes.Count(CommonText::kPasswordIncorrect), 3) << ::testing::PrintToString(boxes.texts);
  EXPECT_EQ(endedAfter, (std::vector<bool>{false, false, true}));
  // The field is emptied after each try: nothing typed stays on the screen.
  EXPECT_EQ(fieldAfter, (std::vector<std::string>{"", ""}));
  EXPECT_FALSE(LoggedIn());
  EXPECT_EQ(context.pin[0], '\0');
  EXPECT_TRUE(dialogtest::Traced(trace_, "DlgEnterPin ... CANCEL"));
  // The next dialog starts with three tries again, and the right PIN works.
  OnShown([&](CDialogProbe& probe) {
    probe.SetText(kCtlPin, "0000");
    probe.Click(kCtlOk);
    probe.SetText(kCtlPin, kPin);
    probe.Click(kCtlOk);
  });
  // The context is used again as it is: its slot is still set and its PIN buffer is still empty
  // after the failed dialog.
  EXPECT_EQ(DlgEnterPin(0, &context), 1);
  // The box recorder spans both dialogs, so the count is the three boxes from before plus one for
  // the single wrong PIN here.
  EXPECT_EQ(boxes.Count(CommonText::kPasswordIncorrect), 4);
}

// Separates logging in from copying the PIN. All four cases log in, but the context receives the
// PIN only if it was empty and the PIN has at most 63 characters. With 64 characters the buffer
// stays empty instead of getting a shortened PIN, and a buffer holding "kept" is left alone.
TEST_F(PinDialogTest, TheContextGetsThePinOnlyWhenItFitsAndIsStillEmpty) {
  const std::string longPin(64, '7');
  const struct {
    const char* name;
    std::string pin;     // the token's PIN, typed
    std::string before;  // what the caller's buffer held
    std::string after;
  } cases[] = {
      {"short", kPin, "", kPin},
      {"sixty-three", std::string(63, '6'), "", std::string(63, '6')},
      {"sixty-four", longPin, "", ""},
      {"filled", kPin, "kept", "kept"},
  };
  for (const auto& c : cases) {
    // The token starts each case with PIN 1234. Cases with another PIN set it through pkcs11-tool
    // first and put 1234 back at the end, and both steps are asserted because a leftover PIN would
    // break the cases that follow.
    if (c.pin != kPin) {
      ASSERT_EQ(Tool("--login --pin 1234 --change-pin --new-pin " + c.pin).status, 0) << c.name;
    }
    OnShown([&](CDialogProbe& probe) {
      probe.SetText(kCtlPin, c.pin);
      probe.Click(kCtlOk);
    });
    PinDialogContext context;
    context.slot = kSoftSlot;
    // Copies just the characters, without a terminator, so reading the buffer as a string later
    // relies on the rest of a new context being zero. For the cases with an empty text nothing is
    // copied.
    std::memcpy(context.pin, c.before.data(), c.before.size());
    EXPECT_EQ(DlgEnterPin(0, &context), 1) << c.name;
    EXPECT_TRUE(LoggedIn()) << c.name;
    EXPECT_EQ(std::string(context.pin), c.after) << c.name;
    LogOut();
    if (c.pin != kPin) {
      ASSERT_EQ(Tool("--login --pin " + c.pin + " --change-pin --new-pin 1234").status, 0);
    }
  }
}

TEST_F(PinDialogTest, NoDialogShowsForALoggedInTokenOrAMissingOne) {
  int shown = 0;
  // Counts every dialog that opens. Nothing here would click a button, so the test depends on the
  // calls below returning without one.
  UiSetDialogHook([&](CDialogProbe&) { ++shown; });
  // Stays open for the rest of the test: PKCS #11 ends the login when an application's last
  // session with the token is closed, and DlgEnterPin has to find the token logged in.
  helperpkcs11::CSession session;
  ASSERT_EQ(session.Open(kSoftSlot, false), CKR_OK);
  ASSERT_EQ(HelperPkcs11Login(session.get(), CKU_USER, kPin), CKR_OK);
  PinDialogContext context;
  context.slot = kSoftSlot;
  EXPECT_EQ(DlgEnterPin(0, &context), 1);
  // Result 1 does not promise a PIN in the context. With the token already logged in nothing was
  // typed, so there is nothing to copy.
  EXPECT_EQ(context.pin[0], '\0');
  // A certificate that no token holds: slot 0 stays, its label cannot be
  // read, and the dialog ends at once.
  ASSERT_TRUE(Script("cert.sh",
                     "openssl req -x509 -newkey rsa:1024 -nodes -keyout k.pem -days 9 -subj /CN=Nobody "
                     "-outform DER -out c.der 2>/dev/null\n"));
  const dialogtest::Bytes der = dialogtest::ReadBytes(tree_.Path("c.der"));
  // Only the certificate is given, not a slot. The context points into der, which therefore has to
  // live until the dialog call has returned.
  PinDialogContext orphan;
  orphan.certificate = der.data();
  orphan.certificateLength = der.size();
  EXPECT_EQ(DlgEnterPin(0, &orphan), 2);
  EXPECT_EQ(orphan.slot, 0u);
  EXPECT_EQ(shown, 0);
  EXPECT_TRUE(dialogtest::Traced(trace_, "Enter Pin - Failed to get label for slot 0"));
  // A null context gives -1, distinct from the 2 that stands for a dialog that was cancelled or
  // could not start.
  EXPECT_EQ(DlgEnterPin(0, nullptr), -1);
}

// The right PIN is in the field before Help and Cancel are clicked, so the test would notice if
// either button used it. Help shows one box and leaves the dialog open; Cancel ends it with 2, no
// login and no PIN in the context.
TEST_F(PinDialogTest, CancelLeavesTheTokenLoggedOutAndHelpShowsItsText) {
  CBoxes boxes("enter-pin-help");
  OnShown([&](CDialogProbe& probe) {
    probe.SetText(kCtlPin, kPin);
    probe.Click(kCtlHelp);
    probe.Click(kCtlCancel);
  });
  PinDialogContext context;
  context.slot = kSoftSlot;
  EXPECT_EQ(DlgEnterPin(0, &context), 2);
  EXPECT_FALSE(LoggedIn());
  EXPECT_EQ(context.pin[0], '\0');
  ASSERT_EQ(boxes.texts.size(), 1u);
  EXPECT_EQ(boxes.texts[0], MessageBoxParagraphs(Text(UiText::kHelpEnterPin)));
}

TEST_F(PinDialogTest, ThePasswordVariantExplainsAndFillsTheCallersBuffer) {
  // The size counts the terminator. A buffer of 5 takes the first four characters of
  // "Pfx-Secret-41" and a zero, giving "Pfx-", and the result is still 1, so a caller is not told
  // that the password was cut.
  const struct {
    const char* name;
    int click;
    size_t size;
    int result;
    std::string expected;
  } cases[] = {
      {"password-ok", kCtlOk, 64, 1, "Pfx-Secret-41"},
      {"password-short-buffer", kCtlOk, 5, 1, "Pfx-"},
      {"password-cancel", kCtlCancel, 64, 2, ""},
  };
  for (const auto& c : cases) {
    std::string title, explanation, prompt;
    OnShown([&](CDialogProbe& probe) {
      EXPECT_EQ(probe.Id(), kDlgEnterPassword);
      title = probe.Title();
      explanation = probe.Text(kCtlExplanation);
      prompt = probe.Text(kCtlPinPrompt);
      probe.SetText(kCtlPin, "Pfx-Secret-41");
      if (c.click == kCtlOk) probe.Grab("enter-password");
      probe.Click(c.click);
    });
    // Filled with 'x' so that the terminator must come from the dialog code. This matters most on
    // Cancel, where the expected empty string means the first byte was set to zero although a
    // password had been typed.
    std::vector<char> buffer(c.size, 'x');
    EXPECT_EQ(DlgEnterPwd(0, CommonText::kPfxPassword, buffer.data(), buffer.size()), c.result) << c.name;
    EXPECT_EQ(std::string(buffer.data()), c.expected) << c.name;
    EXPECT_EQ(title, "Enter Password - Varnel");
    EXPECT_EQ(explanation, Text(CommonText::kPfxPassword));
    EXPECT_EQ(prompt, "Enter Password:");
  }
  EXPECT_TRUE(dialogtest::Traced(trace_, "DlgEnterPwd ... OK"));
  EXPECT_TRUE(dialogtest::Traced(trace_, "DlgEnterPwd ... CANCEL"));
}

// The token helpers ask through the installed prompt: the dialog logs the
// helper's own session in.
TEST_F(PinDialogTest, TheHelpersPromptIsTheDialogOnceInstalled) {
  // The prompt is a global service, so the test starts from a reset state and resets again at the
  // end, keeping the installed dialog out of other tests.
  HostServicesReset();
  DlgInstallPinPrompt();
  ASSERT_TRUE(HostHasPinPrompt());
  // Cancel comes first because it leaves the token logged out. After a successful login the second
  // round would have no reason to ask.
  for (bool type : {false, true}) {
    OnShown([&](CDialogProbe& probe) {
      EXPECT_EQ(probe.Id(), kDlgEnterPin);
      if (!type) {
        probe.Click(kCtlCancel);
        return;
      }
      probe.SetText(kCtlPin, kPin);
      probe.Click(kCtlOk);
    });
    helperpkcs11::CSession session;
    // Opened for writing, which decides the states expected below: CKS_RW_PUBLIC_SESSION after
    // Cancel and CKS_RW_USER_FUNCTIONS after the login.
    ASSERT_EQ(session.Open(kSoftSlot, true), CKR_OK);
    // Only the purpose is filled in; no slot is given here. The session handed to the helper says
    // which token is meant.
    PinDialogContext request;
    request.purpose = 1;
    // The helper turns the dialog's outcome into a PKCS #11 code, so a cancelled prompt reaches
    // its caller as CKR_CANCEL and not as a wrong PIN.
    EXPECT_EQ(HelperPkcs11EnsureLogin(nullptr, session.get(), CKU_USER, nullptr, &request),
              type ? CKR_OK : CKR_CANCEL);
    CK_SESSION_INFO info{};
    ASSERT_EQ(WrapperPkcs11().GetSessionInfo(session.get(), &info), CKR_OK);
    EXPECT_EQ(info.state, type ? CKS_RW_USER_FUNCTIONS : CKS_RW_PUBLIC_SESSION);
  }
  // The password prompt is the dialog too.
  OnShown([](CDialogProbe& probe) {
    probe.SetText(kCtlPin, "typed");
    probe.Click(kCtlOk);
  });
  char password[64] = {};
  EXPECT_EQ(HostEnterPassword(nullptr, CommonText::kPfxPassword, password, sizeof password), 1);
  EXPECT_STREQ(password, "typed");
  HostServicesReset();
}

// Changes 1234 to 5678 in the dialog, then has pkcs11-tool try both PINs. The new one must work
// and the old one must fail; either check alone would miss a change that only half took place.
TEST_F(PinDialogTest, ChangePinIsWhatANewProcessLogsInWith) {
  CBoxes boxes("change-pin");
  std::string title, prompt, labels;
  OnShown([&](CDialogProbe& probe) {
    EXPECT_EQ(probe.Id(), kDlgChangePin);
    title = probe.Title();
    prompt = probe.Text(kCtlChangePrompt);
    labels = probe.Text(kCtlOldLabel) + "|" + probe.Text(kCtlNewLabel) + "|" + probe.Text(kCtlConfirmLabel);
    probe.SetText(kCtlOldPin, kPin);
    probe.SetText(kCtlNewPin, "5678");
    probe.SetText(kCtlConfirmPin, "5678");
    probe.Grab("change-pin");
    probe.Click(kCtlOk);
  });
  EXPECT_EQ(DlgChangePin(0, kSoftSlot), 1);
  EXPECT_EQ(title, "Change Password - Varnel");
  EXPECT_EQ(prompt, "Change password for Holder:");
  EXPECT_EQ(labels, "Old password:|New password:|Confirm password:");
  EXPECT_EQ(boxes.Count(DialogText::kPasswordChanged), 1) << ::testing::PrintToString(boxes.texts);
  // The module is shut down in this process before the tool runs, so the verdict rests on what was
  // stored in the token and not on state held in memory here.
  WrapperPkcs11().Finalize(nullptr);
  EXPECT_TRUE(ToolLogsIn("5678"));
  EXPECT_FALSE(ToolLogsIn(kPin));
  EXPECT_TRUE(dialogtest::Traced(trace_, "DlgChangePin ... OK"));
  // The new PIN must stay out of both logs, just as the typed one does for the enter-PIN dialog.
  for (const char* file : {"trace.txt", "module.txt"}) {
    const std::string text = testsupport::ReadFile(tree_.Path(file));
    EXPECT_EQ(text.find("5678"), std::string::npos) << file;
  }
}

// Two rounds in one dialog: 5678 against 5679 brings the mismatch box, then 2468 twice succeeds.
// The different second PIN lets the tool show which round reached the token.
TEST_F(PinDialogTest, AMismatchShowsItsBoxAndKeepsTheDialogOpen) {
  CBoxes boxes("change-pin-mismatch");
  bool openAfterMismatch = false;
  OnShown([&](CDialogProbe& probe) {
    probe.SetText(kCtlOldPin, kPin);
    probe.SetText(kCtlNewPin, "5678");
    probe.SetText(kCtlConfirmPin, "5679");
    probe.Click(kCtlOk);
    // Has to be read inside the probe, between the two OK clicks; once DlgChangePin returns, the
    // dialog is over in any case.
    openAfterMismatch = !probe.Dialog()->Ended() && probe.Window()->isVisible();
    probe.Grab("change-pin-after-mismatch");
    probe.SetText(kCtlOldPin, kPin);
    probe.SetText(kCtlNewPin, "2468");
    probe.SetText(kCtlConfirmPin, "2468");
    probe.Click(kCtlOk);
  });
  EXPECT_EQ(DlgChangePin(0, kSoftSlot), 1);
  EXPECT_TRUE(openAfterMismatch);
  EXPECT_EQ(boxes.Count(CommonText::kPasswordsDiffer), 1) << ::testing::PrintToString(boxes.texts);
  EXPECT_EQ(boxes.Count(DialogText::kPasswordChanged), 1);
  WrapperPkcs11().Finalize(nullptr);
  EXPECT_TRUE(ToolLogsIn("2468"));
  EXPECT_FALSE(ToolLogsIn("5678"));
}

// New and confirmed PIN match in each round, so the old PIN is the only reason to fail. After the
// third failure the dialog ends with 2, and the tool's login with 1234 shows that the PIN is
// unchanged and still usable.
TEST_F(PinDialogTest, AWrongOldPinGetsThreeTriesAndChangesNothing) {
  CBoxes boxes;
  OnShown([&](CDialogProbe& probe) {
    // The three fields are filled again for each try, so the test does not depend on what the
    // dialog leaves in them after a failure.
    for (int i = 0; i < 3; ++i) {
      probe.SetText(kCtlOldPin, "0000");
      probe.SetText(kCtlNewPin, "5678");
      probe.SetText(kCtlConfirmPin, "5678");
      probe.Click(kCtlOk);
    }
  });
  EXPECT_EQ(DlgChangePin(0, kSoftSlot), 2);
  EXPECT_EQ(boxes.Count(CommonText::kPasswordIncorrect), 3) << ::testing::PrintToString(boxes.texts);
  EXPECT_TRUE(dialogtest::Traced(trace_, "Change Pin - Failed to change pin for slot 100"));
  WrapperPkcs11().Finalize(nullptr);
  EXPECT_TRUE(ToolLogsIn(kPin));
}

// Both dialogs need the token's label for their prompt. Slot 150 has none to give, so they return
// 2, the same as Cancel, before a window opens; only the trace gives the reason.
TEST_F(PinDialogTest, ASlotWithoutATokenEndsTheChangeDialogsAtOnce) {
  int shown = 0;
  UiSetDialogHook([&](CDialogProbe&) { ++shown; });
  EXPECT_EQ(DlgChangePin(0, 150), 2);
  EXPECT_EQ(DlgUnlockPin(0, 150), 2);
  EXPECT_EQ(shown, 0);
  EXPECT_TRUE(dialogtest::Traced(trace_, "Change Pin - Failed to get token label for slot 150"));
  EXPECT_TRUE(dialogtest::Traced(trace_, "Unlock Pin - Failed to get token label for slot 150"));
  EXPECT_TRUE(dialogtest::Traced(trace_, "DlgUnlockPin ... CANCEL"));
}

// [Dialog] Advanced = 1 with a card picture for the certificate's issuer:
// the picture 72 pixels below the top, centred, its magenta parts showing
// the dialog; texts and the OK button by purpose. Without a picture the
// dialog is the plain one.
TEST_F(PinDialogTest, TheAdvancedFormShowsTheCardPictureAndTextsByPurpose) {
  constexpr int kWidth = 200, kHeight = 120;
  const std::string picture = dialogtest::WriteCardPicture(tree_.Path("card.bmp"), {kWidth, kHeight},
                                                           qRgb(0xFF, 0xF0, 0xB0), {0, 0, 14, 14});
  ASSERT_TRUE(Script("holder.sh",
                     "openssl req -x509 -newkey rsa:1024 -nodes -keyout k.pem -days 30 "
                     "-subj '/CN=Ada Holder/O=Varnel Test' -outform DER -out c.der 2>/dev/null\n"));
  const dialogtest::Bytes der = dialogtest::ReadBytes(tree_.Path("c.der"));
  // Purpose 1 signs, 2 authenticates and 0 opens, and each has its own heading, explanation and OK
  // text. The last case has no picture and so expects the plain form's id, with the purpose in the
  // title, an ordinary OK button, and empty strings for the heading and explanation.
  const struct {
    const char* name;
    bool picture;
    uint32_t purpose;
    uint16_t id;
    std::string title, heading, explanation, ok;
  } cases[] = {
      {"enter-pin-picture-sign", true, 1, kDlgEnterPinPicture, "Enter Password - Varnel", "Sign",
       "Use this certificate to sign.", "&Sign"},
      {"enter-pin-picture-authenticate", true, 2, kDlgEnterPinPicture, "Enter Password - Varnel",
       "Authenticate", "Use this certificate to authenticate.", "&Authenticate"},
      {"enter-pin-picture-open", true, 0, kDlgEnterPinPicture, "Enter Password - Varnel", "Open",
       "The operation requires that you open your certificate.", "&Open"},
      {"enter-pin-advanced-no-picture", false, 1, kDlgEnterPin, "Sign - Varnel", "", "", "&OK"},
  };
  for (const auto& c : cases) {
    // The configuration is written anew for each case. The case without a picture leaves out the
    // whole [CardBitmap] section while Advanced stays 1, so the missing picture alone decides
    // which form appears.
    testsupport::WriteConfigFile(false, std::string("[Dialog]\nAdvanced=1\n") +
                                            (c.picture ? "[CardBitmap]\nDefault=" + picture + "\n" : ""));
    std::string title, heading, explanation, ok;
    QImage shot;
    int width = 0;
    OnShown([&](CDialogProbe& probe) {
      EXPECT_EQ(probe.Id(), c.id) << c.name;
      title = probe.Title();
      heading = probe.Text(kCtlHeading);
      explanation = probe.Text(kCtlExplanation);
      ok = probe.Text(kCtlOk);
      width = probe.Window()->width();
      probe.Grab(c.name);
      // Keeps the pixels in memory, because they are examined after the dialog has closed. It is
      // taken before the PIN is typed.
      shot = probe.Window()->grab().toImage();
      probe.SetText(kCtlPin, kPin);
      probe.Click(kCtlOk);
    });
    PinDialogContext context;
    context.slot = kSoftSlot;
    context.purpose = c.purpose;
    context.certificate = der.data();
    context.certificateLength = der.size();
    EXPECT_EQ(DlgEnterPin(0, &context), 1) << c.name;
    EXPECT_TRUE(LoggedIn());
    EXPECT_EQ(title, c.title) << c.name;
    EXPECT_EQ(heading, c.heading) << c.name;
    EXPECT_EQ(explanation, c.explanation) << c.name;
    EXPECT_EQ(ok, c.ok) << c.name;
    if (c.picture) {
      // Centring gives the left edge: in a dialog 400 pixels wide, a 200 pixel picture would start
      // at (400 - 200) / 2 = 100. The samples are then taken relative to the picture: x 3 lies
      // inside the 14 pixel corner and must match the dialog's background, while x 16, just past
      // the corner, and x 196, near the right edge, must have the card's colour.
      const int left = (width - kWidth) / 2, top = kPinPictureTop;
      const QRgb background = shot.pixel(2, 2);
      EXPECT_EQ(shot.pixel(left + 3, top + 3), background) << c.name << ": the magenta corner";
      EXPECT_EQ(shot.pixel(left + kWidth - 4, top + 3), qRgb(0xFF, 0xF0, 0xB0)) << c.name;
      EXPECT_EQ(shot.pixel(left + 16, top + 3), qRgb(0xFF, 0xF0, 0xB0)) << c.name;
    }
    LogOut();
  }
  // The picture form of a PIN pad, and the holder and expiry it prints.
  testsupport::WriteConfigFile(false, "[Dialog]\nAdvanced=1\n[CardBitmap]\nDefault=" + picture + "\n");
  PinDialogContext context;
  context.slot = kSoftSlot;
  context.certificate = der.data();
  context.certificateLength = der.size();
  // The last argument selects the PIN pad form. The object is built directly so that its resource
  // id, holder and expiry can be checked before DoModal shows it.
  CDlgEnterPinEx pinPad(0, &context, true);
  EXPECT_EQ(pinPad.ResourceId(), kDlgPinPadPicture);
  EXPECT_STREQ(pinPad.Picture().Holder(), "Ada Holder");
  // Only the length is compared, since the certificate is created during the test and its expiry
  // date moves with the day of the run.
  EXPECT_EQ(std::strlen(pinPad.Picture().Expiry()), 10u) << pinPad.Picture().Expiry();
  std::string prompt;
  bool hasField = true;
  OnShown([&](CDialogProbe& probe) {
    prompt = probe.Text(kCtlPinPrompt);
    hasField = probe.Item(kCtlPin) != nullptr;
    EXPECT_EQ(dialogtest::TextFaults(probe.Window()), std::vector<std::string>{});
    probe.Grab("enter-pin-picture-pin-pad");
    // Escape stands in for Cancel, and DoModal returns 2 for it.
    probe.Key(Qt::Key_Escape);
  });
  EXPECT_EQ(pinPad.DoModal(), 2);
  EXPECT_EQ(prompt, DlgFormatText(DialogText::kEnterPinPadPrompt, dialogtest::kLabel));
  EXPECT_FALSE(hasField);
}

// A certificate whose holder and expiry cannot be read: the advanced form
// still shows the picture, with the texts of opening, and the caller's
// context says so.
TEST_F(PinDialogTest, TheAdvancedFormTellsTheCallerWhenItOpensInsteadOfSigning) {
  const std::string picture = dialogtest::WriteCardPicture(tree_.Path("card.bmp"), {200, 120},
                                                           qRgb(0xFF, 0xF0, 0xB0), {0, 0, 14, 14});
  testsupport::WriteConfigFile(false, "[Dialog]\nAdvanced=1\n[CardBitmap]\nDefault=" + picture + "\n");
  // Plain text in place of DER, so neither holder nor expiry can be read from it. The context
  // keeps only a pointer to these bytes, and the string has to outlive the dialog.
  const std::string unreadable = "not a certificate";
  uint16_t id = 0;
  std::string heading;
  OnShown([&](CDialogProbe& probe) {
    id = probe.Id();
    heading = probe.Text(kCtlHeading);
    probe.Grab("enter-pin-picture-unreadable-certificate");
    probe.SetText(kCtlPin, kPin);
    probe.Click(kCtlOk);
  });
  PinDialogContext context;
  context.slot = kSoftSlot;
  // Asks for signing on purpose: the dialog falls back to opening and writes 0 into the caller's
  // context. The caller therefore has to read the purpose again after the call and not rely on the
  // value it passed in.
  context.purpose = kPinPurposeSign;
  context.certificate = reinterpret_cast<const uint8_t*>(unreadable.data());
  context.certificateLength = unreadable.size();
  EXPECT_EQ(DlgEnterPin(0, &context), 1);
  EXPECT_EQ(id, kDlgEnterPinPicture);
  EXPECT_EQ(heading, "Open");
  EXPECT_EQ(context.purpose, 0u);
}

// A second soft token whose file holds no token: no PIN is asked for it.
class UnreadableTokenDialogTest : public PinDialogTest {
 protected:
  // Puts a second token entry directly after the first one of the base class's text. It relies on
  // that text holding exactly this "1=" line; if the base changes how it writes the entry, this
  // search has to follow.
  std::string MachineFile() override {
    std::string text = PinDialogTest::MachineFile();
    const std::string first = "1=" + tree_.Path("tokens/Holder.tkn") + "\n";
    text.insert(text.find(first) + first.size(), "2=" + File() + "\n");
    return text;
  }
  ::testing::AssertionResult BeforeModule() override {
    // The file exists but its content is no token, so the test meets the unreadable case and not
    // that of a missing file.
    testsupport::WriteFile(File(), "this is no soft token file, and longer than its header");
    return ::testing::AssertionSuccess();
  }
  // One source for the path, used by the configuration entry, the file that is written and the
  // message the test expects.
  std::string File() { return tree_.Path("tokens/broken.tkn"); }
};

TEST_F(UnreadableTokenDialogTest, AFileThatCannotBeReadIsNamedBeforeAnyPinIsAsked) {
  CBoxes boxes("enter-pin-unreadable");
  int shown = 0;
  OnShown([&](CDialogProbe&) { ++shown; });
  PinDialogContext context;
  // The second entry of the token list takes the slot after the first, 101 in the trace line
  // checked below.
  context.slot = kSoftSlot + 1;
  EXPECT_EQ(DlgEnterPin(0, &context), 2);
  EXPECT_EQ(shown, 0);
  ASSERT_EQ(boxes.texts.size(), 1u);
  EXPECT_EQ(boxes.texts[0], "The token file " + File() + " cannot be read. (E50)");
  EXPECT_TRUE(dialogtest::Traced(trace_, "Enter Pin - Token file of slot 101 cannot be read"));
  // The readable token beside it still asks as before.
  OnShown([&](CDialogProbe& probe) {
    // The counter was still 0 after the broken token, so the final value of 1 comes from this
    // dialog alone.
    ++shown;
    probe.SetText(kCtlPin, kPin);
    probe.Click(kCtlOk);
  });
  context.slot = kSoftSlot;
  EXPECT_EQ(DlgEnterPin(0, &context), 1);
  EXPECT_EQ(shown, 1);
}

// Every text of the change and unlock dialogs in each of the suite's
// languages, from the string tables; a picture of each, to see that the
// texts fit.
TEST_F(PinDialogTest, TheChangeDialogsSpeakEachLanguage) {
  const std::vector<std::string> languages = dialogtest::Languages();
  ASSERT_EQ(languages.size(), 8u);
  // Labels are compared without the '&' that marks a shortcut letter in the string table. The
  // buttons further down are compared with it, as their texts keep the mark.
  auto shown = [](uint32_t id) {
    std::string text = Text(id);
    text.erase(std::remove(text.begin(), text.end(), '&'), text.end());
    return text;
  };
  // Change and unlock have the same signature and the same control ids, so one loop serves both
  // through a function pointer. The text numbers differ except for the confirm label, 1531, which
  // they share.
  const struct {
    const char* name;
    int (*show)(WindowHandle, CK_SLOT_ID);
    uint32_t title, prompt, oldLabel, newLabel;
  } dialogs[] = {{"change-pin", DlgChangePin, 1008, 1533, 1529, 1530},
                 {"unlock-pin", DlgUnlockPin, 1009, 1537, 1534, 1535}};
  for (const auto& d : dialogs) {
    // Text lookups follow the current language, so English is selected first to obtain the English
    // prompt. It is needed at the end of the loop: the expected texts come from the same tables as
    // the dialog's, and a language that silently stayed English would otherwise pass.
    ASSERT_TRUE(Language().SelectLanguage("English (United States)"));
    const std::string englishPrompt = DlgFormatText(d.prompt, dialogtest::kLabel);
    for (const std::string& language : languages) {
      ASSERT_TRUE(Language().SelectLanguage(language.c_str())) << language;
      std::map<uint32_t, std::string> texts;
      std::string title;
      OnShown([&](CDialogProbe& probe) {
        title = probe.Title();
        EXPECT_EQ(dialogtest::TextFaults(probe.Window()), std::vector<std::string>{})
            << d.name << " " << language;
        for (uint32_t id :
             {kCtlChangePrompt, kCtlOldLabel, kCtlNewLabel, kCtlConfirmLabel, kCtlOk, kCtlCancel, kCtlHelp}) {
          texts[id] = probe.Text(id);
        }
        char file[32];
        // The language id goes into the name as four hex digits, for example change-pin-0409 for
        // English (United States), so the pictures of different languages do not overwrite each
        // other.
        std::snprintf(file, sizeof file, "%s-%04x", d.name, Language().CurrentId());
        probe.Grab(file);
        probe.Click(kCtlCancel);
      });
      // Each dialog is cancelled, which leaves the token's PIN as it was for the next language.
      EXPECT_EQ(d.show(0, kSoftSlot), 2) << language;
      EXPECT_EQ(title, Text(d.title) + " - Varnel") << language;
      EXPECT_EQ(texts[kCtlChangePrompt], DlgFormatText(d.prompt, dialogtest::kLabel)) << language;
      EXPECT_EQ(texts[kCtlOldLabel], shown(d.oldLabel)) << language;
      EXPECT_EQ(texts[kCtlNewLabel], shown(d.newLabel)) << language;
      EXPECT_EQ(texts[kCtlConfirmLabel], shown(1531)) << language;
      EXPECT_EQ(texts[kCtlOk], Text(DialogText::kButtonOk)) << language;
      EXPECT_EQ(texts[kCtlCancel], Text(DialogText::kButtonCancel)) << language;
      EXPECT_EQ(texts[kCtlHelp], Text(DialogText::kButtonHelp)) << language;
      // 0x409 is the language id of English (United States), the one language whose prompt must
      // equal the English text.
      if (Language().CurrentId() != 0x409) {
        EXPECT_NE(texts[kCtlChangePrompt], englishPrompt) << language;
      }
    }
  }
}

// An OK text of more than 16 characters ("&Authentifizieren") widens its
// button to the left, to 10 pixels from the dialog's edge.
TEST_F(PinDialogTest, ALongOkTextWidensItsButtonToTheLeft) {
  const dialogtest::Bytes der = UsePictureForm();
  ASSERT_FALSE(der.empty());
  // Only the first case passes the limit: "&Authentifizieren" has 17 characters with its '&',
  // while "&Authenticate" has 13. The other two cases show that neither the language nor the
  // purpose widens the button by itself.
  const struct {
    const char* language;
    uint32_t purpose;
    bool wide;
  } cases[] = {{"Deutsch", 2, true}, {"Deutsch", 1, false}, {"English (United States)", 2, false}};
  for (const auto& c : cases) {
    ASSERT_TRUE(Language().SelectLanguage(c.language));
    QRect ok, cancel;
    std::string text;
    OnShown([&](CDialogProbe& probe) {
      ok = probe.Item(kCtlOk)->geometry();
      cancel = probe.Item(kCtlCancel)->geometry();
      text = probe.Text(kCtlOk);
      if (c.wide) probe.Grab("enter-pin-picture-wide-ok");
      probe.Click(kCtlCancel);
    });
    PinDialogContext context;
    context.slot = kSoftSlot;
    context.purpose = c.purpose;
    context.certificate = der.data();
    context.certificateLength = der.size();
    EXPECT_EQ(DlgEnterPin(0, &context), 2);
    EXPECT_EQ(text, Text(c.purpose == 2 ? DialogText::kButtonAuthenticate : DialogText::kButtonSign))
        << c.language;
    // Compares two truth values, so it checks both directions: the long text must put the left
    // edge at 10, and the shorter ones must not.
    EXPECT_EQ(ok.left() == 10, c.wide) << c.language << " " << text;
    // QRect's right() is the last column inside the button, so right() + 1 is the first free one.
    // It must lie before Cancel, which means the extra width went to the left.
    EXPECT_EQ(ok.right() + 1 < cancel.left(), true) << "OK keeps its right edge";
    EXPECT_EQ(ok.height(), cancel.height());
  }
}

// The picture form for each purpose in each language: every text fits its
// control (a long OK text widens its button); a picture of each.
TEST_F(PinDialogTest, ThePictureFormHoldsItsTextsInEachLanguage) {
  const dialogtest::Bytes der = UsePictureForm();
  ASSERT_FALSE(der.empty());
  const struct {
    uint32_t purpose;
    const char* name;
    bool pinPad;
  } purposes[] = {{0, "open", false}, {1, "sign", false}, {2, "authenticate", false}, {1, "pin-pad", true}};
  textsfit::InEachLanguage([&](const std::string& language) {
    for (const auto& p : purposes) {
      // Starts with a value that cannot pass. If the probe never ran, the comparison with an empty
      // list would fail instead of succeeding unnoticed.
      std::vector<std::string> clipped{"not shown"};
      OnShown([&](CDialogProbe& probe) {
        clipped = dialogtest::TextFaults(probe.Window());
        probe.Grab(textsfit::PictureName(std::string("enter-pin-picture-") + p.name));
        probe.Click(kCtlCancel);
        if (!probe.Dialog()->Ended()) probe.Key(Qt::Key_Escape);  // the PIN pad has no buttons
      });
      PinDialogContext context;
      context.slot = kSoftSlot;
      context.purpose = p.purpose;
      context.certificate = der.data();
      context.certificateLength = der.size();
      // Built directly because the PIN pad form is chosen by a constructor argument, which
      // DlgEnterPin does not offer.
      CDlgEnterPinEx dialog(0, &context, p.pinPad);
      EXPECT_EQ(dialog.DoModal(), 2) << p.name << " " << language;
      EXPECT_EQ(clipped, std::vector<std::string>{}) << p.name << " " << language;
    }
  });
}

// The enter-PIN forms (typed, on a PIN pad, a file's password) in each
// language: every label holds its whole text, and a picture of each.
TEST_F(PinDialogTest, TheEnterFormsHoldTheirTextsInEachLanguage) {
  for (const std::string& language : dialogtest::Languages()) {
    ASSERT_TRUE(Language().SelectLanguage(language.c_str())) << language;
    // The three forms share one probe. They differ in how they are started: the password form has
    // its own function, and the other two are the same class with or without the PIN pad flag.
    for (const char* form : {"enter-pin", "pin-pad", "password"}) {
      OnShown([&](CDialogProbe& probe) {
        EXPECT_EQ(dialogtest::TextFaults(probe.Window()), std::vector<std::string>{})
            << form << " " << language;
        char file[48];
        std::snprintf(file, sizeof file, "%s-%04x", form, Language().CurrentId());
        probe.Grab(file);
        probe.Click(kCtlCancel);
        if (!probe.Dialog()->Ended()) probe.Key(Qt::Key_Escape);  // the PIN pad has no buttons
      });
      PinDialogContext context;
      context.slot = kSoftSlot;
      char password[64];
      int result = 0;
      // Made into a std::string because comparing two const char pointers with == would compare
      // addresses, not text.
      if (std::string(form) == "password") {
        result = DlgEnterPwd(0, CommonText::kPfxPassword, password, sizeof password);
      } else {
        CDlgEnterPin dialog(0, &context, std::string(form) == "pin-pad");
        result = dialog.DoModal();
      }
      EXPECT_EQ(result, 2) << form << " " << language;
    }
  }
}

// The pairs of visible controls that cover each other.
std::vector<std::string> Overlaps(QWidget* window) {
  std::vector<std::string> pairs;
  // Direct children only: geometry() is relative to the parent, so only siblings can be compared,
  // and a control's inner widgets would lie within it anyway.
  const QList<QWidget*> items = window->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
  // Starting j after i takes each pair once and never a control with itself. Controls that merely
  // touch do not count: columns 0 to 9 and 10 to 19 share no pixel. Hidden controls are skipped,
  // so this must run while the dialog is shown.
  for (qsizetype i = 0; i < items.size(); ++i)
    for (qsizetype j = i + 1; j < items.size(); ++j)
      if (items[i]->isVisible() && items[j]->isVisible() &&
          items[i]->geometry().intersects(items[j]->geometry()))
        pairs.push_back(items[i]->objectName().toStdString() + "/" + items[j]->objectName().toStdString());
  return pairs;
}

// A PIN that a web page asks for (the plug-in object names a page that the
// allowed-servers list refuses): each PIN dialog names the page's origin on
// a line above its prompt, whole and in each language, the controls below
// moved down; a picture of each. Without a page the prompt is as before.
TEST_F(PinDialogTest, APinAWebPageAsksForNamesThePageAboveThePrompt) {
  const std::string page = "https://evil.example";
  const dialogtest::Bytes der = UsePictureForm();
  ASSERT_FALSE(der.empty());
  // The picture form, kind 1, is not in this table; it is shown separately after the loop.
  const struct {
    const char* name;
    uint32_t prompt;  // the control
    bool pinPad;
    int kind;  // 0 enter PIN, 1 its picture form, 2 change, 3 unlock
  } forms[] = {{"enter-pin-page", kCtlPinPrompt, false, 0},
               {"pin-pad-page", kCtlPinPrompt, true, 0},
               {"change-pin-page", kCtlChangePrompt, false, 2},
               {"unlock-pin-page", kCtlChangePrompt, false, 3},
               {"change-pin-pad-page", kCtlPinPrompt, true, 2}};
  // Opens the dialog of the given kind and returns its result. The context lives in this function,
  // which is long enough because DoModal returns only after the dialog has ended.
  auto show = [&](int kind, bool pinPad) {
    PinDialogContext context;
    context.slot = kSoftSlot;
    context.certificate = der.data();
    context.certificateLength = der.size();
    if (kind == 0) return CDlgEnterPin(0, &context, pinPad).DoModal();
    if (kind == 1) return CDlgEnterPinEx(0, &context, pinPad).DoModal();
    if (kind == 2) return CDlgChangePin(0, kSoftSlot, pinPad).DoModal();
    return CDlgUnlockPin(0, kSoftSlot, pinPad).DoModal();
  };
  textsfit::InEachLanguage([&](const std::string& language) {
    for (const auto& f : forms) {
      std::string prompt;
      std::vector<std::string> clipped{"not shown"}, overlaps{"not shown"};
      OnShown([&](CDialogProbe& probe) {
        prompt = probe.Text(f.prompt);
        clipped = dialogtest::ClippedTexts(probe.Window());
        overlaps = Overlaps(probe.Window());
        probe.Grab(textsfit::PictureName(f.name));
        probe.Key(Qt::Key_Escape);
      });
      std::string without;
      {
        // The page applies to dialogs opened while this object lives, so it needs a name: an
        // unnamed temporary would be gone before show() runs.
        const CDlgPinPage asking(page);
        EXPECT_EQ(show(f.kind, f.pinPad), 2) << f.name << " " << language;
        // Created while the first object is still alive, and its empty page takes over for the
        // second showing. That gives the plain prompt in the same language, and both objects end
        // with this block before the next form.
        const CDlgPinPage allowed("");
        OnShown([&](CDialogProbe& probe) {
          without = probe.Text(f.prompt);
          probe.Key(Qt::Key_Escape);
        });
        EXPECT_EQ(show(f.kind, f.pinPad), 2) << f.name << " " << language;
      }
      const std::string line = DlgFormatText(DialogText::kPinAskedByPage, page.c_str());
      // The expected line is built by the same formatting as the dialog's own, so the comparison
      // after it could not notice a translation that drops the page. This check does, by looking
      // for the whole origin.
      EXPECT_NE(line.find(page), std::string::npos) << language;
      EXPECT_EQ(prompt, line + "\n" + without) << f.name << " " << language;
      // Makes sure the second showing really ran without the page; otherwise the prompt used as
      // the reference would itself be wrong.
      EXPECT_EQ(without.find(page), std::string::npos) << f.name << " " << language;
      EXPECT_EQ(clipped, std::vector<std::string>{}) << f.name << " " << language;
      EXPECT_EQ(overlaps, std::vector<std::string>{}) << f.name << " " << language;
    }
  });
  // The picture form ([Dialog] Advanced) too.
  std::string prompt;
  std::vector<std::string> clipped{"not shown"}, overlaps{"not shown"};
  OnShown([&](CDialogProbe& probe) {
    prompt = probe.Text(kCtlPinPrompt);
    clipped = dialogtest::ClippedTexts(probe.Window());
    overlaps = Overlaps(probe.Window());
    probe.Grab("enter-pin-picture-page");
    probe.Key(Qt::Key_Escape);
  });
  const CDlgPinPage asking(page);
  EXPECT_EQ(show(1, false), 2);
  // rfind with position 0 can match only at the very start, so this is a prefix test: the page's
  // line and its line break must open the prompt. What follows them is not compared here.
  EXPECT_EQ(prompt.rfind(DlgFormatText(DialogText::kPinAskedByPage, page.c_str()) + "\n", 0), 0u) << prompt;
  EXPECT_EQ(clipped, std::vector<std::string>{});
  EXPECT_EQ(overlaps, std::vector<std::string>{});
}

}  // namespace
