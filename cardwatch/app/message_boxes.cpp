/*
 * Shows a message box described by Win32-style flags as a modal Qt box and gives back the matching
 * ID answer. The style's low four bits choose the buttons, the next four the icon, and
 * platform::UiDefaultButton the default answer. Each Qt button is kept with its answer, so that
 * the click can be translated back once the box closes.
 */
#include "cardwatch/app/message_boxes.h"

#include <QMessageBox>
#include <QPushButton>
#include <QWidget>

namespace cardwatch {
namespace {

struct Button {
  int answer;
  const char* text;
  QMessageBox::ButtonRole role;
};

// The buttons of each box type, in the order shown.
const std::vector<Button>& ButtonsOf(uint32_t style) {
  // Indexed by the box type number, so the order of the rows matters.
  static const std::vector<Button> kTypes[] = {
      {{IDOK, "&Tamam", QMessageBox::AcceptRole}},
      {{IDOK, "&Tamam", QMessageBox::AcceptRole}, {IDCANCEL, "&Vazgeç", QMessageBox::RejectRole}},
      {{IDABORT, "&Durdur", QMessageBox::RejectRole},
       {IDRETRY, "&Yeniden Dene", QMessageBox::AcceptRole},
       {IDIGNORE, "&Yoksay", QMessageBox::AcceptRole}},
      {{IDYES, "&Evet", QMessageBox::YesRole},
       {IDNO, "&Hayır", QMessageBox::NoRole},
       {IDCANCEL, "&Vazgeç", QMessageBox::RejectRole}},
      {{IDYES, "&Evet", QMessageBox::YesRole}, {IDNO, "&Hayır", QMessageBox::NoRole}},
      {{IDRETRY, "&Yeniden Dene", QMessageBox::AcceptRole}, {IDCANCEL, "&Vazgeç", QMessageBox::RejectRole}},
  };
  // Style 0x34 gives type 4, the Yes/No row, while IconOf sees 0x30. Types past the table fall
  // back to the single OK button.
  uint32_t type = style & 0xF;
  if (type >= std::size(kTypes)) type = 0;
  return kTypes[type];
}

QMessageBox::Icon IconOf(uint32_t style) {
  switch (style & 0xF0) {
    case MB_ICONERROR:
      return QMessageBox::Critical;
    case MB_ICONQUESTION:
      return QMessageBox::Question;
    case MB_ICONEXCLAMATION:
      return QMessageBox::Warning;
    case MB_ICONINFORMATION:
      return QMessageBox::Information;
    default:
      return QMessageBox::NoIcon;
  }
}

}  // namespace

int CQtMessageBoxes::MessageBox(void* parent, const char* text, const char* title, uint32_t style) {
  // The parent must be null or have been passed as a QWidget pointer, because the cast from void*
  // cannot check or adjust it.
  QMessageBox box(IconOf(style), QString::fromUtf8(title != nullptr ? title : ""),
                  QString::fromUtf8(text != nullptr ? text : ""), QMessageBox::NoButton,
                  static_cast<QWidget*>(parent));
  // Card labels are never markup.
  box.setTextFormat(Qt::PlainText);
  const std::vector<Button>& buttons = ButtonsOf(style);
  const int defaultAnswer = platform::UiDefaultButton(style);
  // Qt may lay the buttons out by role in another order, so answers are matched by pointer and not
  // by position.
  std::vector<std::pair<QAbstractButton*, int>> answers;
  for (const Button& b : buttons) {
    QPushButton* button = box.addButton(QString::fromUtf8(b.text), b.role);
    answers.emplace_back(button, b.answer);
    if (b.answer == defaultAnswer) box.setDefaultButton(button);
    // Escape and the window's close button act as Cancel, or as the only button there is.
    if (b.answer == IDCANCEL || (buttons.size() == 1)) box.setEscapeButton(button);
  }
  box.exec();
  for (const auto& [button, answer] : answers) {
    if (box.clickedButton() == button) return answer;
  }
  // Closed without a button: as the box's cancel, else its default.
  for (const Button& b : buttons) {
    if (b.answer == IDCANCEL) return IDCANCEL;
  }
  // A Yes/No box counts as No when closed.
  return buttons.size() == 2 && buttons[1].answer == IDNO ? IDNO : defaultAnswer;
}

}  // namespace cardwatch
