/*
 * Runs dialogs on Qt windows behind a Windows-style message procedure. Build makes the CDlgWindow
 * and sends WM_INITDIALOG, on which DlgProc enters the window in the table and attaches it to the
 * dialog; later messages find the object through that table and reach its virtual handlers.
 * RunModal then runs the window's event loop, which EndDialog leaves with a result, and deletes
 * the window, while a window made by Create stays until the dialog object is destroyed or the
 * window goes earlier. DoModal, Create and DlgSendMessage pass their work to UiRun; the other
 * methods act directly on the window.
 */
#include "main/ui/dlg.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QGuiApplication>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPlainTextEdit>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/base/brand.h"
#include "common/base/language.h"
#include "common/base/trace.h"
#include "main/ui/dlg_help.h"
#include "main/ui/dlg_window.h"
#include "main/ui/ui_thread.h"
#include "main/ui/ui_window.h"

namespace {

constexpr size_t kTitleSize = 256;
constexpr size_t kMapStep = 4;

// The window table. Pairs are kept in the order they were added; the array
// grows four pairs at a time.
struct WindowTable {
  std::mutex mutex;
  std::vector<std::pair<WindowHandle, CDlg*>> pairs;
};

// A local static is built on first use, and the language makes that initialisation thread-safe.
WindowTable& Table() {
  static WindowTable table;
  return table;
}

QString FromAnsi(const char* text) {
  return QString::fromUtf8(text != nullptr ? text : "").replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
}

// Copies at most size - 1 bytes without splitting a character.
size_t CopyWhole(const QByteArray& text, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return 0;
  // When the cut falls inside a character, the length steps back over UTF-8 continuation bytes.
  // "aé" is the bytes 61 C3 A9: with size 3 the length starts at 2, the byte there is A9, so it
  // drops to 1 and only "a" is copied.
  size_t length = std::min(static_cast<size_t>(text.size()), size - 1);
  while (length > 0 && length < static_cast<size_t>(text.size()) && (text[length] & 0xC0) == 0x80) --length;
  std::memcpy(buffer, text.constData(), length);
  buffer[length] = '\0';
  return length;
}

}  // namespace

CDlg::CDlg(uint32_t resourceId, WindowHandle parent) : parent_(parent), resourceId_(resourceId) {}

CDlg::~CDlg() {
  // The table entry goes first, so that messages sent from now on no longer find an object that is
  // being destroyed.
  if (window_ != 0) DlgMapRemove(window_);
  if (widget_ == nullptr) return;
  CDlgWindow* widget = std::exchange(widget_, nullptr);
  widget->Forget();
  // The window is deleted on the UI thread, and by deleteLater, so that an event it is still
  // handling can finish first.
  UiRun(
      [widget] {
        widget->deleteLater();
        return 0;
      },
      0);
}

// DlgProc calls this before OnInitDialog, so window_ is already valid there. An override has to
// store the handle as well.
void CDlg::Attach(WindowHandle window) { window_ = window; }

intptr_t CDlg::OnCommand(uintptr_t word, intptr_t) {
  // The low word is the control id; the notification code in the high word is ignored.
  // DlgMakeWord(1, EN_CHANGE) is 0x3000001 and would count as OK too.
  switch (word & 0xFFFF) {
    case 1:
      OnOK();
      break;
    case 2:
      OnCancel();
      break;
    case 9:
      OnHelp();
      break;
    default:
      break;
  }
  return 1;
}

intptr_t CDlg::OnInitDialog() { return 1; }

void CDlg::OnClose() {
  OnCancel();
  // DlgProc reads this flag through IsClosed after WM_CLOSE. An OnClose override that leaves it
  // false keeps the window in the table, and the message returns 1.
  closed_ = true;
}

