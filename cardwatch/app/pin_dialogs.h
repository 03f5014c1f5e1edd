// The four small dialogs that ask for the secrets of a card command: the
// login (the user PIN), the PIN change, the PUK change and the unblock
// (PUK and new PIN). They check only that the fields are filled and that
// the new value and its repeat agree; the policy and the card are asked by
// the command afterwards. What was typed is handed out once, as the bytes
// the module gets (code page 1254 where the text fits it), and the edits are
// cleared as it is read.
#pragma once

#include <QDialog>

#include "cardwatch/app/secret_text.h"

class QLineEdit;
class QLabel;
class QGroupBox;

namespace cardwatch {

// A typed value as the module gets it: code page 1254 bytes, else (for a
// character the code page lacks) its UTF-8 with fits false.
CSecretText ModuleBytes(const QString& typed, bool* fits);

// Template 132. OK with an empty field ends the program with status 0 (the
// dialog only records it; the command ends the program).
class CLoginDlg : public QDialog {
 public:
  explicit CLoginDlg(QWidget* parent = nullptr);
  ~CLoginDlg() override;

  // The PIN read by OK, handed out once.
  CSecretText GetPin();
  bool EndsProgram() const { return endsProgram_; }

  void accept() override;

 private:
  QLineEdit* edit_;
  CSecretText pin_;
  bool endsProgram_ = false;
};

// Templates 133 (PIN change), 103 (PUK change) and 140 (unblock): an old
// value (the PUK when unblocking), a new value and its repeat.
class CChangePinDlg : public QDialog {
 public:
  enum Kind { kChangePin, kChangePuk, kUnblock };
  struct Values {
    CSecretText oldValue, newValue, repeat;
    bool fits = true;  // the new value and its repeat fit code page 1254
  };

  explicit CChangePinDlg(Kind kind = kChangePin, QWidget* parent = nullptr);
  ~CChangePinDlg() override;

  // Only when the dialog was confirmed; hands the values out once.
  bool GetValues(Values* values);

  void accept() override;
  void reject() override;

 private:
  void ClearEdits();

  Kind kind_;
  QLineEdit* oldEdit_;
  QLineEdit* newEdit_;
  QLineEdit* repeatEdit_;
  Values values_;
  bool confirmed_ = false;
};

// The PUK change and unblock dialogs are the same dialog with other texts.
class CChangePukDlg : public CChangePinDlg {
 public:
  explicit CChangePukDlg(QWidget* parent = nullptr) : CChangePinDlg(kChangePuk, parent) {}
};

class CUnblockDlg : public CChangePinDlg {
 public:
  explicit CUnblockDlg(QWidget* parent = nullptr) : CChangePinDlg(kUnblock, parent) {}
};

}  // namespace cardwatch
