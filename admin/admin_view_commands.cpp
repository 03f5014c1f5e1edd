// The token view's commands: certificates viewed, imported, exported and
// deleted, the data boxes' pairs added, edited and deleted, soft tokens
// made, added from a file, exported and deleted, the password commands and
// dropped files. Every change goes to the main library as properties and a
// command word; the view makes the slot it shows the active one before each
// call, since the certificate search may have moved it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QTabBar>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>

#include "admin/admin_helpers.h"
#include "admin/admin_list.h"
#include "admin/admin_view.h"
#include "admin/dlg_data_properties.h"
#include "admin/dlg_token_name.h"
#include "admin/owner_draw_list.h"
#include "admin/res/text_ids.h"
#include "admin/xadmin.h"
#include "common/base/brand.h"
#include "common/base/encode.h"
#include "common/base/helper.h"
#include "common/base/language.h"
#include "common/base/message_box.h"
#include "common/base/strings.h"
#include "common/base/trace.h"
#include "common/capi/cert_item.h"
#include "common/pkcs11/slot_ranges.h"
#include "common/res/text_ids.h"

namespace {

// Size of each text buffer given to the data dialog, with the closing NUL counted, so a buffer
// holds at most 255 bytes of text.
constexpr size_t kBoxTextSize = 256;
// Size of the path buffers, NUL included. DropFiles skips a path of 260 bytes or more because it
// would not fit.
constexpr size_t kPathSize = 260;
// The PKCS #11 code CKR_PIN_INCORRECT (0xA0), the one result after which WriteCertificate tries
// again.
constexpr CK_RV kPinIncorrect = 160;

// Shows the wait cursor for the life of a scope. Qt stacks override cursors, so each one set needs
// exactly one restore; a copy would restore twice, hence no copying.
class CWaitCursor {
 public:
  CWaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~CWaitCursor() { QApplication::restoreOverrideCursor(); }
  CWaitCursor(const CWaitCursor&) = delete;
  CWaitCursor& operator=(const CWaitCursor&) = delete;
};

// The filter text cut before ";*.p" with ")" appended: the save dialog
// offers the plain format only.
std::string SaveFilter(uint32_t id) {
  std::string filter = LanguageText(id);
  // "Files (*.cer;*.pem)" becomes "Files (*.cer)": the cut drops the closing parenthesis too, so
  // it is put back. A text without the mark is returned whole.
  const size_t cut = filter.find(";*.p");
  if (cut != std::string::npos) filter = filter.substr(0, cut) + ")";
  return filter;
}

// The DER of a certificate file's content: PEM and Base64 texts decoded,
// anything else taken as it is.
std::vector<uint8_t> ContentDer(const std::vector<uint8_t>& content) {
  // DER starts with the byte 0x30, whose top six bits are 12, the Base64 letter 'M'; a PEM text
  // starts with '-'. Binary DER itself starts with '0' and so is returned undecoded.
  if (content.empty() || (content[0] != 'M' && content[0] != '-')) return content;
  std::string text(content.begin(), content.end());
  std::vector<uint8_t> der(text.size() + 1);
  const int length = Base64Decode(der.data(), der.size(), text.data(), text.size());
  // Content that merely looked like text is handed back unchanged.
  if (length <= 0) return content;
  der.resize(static_cast<size_t>(length));
  return der;
}

// The Base64 of the certificate is the record's last field, and Base64 has no ';', so the last
// separator finds it. An empty result stands for a record without a separator or one that does not
// decode.
std::vector<uint8_t> RecordDer(const std::string& record) {
  const size_t last = record.rfind(';');
  if (last == std::string::npos) return {};
  std::string base64 = record.substr(last + 1);
  std::vector<uint8_t> der(base64.size() + 1);
  const int length = Base64Decode(der.data(), der.size(), base64.data(), base64.size());
  if (length <= 0) return {};
  der.resize(static_cast<size_t>(length));
  return der;
}

// A copy only the user may read, replacing what the path held; links are
// not followed.
bool CopyPrivate(const std::string& from, const std::string& to) {
  std::vector<uint8_t> content;
  if (HelperReadFile(&content, from.c_str()) == 0 && !HelperFileExists(from.c_str())) return false;
  const int fd = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // The mode given to open counts only for a file it creates. One that already exists keeps its
  // old mode, so it is narrowed here, before the first byte is written.
  bool written = fchmod(fd, 0600) == 0;
  size_t at = 0;
  while (written && at < content.size()) {
    // A write may take fewer bytes than asked for, so the loop goes on from where it stopped. Zero
    // or an error ends the copy as failed.
    const ssize_t n = write(fd, content.data() + at, content.size() - at);
    if (n <= 0)
      written = false;
    else
      at += static_cast<size_t>(n);
  }
  HelperWipe(content.data(), content.size());
  // The close comes first in the condition so that the descriptor is released after a failed write
  // too; its own failure also makes the copy fail.
  return close(fd) == 0 && written;
}

}  // namespace

