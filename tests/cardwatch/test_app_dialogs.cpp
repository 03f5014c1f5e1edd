// The card tool's login, PIN change, PUK change and unblock dialogs on
// Qt's offscreen platform, driven as a user would, with a picture of each.
#include <gtest/gtest.h>

#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "cardwatch/app/pin_dialogs.h"
#include "tests/cardwatch/cardwatch_app_support.h"

namespace {

using cardwatch::CChangePinDlg;
using cardwatch::CLoginDlg;

// Runs the PIN dialogs on their own, without a card, and checks their texts, their refusals and
// how they hand out what was typed. A table describes the three variants of the change dialog, and
// the tests loop over it or pick one variant. exec() blocks, so the typing and clicking is done by
// a handler registered beforehand, which must also end the dialog. Message boxes go to ui_ and are
// inspected afterwards.
struct Kind {
  CChangePinDlg::Kind kind;
  const char* name;
  const char* caption;
  const char* group;
  std::vector<std::string> labels;  // 1010, 1009, 1011
  const char* mismatch;
};

// In the unblock variant the old value is a PUK but the new one is a PIN, so its mismatch text
// speaks of the PIN, as in the first entry.
const Kind kKinds[] = {
    {CChangePinDlg::kChangePin,
     "change-pin",
     "PIN Değiştirme",
     "PIN Değiştirme",
     {"Eski PIN'i Giriniz", "Yeni PIN'i Giriniz", "Yeni PIN'i Tekrar Giriniz"},
     "Yeni PIN girişleri birbirinden farklı!"},
    {CChangePinDlg::kChangePuk,
     "change-puk",
     "PUK Değiştirme",
     "PUK Değiştirme",
     {"Eski PUK'u Giriniz", "Yeni PUK'u Giriniz", "Yeni PUK'u Tekrar Giriniz"},
     "Yeni PUK girişleri birbirinden farklı!"},
    {CChangePinDlg::kUnblock,
     "unblock",
     "Kilit Çözme",
     "Akıllı Kart Kilidini Kaldır",
     {"PUK'u Giriniz", "Yeni PIN'i Giriniz", "Yeni PIN'i Tekrar Giriniz"},
     "Yeni PIN girişleri birbirinden farklı!"},
};

class PinDialogs : public ::testing::Test {
 protected:
  // Qt widgets need an application object before the first of them is constructed.
  void SetUp() override { cwtest::EnsureApplication(); }
  // Fills the three edits, presses OK once from the dialog's loop and
  // answers whatever box follows; the dialog is then cancelled unless OK
  // ended it.
  int Press(CChangePinDlg& dialog, const char* oldValue, const char* newValue, const char* repeat,
            const std::string& picture = {}) {
    // The captured references stay valid because the handler runs inside exec() below, before
    // Press returns.
    cwtest::WhenModal<CChangePinDlg>([&](CChangePinDlg* shown) {
      cwtest::Edit(shown, 1002)->setText(QString::fromUtf8(oldValue));
      cwtest::Edit(shown, 1003)->setText(QString::fromUtf8(newValue));
      cwtest::Edit(shown, 1004)->setText(QString::fromUtf8(repeat));
      shown->findChild<QPushButton*>("id1")->click();
      // click() runs the OK handling to its end, including any recorded box, so visibility now
      // tells whether the entries were accepted.
      stillOpen_ = shown->isVisible();
      if (stillOpen_) {
        // Copied before reject(), because the edits are cleared when the dialog is cancelled.
        kept_ = {cwtest::Edit(shown, 1002)->text().toStdString(),
                 cwtest::Edit(shown, 1003)->text().toStdString(),
                 cwtest::Edit(shown, 1004)->text().toStdString()};
        if (!picture.empty()) cwtest::Picture(shown, picture);
        // Without this exec() would not return for a dialog that refused its entries. Press
        // therefore returns Rejected for a refusal and Accepted otherwise.
        shown->reject();
      }
    });
    return dialog.exec();
  }
  cwtest::CRecordingUi ui_;
  // Set by the last Press; kept_ is filled only when the dialog stayed open.
  bool stillOpen_ = false;
  std::vector<std::string> kept_;
};

TEST_F(PinDialogs, EachDialogHoldsItsTextsAndHidesWhatIsTyped) {
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    CChangePinDlg dialog(kind.kind);
    // Shown without exec(), so the layout gives the labels the real widths compared below.
    dialog.show();
    EXPECT_EQ(dialog.windowTitle().toStdString(), kind.caption);
    EXPECT_EQ(dialog.findChild<QGroupBox*>("id1012")->title().toStdString(), kind.group);
    // The order has to match that of Kind::labels.
    const int labelIds[] = {1010, 1009, 1011};
    for (int i = 0; i < 3; ++i) {
      QLabel* label = dialog.findChild<QLabel*>(QStringLiteral("id%1").arg(labelIds[i]));
      ASSERT_NE(label, nullptr);
      EXPECT_EQ(label->text().toStdString(), kind.labels[i]);
      // The whole text is shown.
      EXPECT_GE(label->width(), label->sizeHint().width());
    }
    for (int id : {1002, 1003, 1004}) EXPECT_EQ(cwtest::Edit(&dialog, id)->echoMode(), QLineEdit::Password);
    EXPECT_EQ(dialog.findChild<QPushButton*>("id1")->text().toStdString(), "&Tamam");
    EXPECT_TRUE(dialog.findChild<QPushButton*>("id1")->isDefault());
    EXPECT_EQ(dialog.findChild<QPushButton*>("id2")->text().toStdString(), "&Vazgeç");
    cwtest::Edit(&dialog, 1002)->setText("1234");
    cwtest::Picture(&dialog, kind.name);
    dialog.reject();
  }
}

