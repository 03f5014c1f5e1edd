/*
 * Builds the modal dialogs that collect PINs and PUKs and passes the entries on as module bytes.
 * OK runs accept, which checks the fields, moves their text through Take and ModuleBytes into
 * CSecretText members and closes the dialog; the caller then collects these once through GetPin or
 * GetValues. Edits are emptied when read and again on destruction. Error boxes go through
 * platform::Ui, so a backend must be in place before a dialog is confirmed.
 */
#include "cardwatch/app/pin_dialogs.h"

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "cardwatch/cp1254.h"
#include "platform/ui.h"

namespace cardwatch {
namespace {

constexpr int kEditWidth = 160;

struct Texts {
  const char* caption;
  const char* group;
  const char* oldLabel;
  const char* newLabel;
  const char* repeatLabel;
  const char* mismatch;
};

// Indexed by CChangePinDlg::Kind, as is kTemplates in the constructor; a new kind needs a row in
// both.
constexpr Texts kTexts[] = {
    {"PIN Değiştirme", "PIN Değiştirme", "Eski PIN'i Giriniz", "Yeni PIN'i Giriniz",
     "Yeni PIN'i Tekrar Giriniz", "Yeni PIN girişleri birbirinden farklı!"},
    {"PUK Değiştirme", "PUK Değiştirme", "Eski PUK'u Giriniz", "Yeni PUK'u Giriniz",
     "Yeni PUK'u Tekrar Giriniz", "Yeni PUK girişleri birbirinden farklı!"},
    {"Kilit Çözme", "Akıllı Kart Kilidini Kaldır", "PUK'u Giriniz", "Yeni PIN'i Giriniz",
     "Yeni PIN'i Tekrar Giriniz", "Yeni PIN girişleri birbirinden farklı!"},
};

QLineEdit* PasswordEdit(int id, QWidget* parent) {
  auto* edit = new QLineEdit(parent);
  // The number becomes the object name, so 1002 is found as "id1002".
  edit->setObjectName(QStringLiteral("id%1").arg(id));
  edit->setEchoMode(QLineEdit::Password);
  edit->setMinimumWidth(kEditWidth);
  return edit;
}

QDialogButtonBox* Buttons(QDialog* dialog) {
  auto* buttons = new QDialogButtonBox(dialog);
  QPushButton* ok = buttons->addButton(QStringLiteral("&Tamam"), QDialogButtonBox::AcceptRole);
  ok->setObjectName(QStringLiteral("id1"));
  ok->setDefault(true);
  QPushButton* cancel = buttons->addButton(QStringLiteral("&Vazgeç"), QDialogButtonBox::RejectRole);
  cancel->setObjectName(QStringLiteral("id2"));
  QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  return buttons;
}

// The first line of the edit, read and then cleared from the edit (its
// undo history goes with it).
QString TakeFirstLine(QLineEdit* edit) {
  QString text = edit->text();
  edit->setText(QString());
  const qsizetype end = text.indexOf(QLatin1Char('\n'));
  QString line = end < 0 ? text : text.left(end);
  // QString shares its data, so without a line break line and text are one buffer. The fill
  // detaches text first and leaves line intact; Take overwrites line once it has been converted.
  text.fill(QChar(0));
  return line;
}

// Reading empties the edit, so this may run only once per entry and after all checks on the edit's
// text are done.
CSecretText Take(QLineEdit* edit, bool* fits) {
  QString line = TakeFirstLine(edit);
  CSecretText bytes = ModuleBytes(line, fits);
  line.fill(QChar(0));
  return bytes;
}

void ErrorBox(QWidget* owner, const char* text) {
  platform::Ui().MessageBox(owner, text, "HATA", MB_OK | MB_ICONERROR);
}

}  // namespace

// The letter U+015F, two bytes C5 9F in UTF-8, becomes the single byte FE here.
CSecretText ModuleBytes(const QString& typed, bool* fits) {
  QByteArray utf8 = typed.toUtf8();
  std::string bytes;
  *fits = Utf8ToCp1254(std::string_view(utf8.constData(), static_cast<size_t>(utf8.size())), &bytes);
  // The failed conversion left bytes empty, so the UTF-8 form is put in its place.
  if (!*fits) bytes.assign(utf8.constData(), static_cast<size_t>(utf8.size()));
  utf8.fill('\0');
  return CSecretText(std::move(bytes));
}

// ------------------------------------------------------------------ login

CLoginDlg::CLoginDlg(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("id132"));
  setWindowTitle(QStringLiteral("Karta Gir"));
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(QStringLiteral("PIN giriniz."), this));
  edit_ = PasswordEdit(1002, this);
  layout->addWidget(edit_);
  layout->addWidget(Buttons(this));
  layout->setSizeConstraint(QLayout::SetFixedSize);
}