// A void pointer carries no type, and this class has two bases, so the address is fixed to the
// QWidget part before the type is lost.
void* CAdminView::Self() { return static_cast<QWidget*>(this); }

void CAdminView::OnCommand(int id) {
  int slot = 0;
  std::vector<uint8_t> der;
  // The slot is coded in the id: kCmdChangePassword + 3 means slot 3. Slots 1 to kFirstRemoteSlot
  // - 1 fit, and the bare base id is not matched here.
  if (id > kCmdChangePassword && id < kCmdChangePassword + static_cast<int>(kFirstRemoteSlot)) {
    app_.SetActiveSlot(id - kCmdChangePassword);
    app_.Invoke("ChangePassword");
    return;
  }
  // The same coding as for the password change, counted from its own base id.
  if (id > kCmdUnlockPassword && id < kCmdUnlockPassword + static_cast<int>(kFirstRemoteSlot)) {
    app_.SetActiveSlot(id - kCmdUnlockPassword);
    app_.Invoke("UnlockPassword");
    return;
  }
  switch (id) {
    case kCmdInsert:
    case kCmdDelete: {
      if (mode_ != kModeToken) return;
      // Both arrays are indexed by tab: certificates, public data, private data. The chosen id
      // goes through OnCommand again, so that Insert on tab 2 passes the same login check as the
      // menu's private Add.
      static constexpr int kInsert[] = {kCmdCertImport, kCmdPublicAdd, kCmdPrivateAdd};
      static constexpr int kDelete[] = {kCmdCertDelete, kCmdPublicDelete, kCmdPrivateDelete};
      const int tab = CurrentTab();
      if (tab >= 0 && tab < 3) OnCommand(id == kCmdInsert ? kInsert[tab] : kDelete[tab]);
      return;
    }
    case kCmdCertView:
      if (GetSelectedCertificate(&slot, &der)) CertificateViewDer(der.data(), der.size());
      return;
    case kCmdCertImport: {
      // The file first: a cancelled dialog picks no token. Without a token
      // shown (the menu's Add on another page) the first one is taken, not
      // whichever slot the main library last had active.
      char path[kPathSize] = {};
      if (HelperFileDialog(reinterpret_cast<WindowHandle>(Self()), "AddCert", true,
                           LanguageText(AdminText::kFilterCertificate).c_str(), "cer", path, sizeof path) &&
          EnsureSlot(&slot, 0))
        WriteCertificate(slot, path);
      return;
    }
    case kCmdCertExport:
      if (GetSelectedCertificate(&slot, &der)) ExportCertificate(der);
      return;
    case kCmdCertDelete:
      if (GetSelectedCertificate(&slot, &der)) DeleteCertificate(slot, der);
      return;
    case kCmdPublicAdd:
      AddDataObject(false);
      return;
    case kCmdPublicEdit:
      EditDataObject(false);
      return;
    case kCmdPublicDelete:
      DeleteDataObject(false);
      return;
    case kCmdPrivateAdd:
      // The login comes before the private page is filled, as a PKCS #11 token shows private
      // objects only to a logged-in user.
      if (LoginCheck()) AddDataObject(true);
      return;
    case kCmdPrivateEdit:
      if (LoginCheck()) EditDataObject(true);
      return;
    case kCmdPrivateDelete:
      if (LoginCheck()) DeleteDataObject(true);
      return;
    case kCmdSoftNew:
      CreateToken(nullptr);
      return;
    case kCmdSoftAdd: {
      char path[kPathSize] = {};
      if (HelperFileDialog(reinterpret_cast<WindowHandle>(Self()), "AddSlot", true,
                           LanguageText(AdminText::kFilterSoftToken).c_str(), "tkn", path, sizeof path))
        CreateToken(path);
      return;
    }
    case kCmdSoftExport:
      ExportToken();
      return;
    case kCmdSoftDelete:
      // Both conditions are needed, since currentSlot_ alone does not tell that a token page is
      // shown. The error text depends on whether the slot list has soft tokens to choose from.
      if (!SlotIsCard(currentSlot_) && mode_ == kModeToken)
        DeleteToken(currentSlot_);
      else
        MessageBoxError(Self(), slotList_ != nullptr && slotList_->HasSlots(false)
                                    ? AdminText::kNoSoftTokenChosen
                                    : AdminText::kNoToken);
      return;
    default:
      return;
  }
}

