/*
 * Moves a typed secret out of a Qt line edit into a caller's buffer, or discards it. Both paths go
 * through TakeText, which has to empty the field before WipeString overwrites the characters.
 */
#include "main/dialogs/dlg_secret.h"

#include <QLineEdit>
#include <algorithm>
#include <cstring>

#include "main/ui/dlg.h"
#include "main/ui/dlg_window.h"

namespace {

QLineEdit* Field(CDlg& dialog, uint32_t controlId) {
  CDlgWindow* window = dialog.Widget();
  return window != nullptr ? qobject_cast<QLineEdit*>(window->Item(controlId)) : nullptr;
}

// The field's text, which the field no longer shares: setText drops the
// field's reference (and its edit history), so the buffer is ours alone.
QString TakeText(QLineEdit* field) {
  QString text = field->text();
  field->setText(QString());
  return text;
}

void WipeString(QString& text) {
  // On a string still shared, data() would detach and only the fresh copy would be wiped.
  if (!text.isEmpty()) HelperWipe(text.data(), static_cast<size_t>(text.size()) * sizeof(QChar));
  text.clear();
}

}  // namespace

size_t DlgTakeSecret(CDlg& dialog, uint32_t controlId, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return 0;
  buffer[0] = '\0';
  QLineEdit* field = Field(dialog, controlId);
  if (field == nullptr) return 0;
  QString text = TakeText(field);
  QByteArray utf8 = text.toUtf8();
  // Leaves room for the terminator, then backs out of a split character: with size 4, "ab" and a
  // two-byte letter make 4 bytes, so length starts at 3, finds a continuation byte there and falls
  // to 2.
  size_t length = std::min(static_cast<size_t>(utf8.size()), size - 1);
  while (length > 0 && length < static_cast<size_t>(utf8.size()) && (utf8[length] & 0xC0) == 0x80) --length;
  std::memcpy(buffer, utf8.constData(), length);
  buffer[length] = '\0';
  if (!utf8.isEmpty()) HelperWipe(utf8.data(), static_cast<size_t>(utf8.size()));
  WipeString(text);
  return length;
}

void DlgClearSecret(CDlg& dialog, uint32_t controlId) {
  if (QLineEdit* field = Field(dialog, controlId)) {
    QString text = TakeText(field);
    WipeString(text);
  }
}
