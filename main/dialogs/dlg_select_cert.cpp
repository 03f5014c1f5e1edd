/*
 * Lets the user pick a certificate from a list that a timer keeps refilling. FillList collects
 * candidates into collection_, filters them and adds a duplicate of each one not yet listed;
 * ShowNote explains an empty list. OnOK duplicates the selected entry's certificate into chosen_,
 * and DlgSelectCert takes it out before the dialog object goes. The collection, the list entries
 * and chosen_ thus own separate items, which are freed separately.
 */
#include "main/dialogs/dlg_select_cert.h"

#include <QListWidget>
#include <mutex>

#include "common/base/language.h"
#include "common/base/message_box.h"
#include "common/base/trace.h"
#include "common/capi/cert_item.h"
#include "main/dialogs/dlg_show.h"
#include "main/dialogs/res/text_ids.h"
#include "main/ui/dlg_template.h"
#include "main/ui/dlg_window.h"

namespace {

constexpr size_t kNameSize = 512;

using K = DlgControlKind;
constexpr DlgControl kSelectCert[] = {
    {kCtlCertList, K::kListBox, 7, 7, 226, 82, kDlgSorted},
    {kCtlViewCert, K::kButton, 7, 95, 50, 14},
    {1, K::kDefaultButton, 73, 95, 50, 14},
    {2, K::kButton, 128, 95, 50, 14},
    {9, K::kButton, 183, 95, 50, 14},
    {kCtlCertNote, K::kStatic, 17, 27, 206, 56, kDlgCenter | kDlgNoPrefix | kDlgHidden},
};
constexpr DlgTemplate kTemplates[] = {{kDlgSelectCert, 240, 115, kSelectCert}};

// An entry of the list: the certificate's name and its own copy of the
// certificate, which goes with the entry. Entries sort as a list box sorts
// its texts, without regard to case.
class CCertEntry : public QListWidgetItem {
 public:
  // Takes ownership of certificate, so it must be given a duplicate, not a pointer that the
  // collection holds.
  CCertEntry(const QString& text, CertItem* certificate) : QListWidgetItem(text), certificate_(certificate) {}
  ~CCertEntry() override { CertItemFree(certificate_); }
  CCertEntry(const CCertEntry&) = delete;
  CCertEntry& operator=(const CCertEntry&) = delete;
  bool operator<(const QListWidgetItem& other) const override {
    return text().compare(other.text(), Qt::CaseInsensitive) < 0;
  }
  const CertItem* Certificate() const { return certificate_; }

 private:
  CertItem* certificate_;
};

}  // namespace

CDlgSelectCert::CDlgSelectCert(WindowHandle parent, const char* issuers, const char* subjects,
                               uint8_t keyUsage, bool includeStore)
    : CDlg(kDlgSelectCert, parent),
      keyUsage_(keyUsage),
      issuers_(issuers != nullptr ? issuers : ""),
      subjects_(subjects != nullptr ? subjects : ""),
      includeStore_(includeStore) {
  static std::once_flag once;
  DlgUseTemplates(once, kTemplates);
  helpKey_ = "SelectCert";
}

// The list's entries are not freed here; each frees its own copy when it is deleted.
CDlgSelectCert::~CDlgSelectCert() {
  CertItemListFree(collection_.data(), collection_.size());
  CertItemFree(chosen_);
}

// Leaves null behind, so the destructor cannot free what the caller now owns.
CertItem* CDlgSelectCert::TakeChosen() { return std::exchange(chosen_, nullptr); }

intptr_t CDlgSelectCert::OnInitDialog() {
  SetTitle(DialogText::kSelectCertificate);
  SetItemTextId(1, DialogText::kButtonOk);
  SetItemTextId(2, DialogText::kButtonCancel);
  SetItemTextId(9, DialogText::kButtonHelp);
  SetItemTextId(kCtlViewCert, DialogText::kButtonView);
  BeginWaitCursor();
  FillList(false);
  EndWaitCursor();
  // A single candidate is accepted without asking. This happens only at the start: one that a
  // later refresh brings in waits for the user.
  if (GetCount() == 1) {
    OnOK();
  } else {
    SetTimer(kSelectCertTimer, kSelectCertTimer);
  }
  return 1;
}