bool CAdminView::EnsureSlot(int* slot, int kind) {
  // The slot comes back through the view's state, not as a return value: selecting in the list is
  // expected to show that token's page. The next line therefore repeats the test. A token already
  // shown is taken whatever the kind asked for.
  if ((currentSlot_ == -1 || mode_ != kModeToken) && slotList_ != nullptr) slotList_->SelectFirstSlot(kind);
  if (currentSlot_ == -1 || mode_ != kModeToken) {
    MessageBoxError(Self(), kind == 1   ? AdminText::kNoCardChosen
                            : kind == 2 ? AdminText::kNoToken
                                        : AdminText::kNoTokenInstall);
    return false;
  }
  *slot = currentSlot_;
  return true;
}

bool CAdminView::LoginCheck() {
  // IsLoggedIn and Login take no slot and work on the active one, so the shown slot is made active
  // first.
  if (currentSlot_ != -1) app_.SetActiveSlot(currentSlot_);
  if (app_.IsLoggedIn()) return true;
  const int result = app_.Login();
  if (result == 0) return true;
  MessageBoxResult(Self(), static_cast<CK_RV>(result));
  return false;
}

bool CAdminView::GetSelectedCertificate(int* slot, std::vector<uint8_t>* der) {
  // Cleared first, because an empty vector is what marks "nothing found" further down.
  der->clear();
  if (!EnsureSlot(slot, 0)) return false;
  if (CurrentTab() == 0 && list_->topLevelItemCount() > 0) {
    QTreeWidgetItem* item = list_->currentItem();
    // In Qt the current item need not be selected. Without a selected row the first one is taken
    // and highlighted, so the user sees which certificate the command works on.
    if (item == nullptr || !item->isSelected()) {
      item = list_->topLevelItem(0);
      list_->setCurrentItem(item);
    }
    // The row carries the index of its record in certificates_; its position in the list is not
    // used, so the order of the rows does not matter. The index is checked before use.
    const int record = item->data(0, Qt::UserRole).toInt();
    if (record >= 0 && static_cast<size_t>(record) < certificates_.size())
      *der = RecordDer(certificates_[record]);
  }
  // Reached with another tab shown, an empty list or a record that does not decode. The
  // certificate tab is brought up before the message so that the user can choose there.
  if (der->empty()) {
    ShowTokenInfo(currentSlot_, 0);
    MessageBoxError(Self(), AdminText::kNoCertificateChosen);
    return false;
  }
  return true;
}

bool CAdminView::IsCertificateListed(const std::vector<uint8_t>& der, int* slot) {
  // Without this an empty DER would equal the empty result RecordDer gives for a record it cannot
  // decode.
  if (der.empty()) return false;
  for (const std::string& record : certificates_) {
    // Only the records the view holds now are searched. The slot is the number at the record's
    // start: atoi stops at the first character that is no digit, so "3;..." gives 3.
    if (RecordDer(record) == der) {
      *slot = std::atoi(record.c_str());
      return true;
    }
  }
  return false;
}

void CAdminView::WriteCertificate(int slot, const std::string& file) {
  std::vector<uint8_t> content;
  // A file that cannot be read, or is empty, ends the command without a message.
  if (HelperReadFile(&content, file.c_str()) == 0 || content.empty()) return;
  if (!app_.SetActiveSlot(slot)) return;
  int listed = 0;
  // The decoded form serves this comparison only. For a duplicate, the slot that holds the
  // certificate is left active, which may differ from the slot asked for.
  if (IsCertificateListed(ContentDer(content), &listed)) {
    ShowTokenInfo(slot, 0);
    app_.SetActiveSlot(listed);
    MessageBoxError(Self(), AdminText::kCertificateExists);
    return;
  }
  int result = 0;
  // A wrong PIN shows its message and starts another round; success or another error ends the
  // loop.
  do {
    CWaitCursor wait;
    app_.SetActiveSlot(slot);
    // The file's bytes go out as read, not as DER, so CreateToken can pass a PKCS #12 file through
    // here as well.
    app_.SetEncodedProperty("Certificate", content.data(), content.size());
    result = app_.Invoke("WriteCertificate");
    // The page is filled again before the message box opens, so the list behind it already shows
    // the outcome.
    ShowTokenInfo(slot, 0);
    if (result != 0)
      MessageBoxResult(Self(), static_cast<CK_RV>(result));
    else
      MessageBoxInfo(Self(), AdminText::kCertificateImported);
  } while (result == static_cast<int>(kPinIncorrect));
}