void CDlg::OnOK() { EndDialog(1); }
void CDlg::OnCancel() { EndDialog(2); }
void CDlg::OnHelp() { ShowHelp(window_, helpKey_); }
void CDlg::OnPaint() {}
void CDlg::OnTimer(uint32_t) {}
intptr_t CDlg::OnNotify(uint32_t, const DlgNotifyHeader*) { return 1; }
void CDlg::OnSize(uint32_t, int, int) {}
DlgBrush CDlg::OnCtlColor(DlgColors*, WindowHandle, int) { return 0; }

void CDlg::EndDialog(int result) {
  // Set before done, because RunModal relies on it: inside OnInitDialog it makes RunModal skip the
  // event loop, and afterwards it makes result_ count instead of the value of exec.
  ended_ = true;
  result_ = result;
  if (widget_ != nullptr) widget_->done(result);
}

bool CDlg::Build() {
  const DlgTemplate* found = DlgFindTemplate(resourceId_);
  if (found == nullptr) {
    Trace("Dialog - Failed to load template %u", resourceId_ & 0xFFFF);
    return false;
  }
  // Clears what an earlier run left behind, so the same object can be shown again.
  ended_ = false;
  closed_ = false;
  // widget_ has to be set before WM_INITDIALOG is sent, since OnInitDialog reaches the controls
  // through it.
  widget_ = new CDlgWindow(this, *found, UiWidget(parent_));
  // The window is not in the table yet, so this message carries the object itself in its last
  // argument.
  DlgProc(UiHandle(widget_), WM_INITDIALOG, 0, reinterpret_cast<intptr_t>(this));
  // Once more for the texts a dialog set on its widgets themselves.
  if (widget_ != nullptr) widget_->UpdateAccessibleNames();
  return true;
}

int CDlg::RunModal() {
  // A dialog whose window still exists is not run a second time; that gives -1, like a missing
  // template.
  if (widget_ != nullptr || !Build()) return -1;
  CDlgWindow* widget = widget_;
  int result = result_;
  if (!ended_) {
    // The watch holds the window, so its block must end before the window is deleted below.
    CUiCancelWatch watch(widget, kUiCancelled);
    int shown = widget->exec();
    result = ended_ ? result_ : shown;
  }
  // An override cursor applies to the whole application and would outlive a dialog that ended
  // while waiting.
  EndWaitCursor();
  delete widget;
  window_ = 0;
  return result;
}

int CDlg::DoModal() {
  return UiRun([this] { return RunModal(); }, -1);
}

bool CDlg::Create() {
  // An existing window is left alone and reported as failure.
  return UiRun([this] { return widget_ == nullptr && Build() ? 1 : 0; }, 0) == 1;
}

void CDlg::SetTitle(uint32_t textId) {
  char title[kTitleSize];
  Language().GetTitle(textId, title, sizeof title);
  if (widget_ != nullptr) {
    widget_->setWindowTitle(FromAnsi(title));
    widget_->UpdateAccessibleNames();
  }
  SetIcons();
}

void CDlg::SetIcons() { UiSetBrandIcons(widget_); }

bool CDlg::SetTimer(uint32_t timerId, uint32_t milliseconds) {
  return widget_ != nullptr && widget_->StartTimer(timerId, milliseconds);
}

bool CDlg::KillTimer(uint32_t timerId) { return widget_ != nullptr && widget_->StopTimer(timerId); }

// One wait cursor per dialog at a time: a second call keeps the one saved.
void CDlg::BeginWaitCursor() {
  // Override cursors belong to QGuiApplication, so without an application object, or with a plain
  // QCoreApplication, this does nothing.
  if (savedCursor_ || qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) return;
  QGuiApplication::setOverrideCursor(Qt::WaitCursor);
  savedCursor_ = true;
}

void CDlg::EndWaitCursor() {
  // Qt keeps override cursors on a stack; without this test a call with no matching begin would
  // remove one set elsewhere.
  if (!savedCursor_) return;
  QGuiApplication::restoreOverrideCursor();
  savedCursor_ = false;
}

WindowHandle CDlg::GetItem(uint32_t controlId) {
  return widget_ != nullptr ? UiHandle(widget_->Item(controlId)) : 0;
}

