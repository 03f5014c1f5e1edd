// Message boxes through the desktop backend on the library's own UI thread
// (this program has no QApplication): what the box shows, what each way of
// answering gives, and cancelling a worker's boxes.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QMessageBox>
#include <QTimer>
#include <atomic>
#include <thread>

#include "common/base/brand.h"
#include "common/base/language.h"
#include "common/base/message_box.h"
#include "common/base/trace.h"
#include "main/ui/ui_desktop.h"
#include "main/ui/ui_hooks.h"
#include "main/ui/ui_thread.h"
#include "tests/main/ui/ui_test_support.h"
#include "tests/support/support.h"

namespace {

// The tests answer boxes from a hook that receives a probe of the open box. A non-zero return from
// the hook becomes the answer of MessageBoxShow, while 0 leaves the box open until something else
// ends it. MessageBoxShow returns only once there is an answer, so the hooks write into the test's
// locals by reference and the checks read them after the call.
class DesktopMessageBoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes gtest skip the test body, so no test shows a box without a
    // running desktop.
    ASSERT_TRUE(uitest::StartDesktop(tree_));
    ASSERT_TRUE(UiAvailable());
  }
  void TearDown() override { uitest::StopDesktop(); }
  testsupport::TempTree tree_;
};

// Gives null for a widget that is not a QMessageBox. The callers use the result unchecked, so they
// depend on the desktop backend showing a real QMessageBox.
QMessageBox* Box(CMessageBoxProbe& probe) { return qobject_cast<QMessageBox*>(probe.Widget()); }

TEST_F(DesktopMessageBoxTest, EachStyleShowsItsButtonsAndGivesTheChosenAnswer) {
  // The style joins a button set with an icon flag; the last two rows carry no icon flag and
  // therefore expect NoIcon. Several answers are not the first button, so a box that always gave
  // its first button would fail.
  const struct {
    const char* name;
    uint32_t style;
    int answer;
    std::vector<std::string> buttons;
    QMessageBox::Icon icon;
  } cases[] = {
      {"ok", MB_OK | MB_ICONINFORMATION, IDOK, {"OK"}, QMessageBox::Information},
      {"ok-cancel", MB_OKCANCEL | MB_ICONQUESTION, IDCANCEL, {"OK", "Cancel"}, QMessageBox::Question},
      {"abort-retry-ignore",
       MB_ABORTRETRYIGNORE | MB_ICONERROR,
       IDRETRY,
       {"Abort", "Retry", "Ignore"},
       QMessageBox::Critical},
      {"yes-no-cancel",
       MB_YESNOCANCEL | MB_ICONEXCLAMATION,
       IDNO,
       {"Yes", "No", "Cancel"},
       QMessageBox::Warning},
      {"yes-no", MB_YESNO, IDYES, {"Yes", "No"}, QMessageBox::NoIcon},
      {"retry-cancel", MB_RETRYCANCEL, IDRETRY, {"Retry", "Cancel"}, QMessageBox::NoIcon},
  };
  for (const auto& c : cases) {
    bool onUiThread = false;
    std::vector<std::string> shown;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    std::string text, title;
    UiSetMessageBoxHook([&](CMessageBoxProbe& probe) {
      onUiThread = UiOnUiThread();
      shown = uitest::ButtonTexts(probe.Widget());
      // Qt marks a shortcut letter with an ampersand, so "&Yes" has to become "Yes" before it is
      // compared with the table.
      for (auto& s : shown) s.erase(std::remove(s.begin(), s.end(), '&'), s.end());
      icon = Box(probe)->icon();
      text = Box(probe)->text().toStdString();
      title = probe.Widget()->windowTitle().toStdString();
      // The picture must be taken inside the hook, because the returned answer ends the box.
      EXPECT_TRUE(probe.Grab(std::string("message-box-") + c.name));
      return c.answer;
    });
    std::string message = std::string("A box of style ") + c.name + ".";
    EXPECT_EQ(MessageBoxShow(nullptr, message.c_str(), "Varnel", c.style), c.answer) << c.name;
    EXPECT_TRUE(onUiThread) << c.name;
    EXPECT_EQ(shown, c.buttons) << c.name;
    EXPECT_EQ(icon, c.icon) << c.name;
    EXPECT_EQ(text, message);
    EXPECT_EQ(title, "Varnel");
  }
}

