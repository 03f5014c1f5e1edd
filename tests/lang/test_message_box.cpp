/*
 * Checks the way from a result code or text id to the message box the user sees: the text, title,
 * icon, answer and trace lines. The fixture fixes the brand and selects English, then installs a
 * headless backend that writes each box as one "title: text" line to a temporary file, which
 * Shown() reads back. Where the raw arguments or another answer matter, a test installs a
 * RecordingUi instead. The installed backend is shared by the whole program and is held by
 * pointer, so TearDown has to take it out again.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "common/base/brand.h"
#include "common/base/language.h"
#include "common/base/message_box.h"
#include "common/base/trace.h"
#include "common/res/text_ids.h"
#include "tests/support/support.h"

namespace {

// A user-interface backend that records the box and answers as told.
class RecordingUi : public platform::CUi {
 public:
  // Text and title are copied into strings, because the caller's buffers may be gone by the time a
  // test looks at them.
  int MessageBox(void* p, const char* t, const char* c, uint32_t s) override {
    parent = p;
    text = t;
    title = c;
    style = s;
    return answer;
  }
  void* parent = nullptr;
  std::string text, title;
  uint32_t style = 0;
  // What the next box returns; a test sets it before the call to play another button.
  int answer = IDOK;
};

class MessageBoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BrandInitializeFrom(tree_.Path("vrnp11.so"));
    Language().Reset();
    ASSERT_TRUE(Language().SelectLanguage("English (United States)"));
    out_ = std::tmpfile();
    // The backend writes to out_, so the file has to exist first; whoever replaces out_ must also
    // replace the backend.
    headless_ = std::make_unique<platform::CHeadlessUi>(out_);
    platform::UiInstall(headless_.get());
  }
  void TearDown() override {
    // Taken out before the file closes and headless_ is destroyed. It also drops a RecordingUi
    // that a test left installed, which lived on that test's stack and is gone by now.
    platform::UiInstall(nullptr);
    std::fclose(out_);
    Language().Reset();
    TraceSetFile(nullptr);
  }
  // What the headless backend wrote since the last call.
  std::string Shown() {
    std::string all;
    // The stream was last written to, so it must be flushed and rewound before it may be read.
    std::fflush(out_);
    std::rewind(out_);
    char buffer[1024];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, out_)) > 0) all.append(buffer, n);
    std::fclose(out_);
    // A fresh file makes the next call start empty. The old backend still points to the closed
    // file, so a new one is installed as well; this also pushes out a RecordingUi that a test had
    // installed.
    out_ = std::tmpfile();
    headless_ = std::make_unique<platform::CHeadlessUi>(out_);
    platform::UiInstall(headless_.get());
    return all;
  }

  testsupport::TempTree tree_;
  FILE* out_ = nullptr;
  std::unique_ptr<platform::CHeadlessUi> headless_;
};

// The line for a result without a text of its own, success (0x00) included.
const std::string kUnexpected = "Error: Unexpected error in underlying security system. (E0)\n";

// With bit 31 set, the low bits are a text id: 0x810007F6 is 0x7F6 = 2038 with bit 24 set, an
// error, while 0x80000866 is 0x866 = 2150 without it, an information. The last row has a bit above
// the 32nd; cutting it off would turn the code into the valid 0x810007F6, so the full width must
// be compared.
TEST_F(MessageBoxTest, ResultTableThroughTheHeadlessUi) {
  const struct {
    CK_RV result;
    std::string shown;
  } cases[] = {
      {0x01, "Error: Operation canceled. (E3)\n"},
      {0x02, "Error: Out of memory. (E4)\n"},
      {0x31, "Error: Out of memory. (E4)\n"},
      {0x06, "Error: Operation failed. (E10)\n"},
      {0x13, "Error: Bad content. (E37)\n"},
      {0x67, kUnexpected},
      {0x68, "Error: Operation not allowed. (E25)\n"},
      {0x69, "Error: Operation not allowed. (E25)\n"},
      {0x6A, "Error: Operation not allowed. (E25)\n"},
      {0x6B, kUnexpected},
      {0xA0, "Error: Password is incorrect. (E6)\n"},
      {0xA1, "Error: Password is invalid. (E7)\n"},
      {0xA2, "Error: Password too short or too long. (E8)\n"},
      {0xA3, kUnexpected},
      {0xA4, "Error: Password is locked. (E9)\n"},
      {0xE0, "Error: Smart card not present. (E5)\n"},
      {0x00, kUnexpected},
      {0x42, kUnexpected},
      {0x7FFFFFFF, kUnexpected},
      // The suite's own texts: bit 24 chooses an error or a message.
      {0x810007F6,
       "Error: New and confirm password do not match. Type the new password in both text boxes. (E38)\n"},
      {0x80000866, "Information: Only in English. (M50)\n"},
      {0x81000866, "Error: Only in English. (M50)\n"},
      // Codes with bit 31 that name no text are errors, not empty messages.
      {0x80006661, kUnexpected},
      {0x80000005, kUnexpected},
      {0xFFFFFFFF, kUnexpected},
      {0x1810007F6, kUnexpected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    EXPECT_EQ(MessageBoxResult(nullptr, c.result), IDOK);
    EXPECT_EQ(Shown(), c.shown);
  }
}

// MessageBoxMapResult only gives the ids and the style and shows nothing, so the mapping can be
// checked without a backend. The second half checks that MessageBoxResult passes them on.
TEST_F(MessageBoxTest, ResultStyles) {
  EXPECT_EQ(MessageBoxMapResult(0xA0).style, MB_ICONEXCLAMATION);
  EXPECT_EQ(MessageBoxMapResult(0x80006661).style, MB_ICONEXCLAMATION);
  EXPECT_EQ(MessageBoxMapResult(0x810007F6).style, MB_ICONEXCLAMATION);
  MessageBoxMapping message = MessageBoxMapResult(0x80000866);
  EXPECT_EQ(message.textId, 2150u);
  EXPECT_EQ(message.titleId, 1007u);
  EXPECT_EQ(message.style, MB_ICONINFORMATION);
  RecordingUi ui;
  platform::UiInstall(&ui);
  // Only the address matters: the backend must receive the same pointer, and nothing looks behind
  // it.
  int parent = 0;
  MessageBoxResult(&parent, 0xE0);
  EXPECT_EQ(ui.parent, &parent);
  EXPECT_EQ(ui.title, "Error");  // results never show the product name
  EXPECT_EQ(ui.style, MB_ICONEXCLAMATION);
}

// Without a parent window the title names the product, so that a lone box can be told apart; with
// a parent the plain title is enough. Results keep the plain title even without a parent, as the
// German case shows.
TEST_F(MessageBoxTest, ErrorAndInfoTitles) {
  MessageBoxError(nullptr, CommonText::kPasswordIncorrect);
  EXPECT_EQ(Shown(), "Error - Varnel: Password is incorrect. (E6)\n");
  int parent = 0;
  MessageBoxError(&parent, CommonText::kPasswordIncorrect);
  EXPECT_EQ(Shown(), "Error: Password is incorrect. (E6)\n");
  MessageBoxInfo(nullptr, 2150);
  EXPECT_EQ(Shown(), "Information - Varnel: Only in English. (M50)\n");
  MessageBoxInfoText(&parent, "Plain text");
  EXPECT_EQ(Shown(), "Information: Plain text\n");
  ASSERT_TRUE(Language().SelectLanguage("Deutsch"));
  MessageBoxResult(nullptr, 0xA4);
  EXPECT_EQ(Shown(), "Fehler: Das Kennwort ist gesperrt. (E9)\n");
}

TEST_F(MessageBoxTest, AnswersAndTraceLines) {
  std::string trace = tree_.Path("trace.txt");
  TraceSetFile(trace.c_str());
  RecordingUi ui;
  // Differs from the default IDOK, so the test sees that the backend's own answer comes back.
  ui.answer = IDNO;
  platform::UiInstall(&ui);
  EXPECT_EQ(MessageBoxShow(nullptr, "Replace the token?", "Question", MB_YESNO | MB_ICONQUESTION), IDNO);
  EXPECT_EQ(ui.style, MB_YESNO | MB_ICONQUESTION);
  // Read while tracing is still on, so the lines must already be in the file when MessageBoxShow
  // returns.
  std::string lines = testsupport::ReadFile(trace);
  EXPECT_NE(lines.find("MessageBox - 'Question'"), std::string::npos) << lines;
  EXPECT_NE(lines.find("MessageBox - 'Replace the token?'"), std::string::npos);
  // 7 is the value of IDNO.
  EXPECT_NE(lines.find("MessageBox - Return 7"), std::string::npos);
}

// The button set and the MB_DEFBUTTON bits together decide: the second of abort, retry and ignore
// is IDRETRY, the third of yes, no and cancel is IDCANCEL. Icon bits do not count, and without a
// default bit the first button wins.
TEST(HeadlessUi, AnswersTheDefaultButton) {
  const struct {
    uint32_t style;
    int button;
  } cases[] = {
      {MB_OK, IDOK},
      {MB_OKCANCEL, IDOK},
      {MB_OKCANCEL | MB_DEFBUTTON2, IDCANCEL},
      {MB_YESNO | MB_ICONQUESTION, IDYES},
      {MB_YESNO | MB_DEFBUTTON2, IDNO},
      {MB_YESNOCANCEL | MB_DEFBUTTON3, IDCANCEL},
      {MB_ABORTRETRYIGNORE | MB_DEFBUTTON2, IDRETRY},
      {MB_RETRYCANCEL, IDRETRY},
      {MB_ICONEXCLAMATION, IDOK},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::UiDefaultButton(c.style), c.button) << c.style;
    // A null file means there is nowhere to write, but the box still has to answer.
    EXPECT_EQ(platform::CHeadlessUi(nullptr).MessageBox(nullptr, "t", "c", c.style), c.button);
  }
}

}  // namespace