void CAdminView::ExportCertificate(const std::vector<uint8_t>& der) {
  char path[kPathSize] = {};
  const std::string filter = SaveFilter(AdminText::kFilterCertificate);
  for (;;) {
    if (!HelperFileDialog(reinterpret_cast<WindowHandle>(Self()), "AddCert", false, filter.c_str(), "cer",
                          path, sizeof path))
      return;
    // Declining to replace the file leads back to the file dialog, not out of the command. The
    // loop ends with a cancelled dialog or a successful write.
    if (HelperFileExists(path) && MessageBoxQuestion(reinterpret_cast<WindowHandle>(Self()),
                                                     AdminText::kAskReplaceFile, nullptr) != IDYES)
      continue;
    if (HelperWriteFile(der.data(), der.size(), path)) return;
    MessageBoxError(Self(), AdminText::kSaveFailed);
  }
}

void CAdminView::DeleteCertificate(int slot, const std::vector<uint8_t>& der) {
  if (MessageBoxQuestion(reinterpret_cast<WindowHandle>(Self()), AdminText::kAskRemoveCertificate, nullptr) !=
      IDYES)
    return;
  if (!app_.SetActiveSlot(slot)) return;
  ShowTokenInfo(slot, 0);
  CWaitCursor wait;
  // Set again because filling the page just above may have changed the active slot, and the
  // deletion works on the active one.
  app_.SetActiveSlot(slot);
  // The certificate to delete is named by its DER, so refilling the list in between does no harm.
  app_.SetEncodedProperty("Certificate", der.data(), der.size());
  const int result = app_.Invoke("DeleteCertificate");
  ShowTokenInfo(slot, 0);
  if (result != 0)
    MessageBoxResult(Self(), static_cast<CK_RV>(result));
  else
    MessageBoxInfo(Self(), AdminText::kCertificateDeleted);
}

bool CAdminView::SaveDataObject(int slot, bool isPrivate) {
  AdminBoxPairs pairs;
  // The box is written whole from the rows shown. The list must therefore already hold the box of
  // this slot and kind, which the callers see to with ShowTabs.
  for (int i = 0; i < list_->topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = list_->topLevelItem(i);
    std::string description = item->text(0).toStdString().substr(0, kBoxTextSize);
    std::string value = item->text(1).toStdString().substr(0, kBoxTextSize);
    pairs.emplace_back(std::move(description), std::move(value));
  }
  std::vector<uint8_t> box = AdminEncodeBox(pairs);
  app_.SetActiveSlot(slot);
  // Class 0 is CKO_DATA, a data object. CKA_TOKEN makes it lasting, and CKA_PRIVATE tells the two
  // boxes apart.
  app_.SetProperty("CKA_CLASS", "0x00000000");
  app_.SetProperty("CKA_TOKEN", "0x01");
  app_.SetProperty("CKA_PRIVATE", isPrivate ? "0x01" : "0x00");
  // The switch is off while the product name is set as plain text and on again before the encoded
  // value; keep this order.
  app_.SetProperty("Base64", "false");
  app_.SetProperty("CKA_APPLICATION", Brand().productName.c_str());
  app_.SetProperty("Base64", "true");
  app_.SetEncodedProperty("CKA_VALUE", box.data(), box.size());
  HelperWipe(box.data(), box.size());
  const int result = app_.Invoke("UpdateObject");
  if (result != 0) MessageBoxResult(Self(), static_cast<CK_RV>(result));
  return result == 0;
}

void CAdminView::AddDataObject(bool isPrivate) {
  int slot = 0;
  if (list_ == nullptr || !EnsureSlot(&slot, 0)) return;
  // Loads the box that the new pair joins; SaveDataObject later writes these rows together with
  // the new one.
  ShowTabs(slot, isPrivate ? 2 : 1, true);
  char description[kBoxTextSize] = {};
  char value[kBoxTextSize] = {};
  CDlgDataProperties dialog(description, sizeof description, value, sizeof value,
                            reinterpret_cast<WindowHandle>(Self()));
  // The login is asked for after OK, so a cancelled dialog costs no password, and it covers the
  // public box too.
  if (dialog.DoModal() != 1 || !LoginCheck()) return;
  auto* item = new QTreeWidgetItem(list_);
  item->setText(0, QString::fromUtf8(description));
  item->setText(1, QString::fromUtf8(value));
  item->setIcon(0, Icon(AdminIcon::kData));
  // Deleting an item also takes it out of its list, so after a failed write the new row does not
  // stay on show.
  if (!SaveDataObject(slot, isPrivate)) delete item;
}

