// Real dialogs on the library's own UI thread (this program has no
// QApplication), driven by the dialog hook: results, routing, timers,
// texts in every language, item helpers, help, the window table.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QCheckBox>
#include <QCursor>
#include <QFontInfo>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>
#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "common/base/brand.h"
#include "common/base/language.h"
#include "common/base/trace.h"
#include "main/ui/dlg.h"
#include "main/ui/dlg_geometry.h"
#include "main/ui/dlg_help.h"
#include "main/ui/dlg_probe.h"
#include "main/ui/dlg_window.h"
#include "main/ui/ui_desktop.h"
#include "main/ui/ui_hooks.h"
#include "main/ui/ui_thread.h"
#include "main/ui/ui_window.h"
#include "tests/main/ui/sample_dialogs.h"
#include "tests/main/ui/texts_fit.h"
#include "tests/main/ui/ui_test_support.h"
#include "tests/support/support.h"

namespace {

using uitest::CSampleDlg;

// Each test runs against a desktop started just for it, with the sample templates installed. A
// typical test sets a hook, calls DoModal from its own thread and lets the hook act as the user on
// the UI thread. DoModal blocks until something ends the dialog, so a hook that presses nothing
// would hang the test. The hook's lambdas write to locals captured by reference, and the test
// checks these after DoModal has returned.
class DialogTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, but TearDown still runs, so StopDesktop
  // must cope with a start that went only part of the way.
  void SetUp() override {
    ASSERT_TRUE(uitest::StartDesktop(tree_));
    uitest::InstallSampleTemplates();
    ASSERT_TRUE(UiAvailable());
  }
  void TearDown() override { uitest::StopDesktop(); }
  // Runs the hook on the dialog's first "shown" only.
  static void OnShown(std::function<void(CDialogProbe&)> act) {
    // The closure holds its own copy of act because the hook outlives this call. Dialogs raise
    // other events too, such as timer ticks, and without the filter act would press its buttons
    // again on each of them.
    UiSetDialogHook([act](CDialogProbe& probe) {
      if (probe.Event() == DialogEvent::kShown) act(probe);
    });
  }
  // As a member of the fixture the tree is destroyed after TearDown, so its folder is still there
  // while the desktop is being stopped.
  testsupport::TempTree tree_;
};

// Each row opens a dialog of its own and ends it in one way. The ways that confirm give 1, the id
// of OK; Cancel, Escape and closing the window all give 2, the id of Cancel.
TEST_F(DialogTest, EachWayOfEndingGivesItsResult) {
  const struct {
    const char* name;
    uint16_t dialog;
    std::function<void(CDialogProbe&)> act;
    int expected;
  } cases[] = {
      {"ok-clicked", uitest::kSampleDialog, [](CDialogProbe& p) { p.Click(1); }, 1},
      {"cancel-clicked", uitest::kSampleDialog, [](CDialogProbe& p) { p.Click(2); }, 2},
      {"escape", uitest::kSampleDialog, [](CDialogProbe& p) { p.Key(Qt::Key_Escape); }, 2},
      {"closed", uitest::kSampleDialog, [](CDialogProbe& p) { p.Close(); }, 2},
      {"enter-in-the-field", uitest::kSampleDialog,
       [](CDialogProbe& p) {
         // The focus decides what Enter means: from the password field it presses OK and gives 1,
         // while in the next row, with the focus on Cancel, the same key gives 2.
         p.Item(uitest::kPassword)->setFocus();
         p.Key(Qt::Key_Return);
       },
       1},
      {"enter-on-cancel", uitest::kSampleDialog,
       [](CDialogProbe& p) {
         p.Item(2)->setFocus();
         p.Key(Qt::Key_Return);
       },
       2},
      // Without an OK or default button Enter does nothing; Cancel then ends it.
      {"enter-without-ok", uitest::kNoOkDialog,
       [](CDialogProbe& p) {
         p.Item(uitest::kPassword)->setFocus();
         p.Key(Qt::Key_Enter);
         // This has to be checked here, between the two presses: after Click(2) the dialog has
         // ended whatever Enter did.
         EXPECT_FALSE(p.Dialog()->Ended());
         p.Click(2);
       },
       2},
  };
  // The count starts from zero for each row. Expecting exactly 1 also proves that the hook ran at
  // all, since otherwise the checks inside the lambda would be skipped without a sound.
  for (const auto& c : cases) {
    int shown = 0;
    OnShown([&](CDialogProbe& probe) {
      ++shown;
      EXPECT_TRUE(UiOnUiThread());
      EXPECT_TRUE(probe.Grab(std::string("dialog-") + c.name));
      c.act(probe);
    });
    CSampleDlg dialog(c.dialog);
    EXPECT_EQ(dialog.DoModal(), c.expected) << c.name;
    EXPECT_EQ(shown, 1) << c.name;
  }
}

