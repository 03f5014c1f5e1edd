/*
 * Lets a dialog hook read and operate a live dialog through its Qt widgets. Calls find their
 * control with Item, which asks the window, and then cast it to the Qt class they need. Changes go
 * through the widgets' own setters, clicks and key events, so the window's signal handlers pass
 * them to the dialog as they do for a user.
 */
#include "main/ui/dlg_probe.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>

#include "main/ui/dlg_window.h"
#include "main/ui/ui_hooks.h"

uint32_t CDialogProbe::Id() const { return window_->TemplateId(); }

QWidget* CDialogProbe::Item(uint32_t controlId) const { return window_->Item(controlId); }

std::string CDialogProbe::Title() const { return window_->windowTitle().toStdString(); }

std::string CDialogProbe::Text(uint32_t controlId) const {
  QWidget* item = Item(controlId);
  // qobject_cast gives null for a null widget too, so an unknown id falls through to the empty
  // string.
  if (auto* label = qobject_cast<QLabel*>(item)) return label->text().toStdString();
  if (auto* button = qobject_cast<QAbstractButton*>(item)) return button->text().toStdString();
  if (auto* line = qobject_cast<QLineEdit*>(item)) return line->text().toStdString();
  if (auto* edit = qobject_cast<QPlainTextEdit*>(item)) return edit->toPlainText().toStdString();
  if (auto* list = qobject_cast<QComboBox*>(item)) return list->currentText().toStdString();
  return "";
}

bool CDialogProbe::SetText(uint32_t controlId, const std::string& text) {
  QWidget* item = Item(controlId);
  if (auto* line = qobject_cast<QLineEdit*>(item)) {
    // A changed text emits textChanged, which reaches the dialog as EN_CHANGE.
    line->setText(QString::fromStdString(text));
  } else if (auto* edit = qobject_cast<QPlainTextEdit*>(item)) {
    edit->setPlainText(QString::fromStdString(text));
  } else {
    return false;
  }
  return true;
}

bool CDialogProbe::IsVisible(uint32_t controlId) const {
  QWidget* item = Item(controlId);
  return item != nullptr && item->isVisible();
}

bool CDialogProbe::IsEnabled(uint32_t controlId) const {
  QWidget* item = Item(controlId);
  return item != nullptr && item->isEnabled();
}

bool CDialogProbe::IsChecked(uint32_t controlId) const {
  auto* box = DlgCheckableButton(Item(controlId));
  return box != nullptr && box->isChecked();
}

bool CDialogProbe::Click(uint32_t controlId) {
  auto* button = qobject_cast<QAbstractButton*>(Item(controlId));
  // click() on a disabled button does nothing, so the state is checked first to report the
  // failure.
  if (button == nullptr || !button->isEnabled() || !button->isVisible()) return false;
  button->click();
  return true;
}

bool CDialogProbe::Check(uint32_t controlId, bool checked) {
  auto* box = DlgCheckableButton(Item(controlId));
  if (box == nullptr) return false;
  if (box->isChecked() != checked) box->click();
  // Read again because the click may not have the wanted effect: a disabled box keeps its state,
  // and a checked radio button among several stays checked.
  return box->isChecked() == checked;
}

void CDialogProbe::Key(int qtKey) {
  // Without a focused control the window itself gets the key.
  QWidget* target = window_->focusWidget() != nullptr ? window_->focusWidget() : window_;
  QKeyEvent press(QEvent::KeyPress, qtKey, Qt::NoModifier);
  QKeyEvent release(QEvent::KeyRelease, qtKey, Qt::NoModifier);
  QApplication::sendEvent(target, &press);
  QApplication::sendEvent(target, &release);
}

void CDialogProbe::Close() { window_->close(); }

// A page inside another dialog is shown with the dialog around it.
bool CDialogProbe::Grab(const std::string& name) const { return UiSavePng(window_->window(), name); }