TEST_F(PinDialogs, ARepeatThatDiffersKeepsTheDialogOpenWithItsEntries) {
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    // ui_ lives for the whole test, so the boxes of the previous variant must go before the count
    // is checked.
    ui_.boxes.clear();
    CChangePinDlg dialog(kind.kind);
    // The new values differ in the last digit alone: "5678" against "5679".
    EXPECT_EQ(Press(dialog, "1234", "5678", "5679", std::string(kind.name) + "-mismatch"), QDialog::Rejected);
    EXPECT_TRUE(stillOpen_);
    ASSERT_EQ(ui_.boxes.size(), 1u);
    EXPECT_EQ(ui_.boxes[0].text, kind.mismatch);
    EXPECT_EQ(ui_.boxes[0].title, "HATA");
    EXPECT_EQ(ui_.boxes[0].style, MB_OK | MB_ICONERROR);
    EXPECT_EQ(ui_.boxes[0].parent, &dialog);
    EXPECT_EQ(kept_, (std::vector<std::string>{"1234", "5678", "5679"}));
    CChangePinDlg::Values values;
    // OK was pressed, but the entries were refused and the dialog cancelled, so there is nothing
    // to hand out.
    EXPECT_FALSE(dialog.GetValues(&values));
  }
}

TEST_F(PinDialogs, AnEmptyFieldIsAskedFor) {
  // In the second and third cases the new value and its repeat also differ, yet the box asks for
  // the empty field, so that check comes first. The last case shows that several empty fields
  // still give a single box.
  const char* cases[][3] = {{"", "5678", "5678"}, {"1234", "", "5678"}, {"1234", "5678", ""}, {"", "", ""}};
  for (const auto& fields : cases) {
    ui_.boxes.clear();
    cardwatch::CChangePukDlg dialog;
    EXPECT_EQ(Press(dialog, fields[0], fields[1], fields[2]), QDialog::Rejected);
    EXPECT_TRUE(stillOpen_);
    ASSERT_EQ(ui_.boxes.size(), 1u);
    EXPECT_EQ(ui_.boxes[0].text, "Lütfen Boş Alanları Doldurunuz!");
    EXPECT_EQ(ui_.boxes[0].title, "HATA");
  }
}

TEST_F(PinDialogs, ConfirmedValuesAreHandedOutOnceAndTheEditsCleared) {
  cardwatch::CUnblockDlg dialog;
  EXPECT_EQ(Press(dialog, "87654321", "Pin5678", "Pin5678"), QDialog::Accepted);
  EXPECT_TRUE(ui_.boxes.empty());
  // The edits are already empty before the values are fetched: the dialog keeps them apart from
  // its widgets.
  for (int id : {1002, 1003, 1004}) EXPECT_TRUE(cwtest::Edit(&dialog, id)->text().isEmpty());
  CChangePinDlg::Values values;
  ASSERT_TRUE(dialog.GetValues(&values));
  EXPECT_EQ(values.oldValue.view(), "87654321");
  EXPECT_EQ(values.newValue.view(), "Pin5678");
  EXPECT_EQ(values.repeat.view(), "Pin5678");
  EXPECT_TRUE(values.fits);
  CChangePinDlg::Values again;
  // The first call took the values away, so a second one fails and leaves its target empty.
  EXPECT_FALSE(dialog.GetValues(&again));
  EXPECT_TRUE(again.newValue.empty());
}