TEST_F(DialogTest, AnUnknownTemplateGivesMinusOneWithoutAWindow) {
  // The trace file is set before the dialog is tried, because the failure message is written
  // during DoModal and is read back from this file below.
  std::string trace = tree_.Path("trace.txt");
  TraceSetFile(trace.c_str());
  int shown = 0;
  OnShown([&](CDialogProbe&) { ++shown; });
  // The full value is 65536 + 4242 = 69778, yet the trace has to name 4242, the part that is
  // looked up.
  CSampleDlg dialog(0x10000 + 4242);
  EXPECT_EQ(dialog.DoModal(), -1);
  EXPECT_FALSE(dialog.Create());
  EXPECT_EQ(dialog.inits, 0);
  EXPECT_EQ(shown, 0);
  EXPECT_NE(testsupport::ReadFile(trace).find("Dialog - Failed to load template 4242"), std::string::npos);
  // Only the low 16 bits name the template.
  OnShown([](CDialogProbe& probe) { probe.Click(1); });
  // A new hook that presses OK has replaced the counting one; without it this dialog, which does
  // open, would stay open and block the test.
  CSampleDlg high(0x70000 + uitest::kSampleDialog);
  EXPECT_EQ(high.DoModal(), 1);
}

TEST_F(DialogTest, ADialogEndedInItsInitialisationIsNeverShownAndGivesItsResult) {
  // 7 is the id of no button used here, so getting it back shows that the result is passed through
  // unchanged and not reduced to OK or Cancel.
  for (int result : {1, 2, 7}) {
    int shown = 0;
    // Set directly and not through OnShown, so that an event of any kind counts as a failure, not
    // just "shown".
    UiSetDialogHook([&](CDialogProbe&) { ++shown; });
    size_t before = DlgMapCount();
    CSampleDlg dialog;
    dialog.endInInit = result;
    EXPECT_EQ(dialog.DoModal(), result);
    EXPECT_EQ(dialog.inits, 1);
    EXPECT_EQ(shown, 0);
    // The dialog object is still alive here, so an equal count means that the table entry went
    // with the window and did not wait for the destructor.
    EXPECT_EQ(DlgMapCount(), before);
  }
}

// With both switches off, neither closing nor Cancel ends the dialog. The hook closes it, looks at
// what is left, and then turns cancelEnds on so that Click(2) can end it; without that step
// DoModal would not return.
TEST_F(DialogTest, ADialogWhoseClosedFlagStaysFalseStaysOpenAndKeepsItsEntry) {
  bool visibleAfterClose = false;
  CDlg* found = nullptr;
  OnShown([&](CDialogProbe& probe) {
    probe.Close();
    // The visibility and the table entry are read between the close and the click, the one stretch
    // in which the window should have survived its close.
    visibleAfterClose = probe.Window()->isVisible();
    found = DlgMapFind(UiHandle(probe.Window()));
    probe.Grab("dialog-stays-open-after-close");
    // The cast holds because this test opens no dialog of another class while the hook is set.
    static_cast<CSampleDlg*>(probe.Dialog())->cancelEnds = true;
    probe.Click(2);
  });
  CSampleDlg dialog;
  dialog.closeSetsFlag = false;
  dialog.cancelEnds = false;
  EXPECT_EQ(dialog.DoModal(), 2);
  EXPECT_TRUE(visibleAfterClose);
  EXPECT_EQ(found, &dialog);
}

TEST_F(DialogTest, TimersFireOnTimerWithTheirIdsAndTheHookSeesEachTick) {
  std::vector<uint32_t> hookTicks;
  // The hook keeps its own list of ticks, which is compared with the dialog's list at the end.
  // Both must agree in order and in number, including the tick that ends the dialog.
  UiSetDialogHook([&](CDialogProbe& probe) {
    if (probe.Event() == DialogEvent::kTimer) hookTicks.push_back(probe.TimerId());
  });
  CSampleDlg dialog;
  // Each pair is a timer id and its period. Nominally timer 5 ticks at 10, 20 and 30 and timer 6
  // at 25 and 50, so the dialog ends near 50, by when a timer 5 that was not killed would have
  // ticked more than three times.
  dialog.timers = {{5, 10}, {6, 25}};
  dialog.onTimer = [](CSampleDlg& d, uint32_t id) {
    auto count = [&](uint32_t which) { return std::count(d.fired.begin(), d.fired.end(), which); };
    // The count relies on the current id being in fired before onTimer is called: the third tick
    // then sees 3 and kills the timer. Were the id added afterwards, the kill would come on the
    // fourth tick and the exact count of 3 below would fail.
    if (id == 5 && count(5) == 3) d.KillTimer(5);
    // Either timer may bring the tick that meets both conditions. Timer 6 is not killed, so its
    // count is checked as "at least 2" and not as an exact number.
    if (count(5) >= 3 && count(6) >= 2) d.EndDialog(1);
  };
  EXPECT_EQ(dialog.DoModal(), 1);
  EXPECT_EQ(std::count(dialog.fired.begin(), dialog.fired.end(), 5u), 3);
  EXPECT_GE(std::count(dialog.fired.begin(), dialog.fired.end(), 6u), 2);
  for (uint32_t id : dialog.fired) EXPECT_TRUE(id == 5 || id == 6) << id;
  EXPECT_EQ(hookTicks, dialog.fired);
}

