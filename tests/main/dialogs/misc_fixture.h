// The About, question, transfer and update dialogs' tests: the desktop of
// the dialog tests with a trace file, the first show of a dialog, and reads
// of what a dialog drew.
#pragma once

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QImage>
#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "common/base/language.h"
#include "common/base/trace.h"
#include "main/ui/dlg_probe.h"
#include "main/ui/dlg_window.h"
#include "main/ui/ui_hooks.h"
#include "main/ui/ui_thread.h"
#include "tests/main/dialogs/dialog_fixture.h"
#include "tests/main/ui/ui_test_support.h"
#include "tests/support/support.h"

namespace misctest {

using dialogtest::Languages;
using dialogtest::OnShown;
using dialogtest::Text;

// The pixels of a rectangle of the window that differ from the colour at
// the window's own top-left corner (the dialog's background).
inline int PaintedPixels(QWidget* window, int left, int top, int width, int height) {
  QImage image = window->grab().toImage();
  const QRgb background = image.pixel(1, 1);
  int painted = 0;
  for (int y = top; y < top + height && y < image.height(); ++y) {
    for (int x = left; x < left + width && x < image.width(); ++x) painted += image.pixel(x, y) != background;
  }
  return painted;
}

using dialogtest::TextFaults;

// Runs a dialog in each language through show(): at the first moment
// ready(probe) holds, every text must fit its control; the dialog is saved
// as <name>-<language id>.png and end(probe) closes it.
inline void ExpectTextsFitInEachLanguage(const std::string& name, const std::function<void()>& show,
                                         const std::function<void(CDialogProbe&)>& end,
                                         const std::function<bool(CDialogProbe&)>& ready = nullptr) {
  for (const std::string& language : Languages()) {
    ASSERT_TRUE(Language().SelectLanguage(language.c_str())) << language;
    std::vector<std::string> clipped{"not shown"};
    bool done = false;
    UiSetDialogHook([&](CDialogProbe& probe) {
      if (done || !(ready ? ready(probe) : probe.Event() == DialogEvent::kShown)) return;
      done = true;
      clipped = TextFaults(probe.Window());
      char file[64];
      std::snprintf(file, sizeof file, "%s-%04x", name.c_str(), Language().CurrentId());
      probe.Grab(file);
      end(probe);
    });
    show();
    EXPECT_EQ(clipped, std::vector<std::string>{}) << language;
  }
  UiSetDialogHook(nullptr);
}

// The desktop in English and the trace in the tree.
class MiscDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(uitest::StartDesktop(tree_));
    TraceSetFile(trace_.c_str());
    ASSERT_TRUE(UiAvailable());
  }
  void TearDown() override { uitest::StopDesktop(); }

  bool Traced(const std::string& line) const {
    return testsupport::ReadFile(trace_).find(line) != std::string::npos;
  }
  // The trace since the last call.
  std::string TakeTrace() {
    std::string all = testsupport::ReadFile(trace_);
    std::string fresh = all.substr(std::min(seen_, all.size()));
    seen_ = all.size();
    return fresh;
  }

  testsupport::TempTree tree_;
  std::string trace_ = tree_.Path("trace.txt");
  size_t seen_ = 0;
};

}  // namespace misctest
