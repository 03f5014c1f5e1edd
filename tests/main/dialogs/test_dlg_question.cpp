// The question dialog on real windows: each way of answering gives its
// bits (yes 1, no 2, remember 4) and its trace word, every text comes from
// the string table or the caller, and the question icon is painted. Without
// a display it and every other dialog answer "not shown", and the process
// goes on.
#include <gtest/gtest.h>

#include <QLabel>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>

#include "common/base/pin_dialog_context.h"
#include "common/capi/cert_item.h"
#include "main/dialogs/dlg_about.h"
#include "main/dialogs/dlg_change_pin.h"
#include "main/dialogs/dlg_download.h"
#include "main/dialogs/dlg_enter_pin.h"
#include "main/dialogs/dlg_insert_card.h"
#include "main/dialogs/dlg_question.h"
#include "main/dialogs/dlg_select_cert.h"
#include "main/dialogs/dlg_update.h"
#include "main/dialogs/dlg_view_token.h"
#include "main/dialogs/res/text_ids.h"
#include "main/res/text_ids.h"
#include "tests/main/dialogs/misc_fixture.h"

namespace {

using misctest::OnShown;
using misctest::Text;

class QuestionTest : public misctest::MiscDialogTest {};

TEST_F(QuestionTest, EachAnswerGivesItsBitsAndItsTraceWord) {
  const struct {
    const char* name;
    bool remember;
    std::function<void(CDialogProbe&)> answer;
    int expected;
    const char* word;
  } cases[] = {
      {"yes", false, [](CDialogProbe& p) { p.Click(1); }, 1, "YES"},
      {"yes-remembered", true, [](CDialogProbe& p) { p.Click(1); }, 5, "YES"},
      {"no", false, [](CDialogProbe& p) { p.Click(2); }, 2, "NO"},
      {"no-remembered", true, [](CDialogProbe& p) { p.Click(2); }, 6, "NO"},
      {"closed-remembered", true, [](CDialogProbe& p) { p.Close(); }, 6, "NO"},
      {"escape", false, [](CDialogProbe& p) { p.Key(Qt::Key_Escape); }, 2, "NO"},
      {"enter-remembered", true, [](CDialogProbe& p) { p.Key(Qt::Key_Return); }, 5, "YES"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool checked = false;
    OnShown([&](CDialogProbe& probe) {
      if (c.remember) {
        EXPECT_TRUE(probe.Check(kCtlQuestionRemember, true));
      }
      checked = probe.IsChecked(kCtlQuestionRemember);
      probe.Grab(std::string("question-") + c.name);
      c.answer(probe);
    });
    TakeTrace();
    EXPECT_EQ(DlgQuestion(0, "Close the browser that holds the card's session?"), c.expected);
    EXPECT_EQ(checked, c.remember);
    std::string trace = TakeTrace();
    EXPECT_NE(trace.find(" DlgQuestion ...\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find(std::string(" DlgQuestion ... ") + c.word + "\n"), std::string::npos) << trace;
  }
}

TEST_F(QuestionTest, TextsComeFromTheTableAndTheQuestionShowsAsTyped) {
  // A question with markup and a line break shows as it was written.
  const std::string question = "End <b>Firefox</b> & its 2 windows?\nUnsaved pages are lost.";
  std::string title, yes, no, remember, shown, product;
  Qt::TextFormat format = Qt::RichText;
  std::vector<std::string> clippedYes;
  OnShown([&](CDialogProbe& probe) {
    title = probe.Title();
    yes = probe.Text(1);
    no = probe.Text(2);
    remember = probe.Text(kCtlQuestionRemember);
    shown = probe.Text(kCtlQuestionText);
    if (auto* label = qobject_cast<QLabel*>(probe.Item(kCtlQuestionText))) format = label->textFormat();
    probe.Grab("question-texts");
    // The fitting check of the language test sees a text too long for Yes.
    static_cast<QAbstractButton*>(probe.Item(1))->setText("A much longer answer than a button holds");
    clippedYes = misctest::TextFaults(probe.Window());
    probe.Click(2);
  });
  EXPECT_EQ(DlgQuestion(0, question.c_str()), 2);
  char name[64];
  EXPECT_EQ(title, Text(DialogText::kQuestion) + " - " + BrandGetProductName(name));
  EXPECT_EQ(Text(DialogText::kQuestion), "Question");
  EXPECT_EQ(yes, "&Yes");
  EXPECT_EQ(no, "&No");
  EXPECT_EQ(remember, "&Remember the answer the next time");
  EXPECT_EQ(shown, question);
  EXPECT_EQ(format, Qt::PlainText);
  EXPECT_EQ(clippedYes, std::vector<std::string>{"1: A much longer answer than a button holds"});
}

TEST_F(QuestionTest, TheQuestionIconIsPaintedFifteenPixelsFromTheCorner) {
  int icon = -1, margin = -1, outside = -1;
  OnShown([&](CDialogProbe& probe) {
    icon = misctest::PaintedPixels(probe.Window(), 15, 15, 32, 32);
    margin = misctest::PaintedPixels(probe.Window(), 0, 0, 14, 14);
    // Between the icon and the question nothing is drawn.
    int textLeft = probe.Item(kCtlQuestionText)->geometry().left();
    outside = textLeft > 48 ? misctest::PaintedPixels(probe.Window(), 48, 15, textLeft - 48, 32) : -2;
    probe.Grab("question-icon");
    probe.Click(1);
  });
  EXPECT_EQ(DlgQuestion(0, "Go on?"), 1);
  EXPECT_GT(icon, 200);
  EXPECT_EQ(margin, 0);
  EXPECT_EQ(outside, 0);
}

TEST_F(QuestionTest, AnEmptyQuestionStillAsksAndANullOneIsEmpty) {
  for (const char* question : {"", static_cast<const char*>(nullptr)}) {
    std::string shown = "unset";
    OnShown([&](CDialogProbe& probe) {
      shown = probe.Text(kCtlQuestionText);
      probe.Click(1);
    });
    EXPECT_EQ(DlgQuestion(0, question), 1);
    EXPECT_EQ(shown, "");
  }
}

// In each language every text fits its control; a picture of each.
TEST_F(QuestionTest, EachLanguagesTextsFitTheirControls) {
  misctest::ExpectTextsFitInEachLanguage(
      "question",
      [] { EXPECT_EQ(DlgQuestion(0, "Firefox holds a session of the card that was removed. End it?"), 2); },
      [](CDialogProbe& probe) { probe.Click(2); });
}

// The session question of browser session control with a program's long
// path, in each language: the label grows to the whole text, the check box
// and the buttons move down inside the dialog, and the path, too wide for
// a line, keeps its start and the program's name around an ellipsis.
TEST_F(QuestionTest, TheSessionQuestionHoldsALongProgramPathElidedInTheMiddle) {
  const std::string path =
      "/home/ada/.local/share/applications/mozilla/firefox-esr-nightly-of-the-long-name/bin/firefox-bin";
  textsfit::InEachLanguage([&](const std::string& language) {
    std::string question = LanguageText(MainText::kAskEndSession);
    question.replace(question.find("%s"), 2, path);
    std::vector<std::string> clipped{"not shown"};
    QString shownPath;
    int pathWidth = -1, labelWidth = 0, buttonsBottom = 0, windowHeight = 0;
    OnShown([&](CDialogProbe& probe) {
      clipped = misctest::TextFaults(probe.Window());
      auto* label = qobject_cast<QLabel*>(probe.Item(kCtlQuestionText));
      for (const QString& line : label->text().split('\n'))
        if (line.startsWith("/home/ada")) shownPath = line;
      pathWidth = label->fontMetrics().horizontalAdvance(shownPath);
      labelWidth = label->contentsRect().width();
      buttonsBottom = std::max({probe.Item(1)->geometry().bottom(), probe.Item(2)->geometry().bottom(),
                                probe.Item(kCtlQuestionRemember)->geometry().bottom()});
      windowHeight = probe.Window()->height();
      probe.Grab(textsfit::PictureName("question-session"));
      probe.Click(2);
    });
    EXPECT_EQ(DlgQuestion(0, question.c_str()), 2) << language;
    EXPECT_EQ(clipped, std::vector<std::string>{}) << language;
    EXPECT_TRUE(shownPath.contains(QChar(0x2026)) && shownPath.endsWith("/firefox-bin"))
        << language << ": " << shownPath.toStdString();
    EXPECT_LE(pathWidth, labelWidth) << language;
    EXPECT_LT(buttonsBottom, windowHeight) << language;
  });
}

// The real dialogs, no hook, each in a process of its own that has never
// shown a window: without a display nothing of Qt's GUI may be made before
// the framework finds there is none (a QPixmap before the application ends
// the process).
TEST(HeadlessDialogTest, WithoutADisplayEachDialogAnswersNotShownAndTheProcessGoesOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* name;
    std::function<int()> show;
    int notShown;  // what the show function answers (the About dialog always 0)
  } cases[] = {
      {"question", [] { return DlgQuestion(0, "Go on?"); }, -1},
      {"question with a parent", [] { return DlgQuestion(kNoWindow, "Go on?"); }, -1},
      {"about", [] { return DlgAbout(); }, 0},
      {"change PIN", [] { return DlgChangePin(0, 100); }, -1},
      {"unlock PIN", [] { return DlgUnlockPin(0, 100); }, -1},
      {"enter PIN",
       [] {
         PinDialogContext context;
         context.slot = 100;
         return DlgEnterPin(0, &context);
       },
       -1},
      {"select certificate",
       [] {
         CertItem* chosen = DlgSelectCert(0, "", "", 0xFF, true);
         const bool none = chosen == nullptr;
         CertItemFree(chosen);
         return none ? -1 : 1;
       },
       -1},
      {"transfer",
       [] { return DlgDownload(0, "http://127.0.0.1:1/x", 0, "/nonexistent/x", "", "", "", true) ? 1 : -1; },
       -1},
      {"update", [] { return DlgUpdate(0, "http://127.0.0.1:1/list.ini") == 1 ? 1 : -1; }, -1},
      {"view token",
       [] {
         DlgViewToken(0, 100);
         return -1;
       },
       -1},
      {"insert card",
       [] {
         DlgInsertCard(0, "0000000000000000000000000000000000000000 (1)");
         return -1;
       },
       -1},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY", "VRN_TEST_UI_SCRIPT"})
            unsetenv(name);
          const int answer = c.show();
          std::_Exit(answer == c.notShown ? 0 : 100 + answer);
        },
        testing::ExitedWithCode(0), "")
        << c.name;
  }
}

}  // namespace
