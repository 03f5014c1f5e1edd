// ShowDialogEx's body over our own module's soft token (PIN 1234): the
// enter-PIN request answers 1 at once for a logged-in token and otherwise
// shows the PIN dialog, which types the PIN back; the insert-card request
// goes to its dialog with the reference; any other id shows nothing and
// answers 0; the settings are re-read first, and the wrapper is
// initialised (the module's signature checked) around the dialog only.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/pkcs11/helper_pkcs11_session.h"
#include "main/dialogs/dlg_pin_templates.h"
#include "main/dialogs/show_dialog.h"
#include "tests/main/dialogs/dialog_fixture.h"

namespace {

using dialogtest::kPin;
using dialogtest::kSoftSlot;
using dialogtest::OnShown;

// What the calls saw, in order.
std::vector<std::string> calls;
// Written by FakeInsertCard while it runs. SetUp clears only calls, so a test reading these two
// must have gone through the fake first.
unsigned countInDialog = 0;
bool initializedInDialog = false;

// Passed as the callback for re-reading the settings; its place in calls shows that it ran before
// the dialog.
void Reinitialise() { calls.push_back("reinitialise"); }

// Takes the place of the insert-card dialog. It records its arguments and the wrapper's state at
// that moment, then answers 2, the value that ShowDialog traces as CANCEL.
int FakeInsertCard(WindowHandle parent, const char* reference) {
  calls.push_back("insert card " + std::string(reference != nullptr ? reference : "(null)") + " parent " +
                  std::to_string(parent));
  countInDialog = WrapperPkcs11().initializeCount();
  initializedInDialog = WrapperPkcs11().initialized();
  return 2;
}

// Tests swap the dialog table that ShowDialogEx uses, which outlives a single test. The table is
// therefore saved in SetUp and put back in TearDown.
class ShowDialogTest : public dialogtest::TokenDialogTest {
 protected:
  void SetUp() override {
    TokenDialogTest::SetUp();
    calls.clear();
    saved_ = ShowDialogExGetDialogs();
  }
  void TearDown() override {
    ShowDialogExSetDialogs(saved_);
    TokenDialogTest::TearDown();
  }
  // In PKCS#11 a login holds for all of the application's sessions with the token, so the code
  // under test sees it from its own session. A failed ASSERT leaves only this helper, not the
  // calling test.
  void LogIn() {
    helperpkcs11::CSession session;
    ASSERT_EQ(session.Open(kSoftSlot, false), CKR_OK);
    ASSERT_EQ(HelperPkcs11Login(session.get(), CKU_USER, kPin), CKR_OK);
  }
  // The result of Logout is dropped because the token may already be logged out, which serves the
  // caller equally well.
  void LogOut() {
    helperpkcs11::CSession session;
    ASSERT_EQ(session.Open(kSoftSlot, false), CKR_OK);
    (void)WrapperPkcs11().Logout(session.get());
  }
  // The trace lines since the last call.
  std::string Fresh() {
    // Keeps the length already read in seen_ and returns what was added since. Tests also call it
    // just to skip earlier lines. The min keeps substr from throwing should the trace have become
    // shorter.
    std::string all = testsupport::ReadFile(trace_);
    std::string fresh = all.substr(std::min(seen_, all.size()));
    seen_ = all.size();
    return fresh;
  }
  // Matches a whole message: the leading blank and the closing newline keep "ShowDialog ..." from
  // matching "ShowDialog ... OK".
  static bool Has(const std::string& trace, const std::string& line) {
    return trace.find(" " + line + "\n") != std::string::npos;
  }

