// Shared by the dialog tests: pictures go to the build's test-artifacts
// folder, and a few reads of live widgets.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QWidget>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/base/brand.h"
#include "common/base/language.h"
#include "common/base/trace.h"
#include "main/ui/ui_desktop.h"
#include "main/ui/ui_hooks.h"
#include "tests/support/support.h"

namespace uitest {

inline void UseArtifactFolder() { setenv("VRN_TEST_ARTIFACTS", VRN_BINARY_DIR "/test-artifacts", 1); }

// A fixture's desktop: the brand of a main library in the test tree, English
// texts, the desktop backend; and back to a headless process afterwards.
inline bool StartDesktop(const testsupport::TempTree& tree) {
  UseArtifactFolder();
  BrandInitializeFrom(tree.Path("vrn.so"));
  Language().Reset();
  UiInstallDesktopBackend();
  return Language().SelectLanguage("English (United States)");
}

inline void StopDesktop() {
  UiSetDialogHook(nullptr);
  UiSetMessageBoxHook(nullptr);
  platform::UiInstall(nullptr);
  TraceSetFile(nullptr);
  Language().Reset();
}

inline std::string ArtifactPath(const std::string& name) {
  return VRN_BINARY_DIR "/test-artifacts/" + name + ".png";
}

inline std::vector<std::string> ButtonTexts(QWidget* widget) {
  std::vector<std::string> texts;
  for (QAbstractButton* button : widget->findChildren<QAbstractButton*>()) {
    if (button->isVisible()) texts.push_back(button->text().toStdString());
  }
  return texts;
}

inline void PressKey(QWidget* widget, int key) {
  QWidget* target = widget->focusWidget() != nullptr ? widget->focusWidget() : widget;
  QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
  QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
  QApplication::sendEvent(target, &press);
  QApplication::sendEvent(target, &release);
}

}  // namespace uitest
