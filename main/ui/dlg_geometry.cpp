/*
 * Computes where a dialog goes over its parent and changes dialog fonts. DlgCenterWindow resolves
 * the handle to a widget, measures it and its parent in screen coordinates, lets DlgCenterRect do
 * the arithmetic and moves the widget. The font functions resolve handles the same way and do
 * nothing, or return a default font, when no widget is found.
 */
#include "main/ui/dlg_geometry.h"

#include <QFontInfo>
#include <QScreen>
#include <QWidget>

#include "main/ui/ui_window.h"

namespace {

constexpr int kBottomMargin = 30;

DlgRect RectOf(const QRect& rect) {
  // QRect::right() is left + width - 1, so the edges are added up here to make right - left the
  // full width.
  return {rect.left(), rect.top(), rect.left() + rect.width(), rect.top() + rect.height()};
}

// A window's rectangle on the screen, its frame included.
DlgRect ScreenRect(const QWidget* widget) {
  if (widget->isWindow()) return RectOf(widget->frameGeometry());
  return RectOf(QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size()));
}

}  // namespace

DlgPoint DlgCenterRect(const DlgRect& window, const DlgRect& parent, int screenWidth, int screenHeight) {
  int width = window.right - window.left, height = window.bottom - window.top;
  // Parent 100 to 500 and a window 151 wide: 100 + 200 - 75 = 225.
  int left = parent.left + (parent.right - parent.left) / 2 - width / 2;
  int top = parent.top + (parent.bottom - parent.top) / 2 - height / 2;
  if (left < 0) left = 0;
  if (top < 0) top = 0;
  if (left + width > screenWidth) left = screenWidth - width;
  if (top + height > screenHeight - kBottomMargin) top = screenHeight - kBottomMargin - height;
  return {left, top};
}

void DlgCenterWindow(WindowHandle window) {
  QWidget* widget = UiWidget(window);
  QWidget* parent = widget != nullptr ? widget->parentWidget() : nullptr;
  if (parent == nullptr) return;
  QScreen* screen = widget->screen();
  if (screen == nullptr) return;
  QSize size = screen->geometry().size();
  DlgPoint at = DlgCenterRect(ScreenRect(widget), ScreenRect(parent), size.width(), size.height());
  // move() takes screen coordinates for a window but parent coordinates for a child widget.
  widget->move(widget->isWindow() ? QPoint(at.x, at.y) : parent->mapFromGlobal(QPoint(at.x, at.y)));
}

int DlgEnlargedHeight(int height, int delta) { return height < 0 ? height - delta : height + delta; }

void DlgEnlargeFont(WindowHandle window, int delta) {
  QWidget* widget = UiWidget(window);
  if (widget == nullptr) return;
  QFont font = widget->font();
  // QFontInfo gives the real pixel size even where the font was set in points; Qt refuses sizes
  // below 1.
  font.setPixelSize(std::max(1, DlgEnlargedHeight(QFontInfo(font).pixelSize(), delta)));
  font.setWeight(QFont::Bold);
  widget->setFont(font);
}

QFont DlgGetFont(WindowHandle window) {
  QWidget* widget = UiWidget(window);
  return widget != nullptr ? widget->font() : QFont();
}

void DlgSetFont(const QFont& font, WindowHandle window) {
  if (QWidget* widget = UiWidget(window)) widget->setFont(font);
}