  ShowDialogExDialogs saved_;
  size_t seen_ = 0;
};

TEST_F(ShowDialogTest, ALoggedInTokenAnswersOneWithoutADialog) {
  LogIn();
  int shown = 0;
  UiSetDialogHook([&](CDialogProbe&) { ++shown; });
  PinDialogContext context;
  context.slot = kSoftSlot;
  Fresh();
  EXPECT_EQ(DlgShowDialogEx(0, kShowDialogEnterPin, &context, Reinitialise), 1);
  EXPECT_EQ(shown, 0);
  EXPECT_EQ(calls, std::vector<std::string>{"reinitialise"});
  // Kept in a variable because Fresh hands out each line once, and several checks need the same
  // lines.
  std::string trace = Fresh();
  EXPECT_TRUE(Has(trace, "ShowDialog ...")) << trace;
  EXPECT_TRUE(Has(trace, "DlgEnterPin ... OK")) << trace;
  EXPECT_TRUE(Has(trace, "ShowDialog ... OK")) << trace;
  // The first opening line of the outer call must precede that of the PIN dialog it wraps.
  EXPECT_LT(trace.find("ShowDialog ..."), trace.find("DlgEnterPin ..."));
}

TEST_F(ShowDialogTest, ATokenNotLoggedInShowsThePinDialogWhichTypesThePinBack) {
  LogOut();
  const struct {
    bool ok;
    int result;
    const char* line;
  } cases[] = {{true, 1, "ShowDialog ... OK"}, {false, 2, "ShowDialog ... CANCEL"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The OK pass leaves the token logged in, and a logged-in token is answered 1 without a
    // dialog. Without this call the cancel pass would never reach its dialog.
    LogOut();
    int shown = 0;
    OnShown([&](CDialogProbe& probe) {
      ++shown;
      EXPECT_EQ(probe.Id(), kDlgEnterPin);
      // The PIN is typed in both passes, so the empty context.pin after Cancel shows that typed
      // text is not handed back.
      probe.SetText(kCtlPin, kPin);
      probe.Grab(c.ok ? "show-dialog-enter-pin" : "show-dialog-enter-pin-cancelled");
      probe.Click(c.ok ? kCtlOk : kCtlCancel);
    });
    PinDialogContext context;
    context.slot = kSoftSlot;
    Fresh();
    EXPECT_EQ(DlgShowDialogEx(0, kShowDialogEnterPin, &context, nullptr), c.result);
    EXPECT_EQ(shown, 1);
    EXPECT_STREQ(context.pin, c.ok ? kPin : "");
    EXPECT_EQ(HelperPkcs11IsLoggedIn(kSoftSlot), c.ok);
    EXPECT_TRUE(Has(Fresh(), c.line));
    std::memset(context.pin, 0, sizeof context.pin);
  }
}

TEST_F(ShowDialogTest, AReferenceThatIsNotInMyAnswersTwoAtOnce) {
  int shown = 0;
  UiSetDialogHook([&](CDialogProbe&) { ++shown; });
  // Two well-formed references of 40 hex digits, one with a " (100)" ending, then free text and an
  // empty string. All four get the same answer, 2, from the real dialog function, with no window
  // shown.
  for (const char* reference : {"00112233445566778899AABBCCDDEEFF00112233",
                                "00112233445566778899aabbccddeeff00112233 (100)", "not a thumbprint", ""}) {
    SCOPED_TRACE(reference);
    Fresh();
    // The same parameter carries a PinDialogContext for one request and a string for the other,
    // hence the const_cast.
    EXPECT_EQ(DlgShowDialogEx(0, kShowDialogInsertCard, const_cast<char*>(reference), nullptr), 2);
    std::string trace = Fresh();
    EXPECT_TRUE(Has(trace, "DlgInsertCard ...")) << trace;
    EXPECT_TRUE(Has(trace, "ShowDialog ... CANCEL")) << trace;
  }
  EXPECT_EQ(shown, 0);
}

TEST_F(ShowDialogTest, TheInsertCardRequestGoesToItsDialogWithTheReference) {
  const std::string reference = "0123456789ABCDEF0123456789ABCDEF01234567 (100)";
  // The first entry is the enter-PIN dialog, the second the insert-card dialog; a null entry means
  // there is none.
  ShowDialogExSetDialogs({nullptr, FakeInsertCard});
  Fresh();
  EXPECT_EQ(DlgShowDialogEx(0, kShowDialogInsertCard, const_cast<char*>(reference.c_str()), Reinitialise), 2);
  // The reference must arrive whole, with its " (100)" ending, and after the settings were
  // re-read.
  EXPECT_EQ(calls, (std::vector<std::string>{"reinitialise", "insert card " + reference + " parent 0"}));
  EXPECT_TRUE(Has(Fresh(), "ShowDialog ... CANCEL"));
  // Without the dialog the request is not shown.
  ShowDialogExSetDialogs({});
  // A known request without its dialog answers -1, which keeps it apart from the 0 for an unknown
  // id.
  EXPECT_EQ(DlgShowDialogEx(0, kShowDialogInsertCard, const_cast<char*>(reference.c_str()), nullptr), -1);
  PinDialogContext context;
  EXPECT_EQ(DlgShowDialogEx(0, kShowDialogEnterPin, &context, nullptr), -1);
  std::string trace = Fresh();
  EXPECT_TRUE(Has(trace, "ShowDialog ... (-1)")) << trace;
}

TEST_F(ShowDialogTest, AnyOtherIdShowsNothingAndAnswersZero) {
  ShowDialogExSetDialogs({nullptr, FakeInsertCard});
  int shown = 0;
  UiSetDialogHook([&](CDialogProbe&) { ++shown; });
  const unsigned before = WrapperPkcs11().initializeCount();
  PinDialogContext context;
  context.slot = kSoftSlot;
  // 203 + 0x10000 is 65739, whose low 16 bits are again 203, so an id cut to 16 bits would be
  // taken for 203. 0xFFFFFFFF is the largest id the type can hold.
  for (uint32_t id : {999u, 0u, 188u, 204u, 236u, 238u, 203u + 0x10000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(id);
    Fresh();
    EXPECT_EQ(DlgShowDialogEx(0, id, &context, Reinitialise), 0);
    std::string trace = Fresh();
    EXPECT_TRUE(Has(trace, "ShowDialog ...")) << trace;
    EXPECT_TRUE(Has(trace, "ShowDialog ... (0)")) << trace;
    // An unchanged count shows that the wrapper was not initialised for a request that opens no
    // dialog.
    EXPECT_EQ(WrapperPkcs11().initializeCount(), before);
  }
  EXPECT_EQ(shown, 0);
  // Eight ids give eight entries: the settings are re-read even for an unknown id. A call to the
  // fake would have added its own entry, so this also shows that it never ran.
  EXPECT_EQ(calls, std::vector<std::string>(8, "reinitialise"));
}

// A process whose only use of the module is the dialog.
class ShowDialogAloneTest : public ShowDialogTest {
 protected:
  // The base SetUp comes first because the fixture may use the module itself. Finalize has to
  // precede Unload, as it calls into the library that Unload lets go.
  void SetUp() override {
    ShowDialogTest::SetUp();
    CWrapperPkcs11& wrapper = WrapperPkcs11();
    wrapper.Finalize(nullptr);
    wrapper.Unload();
  }
};

TEST_F(ShowDialogAloneTest, TheWrapperIsInitialisedAndCheckedAroundTheDialogOnly) {
  ShowDialogExSetDialogs({nullptr, FakeInsertCard});
  ASSERT_FALSE(WrapperPkcs11().initialized());
  EXPECT_EQ(DlgShowDialogEx(0, kShowDialogInsertCard, const_cast<char*>("00"), nullptr), 2);
  // The count is 1 inside the dialog and 0 after the call, so ShowDialogEx undoes exactly the
  // initialisation it made.
  EXPECT_EQ(countInDialog, 1u);
  EXPECT_TRUE(initializedInDialog);
  EXPECT_FALSE(WrapperPkcs11().initialized());
  EXPECT_EQ(WrapperPkcs11().initializeCount(), 0u);
  EXPECT_EQ(WrapperPkcs11().refusal(), 0u);
}

TEST_F(ShowDialogAloneTest, WithoutAModuleTheDialogsStillRun) {
  ShowDialogExSetDialogs({nullptr, FakeInsertCard});
  // Deletes the module from the test tree after SetUp has unloaded it, so the next attempt to load
  // it must fail.
  ASSERT_TRUE(Script("nomodule.sh", "rm lib/vrnp11.so"));
  EXPECT_EQ(DlgShowDialogEx(0, kShowDialogInsertCard, const_cast<char*>("00"), nullptr), 2);
  // The answer 2 above came from the fake, so the dialog ran although the wrapper could not be
  // initialised.
  EXPECT_FALSE(initializedInDialog);
  EXPECT_EQ(WrapperPkcs11().initializeCount(), 0u);
  // The enter-PIN dialog cannot read the token: it is not shown.
  int shown = 0;
  UiSetDialogHook([&](CDialogProbe&) { ++shown; });
  // Brings back the real dialogs, since the table set above has no enter-PIN entry and would
  // answer -1 without trying to read the token.
  ShowDialogExSetDialogs(saved_);
  PinDialogContext context;
  context.slot = kSoftSlot;
  // Only the success answer is ruled out; the test does not fix which other value comes back.
  EXPECT_NE(DlgShowDialogEx(0, kShowDialogEnterPin, &context, nullptr), 1);
  EXPECT_EQ(shown, 0);
}

}  // namespace
