// The About, question, transfer and update dialogs' tests: the desktop of
// the dialog tests with a trace file, the first show of a dialog, and reads
// of what a dialog drew.
#pragma once

#include <gtest/gtest.h>

#include <QImage>
#include <QWidget>
#include <functional>
#include <string>

#include "common/base/language.h"
#include "common/base/trace.h"
#include "main/ui/dlg_probe.h"
#include "main/ui/dlg_window.h"
#include "main/ui/ui_hooks.h"
#include "main/ui/ui_thread.h"
#include "tests/main/ui/ui_test_support.h"
#include "tests/support/support.h"

namespace misctest {

inline std::string Text(uint32_t id) {
  char buffer[512];
  return Language().GetString(id, buffer, sizeof buffer);
}

// Runs the act on the dialog's first show only.
inline void OnShown(std::function<void(CDialogProbe&)> act) {
  UiSetDialogHook([act](CDialogProbe& probe) {
    if (probe.Event() == DialogEvent::kShown) act(probe);
  });
}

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
