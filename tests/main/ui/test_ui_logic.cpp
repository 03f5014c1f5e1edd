// The UI framework's decisions as plain functions, without a display.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/base/brand.h"
#include "main/ui/card_bitmap.h"
#include "main/ui/display_probe.h"
#include "main/ui/dlg.h"
#include "main/ui/dlg_geometry.h"
#include "main/ui/dlg_help.h"
#include "main/ui/dlg_template.h"
#include "main/ui/message_box_model.h"
#include "main/ui/ui_script.h"
#include "platform/ui.h"
#include "tests/support/support.h"

namespace {

using Names = std::vector<std::string>;

// A platform named outright wins over the display variables: "offscreen" with ":0" gives offscreen
// alone. With none named, Wayland comes before xcb when both are set. A named list is split at
// ';', its empty parts are dropped, and options after a colon stay with their platform.
TEST(DisplayProbeTest, CandidatesComeFromTheVariablesInOrder) {
  const struct {
    DisplayEnvironment environment;
    Names candidates;
  } cases[] = {
      {{"", "", "", ""}, {}},
      {{"", ":0", "", ""}, {"xcb"}},
      {{"", "", "wayland-0", "/run/user/1"}, {"wayland"}},
      {{"", ":1", "wayland-1", "/run/user/1"}, {"wayland", "xcb"}},
      {{"offscreen", ":0", "", ""}, {"offscreen"}},
      {{"wayland;xcb:nograb", "", "", ""}, {"wayland", "xcb:nograb"}},
      {{";;offscreen;", "", "", ""}, {"offscreen"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DisplayCandidates(c.environment), c.candidates)
        << c.environment.qpaPlatform << c.environment.display;
  }
}

TEST(DisplayProbeTest, TheFirstPlatformThatConnectsWinsWithItsOptions) {
  Names asked;
  // Stands in for the real connection test and notes what it was asked, so both the order and the
  // stopping point can be checked without a display.
  auto onlyXcb = [&](const std::string& name, const DisplayEnvironment&) {
    asked.push_back(name);
    return name == "xcb";
  };
  // The check is asked about the bare name "xcb", while the result keeps the options,
  // "xcb:nograb". Both names are asked because Wayland, the first, is refused.
  EXPECT_EQ(DisplayProbe({"wayland;xcb:nograb", "", "", ""}, onlyXcb), "xcb:nograb");
  // Compared before the next probes, which add to the same list.
  EXPECT_EQ(asked, (Names{"wayland", "xcb"}));
  EXPECT_EQ(DisplayProbe({"", "", "", ""}, onlyXcb), "");
  EXPECT_EQ(DisplayProbe({"", "", "wayland-0", "/tmp"}, onlyXcb), "");
}

TEST(DisplayProbeTest, RealCheckRefusesWhatCannotConnect) {
  // No X server listens on display 99 of a socket folder that does not exist,
  // nor a Wayland compositor there; an unknown plugin is not installed.
  DisplayEnvironment nowhere{"", ":99", "no-such-wayland", "/nonexistent"};
  EXPECT_FALSE(DisplayCanConnect("xcb", nowhere));
  EXPECT_FALSE(DisplayCanConnect("wayland", nowhere));
  EXPECT_FALSE(DisplayCanConnect("no-such-platform", nowhere));
  EXPECT_FALSE(DisplayCanConnect("", nowhere));
  // The offscreen platform needs no server, so it must be accepted in the very environment in
  // which the others are refused.
  EXPECT_TRUE(DisplayCanConnect("offscreen", nowhere));
}

// The default button is picked by its place in the row: Yes and No with MB_DEFBUTTON2 give No. The
// escape button is Cancel where there is one and OK in a plain OK box; Abort-Retry-Ignore and
// Yes-No have neither, so theirs is 0.
TEST(MessageBoxLayoutTest, StylesGiveTheirButtonsDefaultsEscapeAndIcon) {
  const struct {
    uint32_t style;
    std::vector<int> buttons;
    int defaultButton, escapeButton;
    MessageBoxIcon icon;
  } cases[] = {
      {MB_OK, {IDOK}, IDOK, IDOK, MessageBoxIcon::kNone},
      {MB_OKCANCEL | MB_ICONQUESTION, {IDOK, IDCANCEL}, IDOK, IDCANCEL, MessageBoxIcon::kQuestion},
      {MB_OKCANCEL | MB_DEFBUTTON2, {IDOK, IDCANCEL}, IDCANCEL, IDCANCEL, MessageBoxIcon::kNone},
      {MB_ABORTRETRYIGNORE | MB_ICONERROR, {IDABORT, IDRETRY, IDIGNORE}, IDABORT, 0, MessageBoxIcon::kError},
      {MB_YESNOCANCEL | MB_DEFBUTTON3, {IDYES, IDNO, IDCANCEL}, IDCANCEL, IDCANCEL, MessageBoxIcon::kNone},
      {MB_YESNO | MB_ICONEXCLAMATION | MB_DEFBUTTON2, {IDYES, IDNO}, IDNO, 0, MessageBoxIcon::kWarning},
      {MB_RETRYCANCEL | MB_ICONINFORMATION,
       {IDRETRY, IDCANCEL},
       IDRETRY,
       IDCANCEL,
       MessageBoxIcon::kInformation},
      // Unknown kinds and icons fall back to a plain OK box.
      {0xE | 0xE0, {IDOK}, IDOK, IDOK, MessageBoxIcon::kNone},
  };
  for (const auto& c : cases) {
    MessageBoxLayout layout = MessageBoxLayoutOf(c.style);
    // The layout holds its buttons in an array of which count entries are in use, so just that
    // part is compared.
    EXPECT_EQ(std::vector<int>(layout.buttons, layout.buttons + layout.count), c.buttons)
        << std::hex << c.style;
    EXPECT_EQ(layout.defaultButton, c.defaultButton) << std::hex << c.style;
    EXPECT_EQ(layout.escapeButton, c.escapeButton) << std::hex << c.style;
    EXPECT_EQ(layout.icon, c.icon) << std::hex << c.style;
  }
}

// A single line break between two lines becomes a blank, while two or more in a row are kept as
// they are: "First\nline\n\n\nafter two" turns into "First line\n\n\nafter two". A break at the
// very start or end of the text stays as well.
TEST(MessageBoxParagraphsTest, LineBreaksInsideAParagraphBecomeBlanksAndBlankLinesStay) {
  const struct {
    const char* text;
    const char* shown;
  } cases[] = {
      {"You need administrator privilege. The\nsettings will be grayed. You\nneed to ask.",
       "You need administrator privilege. The settings will be grayed. You need to ask."},
      {"A token holds a root:\n\nCN=Root\n\nTrust it?", "A token holds a root:\n\nCN=Root\n\nTrust it?"},
      {"First\nline\n\n\nafter two\nblank lines", "First line\n\n\nafter two blank lines"},
      {"\nstarts and ends with a break\n", "\nstarts and ends with a break\n"},
      {"", ""},
      {"\n", "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(MessageBoxParagraphs(c.text), c.shown) << c.text;
}

TEST(UiScriptTest, RulesAndActionsAreRead) {
  std::vector<UiScriptRule> rules;
  std::string error;
  // Semicolons separate the rules, a colon ends the rule's head, and commas separate the actions.
  // The script is split over two literals, and the blank left before "box" must not become part of
  // the rule.
  ASSERT_TRUE(
      UiScriptParse("dialog 203: set 446 my secret pin, check 378 1, png enter-pin, click 1;"
                    " box Password: png wrong-pin, answer 1; box *: answer 2",
                    &rules, &error))
      << error;
  // Sizes are asserted before anything is indexed, so a parser that returns too little gives a
  // failure and not a read past the end.
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_TRUE(rules[0].dialog);
  EXPECT_EQ(rules[0].match, "203");
  ASSERT_EQ(rules[0].actions.size(), 4u);
  EXPECT_EQ(rules[0].actions[0].verb, "set");
  // The last argument of "set" takes the rest of the action, blanks included. "click 1 2" in the
  // next test is refused instead, so how many arguments are allowed, and whether blanks join,
  // depends on the verb.
  EXPECT_EQ(rules[0].actions[0].arguments, (std::vector<std::string>{"446", "my secret pin"}));
  EXPECT_EQ(rules[0].actions[3].arguments, (std::vector<std::string>{"1"}));
  EXPECT_FALSE(rules[1].dialog);
  EXPECT_EQ(rules[1].match, "Password");
  EXPECT_EQ(rules[2].match, "*");
  EXPECT_EQ(rules[2].actions[0].arguments, (std::vector<std::string>{"2"}));
}

// Which verbs are known depends on the kind of rule: "click" works in a dialog rule but is an
// unknown action in a box rule. The head needs its colon, a known kind and something to match.
TEST(UiScriptTest, MalformedScriptsAreRefusedWithTheReason) {
  const struct {
    const char* script;
    const char* reason;
  } cases[] = {
      {"dialog 203 click 1", "not a rule"},
      {"window 1: click 1", "not a rule"},
      {"dialog : click 1", "not a rule"},
      {"dialog 1: press 1", "unknown action"},
      {"box *: click 1", "unknown action"},
      {"dialog 1: click", "missing argument"},
      {"dialog 1: click 1 2", "too many arguments"},
  };
  for (const auto& c : cases) {
    std::vector<UiScriptRule> rules;
    std::string error;
    EXPECT_FALSE(UiScriptParse(c.script, &rules, &error)) << c.script;
    // The reason is looked for inside the message, so a message may say more around it, such as
    // where the error is.
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.script << ": " << error;
  }
}

// ---- the dialog procedure and the window table, with no window at all ----

// Records what the procedure calls.
class CRecordingDlg : public CDlg {
 public:
  CRecordingDlg() : CDlg(900, 0) {}
  // Records the call and passes it on, because the base class is what makes Window() return the
  // handle.
  void Attach(WindowHandle window) override {
    calls.push_back("Attach");
    CDlg::Attach(window);
  }
  intptr_t OnInitDialog() override {
    calls.push_back("OnInitDialog");
    // An unusual value, so that the test can recognise it when DlgProc hands it back.
    return 77;
  }
  // OnOK and OnCancel go on to the base class so that Ended and Result change as in a real dialog.
  // OnHelp, OnPaint and OnTimer below just record, which keeps the base class's own handling out
  // of these tests.
  void OnOK() override {
    calls.push_back("OnOK");
    CDlg::OnOK();
  }
  void OnCancel() override {
    calls.push_back("OnCancel");
    CDlg::OnCancel();
  }
  void OnHelp() override { calls.push_back("OnHelp"); }
  void OnPaint() override { calls.push_back("OnPaint"); }
  void OnTimer(uint32_t id) override { calls.push_back("OnTimer " + std::to_string(id)); }
  intptr_t OnNotify(uint32_t id, const DlgNotifyHeader* header) override {
    calls.push_back("OnNotify " + std::to_string(id) + " " + std::to_string(header->code));
    return 5;
  }
  void OnSize(uint32_t type, int width, int height) override {
    calls.push_back("OnSize " + std::to_string(type) + " " + std::to_string(width) + "x" +
                    std::to_string(height));
  }
  DlgBrush OnCtlColor(DlgColors* colors, WindowHandle control, int kind) override {
    calls.push_back("OnCtlColor " + std::to_string(control) + " " + std::to_string(kind));
    colors->textSet = true;
    return DlgSolidBrush(255, 255, 255);
  }
  // With closeSetsFlag off the base class is not reached, so the closed flag stays false; this
  // imitates a dialog that refuses to close. When it is reached, the base class calls OnCancel in
  // turn.
  void OnClose() override {
    calls.push_back("OnClose");
    if (closeSetsFlag) CDlg::OnClose();
  }
  std::vector<std::string> calls;
  bool closeSetsFlag = true;
};

// No window stands behind this number. The table uses it as a key and DlgProc looks it up, which
// is all that these tests need.
constexpr WindowHandle kWindow = 0x5000;

class DlgProcTest : public ::testing::Test {
 protected:
  // The table outlives the fixture while dialog_ does not, so an entry left behind would point to
  // a destroyed object. Removing an entry that has already gone does nothing, so this also suits
  // the test that closes the window.
  void TearDown() override { DlgMapRemove(kWindow); }
  CRecordingDlg dialog_;
};

TEST_F(DlgProcTest, InitialisationAddsTheWindowAttachesItAndGivesOnInitDialogsResult) {
  EXPECT_EQ(DlgProc(kWindow, WM_INITDIALOG, 0, 0), 0);  // no object: nothing
  EXPECT_EQ(DlgMapFind(kWindow), nullptr);
  EXPECT_EQ(DlgProc(kWindow, WM_COMMAND, 1, 0), 0);  // a window not in the table
  EXPECT_TRUE(dialog_.calls.empty());
  // WM_INITDIALOG carries the dialog object in its last argument. From this message on, the table
  // leads from the window to the object, and later messages need nothing but the handle.
  EXPECT_EQ(DlgProc(kWindow, WM_INITDIALOG, 0, reinterpret_cast<intptr_t>(&dialog_)), 77);
  EXPECT_EQ(DlgMapFind(kWindow), &dialog_);
  EXPECT_EQ(dialog_.Window(), kWindow);
  // Attach has to come first, so that OnInitDialog can already use the window.
  EXPECT_EQ(dialog_.calls, (std::vector<std::string>{"Attach", "OnInitDialog"}));
}

TEST_F(DlgProcTest, MessagesReachTheirOperationsWithTheirArguments) {
  DlgProc(kWindow, WM_INITDIALOG, 0, reinterpret_cast<intptr_t>(&dialog_));
  // The fields are the sending control, its id and the code. NM_DBLCLK is -3, which is why the
  // expected call reads "OnNotify 1001 -3".
  DlgNotifyHeader header{0x6000, 1001, NM_DBLCLK};
  DlgColors colors;
  // A packed word has its first part in the low half: 300 by 200 is 200 * 65536 + 300 = 13107500.
  // Control handles appear in decimal in the recorded calls, so 0x6000 is 24576. The colour
  // messages differ by kind: adding kColorEdit, 1, to WM_CTLCOLORMSGBOX gives the one for edit
  // fields. The last row is a message that DlgProc does not handle: it gives 0 and reaches no
  // method.
  const struct {
    uint32_t message;
    uintptr_t word;
    intptr_t lparam;
    intptr_t result;
    std::string call;
  } cases[] = {
      {WM_COMMAND, DlgMakeWord(1, BN_CLICKED), 0, 1, "OnOK"},
      {WM_COMMAND, DlgMakeWord(2, BN_CLICKED), 0, 1, "OnCancel"},
      {WM_COMMAND, DlgMakeWord(9, BN_CLICKED), 0, 1, "OnHelp"},
      {WM_COMMAND, DlgMakeWord(1001, EN_CHANGE), 0, 1, ""},
      {WM_NOTIFY, 1001, reinterpret_cast<intptr_t>(&header), 5, "OnNotify 1001 -3"},
      {WM_TIMER, 42, 0, 0, "OnTimer 42"},
      {WM_SIZE, 0, static_cast<intptr_t>(DlgMakeWord(300, 200)), 0, "OnSize 0 300x200"},
      {WM_PAINT, 0, 0, 0, "OnPaint"},
      {WM_CTLCOLORSTATIC, reinterpret_cast<uintptr_t>(&colors), 0x6000, DlgSolidBrush(255, 255, 255),
       "OnCtlColor 24576 6"},
      {WM_CTLCOLORMSGBOX + kColorEdit, reinterpret_cast<uintptr_t>(&colors), 0x6001,
       DlgSolidBrush(255, 255, 255), "OnCtlColor 24577 1"},
      {0x0400, 1, 2, 0, ""},
  };
  for (const auto& c : cases) {
    // All rows share one dialog, so the calls of the row before must go. Its end state is not
    // reset, which the checks after the loop use.
    dialog_.calls.clear();
    EXPECT_EQ(DlgProc(kWindow, c.message, c.word, c.lparam), c.result) << c.call;
    EXPECT_EQ(dialog_.calls, c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call});
  }
  EXPECT_TRUE(colors.textSet);
  EXPECT_TRUE(dialog_.Ended());
  // The first row ended the dialog with OK and the second with Cancel. The later result replaces
  // the earlier one, hence 2.
  EXPECT_EQ(dialog_.Result(), 2);
}

TEST_F(DlgProcTest, CloseRemovesTheEntryOnlyWhenTheClosedFlagIsSet) {
  DlgProc(kWindow, WM_INITDIALOG, 0, reinterpret_cast<intptr_t>(&dialog_));
  dialog_.closeSetsFlag = false;
  // A close that the dialog refuses is answered with 1, and the entry stays so that further
  // messages still find the object. Once the closed flag is set the answer is 0 and the entry is
  // removed.
  EXPECT_EQ(DlgProc(kWindow, WM_CLOSE, 0, 0), 1);
  EXPECT_EQ(DlgMapFind(kWindow), &dialog_);
  EXPECT_FALSE(dialog_.IsClosed());
  dialog_.closeSetsFlag = true;
  // Cleared so that the comparison below sees the second close alone, without the initialisation
  // and the refused close.
  dialog_.calls.clear();
  EXPECT_EQ(DlgProc(kWindow, WM_CLOSE, 0, 0), 0);
  EXPECT_EQ(dialog_.calls, (std::vector<std::string>{"OnClose", "OnCancel"}));
  EXPECT_TRUE(dialog_.IsClosed());
  EXPECT_EQ(dialog_.Result(), 2);
  EXPECT_EQ(DlgMapFind(kWindow), nullptr);
  EXPECT_EQ(DlgProc(kWindow, WM_PAINT, 0, 0), 0);
}

TEST(DlgMapTest, PairsAreAddedOnceRemovedInPlaceAndANewWindowReplacesAnOldPair) {
  CRecordingDlg a, b, c;
  // The table is shared by the whole process, so counts are taken relative to this one and the
  // test does not need an empty table.
  size_t before = DlgMapCount();
  DlgMapAdd(1, &a);
  DlgMapAdd(2, &b);
  DlgMapAdd(3, &c);
  DlgMapAdd(2, &c);  // the same handle again: a new window there
  // Four additions give three more entries, because the second use of handle 2 replaced its object
  // instead of adding a pair.
  EXPECT_EQ(DlgMapCount(), before + 3);
  EXPECT_EQ(DlgMapFind(2), &c);
  // Handle 2 was added between the other two, so this shows that taking out a pair from the middle
  // leaves its neighbours findable.
  DlgMapRemove(2);
  EXPECT_EQ(DlgMapFind(2), nullptr);
  EXPECT_EQ(DlgMapFind(1), &a);
  EXPECT_EQ(DlgMapFind(3), &c);
  DlgMapRemove(2);  // not there: nothing
  DlgMapRemove(1);
  DlgMapRemove(3);
  EXPECT_EQ(DlgMapCount(), before);
}

TEST(DlgMapTest, ThreadsAddFindAndRemoveTheirOwnWindowsSafely) {
  constexpr int kThreads = 4, kRounds = 500;
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value: by reference, the thread would read the loop's variable while the
    // loop is changing it.
    threads.emplace_back([&, t] {
      CRecordingDlg mine;
      for (int i = 0; i < kRounds; ++i) {
        // Each thread has a range of its own: thread 0 uses 65536 to 66035, thread 1 starts at
        // 131072. With 500 rounds the ranges cannot meet, so a lookup that goes wrong comes from
        // the table and not from another thread's handle.
        WindowHandle window = 0x10000 * (t + 1) + i;
        DlgMapAdd(window, &mine);
        // Mistakes are counted in an atomic and checked once after the join, which gives a single
        // result instead of a failure for each round.
        if (DlgMapFind(window) != &mine) ++wrong;
        DlgMapRemove(window);
        if (DlgMapFind(window) != nullptr) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
}

// ---- help keys, placement, fonts, dialog units ----

TEST(DlgHelpTest, KeysNameTheirTextsExactly) {
  const struct {
    const char* key;
    uint32_t id;
  } cases[] = {
      {"EnterPin", 2300},
      {"EnterPinEx", 2301},
      {"EnterPwd", 2302},
      {"ChangePin", 2303},
      {"UnlockPin", 2304},
      {"InsertCard", 2305},
      {"InsertCardEx", 2306},
      {"SelectCert", 2307},
      {"SelectCertEx", 2308},
      {"View", 2309},
      {"Update", 2310},
      {"AddSlot", 2311},
      {"AddData", 2312},
      {"enterpin", 0},
      {"EnterPin ", 0},
      {"About", 0},
      {"", 0},
      {nullptr, 0},
  };
  // The match is exact: another case or a trailing blank gives 0, as do unknown, empty and null
  // keys. Null is also replaced in the message, since a null char pointer must not be streamed.
  for (const auto& c : cases) EXPECT_EQ(DlgHelpTextId(c.key), c.id) << (c.key ? c.key : "null");
}

// In the first row x is 100 + 600 / 2 - 200 / 2 = 300. In the fourth, centring gives 1600, which
// would end at 2000, so x becomes 1920 - 400 = 1520, and y becomes 1080 - 300 - 30 = 750. The last
// row shows the order of the steps: a negative position is first raised to 0, then the limit at
// the right and bottom is applied, which is why a window larger than the screen still ends at -80
// and -150.
TEST(DlgGeometryTest, CentringKeepsTheWindowOnTheScreen) {
  const struct {
    DlgRect window, parent;
    int screenWidth, screenHeight;
    DlgPoint expected;
  } cases[] = {
      {{0, 0, 200, 100}, {100, 100, 700, 500}, 1920, 1080, {300, 250}},
      {{0, 0, 201, 101}, {100, 100, 701, 501}, 1920, 1080, {300, 250}},  // halves rounded down
      {{0, 0, 400, 300}, {0, 0, 100, 100}, 1920, 1080, {0, 0}},          // negative becomes 0
      {{0, 0, 400, 300},
       {1700, 900, 1900, 1000},
       1920,
       1080,
       {1520, 750}},  // ends at the screen's right, 30 above its bottom
      {{0, 0, 2000, 1200}, {0, 0, 100, 100}, 1920, 1080, {-80, -150}},  // larger than the screen
  };
  for (const auto& c : cases) {
    DlgPoint at = DlgCenterRect(c.window, c.parent, c.screenWidth, c.screenHeight);
    EXPECT_EQ(at.x, c.expected.x);
    EXPECT_EQ(at.y, c.expected.y);
  }
}

// Heights may be negative, and the sign is kept: -11 enlarged by 4 is -15, not -7. A zero height
// counts as positive, and a negative amount makes the height smaller.
TEST(DlgGeometryTest, EnlargedHeightsGrowAwayFromZero) {
  const int cases[][3] = {{-11, 4, -15}, {11, 4, 15}, {-13, 2, -15}, {16, -2, 14}, {0, 3, 3}};
  for (const auto& c : cases) EXPECT_EQ(DlgEnlargedHeight(c[0], c[1]), c[2]) << c[0] << " " << c[1];
}

// Widths are units times the base width over 4, heights units times the base height over 8, with
// halves rounded away from zero. With a base of 6 by 13, 7 units are 10.5 and so 11 across, and
// 11.375 and so 11 down; -4 units are -6.5 and so -7 down.
TEST(DlgTemplateTest, DialogUnitsScaleWithTheFontsBaseUnits) {
  const struct {
    int units;
    DlgBaseUnits base;
    int x, y;
  } cases[] = {
      {4, {6, 13}, 6, 7},       {8, {6, 13}, 12, 13}, {7, {6, 13}, 11, 11},
      {200, {7, 16}, 350, 400}, {0, {7, 16}, 0, 0},   {-4, {6, 13}, -6, -7},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DlgUnitsToPixelsX(c.units, c.base), c.x) << c.units;
    EXPECT_EQ(DlgUnitsToPixelsY(c.units, c.base), c.y) << c.units;
  }
}

TEST(DlgTemplateTest, TemplatesAreFoundByTheLowSixteenBitsAndLaterOnesWin) {
  // Static, so the arrays stay valid after the test whatever the installed list keeps of them.
  static constexpr DlgControl kOne[] = {{1, DlgControlKind::kButton, 0, 0, 10, 10}};
  static constexpr DlgTemplate kFirst[] = {{7001, 100, 50, kOne}, {7002, 100, 50, kOne}};
  static constexpr DlgTemplate kSecond[] = {{7002, 120, 60, kOne}};
  DlgInstallTemplates(kFirst);
  DlgInstallTemplates(kSecond);
  ASSERT_NE(DlgFindTemplate(7001), nullptr);
  // Both calls must give the very same template, because 0x30000 changes only bits above the low
  // sixteen.
  EXPECT_EQ(DlgFindTemplate(0x30000 + 7001), DlgFindTemplate(7001));
  // 7002 is in both sets, with a width of 100 in the first and 120 in the second, so 120 shows
  // that the later set was used.
  EXPECT_EQ(DlgFindTemplate(7002)->cx, 120);
  EXPECT_EQ(DlgFindTemplate(7003), nullptr);
}

// The names a screen reader announces: a control's own text without its
// mnemonic, else the static just before it, else the dialog's title.
TEST(DlgTemplateTest, AccessibleNamesComeFromOwnTextsLabelsOrTheTitle) {
  using K = DlgControlKind;
  const std::string title = "Select - Varnel";
  // One dialog, in its tab order: each control, what it shows, what it is named.
  const struct {
    // The rows are one dialog and depend on their order: a static names the next control that
    // needs a label, and is then used up. Inserting or moving a row can change the names expected
    // further down. A static with several lines gives its first line as the name and its whole
    // trimmed text as the description.
    DlgControlKind kind;
    std::string text, name, description;
  } rows[] = {
      {K::kStatic, "Enter the PIN of \"A & B\":", "Enter the PIN of \"A & B\":", ""},  // as shown: '&' stays
      {K::kEdit, "", "Enter the PIN of \"A & B\":", ""},                               // by the static before
      {K::kDefaultButton, "&OK", "OK", ""},
      {K::kListBox, "", title, ""},  // nothing before it: the title
      {K::kStatic, "  Line one \nline two\n", "Line one", "Line one \nline two"},
      {K::kSeparator, "", "", ""},  // separators and pictures have none...
      {K::kPicture, "", "", ""},
      {K::kTree, "", "Line one", "Line one \nline two"},  // ...and stand between for nothing
      {K::kDropList, "", title, ""},                      // one static names one control
      {K::kCheckBox, "Save && &close", "Save & close", ""},
      {K::kProgress, "", title, ""},  // a check box is no label
      {K::kStatic, "", "", ""},       // an empty static...
      {K::kEdit, "", title, ""},      // ...names nothing
      {K::kRadioButton, "&&", "&", ""},
      {K::kStatic, "Stale label", "Stale label", ""},
      {K::kButton, "", "", ""},   // a button, even without text, ends the label's reach...
      {K::kEdit, "", title, ""},  // ...so the field after it has the title
  };
  std::vector<DlgControl> controls;
  std::vector<std::string> texts;
  for (const auto& row : rows) {
    // The ids simply count up from 10: the size is read before the new control is added.
    controls.push_back({static_cast<uint16_t>(10 + controls.size()), row.kind, 0, 0, 1, 1});
    texts.push_back(row.text);
  }
  const std::vector<DlgAccessibleText> names = DlgAccessibleNames(controls, texts, title);
  ASSERT_EQ(names.size(), std::size(rows));
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(names[i].name, rows[i].name) << i;
    EXPECT_EQ(names[i].description, rows[i].description) << i;
  }
  // Fewer texts than controls: the rest show none.
  EXPECT_EQ(DlgAccessibleNames(controls, {}, "T")[2].name, "");
  // With no texts the static at 0 is empty, so the edit field at 1 falls back to the title,
  // whereas the button at 2 stays without a name: buttons take neither a label nor the title.
  EXPECT_EQ(DlgAccessibleNames(controls, {}, "T")[1].name, "T");
}

// ---- card pictures: the [CardBitmap] value, the text points, the lookup ----

TEST(CardBitmapTest, ValuesGiveTheFileAndThePackedPositions) {
  // The form is the file, a comma, then two numbers with a colon between them. A number that
  // cannot be read or does not fit 32 bits counts as 0 and does not spoil the other: ",abc:12"
  // still gives 12 as the second. A blank in the path belongs to the file name.
  const struct {
    const char* value;
    std::string file;
    uint32_t first, second;
  } cases[] = {
      {"card.bmp", "card.bmp", 0, 0},
      {"card.bmp,983065", "card.bmp", 15 * 65536 + 25, 0},
      {"card.bmp,983065:1310760", "card.bmp", 983065, 20 * 65536 + 40},
      {"card.bmp,:1310760", "card.bmp", 0, 1310760},
      {"card.bmp,abc:12", "card.bmp", 0, 12},
      {"card.bmp,99999999999", "card.bmp", 0, 0},  // more than 32 bits
      {"/opt/a b/card.bmp,5", "/opt/a b/card.bmp", 5, 0},
      {",7:8", "", 7, 8},
      {"", "", 0, 0},
  };
  for (const auto& c : cases) {
    CardBitmapValue parsed = CardBitmapParse(c.value);
    EXPECT_EQ(parsed.file, c.file) << c.value;
    EXPECT_EQ(parsed.first, c.first) << c.value;
    EXPECT_EQ(parsed.second, c.second) << c.value;
  }
}

// A packed point has x in the high 16 bits and y in the low 16: 15 * 65536 + 25 is (15, 25). A
// first value of 0 means x 15 and a y 40 above the picture's bottom, so 60 for a height of 100 and
// 14 for 54. A second value of 0 goes 15 below the first point with the same x, so y 25 leads to
// 40. The two defaults are independent: in the fifth row just the first is filled in.
TEST(CardBitmapTest, TextPointsFallBackBelowTheFirstAndAboveThePicturesBottom) {
  const struct {
    uint32_t first, second;
    int height;
    DlgPoint one, two;
  } cases[] = {
      {15 * 65536 + 25, 0, 100, {15, 25}, {15, 40}},
      {0, 0, 100, {15, 60}, {15, 75}},
      {0, 0, 54, {15, 14}, {15, 29}},
      {20 * 65536 + 30, 80 * 65536 + 60, 100, {20, 30}, {80, 60}},
      {0, 80 * 65536 + 60, 100, {15, 60}, {80, 60}},
      {25, 0, 100, {0, 25}, {0, 40}},  // x 0 with y set is a point of its own
  };
  for (const auto& c : cases) {
    DlgPoint one{}, two{};
    CardBitmapTextPoints(c.first, c.second, c.height, &one, &two);
    EXPECT_EQ(one.x, c.one.x) << c.first;
    EXPECT_EQ(one.y, c.one.y) << c.first;
    EXPECT_EQ(two.x, c.two.x) << c.second;
    EXPECT_EQ(two.y, c.two.y) << c.second;
  }
}

class FindCardBitmapTest : public ::testing::Test {
 protected:
  void SetUp() override { BrandInitializeFrom(tree_.Path("vrn.so")); }
  // Returns the whole file as bytes, since FindCardBitmap takes a pointer and a length and DER may
  // contain zeros.
  static std::vector<uint8_t> Fixture(const std::string& name) {
    std::string der = testsupport::ReadFile(VRN_SOURCE_DIR "/tests/fixtures/der/" + name);
    return std::vector<uint8_t>(der.begin(), der.end());
  }
  // A self-signed certificate whose issuer has a serialNumber, made by openssl.
  std::vector<uint8_t> SerialIssuer() {
    std::string der = tree_.Path("serial.der");
    // Needs the openssl program on the path. The key is left unencrypted so that openssl does not
    // stop to ask for a password, and both files land in the test's own tree.
    std::string command =
        "openssl req -x509 -newkey rsa:1024 -nodes -days 1 -subj '/serialNumber=SN-42/O=Org Only' "
        "-keyout " +
        tree_.Path("key.pem") + " -outform DER -out " + der + " 2>/dev/null";
    // A plain EXPECT because gtest's ASSERT macros work only in functions that return void.
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::string bytes = testsupport::ReadFile(der);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
  }
  testsupport::TempTree tree_;
};

// The first configured match counts: the issuer's name or serial number goes before the
// organisation, and Default is the last resort. An entry that names no file, as in "Leaf=,8:9",
// counts as not found even though it has positions.
TEST_F(FindCardBitmapTest, TheIssuersNameSerialNumberOrOrganisationElseDefaultNamesThePicture) {
  const std::vector<uint8_t> leaf = Fixture("cert_generalized.der");  // CN=Leaf, O=Example
  const std::vector<uint8_t> utf8 = Fixture("cert_bmp.der");          // O=Ëxample Ltd, CN=Bmp Name ✓
  const std::vector<uint8_t> serial = SerialIssuer();                 // serialNumber=SN-42, O=Org Only
  // Not a certificate, so no name can be taken from it; the lookup must then go on to Default
  // instead of failing.
  const std::vector<uint8_t> garbage = {0x30, 0x03, 0x02, 0x01, 0x01};
  const struct {
    const char* name;
    const std::vector<uint8_t>* certificate;
    std::string config;
    bool found;
    std::string file;
    uint32_t first, second;
  } cases[] = {
      {"name before default", &leaf, "Leaf=leaf.bmp,983065\nDefault=default.bmp\n", true, "leaf.bmp", 983065,
       0},
      {"name before organisation", &leaf, "Example=org.bmp\nLeaf=leaf.bmp,1:2\n", true, "leaf.bmp", 1, 2},
      {"organisation", &leaf, "Example=org.bmp,3\n", true, "org.bmp", 3, 0},
      {"serial number before organisation", &serial, "Org Only=org.bmp\nSN-42=serial.bmp,4:5\n", true,
       "serial.bmp", 4, 5},
      {"a name in UTF-8", &utf8, "Bmp Name ✓=utf8.bmp\n", true, "utf8.bmp", 0, 0},
      {"default", &leaf, "Other=other.bmp\nDefault=default.bmp,6:7\n", true, "default.bmp", 6, 7},
      {"not a certificate: default", &garbage, "Default=default.bmp\n", true, "default.bmp", 0, 0},
      {"nothing configured", &leaf, "Other=other.bmp\n", false, "", 0, 0},
      {"no file named", &leaf, "Leaf=,8:9\n", false, "", 0, 0},
  };
  for (const auto& c : cases) {
    // Each row writes the configuration anew, so the lookup has to see the new content and not
    // that of the row before.
    testsupport::WriteConfigFile(false, "[CardBitmap]\n" + c.config);
    // The outputs start with values that no row expects. A row that is found therefore has to
    // write all three, also where a position is 0.
    char file[kCardBitmapFileSize] = "stale";
    uint32_t first = 99, second = 99;
    EXPECT_EQ(
        FindCardBitmap(c.certificate->data(), c.certificate->size(), file, sizeof file, &first, &second),
        c.found)
        << c.name;
    // When nothing is found the test leaves open what the outputs hold, so callers should go by
    // the return value.
    if (!c.found) continue;
    EXPECT_EQ(std::string(file), c.file) << c.name;
    EXPECT_EQ(first, c.first) << c.name;
    EXPECT_EQ(second, c.second) << c.name;
  }
  // A file name longer than the buffer is not cut into another name.
  testsupport::WriteConfigFile(false, "[CardBitmap]\nDefault=" + std::string(300, 'a') + ".bmp\n");
  char file[kCardBitmapFileSize];
  // The configured name has 304 characters, which with its terminator does not fit the buffer. The
  // call has to report "not found", since a shortened name could point to some other file.
  EXPECT_FALSE(FindCardBitmap(leaf.data(), leaf.size(), file, sizeof file, nullptr, nullptr));
}

}  // namespace
