/*
 * Runs a small modal dialog in which a name is typed or picked from a sorted list. The constructor
 * creates and places the controls, SetNames fills the list, and DoModal sets the texts and runs
 * the dialog. The result is taken in accept, so Name has a value only after DoModal has returned
 * 1.
 */
#include "admin/settings/dlg_reader_name.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStringList>

#include "admin/res/text_ids.h"
#include "common/base/language.h"
#include "main/ui/dlg_geometry.h"
#include "main/ui/dlg_template.h"
#include "main/ui/dlg_window.h"

namespace {

constexpr size_t kNameSize = 256;
constexpr size_t kTextSize = 512;

QString Text(uint32_t id) { return QString::fromStdString(LanguageText(id)); }

// At most size - 1 bytes, never half a character.
std::string CutText(std::string text, size_t size) {
  if (text.size() < size) return text;
  // text[end] is the first byte dropped; while it continues a character, the cut moves back. With
  // size 256 and a two-byte character at 254 and 255, end goes from 255 to 254 and the character
  // is dropped whole.
  size_t end = size - 1;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

}  // namespace

CDlgReaderName::CDlgReaderName(QWidget* parent)
    : QDialog(parent),
      label_(new QLabel(this)),
      combo_(new QComboBox(this)),
      ok_(new QPushButton(this)),
      cancel_(new QPushButton(this)) {
  setObjectName(QString::number(kDlgReaderName));
  label_->setObjectName(QString::number(kCtlReaderNameLabel));
  combo_->setObjectName(QString::number(kCtlReaderName));
  ok_->setObjectName("1");
  cancel_->setObjectName("2");
  combo_->setEditable(true);
  // Otherwise Enter in the edit field would add the typed text to the list.
  combo_->setInsertPolicy(QComboBox::NoInsert);
  label_->setBuddy(combo_);
  ok_->setDefault(true);
  // accept is virtual, so this reaches the override below, which takes the name.
  connect(ok_, &QPushButton::clicked, this, &QDialog::accept);
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);

  const DlgBaseUnits base = DlgBaseUnitsOf(font());
  auto place = [&base](QWidget* widget, int x, int y, int cx, int cy) {
    widget->setGeometry(DlgUnitsToPixelsX(x, base), DlgUnitsToPixelsY(y, base), DlgUnitsToPixelsX(cx, base),
                        cy > 0 ? DlgUnitsToPixelsY(cy, base) : widget->sizeHint().height());
  };
  place(label_, 7, 7, 150, 8);
  // A height of 0 makes place use the combo box's own preferred height.
  place(combo_, 7, 18, 150, 0);
  place(ok_, 163, 7, 50, 14);
  place(cancel_, 163, 24, 50, 14);
  setFixedSize(DlgUnitsToPixelsX(220, base), DlgUnitsToPixelsY(48, base));
}

void CDlgReaderName::SetNames(const char* names) {
  const std::string all = CutText(names != nullptr ? names : "", kNameSize);
  QStringList list;
  for (const QString& name : QString::fromUtf8(all).split(';'))
    if (!name.isEmpty()) list.push_back(name);
  list.sort(Qt::CaseInsensitive);
  combo_->clear();
  combo_->addItems(list);
  // Filling an empty combo box selects its first entry; this undoes it, so OK without a choice
  // yields no name.
  combo_->setCurrentIndex(-1);
  combo_->setEditText(QString());
}

void CDlgReaderName::OnInitDialog() {
  char title[kTextSize];
  setWindowTitle(QString::fromUtf8(Language().GetTitle(AdminText::kAdd, title, sizeof title)));
  ok_->setText(Text(AdminText::kButtonOk));
  cancel_->setText(Text(AdminText::kButtonCancel));
  label_->setText(Text(AdminText::kDescriptionLabel));
  DlgCenterWindow(reinterpret_cast<WindowHandle>(static_cast<QWidget*>(this)));
  combo_->setFocus();
}

int CDlgReaderName::DoModal() {
  // Without this, a cancelled second run would still show the name of the first.
  name_.clear();
  OnInitDialog();
  return exec() == QDialog::Accepted ? 1 : 2;
}

void CDlgReaderName::accept() {
  name_ = CutText(combo_->currentText().toStdString(), kNameSize);
  // An empty name is no choice.
  if (name_.empty()) {
    reject();
    return;
  }
  QDialog::accept();
}
