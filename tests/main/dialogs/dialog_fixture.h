// The token dialogs' tests: the desktop of the dialog tests, our own
// PKCS #11 module with a soft token in a private tree (PIN 1234, set by the
// first login), openssl for certificates, and reads of what the dialogs and
// their message boxes showed.
#pragma once

#include <gtest/gtest.h>

#include <QImage>
#include <QLabel>
#include <QPainter>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/base/language.h"
#include "common/base/trace.h"
#include "common/pkcs11/helper_pkcs11.h"
#include "common/pkcs11/helper_pkcs11_session.h"
#include "common/pkcs11/slot_ranges.h"
#include "common/pkcs11/wrapper_pkcs11.h"
#include "main/ui/dlg_probe.h"
#include "main/ui/dlg_window.h"
#include "main/ui/ui_hooks.h"
#include "main/ui/ui_thread.h"
#include "platform/clock.h"
#include "tests/helper_pkcs11/helper_fixture.h"
#include "tests/main/ui/texts_fit.h"
#include "tests/main/ui/ui_test_support.h"
#include "tests/support/support.h"

namespace dialogtest {

using helpertest::Bytes;
using helpertest::ReadBytes;

inline constexpr const char* kPin = "1234";
inline constexpr CK_SLOT_ID kSoftSlot = kFirstSoftSlot;
inline constexpr const char* kLabel = "Holder";  // the token file's name

inline std::string Text(uint32_t id) {
  char buffer[512];
  return Language().GetString(id, buffer, sizeof buffer);
}

// A line of the module's or the program's trace.
inline bool Traced(const std::string& file, const std::string& line) {
  return testsupport::ReadFile(file).find(line) != std::string::npos;
}

// The fields pkcs11-tool -T shows for a slot, by name ("token label" ...).
inline std::map<std::string, std::string> ToolFields(const std::string& output, CK_SLOT_ID slot) {
  std::map<std::string, std::string> fields;
  std::istringstream lines(output);
  std::string line;
  char head[32];
  std::snprintf(head, sizeof head, "(0x%lx):", slot);
  bool inside = false;
  while (std::getline(lines, line)) {
    if (line.rfind("Slot ", 0) == 0) inside = line.find(head) != std::string::npos;
    const size_t colon = line.find(" : ");
    if (!inside || colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    name.erase(name.find_last_not_of(' ') + 1);
    fields[name] = line.substr(colon + 3);
  }
  return fields;
}

// A card picture of one colour with a magenta (transparent) square, as a
// BMP file; its path.
inline std::string WriteCardPicture(const std::string& path, QSize size, QRgb colour, QRect transparent) {
  QImage card(size, QImage::Format_RGB888);
  card.fill(QColor(colour));
  {
    QPainter paint(&card);
    paint.fillRect(transparent, QColor(0xFF, 0x00, 0xFF));
  }
  EXPECT_TRUE(card.save(QString::fromStdString(path), "BMP")) << path;
  return path;
}

// Labels cut at the bottom, buttons narrower than their text; the languages.
using textsfit::ClippedLabels;
using textsfit::ClippedTexts;
using textsfit::TextFaults;
using textsfit::Languages;

// The message boxes a run showed, answered with OK (or the answer given),
// the first of each text saved as a picture.
class CBoxes {
 public:
  explicit CBoxes(std::string picturePrefix = "") : prefix_(std::move(picturePrefix)) {
    UiSetMessageBoxHook([this](CMessageBoxProbe& probe) {
      texts.push_back(probe.Text());
      if (!prefix_.empty() && texts.size() <= 4) probe.Grab(prefix_ + "-box-" + std::to_string(texts.size()));
      if (onBox) onBox(probe);
      return answer;
    });
  }
  ~CBoxes() { UiSetMessageBoxHook(nullptr); }
  CBoxes(const CBoxes&) = delete;
  CBoxes& operator=(const CBoxes&) = delete;

  // How many boxes showed the text of the id.
  int Count(uint32_t id) const {
    const std::string wanted = Text(id);
    int n = 0;
    for (const std::string& text : texts) n += text == wanted ? 1 : 0;
    return n;
  }

  std::vector<std::string> texts;
  int answer = IDOK;
  std::function<void(CMessageBoxProbe&)> onBox;

 private:
  std::string prefix_;
};

// Runs the act on the dialog's first show only.
inline void OnShown(std::function<void(CDialogProbe&)> act) {
  UiSetDialogHook([act](CDialogProbe& probe) {
    if (probe.Event() == DialogEvent::kShown) act(probe);
  });
}

// The desktop, the module over a soft token on slot 100 and the trace.
class TokenDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef VRN_SANITIZED
    GTEST_SKIP() << "pkcs11-tool cannot load the sanitized module";
#endif
    ASSERT_TRUE(uitest::StartDesktop(tree_));
    testsupport::WriteConfigFile(true, MachineFile());
    ASSERT_TRUE(
        Script("lib.sh", std::string("mkdir -p lib tokens; ln -s ") + VRN_MODULE + " lib/vrnp11.so\n"));
    ASSERT_TRUE(BeforeModule());
    TraceSetFile(trace_.c_str());
    ASSERT_TRUE(UiAvailable());
    ASSERT_EQ(WrapperPkcs11().Initialize(nullptr, false), CKR_OK);
    if (SetPinFirst()) {
      helperpkcs11::CSession session;
      ASSERT_EQ(session.Open(kSoftSlot, true), CKR_OK);
      ASSERT_EQ(HelperPkcs11Login(session.get(), CKU_USER, kPin), CKR_OK);
      ASSERT_EQ(WrapperPkcs11().Logout(session.get()), CKR_OK);
    }
  }

  void TearDown() override {
    UiSetDialogHook(nullptr);
    CWrapperPkcs11& w = WrapperPkcs11();
    if (w.initialized()) w.Finalize(nullptr);
    w.Unload();
    uitest::StopDesktop();
  }

  // The machine file: our module from lib/ (a link to the built one), the
  // soft token, no readers; and work before the module loads here.
  virtual std::string MachineFile() {
    return "[Install]\nDirectory=" + tree_.Path("lib") +
           "/\n[Pkcs11]\nInsertEmptySlots=0\n[Smart Card Reader]\nDetect=0\n[PCSC]\nEnable=0\n" +
           SoftToken() + ModuleTrace() + MachineExtra();
  }
  std::string SoftToken() {
    return "[Soft Tokens]\n1=" + tree_.Path("tokens/Holder.tkn") + "\nPinMaxLen=64\n";
  }
  std::string ModuleTrace() { return "[Trace]\npkcs11=" + tree_.Path("module.txt") + "\n"; }
  virtual std::string MachineExtra() { return ""; }
  virtual ::testing::AssertionResult BeforeModule() { return ::testing::AssertionSuccess(); }
  virtual bool SetPinFirst() { return true; }

  ::testing::AssertionResult Script(const std::string& name, const std::string& body) {
    return helpertest::Script(tree_, name, body);
  }
  // pkcs11-tool on the soft token in a process of its own.
  helpertest::RunResult Tool(const std::string& arguments) {
    return helpertest::Run(std::string("pkcs11-tool --module ") + VRN_MODULE + " --slot 100 " + arguments);
  }

  testsupport::TempTree tree_;
  std::string trace_ = tree_.Path("trace.txt");
};

}  // namespace dialogtest