TEST_F(DialogTest, EveryTextComesFromTheStringTableInEachLanguageAndBlindShowsOnlyTheProduct) {
  std::vector<std::string> languages;
  char name[64];
  // index is the enumeration's own cursor: it starts at 0, is passed by address and must not be
  // touched between calls.
  for (int index = 0; Language().EnumLanguages(name, sizeof name, &index);) languages.push_back(name);
  ASSERT_EQ(languages.size(), 8u);
  // "Blind" is not among the eight enumerated languages, so it is added by hand to go through the
  // same loop.
  languages.push_back("Blind");
  char english[256];
  // Read before the loop selects anything, so it holds the prompt of the language in force at the
  // start, which the last check of the loop takes to be English.
  Language().GetString(uitest::kPrompt, english, sizeof english);
  // The characters are copied into the returned string before the local buffer goes out of scope.
  auto text = [](uint32_t id) {
    char buffer[256];
    return std::string(Language().GetString(id, buffer, sizeof buffer));
  };
  // Used for the password label alone, whose table text marks its mnemonic with '&' while the
  // probe reports the label without it. The other texts are compared as they stand in the table.
  auto withoutMnemonic = [](std::string s) {
    s.erase(std::remove(s.begin(), s.end(), '&'), s.end());
    return s;
  };
  for (const std::string& language : languages) {
    ASSERT_TRUE(Language().SelectLanguage(language.c_str())) << language;
    bool blind = language == "Blind";
    std::map<uint32_t, std::string> shown;
    std::string title;
    // The hook just collects what is shown. The expected texts are looked up after DoModal, while
    // the same language is still selected, because the next SelectLanguage comes at the top of the
    // loop.
    OnShown([&](CDialogProbe& probe) {
      title = probe.Title();
      for (uint32_t id : {uitest::kPrompt, uitest::kPasswordLabel, uitest::kRemember, 1u, 2u, 9u}) {
        shown[id] = probe.Text(id);
      }
      char file[32];
      // The language id in the file name keeps the pictures apart: an id of 0x409 would give
      // "dialog-texts-0409".
      std::snprintf(file, sizeof file, "dialog-texts-%04x", Language().CurrentId());
      probe.Grab(file);
      probe.Click(2);
    });
    CSampleDlg dialog;
    EXPECT_EQ(dialog.DoModal(), 2) << language;
    EXPECT_EQ(title, blind ? "Varnel" : text(9000) + " - Varnel") << language;
    EXPECT_EQ(shown[uitest::kPrompt], text(uitest::kPrompt)) << language;
    EXPECT_EQ(shown[uitest::kPasswordLabel], withoutMnemonic(text(uitest::kPasswordLabel))) << language;
    EXPECT_EQ(shown[uitest::kRemember], text(uitest::kRememberText)) << language;
    EXPECT_EQ(shown[1], text(9003)) << language;
    EXPECT_EQ(shown[2], text(9004)) << language;
    EXPECT_EQ(shown[9], text(9005)) << language;
    // One comparison covers both directions: in Blind each text must be empty, and in a real
    // language none may be.
    for (auto& [id, value] : shown) EXPECT_EQ(value.empty(), blind) << language << " " << id;
    // rfind with position 0 asks whether the name starts with "English". A language that silently
    // fell back to the English table would pass the comparisons above, since both sides would fall
    // back alike, so its prompt must also differ from the English one. Blind is left out because
    // its empty prompt would differ anyway.
    if (!blind && language.rfind("English", 0) != 0) {
      EXPECT_NE(shown[uitest::kPrompt], english) << language << ": its own table is used";
    }
  }
}

TEST_F(DialogTest, PasswordFieldsShowStarsAndCheckBoxesKeepTheirState) {
  std::string masked, unmasked;
  char read[16] = {};
  size_t readLength = 0;
  bool checkedByUser = false, clearedByDialog = true;
  OnShown([&](CDialogProbe& probe) {
    CDlg& dialog = *probe.Dialog();
    auto* field = qobject_cast<QLineEdit*>(probe.Item(uitest::kPassword));
    // Calls on probe stand for the user and calls on dialog for the program, so the two check box
    // steps test both directions: a tick by the user is seen by the dialog, and a clearing by the
    // dialog is seen on screen.
    probe.SetText(uitest::kPassword, "1234");
    masked = field->displayText().toStdString();
    probe.Check(uitest::kRemember, true);
    checkedByUser = dialog.IsChecked(uitest::kRemember);
    probe.Grab("dialog-password-and-check-box");
    dialog.SetCheck(uitest::kRemember, false);
    clearedByDialog = !probe.IsChecked(uitest::kRemember);
    // The character 0 turns the masking off. The content is not touched, so the display goes from
    // "****" to "1234".
    dialog.SetPasswordChar(uitest::kPassword, 0);
    unmasked = field->displayText().toStdString();
    // The returned length leaves out the terminator: 4 for "1234", although the buffer has room
    // for 16.
    readLength = dialog.GetItemText(uitest::kPassword, read, sizeof read);
    probe.Click(1);
  });
  CSampleDlg dialog;
  EXPECT_EQ(dialog.DoModal(), 1);
  EXPECT_EQ(masked, "****");
  EXPECT_EQ(unmasked, "1234");
  EXPECT_TRUE(checkedByUser);
  EXPECT_TRUE(clearedByDialog);
  EXPECT_EQ(std::string(read), "1234");
  EXPECT_EQ(readLength, 4u);
}

