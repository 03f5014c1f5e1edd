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

namespace uitest {

inline void UseArtifactFolder() { setenv("VRN_TEST_ARTIFACTS", VRN_BINARY_DIR "/test-artifacts", 1); }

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