intptr_t CDlgSelectCert::OnCommand(uintptr_t word, intptr_t control) {
  if ((word & 0xFFFF) == kCtlViewCert) ViewSelected();
  return CDlg::OnCommand(word, control);
}

void CDlgSelectCert::OnOK() {
  const CertItem* selected = GetSelectedItem();
  if (selected == nullptr) {
    MessageBoxError(reinterpret_cast<void*>(window_), DialogText::kNoCertificateChosen);
    return;
  }
  // An earlier choice is freed first. The new one is a duplicate because the selected item dies
  // with its list entry.
  CertItemFree(chosen_);
  chosen_ = CertItemDuplicate(selected);
  EndDialog(1);
}

void CDlgSelectCert::OnTimer(uint32_t timerId) {
  if (timerId != kSelectCertTimer) return;
  // Stopped during the fill and started again after it, so a slow collection cannot make ticks
  // pile up.
  KillTimer(kSelectCertTimer);
  FillList(true);
  SetTimer(kSelectCertTimer, kSelectCertTimer);
}

void CDlgSelectCert::ViewSelected() {
  const CertItem* selected = GetSelectedItem();
  if (selected == nullptr) {
    MessageBoxError(reinterpret_cast<void*>(window_), DialogText::kNoCertificateChosen);
    return;
  }
  CertificateView(selected);
}

bool CDlgSelectCert::InCollection(const CertItem* certificate) const {
  for (const CertItem* held : collection_) {
    if (held != nullptr && CertItemEqual(held, certificate)) return true;
  }
  return false;
}

void CDlgSelectCert::FillList(bool refresh) {
  // On false the list stays as it is. Only the first fill still calls ShowNote, so that an empty
  // list is explained from the start.
  if (!CertItemCollect(collection_.data(), collection_.size(), keyUsage_, issuers_.c_str(), subjects_.c_str(),
                       false, includeStore_)) {
    if (!refresh) ShowNote();
    return;
  }
  if (refresh) {
    for (int i = GetCount() - 1; i >= 0; --i) {
      if (InCollection(GetItemData(i))) DeleteItem(i);
    }
  }
  for (const CertItem* certificate : collection_) {
    // EmptyListNote repeats these tests in the same order to explain what was left out, so change
    // both together.
    if (certificate == nullptr || CertItemIsSelfSigned(certificate) || CertItemIsCA(certificate)) continue;
    char name[kNameSize] = {};
    CertItemGetDisplayName(certificate, name, sizeof name);
    if (!CertItemIsTimeValid(certificate)) {
      Trace("Certificate '%s' is NOT valid", name);
      continue;
    }
    // Skips a certificate already listed, which also drops duplicates within one collection.
    if (FindItem(certificate)) continue;
    AddItem(name[0] != '\0' ? name : "?", certificate);
  }
  // An existing selection is left alone; row 0 is selected only when there is none.
  if (GetCurSel() < 0 && GetCount() > 0) SetCurSel(0);
  ShowNote();
}

// Builds the note from what FillList skipped. A CA certificate and an expired personal one give
// both texts with a blank line between; an expired self-signed one counts only as self-signed;
// with nothing skipped the not-found text is used.
std::string CDlgSelectCert::EmptyListNote() {
  if (GetCount() > 0) return {};
  bool selfSignedOrCa = false, outsideValidity = false;
  for (const CertItem* certificate : collection_) {
    if (certificate == nullptr) continue;
    if (CertItemIsSelfSigned(certificate) || CertItemIsCA(certificate)) {
      selfSignedOrCa = true;
    } else if (!CertItemIsTimeValid(certificate)) {
      outsideValidity = true;
    }
  }
  if (!selfSignedOrCa && !outsideValidity) return LanguageText(DialogText::kNoCertificateFound);
  std::string note;
  if (selfSignedOrCa) note = LanguageText(DialogText::kSelfSignedOrCaNotOffered);
  if (outsideValidity)
    note += (note.empty() ? "" : "\n\n") + LanguageText(DialogText::kOutsideValidityNotOffered);
  return note;
}