// The size counts bytes and includes the terminator. In the second row "Za" takes 2 bytes and "ż"
// 2 more, which with the terminator fills the 5; a size of 1 has room for the terminator alone and
// reads as empty. The last row shows that a CR LF pair is read back as a single line feed.
TEST_F(DialogTest, ItemTextsArePlainAndAreReadBackInWholeCharacters) {
  const struct {
    const char* set;
    size_t size;
    const char* read;
  } cases[] = {
      {"<b>Token</b> <img src=x>", 64, "<b>Token</b> <img src=x>"},
      {"Zażółć", 5, "Za\xc5\xbc"},  // "ż" whole, "ó" would be cut: left out
      {"Zażółć", 1, ""},
      {"line one\r\nline two", 64, "line one\nline two"},
  };
  for (const auto& c : cases) {
    // The 64 bytes are the real buffer behind the sizes in the table, so no row may ask for more
    // than that.
    std::string read(64, '\0');
    Qt::TextFormat format = Qt::AutoText;
    OnShown([&](CDialogProbe& probe) {
      probe.Dialog()->SetItemText(uitest::kPrompt, c.set);
      // The format is what keeps markup harmless: under Qt's AutoText the first row would be taken
      // for rich text and lose its tags. The local starts as AutoText so that the check fails if
      // the hook did not reach this line.
      format = qobject_cast<QLabel*>(probe.Item(uitest::kPrompt))->textFormat();
      read.resize(probe.Dialog()->GetItemText(uitest::kPrompt, read.data(), c.size));
      probe.Grab("dialog-plain-label");
      probe.Click(2);
    });
    CSampleDlg dialog;
    dialog.DoModal();
    EXPECT_EQ(read, c.read) << c.set;
    EXPECT_EQ(format, Qt::PlainText);
  }
}

// What a screen reader is told of each control: Qt's accessible interface,
// as the desktop's accessibility bus reads it, follows the texts set.
TEST_F(DialogTest, EveryControlHasAnAccessibleNameThatFollowsItsLabel) {
  std::map<uint32_t, std::string> names;
  std::string renamed, described;
  OnShown([&](CDialogProbe& probe) {
    auto name = [&](uint32_t id) {
      QAccessibleInterface* face = QAccessible::queryAccessibleInterface(probe.Item(id));
      return face != nullptr ? face->text(QAccessible::Name).toStdString() : std::string("<none>");
    };
    for (uint32_t id :
         {uitest::kPrompt, uitest::kPasswordLabel, uitest::kPassword, uitest::kRemember, 1u, 2u, 9u})
      names[id] = name(id);
    // The label is changed only after the first names have been collected. The field must follow
    // it: its name becomes the first line without the '&', "New PIN:", and its description keeps
    // both lines.
    probe.Dialog()->SetItemText(uitest::kPasswordLabel, "&New PIN:\nfour digits at least");
    renamed = name(uitest::kPassword);
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(probe.Item(uitest::kPassword));
    described = face != nullptr ? face->text(QAccessible::Description).toStdString() : "<none>";
    probe.Click(2);
  });
  CSampleDlg dialog;
  dialog.DoModal();
  EXPECT_EQ(names[uitest::kPrompt], "Enter the password of the token:");
  EXPECT_EQ(names[uitest::kPasswordLabel], "Password:");
  EXPECT_EQ(names[uitest::kPassword], "Password:");  // the field, by the static before it
  EXPECT_EQ(names[uitest::kRemember], "Remember the answer");
  EXPECT_EQ(names[1], "OK");
  EXPECT_EQ(names[2], "Cancel");
  EXPECT_EQ(names[9], "Help");
  EXPECT_EQ(renamed, "New PIN:");
  EXPECT_EQ(described, "New PIN:\nfour digits at least");
}