bool CDlg::SetItemText(uint32_t controlId, const char* text) {
  QWidget* item = widget_ != nullptr ? widget_->Item(controlId) : nullptr;
  QString value = FromAnsi(text);
  // Labels lose their mnemonic marks unless the control's style has kDlgNoPrefix. Buttons get the
  // text unchanged, because Qt reads '&' in a button's text as a mnemonic itself.
  if (auto* label = qobject_cast<QLabel*>(item)) {
    const DlgControl* control = widget_->Control(controlId);
    label->setText(control != nullptr && (control->style & kDlgNoPrefix) != 0
                       ? value
                       : QString::fromStdString(DlgWithoutMnemonic(value.toStdString())));
  } else if (auto* button = qobject_cast<QAbstractButton*>(item)) {
    button->setText(value);
  } else if (auto* line = qobject_cast<QLineEdit*>(item)) {
    line->setText(value);
  } else if (auto* edit = qobject_cast<QPlainTextEdit*>(item)) {
    edit->setPlainText(value);
  } else {
    // Reached for a missing control as well, since a cast of null gives null; past this chain
    // widget_ is therefore known to exist.
    return false;
  }
  widget_->UpdateAccessibleNames();
  return true;
}

bool CDlg::SetItemTextId(uint32_t controlId, uint32_t textId) {
  return SetItemText(controlId, LanguageText(textId).c_str());
}

size_t CDlg::GetItemText(uint32_t controlId, char* buffer, size_t size) {
  QWidget* item = widget_ != nullptr ? widget_->Item(controlId) : nullptr;
  QString value;
  if (auto* label = qobject_cast<QLabel*>(item)) {
    value = label->text();
  } else if (auto* button = qobject_cast<QAbstractButton*>(item)) {
    value = button->text();
  } else if (auto* line = qobject_cast<QLineEdit*>(item)) {
    value = line->text();
  } else if (auto* edit = qobject_cast<QPlainTextEdit*>(item)) {
    value = edit->toPlainText();
  }
  // A missing or unsupported control gives an empty string and 0, so a buffer with room is
  // terminated in that case too.
  return CopyWhole(value.toUtf8(), buffer, size);
}

void CDlg::ScreenToClient(DlgRect* rect) {
  if (rect == nullptr || widget_ == nullptr) return;
  // Maps one corner and shifts all four sides by the same distance, which keeps the size. With the
  // client area at (100, 50), {110, 70, 210, 90} becomes {10, 20, 110, 40}.
  QPoint client = widget_->mapFromGlobal(QPoint(rect->left, rect->top));
  int dx = client.x() - rect->left, dy = client.y() - rect->top;
  *rect = {rect->left + dx, rect->top + dy, rect->right + dx, rect->bottom + dy};
}

bool CDlg::SetPasswordChar(uint32_t controlId, char character) {
  auto* line = widget_ != nullptr ? qobject_cast<QLineEdit*>(widget_->Item(controlId)) : nullptr;
  if (line == nullptr) return false;
  line->setEchoMode(character != '\0' ? QLineEdit::Password : QLineEdit::Normal);
  // The style sheet takes the character as a number, '*' as 42; the unsigned cast keeps codes
  // above 127 from turning negative.
  line->setStyleSheet(
      character != '\0'
          ? QStringLiteral("lineedit-password-character: %1").arg(static_cast<unsigned char>(character))
          : QString());
  return true;
}

bool CDlg::IsChecked(uint32_t controlId) {
  auto* box = widget_ != nullptr ? DlgCheckableButton(widget_->Item(controlId)) : nullptr;
  return box != nullptr && box->isChecked();
}

bool CDlg::SetCheck(uint32_t controlId, bool checked) {
  auto* box = widget_ != nullptr ? DlgCheckableButton(widget_->Item(controlId)) : nullptr;
  if (box == nullptr) return false;
  box->setChecked(checked);
  return true;
}