// The note takes the list's place while the list is empty.
void CDlgSelectCert::ShowNote() {
  const std::string note = EmptyListNote();
  QWidget* label = Widget() != nullptr ? Widget()->Item(kCtlCertNote) : nullptr;
  // An unchanged note returns here, so timer refreshes do not set the label again.
  if (label == nullptr || note == note_) return;
  note_ = note;
  SetItemText(kCtlCertNote, note.c_str());
  label->setVisible(!note.empty());
}

namespace {

QListWidget* List(CDlg& dialog) {
  return dialog.Widget() != nullptr ? qobject_cast<QListWidget*>(dialog.Widget()->Item(kCtlCertList))
                                    : nullptr;
}

}  // namespace

bool CDlgSelectCert::FindItem(const CertItem* certificate) {
  for (int i = 0; i < GetCount(); ++i) {
    if (CertItemEqual(GetItemData(i), certificate)) return true;
  }
  return false;
}

int CDlgSelectCert::AddItem(const char* text, const CertItem* certificate) {
  QListWidget* list = List(*this);
  CertItem* copy = CertItemDuplicate(certificate);
  if (list == nullptr || copy == nullptr) {
    CertItemFree(copy);
    return -1;
  }
  auto* entry = new CCertEntry(QString::fromUtf8(text), copy);
  list->addItem(entry);
  // The row is looked up afterwards, because a sorted list may not put the new entry last.
  return list->row(entry);
}

void CDlgSelectCert::DeleteItem(int index) {
  // takeItem hands the entry over to the caller, and deleting it also frees its certificate.
  if (QListWidget* list = List(*this)) delete list->takeItem(index);
}

int CDlgSelectCert::GetCount() {
  QListWidget* list = List(*this);
  return list != nullptr ? list->count() : 0;
}

int CDlgSelectCert::GetCurSel() {
  QListWidget* list = List(*this);
  if (list == nullptr) return -1;
  // Reads the selection rather than the current row, since Qt can have a current row that is not
  // selected.
  const QList<QListWidgetItem*> selected = list->selectedItems();
  return selected.isEmpty() ? -1 : list->row(selected.front());
}

void CDlgSelectCert::SetCurSel(int index) {
  if (QListWidget* list = List(*this)) list->setCurrentRow(index);
}

// The pointer is borrowed and valid only while the entry exists. A row outside the list gives
// null.
const CertItem* CDlgSelectCert::GetItemData(int index) {
  QListWidget* list = List(*this);
  if (list == nullptr || index < 0 || index >= list->count()) return nullptr;
  const auto* entry = dynamic_cast<const CCertEntry*>(list->item(index));
  return entry != nullptr ? entry->Certificate() : nullptr;
}

const CertItem* CDlgSelectCert::GetSelectedItem() {
  if (GetCount() == 0) return nullptr;
  const int selected = GetCurSel();
  // With no selection the first row stands in: -1 among three entries yields row 0.
  return GetItemData(selected >= 0 ? selected : 0);
}

CertItem* DlgSelectCert(WindowHandle parent, const char* issuers, const char* subjects, uint8_t keyUsage,
                        bool includeStore) {
  DlgTraceEnter("DlgSelectCert");
  CDlgSelectCert dialog(parent, issuers, subjects, keyUsage, includeStore);
  const int result = dialog.DoModal();
  // The caller owns the returned item; a result other than 1 gives null.
  CertItem* chosen = result == 1 ? dialog.TakeChosen() : nullptr;
  DlgInvalidateParent(parent);
  DlgTraceLeave("DlgSelectCert", result);
  return chosen;
}