void CAdminView::EditDataObject(bool isPrivate) {
  QTreeWidgetItem* current = list_->currentItem();
  // Kept as an index, since ShowTabs may refill the list and a pointer to the row would not
  // survive that.
  int index = current != nullptr && current->isSelected() ? list_->indexOfTopLevelItem(current) : -1;
  int slot = 0;
  if (!EnsureSlot(&slot, 0)) return;
  ShowTabs(slot, isPrivate ? 2 : 1, true);
  // With two rows, a remembered index of 4 falls back to row 0. An empty list gives -1, and the
  // command then adds a pair instead.
  if (index < 0 || index >= list_->topLevelItemCount()) index = list_->topLevelItemCount() > 0 ? 0 : -1;
  char description[kBoxTextSize] = {};
  char value[kBoxTextSize] = {};
  QTreeWidgetItem* item = index >= 0 ? list_->topLevelItem(index) : nullptr;
  if (item != nullptr) {
    list_->setCurrentItem(item);
    // The buffers start zeroed and at most 255 bytes are copied, so the last byte stays NUL even
    // when a text is cut.
    std::strncpy(description, item->text(0).toStdString().c_str(), sizeof description - 1);
    std::strncpy(value, item->text(1).toStdString().c_str(), sizeof value - 1);
  }
  CDlgDataProperties dialog(description, sizeof description, value, sizeof value,
                            reinterpret_cast<WindowHandle>(Self()));
  if (dialog.DoModal() != 1 || !LoginCheck()) return;
  if (item == nullptr) {
    item = new QTreeWidgetItem(list_);
    item->setIcon(0, Icon(AdminIcon::kData));
  }
  item->setText(0, QString::fromUtf8(description));
  item->setText(1, QString::fromUtf8(value));
  SaveDataObject(slot, isPrivate);
}

void CAdminView::DeleteDataObject(bool isPrivate) {
  QTreeWidgetItem* current = list_->currentItem();
  const int index = current != nullptr && current->isSelected() ? list_->indexOfTopLevelItem(current) : -1;
  int slot = 0;
  if (!EnsureSlot(&slot, 0)) return;
  ShowTabs(slot, isPrivate ? 2 : 1, true);
  // Unlike editing, deleting does not fall back to the first row: without a selection nothing is
  // removed.
  if (index < 0 || index >= list_->topLevelItemCount()) return;
  // Taking the item out of the list passes its ownership to the caller, hence the delete.
  delete list_->takeTopLevelItem(index);
  SaveDataObject(slot, isPrivate);
}

void CAdminView::CreateToken(const char* file) {
  CDlgTokenName dialog(0);
  std::string path = file != nullptr ? file : "";
  if (!path.empty()) {
    // The suggested name ends at the first dot, while the file type below is read after the last
    // one: "/home/my.key.tkn" suggests "my" and counts as "tkn". Without a slash, npos + 1 is 0
    // and the whole path is the name.
    std::string name = path.substr(path.rfind('/') + 1);
    const size_t dot = name.find('.');
    if (dot != std::string::npos) name.resize(dot);
    dialog.SetName(name.c_str());
  }
  if (dialog.DoModal() != 1 || dialog.GetName() == nullptr) return;
  int result = 0;
  bool tokenData = false;
  {
    CWaitCursor wait;
    std::vector<uint8_t> content;
    const size_t dot = path.rfind('.');
    if (!path.empty() && dot != std::string::npos &&
        StringCompareNoCase(path.c_str() + dot + 1, "tkn") == 0 &&
        HelperReadFile(&content, path.c_str()) > 0) {
      app_.SetEncodedProperty("TokenData", content.data(), content.size());
      HelperWipe(content.data(), content.size());
      tokenData = true;
    }
    app_.SetProperty("TokenLabel", dialog.GetName());
    result = app_.Invoke("CreateToken");
    // Properties outlast the call, so both are emptied; otherwise the next new token could be made
    // from this file's content.
    app_.SetProperty("TokenLabel", "");
    app_.SetProperty("TokenData", "");
  }
  if (slotList_ != nullptr) slotList_->Refresh();
  if (result != 0) {
    MessageBoxResult(Self(), static_cast<CK_RV>(result));
    return;
  }
  MessageBoxInfo(Self(), AdminText::kSoftTokenImported);
  // After a successful call the active slot is taken to be the new token's, and it is read before
  // the list selects anything.
  const int slot = app_.GetActiveSlot();
  if (slotList_ != nullptr) slotList_->SelectSlot(slot);
  // A file not handed over as token data is imported into the token just made.
  if (!path.empty() && !tokenData) WriteCertificate(slot, path);
}

