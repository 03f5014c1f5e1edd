// Answers a shown file dialog as a user would: the name typed into its
// name field, then Save or Open. QFileDialog::selectFile leaves the field
// alone once the field has focus, which a shown dialog gains at a moment
// of its own, so a script that selects instead of typing races the focus.
#pragma once

#include <QDialog>
#include <QFileDialog>
#include <QLineEdit>
#include <QString>

namespace testsupport {

// True when the dialog closed; false when it stayed open (a folder was
// entered, or the name was refused), so the caller may answer again.
inline bool AnswerFileDialog(QFileDialog* dialog, const QString& name) {
  auto* field = dialog->findChild<QLineEdit*>("fileNameEdit");
  if (field == nullptr) return false;
  field->setText(name);
  static_cast<QDialog*>(dialog)->accept();
  return !dialog->isVisible();
}

}  // namespace testsupport