TEST_F(DialogTest, TheHelpButtonShowsTheTextOfTheHelpKey) {
  const struct {
    const char* key;
    int boxes;
    std::string text;
    uint32_t icon;
  } cases[] = {
      {"EnterPin", 1,
       "To proceed with the requested action you must enter the password of the selected token.\n\nEnter "
       "your "
       "password in the text field and press OK to continue. Press Cancel to abort this action.",
       MB_ICONINFORMATION},
      {"View", 1,
       "This dialog box gives you more information about the requested token. Press OK to close it.",
       MB_ICONINFORMATION},
      {"enterpin", 1, "Sorry, no help available. (E1)", MB_ICONEXCLAMATION},
      {"About", 1, "Sorry, no help available. (E1)", MB_ICONEXCLAMATION},
      {"", 0, "", 0},
      {nullptr, 0, "", 0},
  };
  for (const auto& c : cases) {
    int boxes = 0;
    std::string text;
    uint32_t style = 0;
    // Returning IDOK answers the help box, so it does not wait for a person. The outer hook then
    // presses Cancel, which is why each row ends with 2 whether or not a box appeared.
    UiSetMessageBoxHook([&](CMessageBoxProbe& box) {
      ++boxes;
      text = box.Text();
      style = box.Style();
      // A null key must not be joined to a std::string, so null and empty both become "none" in
      // the picture's name.
      box.Grab(std::string("help-") + (c.key != nullptr && *c.key != '\0' ? c.key : "none"));
      return IDOK;
    });
    OnShown([](CDialogProbe& probe) {
      probe.Click(9);
      probe.Click(2);
    });
    CSampleDlg dialog;
    dialog.helpKey = c.key;
    EXPECT_EQ(dialog.DoModal(), 2);
    EXPECT_EQ(boxes, c.boxes) << (c.key ? c.key : "null");
    EXPECT_EQ(text, c.text);
    // The mask keeps the icon bits of the style and drops the button bits. In the rows without a
    // box style stays 0, which matches their icon of 0.
    EXPECT_EQ(style & 0xF0, c.icon);
  }
}

// Each help text in each language: the box wraps the table's lines once,
// at its own width (the table breaks them for a narrower box), and holds
// the whole text; a picture of each.
TEST_F(DialogTest, EachHelpBoxWrapsOnceInEachLanguage) {
  const char* keys[] = {"EnterPin",   "EnterPinEx",   "EnterPwd",   "ChangePin",    "UnlockPin",
                        "InsertCard", "InsertCardEx", "SelectCert", "SelectCertEx", "View",
                        "Update",     "AddSlot",      "AddData"};
  std::vector<std::string> shortLines, clipped;
  std::string picture;
  // One hook serves all keys and languages, talking to the loop through the captured variables:
  // the loop sets picture before each box, and the hook leaves its findings in shortLines and
  // clipped.
  UiSetMessageBoxHook([&](CMessageBoxProbe& box) {
    auto* label = box.Widget()->findChild<QLabel*>("qt_msgbox_label");
    // If the message box had no label of this name, the "no label" entry makes the check fail,
    // where an empty list would have looked like success.
    shortLines = label != nullptr ? textsfit::ShortLines(label) : std::vector<std::string>{"no label"};
    clipped = textsfit::TextFaults(box.Widget());
    box.Grab(textsfit::PictureName(picture));
    return IDOK;
  });
  textsfit::InEachLanguage([&](const std::string& language) {
    for (const char* key : keys) {
      // Both lists are filled with a marker before each box. If ShowHelp opened nothing, the empty
      // lists of the previous key would otherwise still be there and pass.
      shortLines = clipped = {"not shown"};
      picture = std::string("help-box-") + key;
      ShowHelp(0, key);
      EXPECT_EQ(shortLines, std::vector<std::string>{}) << key << " " << language;
      EXPECT_EQ(clipped, std::vector<std::string>{}) << key << " " << language;
    }
  });
}