bool CDlg::Show(int command) {
  if (widget_ == nullptr) return false;
  bool was = widget_->isVisible();
  // Every command other than SW_HIDE shows the window; the show commands are not told apart.
  widget_->setVisible(command != SW_HIDE);
  return was;
}

bool CDlg::IsClosed() const { return closed_; }

intptr_t DlgProc(WindowHandle window, uint32_t message, uintptr_t word, intptr_t lparam) {
  if (message == WM_INITDIALOG) {
    auto* dialog = reinterpret_cast<CDlg*>(lparam);
    if (dialog == nullptr) return 0;
    DlgMapAdd(window, dialog);
    dialog->Attach(window);
    return dialog->OnInitDialog();
  }
  // The table's lock is released before a handler runs, so handlers may send messages or open
  // dialogs without blocking on it.
  CDlg* dialog = DlgMapFind(window);
  if (dialog == nullptr) return 0;
  switch (message) {
    case WM_COMMAND:
      return dialog->OnCommand(word, lparam);
    case WM_NOTIFY:
      return dialog->OnNotify(static_cast<uint32_t>(word), reinterpret_cast<const DlgNotifyHeader*>(lparam));
    case WM_TIMER:
      dialog->OnTimer(static_cast<uint32_t>(word));
      return 0;
    case WM_SIZE:
      // Width is in the low word and height in the high one: 400 by 300 arrives as 300 * 65536 +
      // 400 = 19661200.
      dialog->OnSize(static_cast<uint32_t>(word), static_cast<int>(lparam & 0xFFFF),
                     static_cast<int>((lparam >> 16) & 0xFFFF));
      return 0;
    case WM_PAINT:
      dialog->OnPaint();
      return 0;
    case WM_CLOSE:
      dialog->OnClose();
      // The object is used again after OnClose, so an override must not delete it there.
      if (!dialog->IsClosed()) return 1;
      DlgMapRemove(window);
      return 0;
    default:
      // The kind is the distance from the first message: 0x0138 - 0x0132 = 6, kColorStatic. The
      // word carries the DlgColors pointer and lparam the control's handle.
      if (message >= WM_CTLCOLORMSGBOX && message <= WM_CTLCOLORSTATIC) {
        return dialog->OnCtlColor(reinterpret_cast<DlgColors*>(word), lparam,
                                  static_cast<int>(message - WM_CTLCOLORMSGBOX));
      }
      return 0;
  }
}

// A window is initialised once: a pair already there for its handle is left
// over from a destroyed window at the same address, and the new one replaces it.
void DlgMapAdd(WindowHandle window, CDlg* dialog) {
  WindowTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  for (auto& pair : table.pairs) {
    if (pair.first == window) {
      pair.second = dialog;
      return;
    }
  }
  if (table.pairs.size() == table.pairs.capacity()) table.pairs.reserve(table.pairs.capacity() + kMapStep);
  table.pairs.emplace_back(window, dialog);
}

CDlg* DlgMapFind(WindowHandle window) {
  WindowTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  for (const auto& pair : table.pairs) {
    if (pair.first == window) return pair.second;
  }
  return nullptr;
}

void DlgMapRemove(WindowHandle window) {
  WindowTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  auto found =
      std::find_if(table.pairs.begin(), table.pairs.end(), [&](const auto& p) { return p.first == window; });
  // A window that is not in the table is ignored, so WM_CLOSE and the destructor can both remove
  // the same one.
  if (found != table.pairs.end()) table.pairs.erase(found);
}

size_t DlgMapCount() {
  std::lock_guard<std::mutex> lock(Table().mutex);
  return Table().pairs.size();
}

intptr_t DlgSendMessage(WindowHandle window, uint32_t message, uintptr_t word, intptr_t lparam) {
  intptr_t result = 0;
  UiRun(
      [&] {
        // The answer travels through a captured local, which works because the caller waits; it
        // stays 0 if the procedure does not run.
        result = DlgProc(window, message, word, lparam);
        return 0;
      },
      0);
  return result;
}
