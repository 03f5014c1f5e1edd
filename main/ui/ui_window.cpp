#include "main/ui/ui_window.h"

#include <QApplication>
#include <QWidget>

QWidget* UiWidget(WindowHandle handle) {
  if (handle == 0 || handle == kNoWindow ||
      qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) {
    return nullptr;
  }
  // Compared as addresses: nothing is read through the handle.
  for (QWidget* widget : QApplication::allWidgets()) {
    if (reinterpret_cast<WindowHandle>(widget) == handle) return widget;
  }
  return nullptr;
}

WindowHandle UiHandle(const QWidget* widget) { return reinterpret_cast<WindowHandle>(widget); }
