// The menu's card and certificate commands of the main dialog. Each acts on
// the selection the dialog recorded: the slot, the node and the object's
// position in the module's search order.
#include <QFileDialog>
#include <QTreeWidget>

#include "cardwatch/app/card_watch_dlg.h"
#include "cardwatch/app/image_strip.h"
#include "cardwatch/app/pin_dialogs.h"
#include "cardwatch/cp1254.h"
#include "cardwatch/result_texts.h"
#include "platform/ui.h"

namespace cardwatch {
namespace {

// Item data role for the object's position. The commands pass that position to the card access, so
// OnDeleteObject must keep it right after a deletion, and OnMakeDefault uses it to find a node
// again after the tree is rebuilt.
constexpr int kPositionRole = Qt::UserRole + 2;

// The two refusals worded differently for a PIN and a PUK. The Turkish letter refusal is the same
// for both and stands in ValidationText.
struct ValidationTexts {
  const char* differs;
  const char* refused;
};
constexpr ValidationTexts kPinTexts = {"Yeni PIN girişleri birbirinden farklıdır. Tekrar deneyiniz!",
                                       "Girdiğiniz PIN kurallara uygun değildir. Lütfen tekrar deneyiniz."};
constexpr ValidationTexts kPukTexts = {"Yeni PUK girişleri birbirinden farklıdır. Tekrar deneyiniz!",
                                       "Girdiğiniz PUK kurallara uygun değildir. Lütfen tekrar deneyiniz."};

// The policy's verdict on the new value; a character the code page lacks
// is refused as a Turkish letter.
int Validate(const std::string& policyText, const CChangePinDlg::Values& values) {
  CPinPolicy policy;
  int result = policy.Validate(policyText, values.oldValue.view(), values.newValue.view(),
                               values.repeat.view(), true, nullptr);
  // Only an accepted value is turned into a refusal here, so a finding of the policy itself, such
  // as a repeat that differs, is reported first even when the text does not fit.
  if (result == kPinAccepted && !values.fits) result = kPinTurkishLetter;
  return result;
}

// Null means accepted, which lets AskValues use the pointer itself as its test. A result without a
// case of its own gets the general refusal text.
const char* ValidationText(int result, const ValidationTexts& texts) {
  switch (result) {
    case kPinAccepted:
      return nullptr;
    case kPinRepeatDiffers:
      return texts.differs;
    case kPinTurkishLetter:
      return "Türkçe karakter kullanmayınız.";
    default:
      return texts.refused;
  }
}

// Turns the tree icon of the selected node back into its PKCS#11 class, which OnDeleteObject
// passes along with the position. A new object icon needs a case here, or its objects cannot be
// deleted.
CK_OBJECT_CLASS ClassOfImage(int image) {
  switch (image) {
    case kImageData:
      return CKO_DATA;
    case kImageCertificate:
      return CKO_CERTIFICATE;
    case kImagePublicKey:
      return CKO_PUBLIC_KEY;
    case kImagePrivateKey:
      return CKO_PRIVATE_KEY;
    case kImageSecretKey:
      return CKO_SECRET_KEY;
    default:
      return CK_UNAVAILABLE_INFORMATION;  // matches no object
  }
}

// Puts the name in place of the first "%s": "%s kartı boştur." with "Kart A" gives "Kart A kartı
// boştur.". The format must contain "%s", because the place found is used as it is. A "%" inside
// the name does no harm, as nothing is formatted afterwards.
std::string Filled(const char* format, const QString& name) {
  std::string text = format;
  text.replace(text.find("%s"), 2, name.toStdString());
  return text;
}

}  // namespace

// The box goes through the installed platform::Ui(), not straight to Qt, so a host that installed
// its own answers it; CCardWatchApp::Run puts the Qt boxes in place only of a headless one.
void CCardWatchDlg::ErrorBox(const char* text) {
  platform::Ui().MessageBox(this, text, "HATA", MB_OK | MB_ICONERROR);
}

void CCardWatchDlg::InfoBox(const char* text) {
  platform::Ui().MessageBox(this, text, "Bilgi", MB_OK | MB_ICONINFORMATION);
}

void CCardWatchDlg::ShowPinError(CK_RV result) {
  if (result == CKR_OK) return;
  // Zeroed so that the flags are 0 for every result but a wrong PIN, the one case where the token
  // is asked for them to choose the text.
  CK_TOKEN_INFO info{};
  if (result == CKR_PIN_INCORRECT) access_->GetTokenInfo(selectedSlot_, &info);
  ErrorBox(PinErrorText(result, info.flags));
}

void CCardWatchDlg::ShowPukError(CK_RV result) {
  if (result == CKR_OK) return;
  CK_TOKEN_INFO info{};
  // PKCS#11 has no separate code for a wrong PUK: the officer's failed login also answers
  // CKR_PIN_INCORRECT. Only the text function differs from ShowPinError.
  if (result == CKR_PIN_INCORRECT) access_->GetTokenInfo(selectedSlot_, &info);
  ErrorBox(PukErrorText(result, info.flags));
}

// The selected reader's objects listed again after a login or logout.
void CCardWatchDlg::RelistSelectedReader(const char* status) {
  ReaderRecord* record = RecordOfSlot(selectedSlot_);
  ClearList();
  objectText_.clear();
  std::vector<CObjectEntry> entries;
  int count = 0;
  bool loggedIn = false;
  // The login state reported here is not used; OnLogin and OnLogout set the record's loggedIn
  // themselves before they call this.
  access_->ListObjects(selectedSlot_, &objectText_, &count, &loggedIn, &entries);
  StatusRow(status);
  // The status row is already set by now, so it appears even when the card lists no objects; the
  // tree and the token details are then left alone.
  if (count == 0 || record == nullptr) return;
  BuildObjectTree(record->node, entries);
  ShowTokenInfo();
}

void CCardWatchDlg::OnLogin() {
  ReaderRecord* record = RecordOfSlot(selectedSlot_);
  // Login is offered only for a present card not yet logged in, so a command that arrives late,
  // after the state changed, does nothing.
  if (record == nullptr || !record->present || record->loggedIn) return;
  if (access_->GetTokenState(selectedSlot_) != CKR_OK) return;
  CLoginDlg dialog;
  const int answer = dialog.exec();
  if (dialog.EndsProgram()) {
    // An empty PIN: the program ends, with status 0.
    RequestEnd(0);
    return;
  }
  if (answer == QDialog::Accepted) {
    CSecretText pin = dialog.GetPin();
    const CK_RV rv = access_->Login(selectedSlot_, pin.data(), pin.size(), CKU_USER);
    // Wiped before the error box or the new listing, so the PIN does not stay in this copy while a
    // box waits for the user.
    pin.Clear();
    if (rv != CKR_OK) {
      // The menu follows the login state: login, unblocking and the PUK change while logged out,
      // logout and the PIN change while logged in. The handlers check the record for the same
      // states, so a change to one side needs the other.
      Enable({kCmdLogin, kCmdUnblock, kCmdChangePuk}, true);
      Enable({kCmdLogout, kCmdChangePin}, false);
      ShowPinError(rv);
    } else {
      record->loggedIn = true;
      Enable({kCmdLogin, kCmdUnblock, kCmdChangePuk}, false);
      Enable({kCmdLogout, kCmdChangePin}, true);
      if (settings_.administrator) Enable(kCmdDeleteCard, true);
      RelistSelectedReader("Qiro karta giriş yapıldı.");
    }
  }
  access_->CloseSession(selectedSlot_);
}

void CCardWatchDlg::OnLogout() {
  ReaderRecord* record = RecordOfSlot(selectedSlot_);
  if (record == nullptr || !record->present || !record->loggedIn) return;
  if (access_->GetTokenState(selectedSlot_) != CKR_OK) return;
  if (access_->Logout(selectedSlot_) != CKR_OK) {
    // A failed logout leaves the record logged in, and the menu is set to match it.
    Enable({kCmdLogin, kCmdUnblock, kCmdChangePuk}, false);
    Enable({kCmdLogout, kCmdChangePin}, true);
    if (settings_.administrator) Enable(kCmdDeleteCard, true);
  } else {
    record->loggedIn = false;
    Enable({kCmdLogin, kCmdUnblock, kCmdChangePuk}, true);
    // Card deletion goes off without asking for the administrator setting, which matters only for
    // switching it on.
    Enable({kCmdLogout, kCmdChangePin, kCmdDeleteCard}, false);
    RelistSelectedReader("Qiro karta giriş yapılmadı.");
  }
  access_->CloseSession(selectedSlot_);
}

// The rules first, then the dialog; false when the user cancelled or the
// values were refused (said already).
bool CCardWatchDlg::AskValues(CChangePinDlg& dialog, int rules, bool puk, CChangePinDlg::Values* values) {
  // All questions come before the callers' first card call, so a false return leaves nothing to
  // undo on the card.
  if (ShowPinRules(this, settings_.policy, rules) != 0) return false;
  if (dialog.exec() != QDialog::Accepted || !dialog.GetValues(values)) return false;
  // The puk flag only picks the wording and follows the new value: OnUnblock passes false, since
  // it sets a new PIN although the old value is the officer's PUK.
  if (const char* refused =
          ValidationText(Validate(settings_.policy, *values), puk ? kPukTexts : kPinTexts)) {
    ErrorBox(refused);
    return false;
  }
  return true;
}

// The officer logs in with the old value; a refusal is said, the values
// wiped and the session closed.
bool CCardWatchDlg::LoginOfficer(CChangePinDlg::Values* values) {
  // On success the values are kept, because the callers still need the new one, and the officer
  // stays logged in: each caller must log out and close the session itself.
  const CK_RV rv = access_->Login(selectedSlot_, values->oldValue.data(), values->oldValue.size(), CKU_SO);
  if (rv == CKR_OK) return true;
  *values = {};
  ShowPukError(rv);
  access_->CloseSession(selectedSlot_);
  return false;
}

void CCardWatchDlg::OnChangePin() {
  ReaderRecord* record = RecordOfSlot(selectedSlot_);
  if (record == nullptr || !record->present || !record->loggedIn) return;
  CChangePinDlg dialog(CChangePinDlg::kChangePin);
  CChangePinDlg::Values values;
  if (!AskValues(dialog, 1, false, &values)) return;
  if (access_->GetTokenState(selectedSlot_) != CKR_OK) return;
  const CK_RV rv = access_->ChangePin(selectedSlot_, values.oldValue.data(), values.oldValue.size(),
                                      values.newValue.data(), values.newValue.size());
  // Both values are wiped as soon as the card has answered, before a message box can wait on the
  // user.
  values = {};
  if (rv != CKR_OK) {
    ShowPinError(rv);
  } else {
    InfoBox("PIN değiştirilmiştir.");
  }
  access_->CloseSession(selectedSlot_);
}

void CCardWatchDlg::OnChangePuk() {
  ReaderRecord* record = RecordOfSlot(selectedSlot_);
  // The user must be logged out, because a PKCS#11 token does not take an officer login while the
  // user is logged in.
  if (record == nullptr || !record->present || record->loggedIn) return;
  CChangePukDlg dialog;
  CChangePinDlg::Values values;
  if (!AskValues(dialog, 2, true, &values)) return;
  if (access_->GetTokenState(selectedSlot_) != CKR_OK) return;
  if (!LoginOfficer(&values)) return;
  const CK_RV rv = access_->ChangePuk(selectedSlot_, values.oldValue.view(), values.newValue.view());
  values = {};
  if (rv != CKR_OK) {
    ShowPukError(rv);
  } else {
    InfoBox("PUK değiştirilmiştir.");
  }
  // Runs after success and failure alike, so the officer's login does not outlast the command and
  // the record's loggedIn, still false, stays true to the card.
  access_->Logout(selectedSlot_);
  access_->CloseSession(selectedSlot_);
}

void CCardWatchDlg::OnUnblock() {
  ReaderRecord* record = RecordOfSlot(selectedSlot_);
  if (record == nullptr || !record->present || record->loggedIn) return;
  CUnblockDlg dialog;
  CChangePinDlg::Values values;
  if (!AskValues(dialog, 1, false, &values)) return;
  // Its answer does not stop the command: a locked PIN is why it runs.
  access_->GetTokenState(selectedSlot_);
  if (!LoginOfficer(&values)) return;
  // Only the new PIN is passed; the right to set it comes from the officer login just above.
  const CK_RV rv = access_->UnblockPin(selectedSlot_, values.newValue.data(), values.newValue.size());
  values = {};
  if (rv != CKR_OK) {
    ShowPukError(rv);
    access_->Logout(selectedSlot_);
  } else {
    access_->Logout(selectedSlot_);
    InfoBox("Kart kilidi çözülmüş ve PIN değiştirilmiştir.");
  }
  access_->CloseSession(selectedSlot_);
  OnTreeSelChanged();
}

void CCardWatchDlg::OnDeleteObject() {
  QTreeWidgetItem* node = selectedNode_;
  // A node without a parent is a reader, not an object, and has nothing to delete here.
  if (node == nullptr || node->parent() == nullptr) return;
  const CK_RV rv = access_->DeleteObject(selectedSlot_, objectPosition_, ClassOfImage(selectedImage_));
  // A result of 1 ends the command quietly: no error box, and the node stays in the tree.
  if (rv == 1) return;
  if (rv != CKR_OK) {
    ErrorBox("Silme işlemi sırasında bir hata oluştu.");
    return;
  }
  // The objects after it move up one place in the module's order.
  QTreeWidgetItem* reader = node->parent();
  for (int i = 0; i < reader->childCount(); ++i) {
    QTreeWidgetItem* sibling = reader->child(i);
    const int position = sibling->data(0, kPositionRole).toInt();
    // With positions 0, 1, 2 and 3 and object 1 deleted, 2 becomes 1 and 3 becomes 2, while 0
    // stays. Without this the next command on a later node would reach the wrong object.
    if (position > objectPosition_) sibling->setData(0, kPositionRole, position - 1);
  }
  // Cleared before the node is freed, so a selection change during the deletion finds no dangling
  // pointer.
  selectedNode_ = nullptr;
  delete node;
  // As when the user selects: the node that took its place is shown.
  OnTreeSelChanged();
}

void CCardWatchDlg::OnDeleteCard() {
  QTreeWidgetItem* node = selectedNode_;
  if (node == nullptr) return;
  const QString name = node->text(0);
  // Emptiness is judged by the nodes in the tree, without asking the card.
  if (node->childCount() == 0) {
    InfoBox(Filled("%s kartı boştur.", name).c_str());
    return;
  }
  const std::string question = Filled("%s kartındaki nesneler silinecektir.", name);
  if (platform::Ui().MessageBox(this, question.c_str(), "Bilgi", MB_YESNO | MB_ICONINFORMATION) == IDNO)
    return;
  if (access_->DeleteAllObjects(selectedSlot_) != CKR_OK) ErrorBox("Silme işlemi sırasında bir hata oluştu.");
  // takeChildren detaches the nodes and hands them over to the caller, so they have to be freed
  // here.
  qDeleteAll(node->takeChildren());
}

void CCardWatchDlg::OnShowCertificate() {
  if (access_->GetTokenState(selectedSlot_) != CKR_OK) return;
  access_->ShowCertificate(selectedSlot_, objectPosition_);
  access_->CloseSession(selectedSlot_);
}

void CCardWatchDlg::OnExport() {
  QFileDialog dialog(nullptr, QStringLiteral("Save file as..."));
  dialog.setObjectName(QStringLiteral("export"));
  dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setNameFilters({QStringLiteral("Text files (*.cer)"), QStringLiteral("All Files (*.*)")});
  // Added to a name typed without an extension: "kart" is saved as "kart.asc", while "kart.cer"
  // stays as typed.
  dialog.setDefaultSuffix(QStringLiteral("asc"));
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
  const std::string path = dialog.selectedFiles().front().toStdString();
  // The card is asked only once a path is chosen, so cancelling the file dialog never reaches it.
  if (access_->GetTokenState(selectedSlot_) != CKR_OK) return;
  access_->ExportObjectValue(selectedSlot_, objectPosition_, path);
  access_->CloseSession(selectedSlot_);
}

void CCardWatchDlg::OnInstallCertificate() { access_->InstallCertificate(selectedSlot_, objectPosition_); }

void CCardWatchDlg::OnMakeDefault() {
  QTreeWidgetItem* node = selectedNode_;
  if (node == nullptr || node->parent() == nullptr) return;
  if (access_->MakeDefaultCertificate(selectedSlot_, objectPosition_) != CKR_OK) return;
  if (access_->GetTokenState(selectedSlot_) != CKR_OK) return;
  ClearList();
  objectText_.clear();
  std::vector<CObjectEntry> entries;
  int count = 0;
  bool loggedIn = false;
  access_->ListObjects(selectedSlot_, &objectText_, &count, &loggedIn, &entries);
  if (count <= 0) return;
  QTreeWidgetItem* reader = node->parent();
  // The rebuild replaces the reader's nodes, so the old selection is dropped first. The reader's
  // own node was taken from it just before, while it was still valid.
  selectedNode_ = nullptr;
  BuildObjectTree(reader, entries);
  access_->CloseSession(selectedSlot_);
  // The certificate stays selected, now with its mark.
  for (int i = 0; i < reader->childCount(); ++i) {
    // The old node cannot be compared any more, so the certificate is recognised by its position.
    if (reader->child(i)->data(0, kPositionRole).toInt() == objectPosition_) {
      tree_->setCurrentItem(reader->child(i));
      break;
    }
  }
  // Called directly as well, so the selection is read again even when no node matched.
  OnTreeSelChanged();
}

}  // namespace cardwatch
