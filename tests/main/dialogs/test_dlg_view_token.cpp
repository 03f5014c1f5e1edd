// The view-token dialog over our module's soft token: its text against
// pkcs11-tool -T, the Content button only beside an administration
// program, a slot without a token, the text's form, and a soft token that
// no card library's viewer may take.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QWidget>

#include "common/base/config.h"
#include "main/dialogs/dlg_view_token.h"
#include "main/dialogs/res/text_ids.h"
#include "tests/main/dialogs/dialog_fixture.h"

namespace {

using dialogtest::OnShown;

class ViewTokenTest : public dialogtest::TokenDialogTest {};

// The expected text is assembled from pkcs11-tool's own output for the same slot, so the test
// holds for whatever token the fixture sets up and compares two independent readers of it.
TEST_F(ViewTokenTest, TheTextIsWhatPkcs11ToolShowsOfTheToken) {
  const auto fields = dialogtest::ToolFields(Tool("-T").output, dialogtest::kSoftSlot);
  // Checked with ASSERT because fields.at below throws for a missing key, so a failed tool run
  // stops here with its output printed.
  ASSERT_EQ(fields.count("token label"), 1u) << Tool("-T").output;
  // The model carries the hardware version.
  const std::string expected = fields.at("token label") + "\n\n" + fields.at("serial num") + "\n\n" +
                               fields.at("token manufacturer") + "\n\n" + fields.at("token model") + " " +
                               fields.at("hardware version");
  std::string names, values, title;
  // The hook must be set before DlgViewToken runs, since it fires while the dialog is up. It
  // copies the texts into locals for checking afterwards, and its Click(1) is what ends the
  // dialog.
  OnShown([&](CDialogProbe& probe) {
    EXPECT_EQ(probe.Id(), kDlgViewToken);
    title = probe.Title();
    names = probe.Text(kCtlTokenNames);
    values = probe.Text(kCtlTokenValues);
    probe.Grab("view-token");
    probe.Click(1);
  });
  DlgViewToken(0, dialogtest::kSoftSlot);
  EXPECT_EQ(values, expected);
  EXPECT_EQ(names, "Label:\n\nSerial Number:\n\nManufacturer:\n\nType:");
  EXPECT_EQ(title, "View - Varnel");
  char text[512];
  // GetTokenText gives the same fields as the dialog but with "\r\n" line ends, where the probe
  // reads plain "\n". That is why the expected string is built a second time.
  ASSERT_TRUE(GetTokenText(dialogtest::kSoftSlot, text, sizeof text));
  EXPECT_EQ(std::string(text), fields.at("token label") + "\r\n\r\n" + fields.at("serial num") + "\r\n\r\n" +
                                   fields.at("token manufacturer") + "\r\n\r\n" + fields.at("token model") +
                                   " " + fields.at("hardware version"));
  // The newline in the pattern keeps the opening line apart from the "... done" line, which starts
  // with the same words.
  EXPECT_TRUE(dialogtest::Traced(trace_, "DlgViewToken ...\n"));
  EXPECT_TRUE(dialogtest::Traced(trace_, "DlgViewToken ... done"));
}

TEST_F(ViewTokenTest, TheContentButtonShowsOnlyBesideTheAdministrationProgram) {
  // Each pass sets up the program file itself, present and executable first, then removed, before
  // a new dialog is built. The dialog therefore has to look for the file each time.
  for (bool admin : {true, false}) {
    if (admin) {
      testsupport::WriteFile(tree_.Path("lib/vrnxadm"), "#!/bin/sh\n");
      chmod(tree_.Path("lib/vrnxadm").c_str(), 0755);
    } else {
      std::remove(tree_.Path("lib/vrnxadm").c_str());
    }
    bool contentShown = false;
    QRect ok, content;
    std::string contentText;
    OnShown([&](CDialogProbe& probe) {
      contentShown = probe.IsVisible(kCtlContent);
      contentText = probe.Text(kCtlContent);
      ok = probe.Item(1)->geometry();
      content = probe.Item(kCtlContent)->geometry();
      probe.Grab(admin ? "view-token-content" : "view-token-no-content");
      probe.Click(1);
    });
    // The class is used directly here so that DoModal's result can be checked: it equals the id of
    // the item clicked.
    CDlgViewToken dialog(0, dialogtest::kSoftSlot);
    EXPECT_EQ(dialog.DoModal(), 1);
    EXPECT_EQ(contentShown, admin);
    // The button keeps its caption in both passes; only its visibility and place change.
    EXPECT_EQ(contentText, "&Content");
    EXPECT_EQ(ok == content, !admin) << "OK takes the Content button's place when it is hidden";
    // Equal sizes in both passes mean that the unequal rectangles of the first pass differ in
    // position, not merely in size.
    EXPECT_EQ(ok.size(), content.size());
  }
}

TEST_F(ViewTokenTest, ASlotWithoutATokenEndsTheDialogAtOnce) {
  int shown = 0;
  // This hook only counts and clicks nothing, because no dialog is expected to come up.
  UiSetDialogHook([&](CDialogProbe&) { ++shown; });
  // Slot 150 has no token, so DoModal answers 2 without showing anything; the free function below
  // must stay just as quiet.
  CDlgViewToken dialog(0, 150);
  EXPECT_EQ(dialog.DoModal(), 2);
  DlgViewToken(0, 150);
  EXPECT_EQ(shown, 0);
  char text[64] = "x";
  EXPECT_FALSE(GetTokenText(150, text, sizeof text));
}

TEST_F(ViewTokenTest, TheLabelLosesItsSerialAndATooSmallBufferStaysEmpty) {
  HelperTokenInfo info;
  // The label ends in the serial number in parentheses. The formatted text must carry only "Anna",
  // 4 characters, which is the length counted in the size sum below.
  std::snprintf(info.label, sizeof info.label, "%s", "Anna (0012345)");
  std::snprintf(info.serialNumber, sizeof info.serialNumber, "%s", "0012345");
  std::snprintf(info.manufacturer, sizeof info.manufacturer, "%s", "Maker");
  std::snprintf(info.model, sizeof info.model, "%s", "Card 1.0");
  const std::string whole = "Anna\r\n\r\n0012345\r\n\r\nMaker\r\n\r\nCard 1.0";
  // The four texts and 12 more bytes must fit below the size.
  const size_t needed = 4 + 7 + 5 + 8 + 12;
  // The 12 bytes are three separators of four characters, "\r\n\r\n", so the text is 4 + 7 + 5 + 8
  // + 12 = 36 long. A buffer of 37 holds it with its terminator; 36 is one short and gives an
  // empty string, not a cut one. Size 1 has room for the terminator alone.
  const struct {
    size_t size;
    std::string text;
  } cases[] = {{512, whole}, {needed + 1, whole}, {needed, ""}, {1, ""}};
  for (const auto& c : cases) {
    // Filled with 'x' so that an empty result can only come from a terminator the function wrote
    // itself.
    std::vector<char> buffer(c.size, 'x');
    // The answer is true even where the text did not fit, so a caller has to look at the buffer to
    // notice.
    EXPECT_TRUE(FormatTokenText(info, buffer.data(), buffer.size())) << c.size;
    EXPECT_EQ(std::string(buffer.data()), c.text) << c.size;
  }
  // No blank stands before the parenthesis here, so all 12 characters of the label must survive.
  std::snprintf(info.label, sizeof info.label, "%s", "Plain(label)");
  char text[128];
  ASSERT_TRUE(FormatTokenText(info, text, sizeof text));
  EXPECT_EQ(std::string(text).substr(0, 12), "Plain(label)") << "only a blank and a parenthesis cut";
}

// A soft token is no card: [Atr] LastAtr and a listed, signed card library
// with a viewer change nothing, the dialog shows.
TEST_F(ViewTokenTest, ASoftTokenAlwaysShowsTheDialog) {
  setenv("VRN_TEST_CARDVIEW_LOG", tree_.Path("cardview.log").c_str(), 1);
  ASSERT_EQ(ConfigSetString("Atr", "LastAtr", (std::string("3B00:") + VRN_CARD_VIEW).c_str()), kConfigOk);
  // The section is appended to the fixture's machine settings, so the rest of them stay in force.
  testsupport::WriteConfigFile(true, MachineFile() + "[Card Libraries]\n1=" + VRN_CARD_VIEW + "\n");
  int shown = 0;
  OnShown([&](CDialogProbe& probe) {
    ++shown;
    probe.Click(1);
  });
  // The viewer call must decline by itself; the lines after it check that the dialog then appears
  // once and that the viewer's log has stayed empty.
  EXPECT_FALSE(CallCardView(dialogtest::kSoftSlot));
  DlgViewToken(0, dialogtest::kSoftSlot);
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(testsupport::ReadFile(tree_.Path("cardview.log")), "");
  // The environment belongs to the whole process, so the variable would otherwise reach later
  // tests.
  unsetenv("VRN_TEST_CARDVIEW_LOG");
}

TEST_F(ViewTokenTest, TheNamesFitBesideTheValuesInEachLanguage) {
  for (const std::string& language : dialogtest::Languages()) {
    // The language is chosen before the dialog is built, and the expected texts further down are
    // looked up while it is still selected.
    ASSERT_TRUE(Language().SelectLanguage(language.c_str())) << language;
    std::string title, names;
    OnShown([&](CDialogProbe& probe) {
      // The layout is measured inside the hook, while the window is up with this language's texts
      // in it.
      EXPECT_EQ(dialogtest::TextFaults(probe.Window()), std::vector<std::string>{}) << language;
      title = probe.Title();
      names = probe.Text(kCtlTokenNames);
      char file[32];
      // The language id goes into the name as at least four hex digits, so 0x409 gives
      // "view-token-0409" and each language keeps its own picture.
      std::snprintf(file, sizeof file, "view-token-%04x", Language().CurrentId());
      probe.Grab(file);
      probe.Click(1);
    });
    DlgViewToken(0, dialogtest::kSoftSlot);
    // Only the first word of the title is translated; the " - Varnel" ending is the same in each
    // language.
    EXPECT_EQ(title, dialogtest::Text(DialogText::kView) + " - Varnel") << language;
    EXPECT_EQ(names, dialogtest::Text(DialogText::kTokenFieldNames)) << language;
  }
}

}  // namespace
