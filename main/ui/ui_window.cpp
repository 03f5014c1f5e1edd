/*
 * Casts widgets to handles and back within this process and gives a window its brand icons; a
 * handle resolves only while its widget is alive.
 */
#include "main/ui/ui_window.h"

#include <QApplication>
#include <QIcon>
#include <QPixmap>
#include <QWidget>

#include "common/base/brand.h"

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

void UiSetBrandIcons(QWidget* window) {
  if (window == nullptr) return;
  QIcon icon;
  // Both sizes go into one QIcon, so Qt can pick the fitting one; an image that is missing or
  // cannot be decoded is left out.
  for (bool small : {false, true}) {
    QPixmap pixmap;
    if (BrandImage image = BrandGetIcon(small); image && pixmap.loadFromData(image->data(), image->size()))
      icon.addPixmap(pixmap);
  }
  if (!icon.isNull()) window->setWindowIcon(icon);
}