void CAdminView::ExportToken() {
  if (currentSlot_ == -1 || mode_ != kModeToken) {
    MessageBoxError(Self(), slotList_ != nullptr && slotList_->HasSlots(false) ? AdminText::kNoSoftTokenChosen
                                                                               : AdminText::kNoToken);
    return;
  }
  if (SlotIsCard(currentSlot_)) {
    MessageBoxError(Self(), AdminText::kOnlySoftTokensExport);
    return;
  }
  app_.SetActiveSlot(currentSlot_);
  const std::optional<std::string> info = app_.GetProperty("TokenInfo");
  // The fields are separated by ';', so field 5, counted from zero, needs at least five
  // separators.
  if (!info || std::count(info->begin(), info->end(), ';') < 5) {
    MessageBoxError(Self(), CommonText::kUnexpectedError);
    return;
  }
  const std::string tokenFile = AdminGetField(*info, 5);
  if (!HelperFileExists(tokenFile.c_str())) return;
  char path[kPathSize] = {};
  // The page title is the suggested file name: "Work" gives "Work.tkn". A longer title is cut to
  // fit the buffer.
  std::snprintf(path, sizeof path, "%s.tkn", title_->text().toStdString().c_str());
  // Kept as it stands: an existing file is replaced without a question.
  if (!HelperFileDialog(reinterpret_cast<WindowHandle>(Self()), "AddSlot", false,
                        SaveFilter(AdminText::kFilterSoftToken).c_str(), "tkn", path, sizeof path))
    return;
  if (!CopyPrivate(tokenFile, path)) MessageBoxError(Self(), AdminText::kSaveFailed);
}

void CAdminView::DeleteToken(int slot) {
  if (MessageBoxQuestion(reinterpret_cast<WindowHandle>(Self()), AdminText::kAskRemoveSoftToken, nullptr) !=
      IDYES)
    return;
  if (!app_.SetActiveSlot(slot)) return;
  CWaitCursor wait;
  const int result = app_.Invoke("DeleteToken");
  // Done after a failure as well. Selecting the first slot of any kind moves the view off the
  // token that may be gone.
  if (slotList_ != nullptr) {
    slotList_->Refresh();
    slotList_->SelectFirstSlot(0);
  }
  if (result != 0)
    MessageBoxResult(Self(), static_cast<CK_RV>(result));
  else
    MessageBoxInfo(Self(), AdminText::kSoftTokenDeleted);
}

void CAdminView::DropFiles(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    if (path.size() >= kPathSize) continue;
    // The mode is read anew for each path, because CreateToken selects the new token and can so
    // change the page.
    if (mode_ == kModeToken)
      WriteCertificate(currentSlot_, path);
    else if (mode_ == kModeSoftSlots)
      CreateToken(path.c_str());
  }
}

void CAdminView::DoubleClick() {
  if (mode_ != kModeToken) return;
  // Indexed by tab and sent through OnCommand, so a double click on private data also asks for the
  // login.
  static constexpr int kCommands[] = {kCmdCertView, kCmdPublicEdit, kCmdPrivateEdit};
  const int tab = CurrentTab();
  if (tab >= 0 && tab < 3) OnCommand(kCommands[tab]);
}

void CAdminView::ContextMenu(const QPoint& at) {
  if (mode_ != kModeToken) return;
  // The menus belong to the main window; in any other window the cast gives null and no menu
  // opens.
  auto* frame = dynamic_cast<CAdminMain*>(window());
  if (frame == nullptr) return;
  static constexpr const char* kMenus[] = {"1.5", "1.6", "1.7"};
  const int tab = CurrentTab();
  if (tab < 0 || tab > 2) return;
  if (QMenu* menu = frame->Submenu(kMenus[tab])) menu->exec(at);
}