TEST_F(DialogTest, HelpTextsAreShownInTheLanguageChosen) {
  const struct {
    const char* language;
    std::string start;
  } cases[] = {
      {"Deutsch", "Um die angeforderte Aktion"},
      {"Français", "Pour effectuer l'action"},
      {"Norsk (nynorsk)", "For å utføre handlinga"},
      {"Polski", "Aby wykonać żądaną czynność"},
      {"Português (Portugal)", "Para efetuar a ação"},
      {"Svenska", "För att utföra den begärda"},
      {"Türkçe", "İstenen işleme devam"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(Language().SelectLanguage(c.language));
    std::string text;
    UiSetMessageBoxHook([&](CMessageBoxProbe& box) {
      text = box.Text();
      box.Grab("help-EnterPin-" + std::to_string(Language().CurrentId()));
      return IDOK;
    });
    OnShown([](CDialogProbe& probe) {
      probe.Click(9);
      probe.Click(2);
    });
    CSampleDlg dialog;
    dialog.helpKey = "EnterPin";
    EXPECT_EQ(dialog.DoModal(), 2);
    EXPECT_EQ(text.rfind(c.start, 0), 0u) << c.language << ": " << text;
  }
}

TEST_F(DialogTest, WindowsLeaveTheTableWhenTheyAreDestroyed) {
  size_t before = DlgMapCount();
  WindowHandle handle = 0;
  // The entry is checked while the dialog is open, and the handle is kept so that the same lookup
  // can be repeated once the window is gone.
  OnShown([&](CDialogProbe& probe) {
    handle = UiHandle(probe.Window());
    EXPECT_EQ(DlgMapFind(handle), probe.Dialog());
    probe.Click(1);
  });
  {
    // The inner block destroys the dialog before the lookups that follow. Window() is already 0
    // when DoModal returns, so the object lets go of its handle before its destructor runs.
    CSampleDlg dialog;
    EXPECT_EQ(dialog.DoModal(), 1);
    EXPECT_EQ(dialog.Window(), 0);
  }
  EXPECT_EQ(DlgMapFind(handle), nullptr);
  EXPECT_EQ(DlgMapCount(), before);
  // A modeless dialog: made hidden, shown, and its window goes with it.
  auto modeless = std::make_unique<CSampleDlg>();
  // Atomic because the hook raises it on the UI thread while the test's thread polls it.
  std::atomic<int> shown{0};
  UiSetDialogHook([&](CDialogProbe& probe) {
    if (probe.Event() == DialogEvent::kShown) {
      probe.Grab("dialog-modeless");
      ++shown;
    }
  });
  ASSERT_TRUE(modeless->Create());
  WindowHandle window = modeless->Window();
  EXPECT_EQ(DlgMapFind(window), modeless.get());
  // Show touches a real window and so is run on the UI thread. Its return does not prove that the
  // hook has seen "shown", hence the wait on the next line.
  UiRun([&] { return modeless->Show(SW_SHOW) ? 1 : 0; }, -1);
  ASSERT_TRUE(UiWaitUntil([&] { return shown == 1; }, 10000));
  // Destroying a modeless dialog that was not ended must take its window and its table entry
  // along, and here this is asked for from outside the UI thread.
  modeless.reset();
  EXPECT_EQ(DlgMapFind(window), nullptr);
  EXPECT_EQ(DlgMapCount(), before);
  // Messages sent to a window that is gone reach nobody.
  EXPECT_EQ(DlgSendMessage(window, WM_COMMAND, 1, 0), 0);
}

TEST_F(DialogTest, DialogsFromTwoThreadsAtOnceAndACancelledWorkerDialog) {
  std::atomic<int> open{0};
  UiSetDialogHook([&](CDialogProbe& probe) {
    if (probe.Event() != DialogEvent::kShown) return;
    ++open;
    // Only the dialog without an OK button is answered. The worker's sample dialog gets no click,
    // so the cancelled group is what has to end it.
    if (probe.Dialog()->ResourceId() == uitest::kNoOkDialog) probe.Click(2);
  });
  CUiCancel group;
  std::atomic<int> workerResult{-9};
  std::thread worker([&] {
    // The scope stands before the dialog and on the worker's own thread, so the worker's dialog
    // belongs to the group while the one opened by the test's thread does not.
    CUiCancelScope scope(group);
    CSampleDlg dialog;  // left open: the group is cancelled
    workerResult = dialog.DoModal();
  });
  // Waiting for the worker's dialog makes sure that the second one opens while the first is still
  // on screen, and that Cancel later meets an open dialog.
  ASSERT_TRUE(UiWaitUntil([&] { return open == 1; }, 10000));
  CSampleDlg other(uitest::kNoOkDialog);
  EXPECT_EQ(other.DoModal(), 2);
  group.Cancel();
  worker.join();
  // Read after the join. The start value -9 is no dialog result, so a 2 shows that DoModal
  // returned in the worker and that cancelling counts as pressing Cancel.
  EXPECT_EQ(workerResult, 2);
}

TEST_F(DialogTest, CentringAndTheEnlargedFont) {
  QPoint placed, centred;
  QSize size;
  int labelBefore = 0, labelAfter = 0;
  bool bold = false;
  // This owns just a slot for a pointer, not the widget. Qt widgets have to be made and deleted on
  // the UI thread, so the widget is created through UiRun here and deleted the same way at the
  // end.
  auto parent = std::make_unique<QWidget*>(nullptr);
  UiRun(
      [&] {
        *parent = new QWidget;
        (*parent)->setGeometry(100, 60, 600, 400);
        (*parent)->show();
        return 0;
      },
      0);
  OnShown([&](CDialogProbe& probe) {
    QWidget* window = probe.Window();
    size = window->frameGeometry().size();
    // The size and the first position are read before DlgCenterWindow moves the window; placed is
    // what the run without a parent is compared with.
    placed = window->frameGeometry().topLeft();
    DlgCenterWindow(UiHandle(window));
    centred = window->frameGeometry().topLeft();
    auto* label = probe.Item(uitest::kPrompt);
    labelBefore = QFontInfo(label->font()).pixelSize();
    DlgEnlargeFont(UiHandle(label), 4);
    labelAfter = QFontInfo(label->font()).pixelSize();
    bold = label->font().bold();
    DlgEnlargeFont(0, 4);  // no window: nothing
    probe.Grab("dialog-centred-with-enlarged-prompt");
    probe.Click(1);
  });
  CSampleDlg owned(uitest::kSampleDialog, UiHandle(*parent));
  EXPECT_EQ(owned.DoModal(), 1);
  // The real frame is read, not the 100, 60, 600, 400 set above, because setGeometry places the
  // inside of the window and a frame may add to it. For a frame at 100 that is 600 wide and a
  // dialog 300 wide, x would be 100 + 300 - 150 = 250.
  QRect parentFrame;
  UiRun(
      [&] {
        parentFrame = (*parent)->frameGeometry();
        return 0;
      },
      0);
  EXPECT_EQ(centred.x(), parentFrame.left() + parentFrame.width() / 2 - size.width() / 2);
  EXPECT_EQ(centred.y(), parentFrame.top() + parentFrame.height() / 2 - size.height() / 2);
  EXPECT_EQ(labelAfter, labelBefore + 4);
  EXPECT_TRUE(bold);
  // Without a parent the dialog stays where it was placed.
  CSampleDlg lone;
  // The same hook runs again and overwrites the captured values, so the checks on the first dialog
  // have to come before this call.
  EXPECT_EQ(lone.DoModal(), 1);
  EXPECT_EQ(centred, placed);
  UiRun(
      [&] {
        delete *parent;
        return 0;
      },
      0);
}

// A dialog that colours its labels and fields, and uses the item helpers.
class CColouredDlg : public CSampleDlg {
 public:
  // Notes each kind it is asked about, then colours statics and edit fields alone; returning 0
  // leaves the other kinds with their usual look.
  DlgBrush OnCtlColor(DlgColors* colors, WindowHandle, int kind) override {
    kinds.insert(kind);
    if (kind != kColorStatic && kind != kColorEdit) return 0;
    colors->textSet = true;
    // Red is in the highest of the three bytes, as the test's comparison with qRgb(0xC0, 0, 0)
    // shows; this is the reverse of a Windows COLORREF.
    colors->text = 0xC00000;
    return DlgSolidBrush(255, 255, 255);
  }
  std::set<int> kinds;
};

TEST_F(DialogTest, ControlColoursWaitCursorAndClientCoordinates) {
  QRgb labelBackground = 0, labelText = 0, dialogBackground = 0;
  bool waiting = false, waitingAfterTwo = false, waitingAfterEnd = true;
  DlgRect converted{};
  QPoint fieldAt;
  OnShown([&](CDialogProbe& probe) {
    probe.Grab("dialog-coloured-labels");
    // The picture just written is loaded again, so the colours checked are those painted and not
    // those merely set.
    QImage shot(QString::fromStdString(uitest::ArtifactPath("dialog-coloured-labels")));
    QWidget* label = probe.Item(uitest::kPasswordLabel);
    // The point lies near the label's upper right corner, away from where its text begins, so that
    // it meets background and not a letter. The label's position in its parent is used as a
    // position in the picture.
    labelBackground = shot.pixel(label->x() + label->width() - 2, label->y() + 1);
    dialogBackground = shot.pixel(1, 1);
    labelText = label->palette().color(QPalette::WindowText).rgb();
    CDlg& dialog = *probe.Dialog();
    dialog.BeginWaitCursor();
    waiting = QGuiApplication::overrideCursor() != nullptr &&
              QGuiApplication::overrideCursor()->shape() == Qt::WaitCursor;
    // Qt keeps override cursors on a stack, so a second push would need a second restore. The
    // single EndWaitCursor that follows must already bring the normal cursor back, and one more
    // must do no harm.
    dialog.BeginWaitCursor();  // one wait cursor at a time
    dialog.EndWaitCursor();
    waitingAfterTwo = QGuiApplication::overrideCursor() != nullptr;
    dialog.EndWaitCursor();
    waitingAfterEnd = QGuiApplication::overrideCursor() != nullptr;
    QWidget* field = probe.Item(uitest::kPassword);
    fieldAt = field->pos();
    QPoint screen = field->mapToGlobal(QPoint(0, 0));
    // The field's rectangle is built in screen coordinates, so converting it has to give back the
    // field's own position in the window.
    converted = {screen.x(), screen.y(), screen.x() + field->width(), screen.y() + field->height()};
    dialog.ScreenToClient(&converted);
    probe.Click(1);
  });
  CColouredDlg dialog;
  EXPECT_EQ(dialog.DoModal(), 1);
  EXPECT_EQ(labelBackground, qRgb(255, 255, 255));
  EXPECT_NE(dialogBackground, qRgb(255, 255, 255));
  EXPECT_EQ(labelText, qRgb(0xC0, 0, 0));
  EXPECT_TRUE(dialog.kinds.count(kColorStatic) && dialog.kinds.count(kColorEdit) &&
              dialog.kinds.count(kColorButton) && dialog.kinds.count(kColorDialog));
  EXPECT_TRUE(waiting);
  EXPECT_FALSE(waitingAfterTwo);
  EXPECT_FALSE(waitingAfterEnd);
  EXPECT_EQ(converted.left, fieldAt.x());
  EXPECT_EQ(converted.top, fieldAt.y());
  EXPECT_GT(converted.right, converted.left);
}

// A dialog with a tree and a list: their notifications and commands.
constexpr uint16_t kListsDialog = 903;
constexpr uint32_t kTree = 1300, kList = 1301;
// Each row is an id, a kind, then x, y, width and height in dialog units. The tree ends at 7 + 90
// = 97, 6 short of the list, and the button ends at 193 by 86 inside the 200 by 92 of the
// template.
constexpr DlgControl kListsControls[] = {
    {kTree, DlgControlKind::kTree, 7, 7, 90, 60},
    {kList, DlgControlKind::kListBox, 103, 7, 90, 60},
    {2, DlgControlKind::kButton, 143, 72, 50, 14},
};
constexpr DlgTemplate kListsTemplates[] = {{kListsDialog, 200, 92, kListsControls}};

class CListsDlg : public CDlg {
 public:
  CListsDlg() : CDlg(kListsDialog, 0) {}
  intptr_t OnInitDialog() override {
    SetTitle(9000);
    SetItemTextId(2, 9004);
    auto* tree = qobject_cast<QTreeWidget*>(Widget()->Item(kTree));
    auto* card = new QTreeWidgetItem(tree, QStringList{"Card"});
    new QTreeWidgetItem(card, QStringList{"Certificate"});
    // The child item has to be visible, because the test clicks at its rectangle and a collapsed
    // branch would give it none.
    tree->expandAll();
    qobject_cast<QListWidget*>(Widget()->Item(kList))->addItems({"first", "second"});
    return 1;
  }
  intptr_t OnCommand(uintptr_t word, intptr_t control) override {
    // The low 16 bits of the word name the control and the high 16 bits the notification. Commands
    // of other controls are not recorded but still go on to the base class.
    if ((word & 0xFFFF) == kList) commands.push_back(static_cast<uint16_t>(word >> 16));
    return CDlg::OnCommand(word, control);
  }
  intptr_t OnNotify(uint32_t id, const DlgNotifyHeader* header) override {
    notifications.emplace_back(id, header->code);
    EXPECT_EQ(header->from, GetItem(id));
    // A double click ends the dialog with OK, which is how the test gets its result of 1.
    if (header->code == NM_DBLCLK) OnOK();
    return 1;
  }
  std::vector<uint16_t> commands;
  std::vector<std::pair<uint32_t, int32_t>> notifications;
};

TEST_F(DialogTest, TreesNotifyAndListsSendTheirCommands) {
  // The flag lasts for the whole process, so repeating the test does not install the same
  // templates again.
  static bool installed = false;
  if (!installed) DlgInstallTemplates(kListsTemplates);
  installed = true;
  OnShown([](CDialogProbe& probe) {
    auto* list = qobject_cast<QListWidget*>(probe.Item(kList));
    QRect second = list->visualItemRect(list->item(1));
    // Item rectangles are relative to the viewport, so the clicks are sent there and not to the
    // list itself. The second entry is chosen so that the selection changes.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, second.center());
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, second.center());
    auto* tree = qobject_cast<QTreeWidget*>(probe.Item(kTree));
    QRect leaf = tree->visualItemRect(tree->topLevelItem(0)->child(0));
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, leaf.center());
    probe.Grab("dialog-tree-and-list");
    // This must be the last step, since the double click ends the dialog through OnNotify; the
    // picture is therefore taken before it.
    QTest::mouseDClick(tree->viewport(), Qt::LeftButton, {}, leaf.center());
  });
  CListsDlg dialog;
  EXPECT_EQ(dialog.DoModal(), 1);  // the tree's double click ends it with OK
  // The single click comes first and so must its selection change. The double click is searched
  // for in the whole list, because other commands may come ahead of it.
  EXPECT_EQ(dialog.commands.front(), LBN_SELCHANGE);
  EXPECT_NE(std::find(dialog.commands.begin(), dialog.commands.end(), LBN_DBLCLK), dialog.commands.end());
  auto has = [&](int32_t code) {
    return std::find(dialog.notifications.begin(), dialog.notifications.end(), std::make_pair(kTree, code)) !=
           dialog.notifications.end();
  };
  EXPECT_TRUE(has(TVN_SELCHANGED));
  EXPECT_TRUE(has(NM_CLICK));
  EXPECT_TRUE(has(NM_DBLCLK));
}

TEST_F(DialogTest, TheTitleCarriesTheProductAndTheWindowTheProductIcons) {
  std::vector<QSize> sizes;
  std::string title;
  OnShown([&](CDialogProbe& probe) {
    title = probe.Title();
    // The sizes are copied out while the window exists. Other sizes may be present; the checks ask
    // only for 16 and 32.
    for (const QSize& size : probe.Window()->windowIcon().availableSizes()) sizes.push_back(size);
    probe.Click(2);
  });
  CSampleDlg dialog;
  EXPECT_EQ(dialog.DoModal(), 2);
  EXPECT_EQ(title, "Sample - Varnel");
  EXPECT_NE(std::find(sizes.begin(), sizes.end(), QSize(16, 16)), sizes.end());
  EXPECT_NE(std::find(sizes.begin(), sizes.end(), QSize(32, 32)), sizes.end());
}

}  // namespace