// Cancel does not empty the edit in this dialog, so a PIN typed and then abandoned is removed
// here. The edit is a child widget and still exists at this point.
CLoginDlg::~CLoginDlg() { edit_->setText(QString()); }

void CLoginDlg::accept() {
  if (edit_->text().section(QLatin1Char('\n'), 0, 0).isEmpty()) {
    // An empty PIN ends the program; the command that asked does so.
    endsProgram_ = true;
    // The dialog result is the same as for Cancel; only EndsProgram tells the two apart, so the
    // caller has to ask it.
    QDialog::reject();
    return;
  }
  bool fits = true;
  // The fits answer goes no further: a PIN outside the code page is handed out as UTF-8.
  pin_ = Take(edit_, &fits);
  QDialog::accept();
}

// A second call gives an empty text, as moving from a CSecretText clears it.
CSecretText CLoginDlg::GetPin() { return std::move(pin_); }

// --------------------------------------------------- PIN, PUK and unblock

CChangePinDlg::CChangePinDlg(Kind kind, QWidget* parent) : QDialog(parent), kind_(kind) {
  static constexpr int kTemplates[] = {133, 103, 140};
  const Texts& texts = kTexts[kind];
  setObjectName(QStringLiteral("id%1").arg(kTemplates[kind]));
  setWindowTitle(QString::fromUtf8(texts.caption));
  auto* layout = new QVBoxLayout(this);
  auto* group = new QGroupBox(QString::fromUtf8(texts.group), this);
  group->setObjectName(QStringLiteral("id1012"));
  auto* grid = new QGridLayout(group);
  // Made in the order old, new, repeat, which is also the order in which Tab visits them.
  oldEdit_ = PasswordEdit(1002, group);
  newEdit_ = PasswordEdit(1003, group);
  repeatEdit_ = PasswordEdit(1004, group);
  const struct {
    int id;
    const char* text;
    QLineEdit* edit;
  } rows[] = {{1010, texts.oldLabel, oldEdit_},
              {1009, texts.newLabel, newEdit_},
              {1011, texts.repeatLabel, repeatEdit_}};
  int row = 0;
  for (const auto& r : rows) {
    auto* label = new QLabel(QString::fromUtf8(r.text), group);
    label->setObjectName(QStringLiteral("id%1").arg(r.id));
    label->setBuddy(r.edit);
    grid->addWidget(label, row, 0);
    grid->addWidget(r.edit, row, 1);
    ++row;
  }
  layout->addWidget(group);
  layout->addWidget(Buttons(this));
  layout->setSizeConstraint(QLayout::SetFixedSize);
}

CChangePinDlg::~CChangePinDlg() { ClearEdits(); }

void CChangePinDlg::ClearEdits() {
  for (QLineEdit* edit : {oldEdit_, newEdit_, repeatEdit_}) edit->setText(QString());
}

// Both checks return without calling the base accept, so the dialog stays open. They read the
// edits without emptying them; only when both have passed are the values taken.
void CChangePinDlg::accept() {
  const auto firstLine = [](QLineEdit* edit) { return edit->text().section(QLatin1Char('\n'), 0, 0); };
  if (firstLine(oldEdit_).isEmpty() || firstLine(newEdit_).isEmpty() || firstLine(repeatEdit_).isEmpty()) {
    ErrorBox(this, "Lütfen Boş Alanları Doldurunuz!");
    return;
  }
  // Compared as typed text, before any conversion to module bytes.
  if (firstLine(newEdit_) != firstLine(repeatEdit_)) {
    // The entries stay for the user to mend.
    confirmed_ = false;
    ErrorBox(this, kTexts[kind_].mismatch);
    return;
  }
  bool oldFits = true, newFits = true, repeatFits = true;
  values_.oldValue = Take(oldEdit_, &oldFits);
  values_.newValue = Take(newEdit_, &newFits);
  values_.repeat = Take(repeatEdit_, &repeatFits);
  // The old value is left out on purpose of this flag: if it does not fit, its UTF-8 bytes are
  // still handed out and fits stays true.
  values_.fits = newFits && repeatFits;
  confirmed_ = true;
  QDialog::accept();
}

// The flag is dropped too, so GetValues gives nothing after a cancel, even if an earlier showing
// was confirmed.
void CChangePinDlg::reject() {
  confirmed_ = false;
  ClearEdits();
  QDialog::reject();
}

bool CChangePinDlg::GetValues(Values* values) {
  if (!confirmed_) return false;
  // Dropped before the values move out, so a second call returns false and leaves its argument
  // untouched.
  confirmed_ = false;
  values->oldValue = std::move(values_.oldValue);
  values->newValue = std::move(values_.newValue);
  values->repeat = std::move(values_.repeat);
  values->fits = values_.fits;
  return true;
}

}  // namespace cardwatch