TEST_F(DesktopMessageBoxTest, EscAndCloseCancelWhereTheBoxHasACancelAndAreIgnoredWhereItMustBeAnswered) {
  // An expected 0 marks a box that neither Esc nor closing may end; the loop does not compare the
  // answer for those rows. A box with only OK gives IDOK both ways, and one with a Cancel button
  // gives IDCANCEL.
  const struct {
    uint32_t style;
    bool close;  // else Esc
    int expected;
  } cases[] = {
      {MB_OKCANCEL, false, IDCANCEL},
      {MB_OKCANCEL, true, IDCANCEL},
      {MB_OK, false, IDOK},
      {MB_OK, true, IDOK},
      {MB_YESNOCANCEL, true, IDCANCEL},
      {MB_YESNO, false, 0},
      {MB_YESNO, true, 0},
      {MB_ABORTRETRYIGNORE, false, 0},
  };
  for (const auto& c : cases) {
    bool stayed = false;
    UiSetMessageBoxHook([&](CMessageBoxProbe& probe) {
      QWidget* box = probe.Widget();
      if (c.close) {
        box->close();
      } else {
        uitest::PressKey(box, Qt::Key_Escape);
      }
      // A box that must be answered is still there: end it from here.
      QTimer::singleShot(20, box, [&stayed, box] {
        // The box is the timer's context object, so if it has been destroyed by then this does not
        // run and stayed keeps its false.
        stayed = box->isVisible();
        // Without this, MessageBoxShow would go on waiting for a box that has refused both Esc and
        // close.
        if (stayed) qobject_cast<QMessageBox*>(box)->done(0);
      });
      // No answer from the hook, so that the result comes from the key or the close alone.
      return 0;
    });
    int answer = MessageBoxShow(nullptr, "Esc or close", "Varnel", c.style);
    // The low four bits hold the button set, and the mask drops icon flags: MB_YESNO with
    // MB_ICONERROR is 0x14, and 0x14 & 0xF is 4, again MB_YESNO.
    bool mustAnswer = (c.style & 0xF) == MB_YESNO || (c.style & 0xF) == MB_ABORTRETRYIGNORE;
    EXPECT_EQ(stayed, mustAnswer) << c.style << " close " << c.close;
    // A box that stayed was ended by done(0) in the timer, so its answer says nothing about Esc or
    // close.
    if (!mustAnswer) {
      EXPECT_EQ(answer, c.expected) << c.style << " close " << c.close;
    }
  }
}

TEST_F(DesktopMessageBoxTest, TextsArePlainTextAsTyped) {
  std::string shown;
  // Starts at AutoText, the mode in which Qt would render such tags as markup, so the check passes
  // only if the hook read PlainText from the box.
  Qt::TextFormat format = Qt::AutoText;
  UiSetMessageBoxHook([&](CMessageBoxProbe& probe) {
    shown = Box(probe)->text().toStdString();
    format = Box(probe)->textFormat();
    probe.Grab("message-box-markup-as-typed");
    return IDOK;
  });
  EXPECT_EQ(MessageBoxShow(nullptr, "Token <b>AT&T</b> <img src=x>", "<i>Title</i>", MB_OK), IDOK);
  EXPECT_EQ(shown, "Token <b>AT&T</b> <img src=x>");
  EXPECT_EQ(format, Qt::PlainText);
}