TEST_F(PinDialogs, GetValuesAfterCancelHandsOutNothing) {
  CChangePinDlg dialog;
  // All three fields are filled properly, so it is the cancel button alone that keeps the values
  // back.
  cwtest::WhenModal<CChangePinDlg>([](CChangePinDlg* shown) {
    cwtest::Edit(shown, 1002)->setText("1234");
    cwtest::Edit(shown, 1003)->setText("5678");
    cwtest::Edit(shown, 1004)->setText("5678");
    shown->findChild<QPushButton*>("id2")->click();
  });
  EXPECT_EQ(dialog.exec(), QDialog::Rejected);
  CChangePinDlg::Values values;
  EXPECT_FALSE(dialog.GetValues(&values));
  EXPECT_TRUE(values.oldValue.empty() && values.newValue.empty() && values.repeat.empty());
  for (int id : {1002, 1003, 1004}) EXPECT_TRUE(cwtest::Edit(&dialog, id)->text().isEmpty());
}

TEST_F(PinDialogs, ValuesAreTheModulesCodePageBytes) {
  CChangePinDlg dialog;
  // "ğ" is one byte of code page 1254; "€" too; "→" is not in it.
  EXPECT_EQ(Press(dialog, "eskiğ", "yeni€1", "yeni€1"), QDialog::Accepted);
  CChangePinDlg::Values values;
  ASSERT_TRUE(dialog.GetValues(&values));
  EXPECT_EQ(values.oldValue.view(), "eski\xF0");
  // Split into two literals because a hex escape takes as many hex digits as follow: "\x801" would
  // be read as one escape.
  EXPECT_EQ(values.newValue.view(),
            "yeni\x80"
            "1");
  EXPECT_TRUE(values.fits);
  CChangePinDlg outside;
  // A character outside the code page does not stop the dialog. It is accepted, the values are
  // handed out, and fits tells the caller that the text could not be converted.
  EXPECT_EQ(Press(outside, "1234", "a→1", "a→1"), QDialog::Accepted);
  ASSERT_TRUE(outside.GetValues(&values));
  EXPECT_FALSE(values.fits);
}

TEST_F(PinDialogs, TheLoginDialogHandsOutThePinOnceAndCancelOnlyEndsIt) {
  CLoginDlg dialog;
  // The checks inside the handler run while the dialog is open; its title and echo mode are tested
  // as the user sees them.
  cwtest::WhenModal<CLoginDlg>([](CLoginDlg* shown) {
    EXPECT_EQ(shown->windowTitle().toStdString(), "Karta Gir");
    EXPECT_EQ(cwtest::Edit(shown, 1002)->echoMode(), QLineEdit::Password);
    cwtest::Edit(shown, 1002)->setText("1234");
    cwtest::Picture(shown, "login");
    shown->findChild<QPushButton*>("id1")->click();
  });
  EXPECT_EQ(dialog.exec(), QDialog::Accepted);
  EXPECT_FALSE(dialog.EndsProgram());
  // The PIN has left the edit by the time exec() returns, but can still be fetched from the dialog
  // once.
  EXPECT_TRUE(cwtest::Edit(&dialog, 1002)->text().isEmpty());
  cardwatch::CSecretText pin = dialog.GetPin();
  EXPECT_EQ(pin.view(), "1234");
  EXPECT_TRUE(dialog.GetPin().empty());

  CLoginDlg cancelled;
  cwtest::WhenModal<CLoginDlg>([](CLoginDlg* shown) {
    cwtest::Edit(shown, 1002)->setText("1234");
    shown->findChild<QPushButton*>("id2")->click();
  });
  EXPECT_EQ(cancelled.exec(), QDialog::Rejected);
  // Cancelling gives no PIN, but unlike OK on an empty field it does not ask to end the program.
  EXPECT_FALSE(cancelled.EndsProgram());
  EXPECT_TRUE(cancelled.GetPin().empty());
}

TEST_F(PinDialogs, OkOnAnEmptyLoginFieldAsksToEndTheProgram) {
  CLoginDlg dialog;
  cwtest::WhenModal<CLoginDlg>([](CLoginDlg* shown) { shown->findChild<QPushButton*>("id1")->click(); });
  // The result of exec() is left open here; what counts is EndsProgram() and that no box appeared.
  dialog.exec();
  EXPECT_TRUE(dialog.EndsProgram());
  EXPECT_TRUE(ui_.boxes.empty());
}

}  // namespace