TEST_F(DesktopMessageBoxTest, ResultBoxesShowTheTableTextsAndTraceTheAnswer) {
  std::string trace = tree_.Path("trace.txt");
  // The trace file has to be set before the box is shown, as the title, the text and the answer
  // are all looked for in it.
  TraceSetFile(trace.c_str());
  std::string text, title;
  UiSetMessageBoxHook([&](CMessageBoxProbe& probe) {
    text = probe.Text();
    title = probe.Title();
    probe.Grab("message-box-pin-incorrect");
    return IDOK;
  });
  EXPECT_EQ(MessageBoxResult(nullptr, CKR_PIN_INCORRECT), IDOK);
  EXPECT_EQ(text, "Password is incorrect. (E6)");
  EXPECT_EQ(title, "Error");
  std::string lines = testsupport::ReadFile(trace);
  EXPECT_NE(lines.find("MessageBox - 'Error'"), std::string::npos) << lines;
  EXPECT_NE(lines.find("MessageBox - 'Password is incorrect. (E6)'"), std::string::npos) << lines;
  // The trace gives the answer as a number; IDOK is 1.
  EXPECT_NE(lines.find("MessageBox - Return 1"), std::string::npos) << lines;
}

TEST_F(DesktopMessageBoxTest, CancellingAWorkersGroupClosesItsOpenBoxAndAnswersItsLaterOnes) {
  // Atomic because the hook counts on the UI thread while the test thread polls the value.
  std::atomic<int> shown{0};
  UiSetMessageBoxHook([&](CMessageBoxProbe&) {
    ++shown;
    return 0;  // left open for the user
  });
  CUiCancel group;
  // No box answers -1, so a call that never returned a value cannot pass for a cancelled one.
  std::atomic<int> first{-1}, second{-1};
  std::thread worker([&] {
    // Ties the boxes this thread opens to the group for as long as the scope lives.
    CUiCancelScope scope(group);
    first = MessageBoxShow(nullptr, "Waits for the user", "Varnel", MB_OK);
    second = MessageBoxShow(nullptr, "Never shown", "Varnel", MB_YESNO);
  });
  // Cancelling before the first box is open would answer it unshown, and the closing of an open
  // box would go untested.
  ASSERT_TRUE(UiWaitUntil([&] { return shown == 1; }, 10000));
  group.Cancel();
  worker.join();
  // Both give IDCANCEL, although neither MB_OK nor MB_YESNO has a Cancel button. The count of 1
  // below shows that the second box never reached the hook.
  EXPECT_EQ(first, IDCANCEL);
  EXPECT_EQ(second, IDCANCEL);
  EXPECT_EQ(shown, 1);
  // After a reset the group's boxes are shown again.
  group.Reset();
  UiSetMessageBoxHook([](CMessageBoxProbe&) { return IDYES; });
  // This time the scope is on the test's own thread. Were the group still cancelled, the box would
  // give IDCANCEL instead of the hook's IDYES.
  CUiCancelScope scope(group);
  EXPECT_EQ(MessageBoxShow(nullptr, "Again", "Varnel", MB_YESNO), IDYES);
}

TEST_F(DesktopMessageBoxTest, ButtonsSpeakTheSuitesLanguage) {
  // Ampersands are kept here, so the shortcut letters are compared too. "Blind" expects the same
  // texts as English.
  const struct {
    const char* language;
    std::vector<std::string> buttons;
  } cases[] = {
      {"Deutsch", {"&Ja", "&Nein", "Abbrechen"}}, {"Français", {"&Oui", "&Non", "Annuler"}},
      {"Türkçe", {"&Evet", "&Hayır", "İptal"}},   {"English (United States)", {"&Yes", "&No", "Cancel"}},
      {"Blind", {"&Yes", "&No", "Cancel"}},
  };
  for (const auto& c : cases) {
    // The language is selected before the box is opened, so that its buttons are made with that
    // language's texts.
    ASSERT_TRUE(Language().SelectLanguage(c.language)) << c.language;
    std::vector<std::string> shown;
    UiSetMessageBoxHook([&](CMessageBoxProbe& probe) {
      shown = uitest::ButtonTexts(probe.Widget());
      // The language id in the name keeps the pictures of different languages apart.
      probe.Grab(std::string("message-box-buttons-") + std::to_string(Language().CurrentId()));
      return IDYES;
    });
    EXPECT_EQ(MessageBoxShow(nullptr, "?", "Varnel", MB_YESNOCANCEL), IDYES) << c.language;
    EXPECT_EQ(shown, c.buttons) << c.language;
  }
}

}  // namespace
