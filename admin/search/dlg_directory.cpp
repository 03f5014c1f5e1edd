/*
 * Edits one directory entry by splitting its string into four edit fields and joining them again.
 * SetRecord has to come before the dialog is shown, since OnInitDialog fills the fields from
 * record_. While the user types, OnCommand has UpdateOk decide whether the OK button is enabled.
 * OnOK writes the joined fields back to record_, from where GetRecord copies them out; if OnOK
 * does not run, record_ keeps what SetRecord stored.
 */
#include "admin/search/dlg_directory.h"

#include <QLabel>
#include <algorithm>
#include <cstring>
#include <mutex>

#include "admin/res/text_ids.h"
#include "admin/search/search_cert.h"
#include "common/base/strings.h"
#include "main/dialogs/dlg_show.h"
#include "main/ui/dlg_geometry.h"
#include "main/ui/dlg_template.h"
#include "main/ui/dlg_window.h"

namespace {

constexpr DlgControl kDirectoryControls[] = {
    {kCtlDirectoryDescriptionLabel, DlgControlKind::kStatic, 7, 9, 60, 8},
    {kCtlDirectoryDescription, DlgControlKind::kEdit, 70, 7, 160, 12},
    {kCtlDirectoryAddressLabel, DlgControlKind::kStatic, 7, 25, 60, 8},
    {kCtlDirectoryAddress, DlgControlKind::kEdit, 70, 23, 160, 12},
    {kCtlDirectoryBaseLabel, DlgControlKind::kStatic, 7, 41, 60, 8},
    {kCtlDirectoryBase, DlgControlKind::kEdit, 70, 39, 160, 12},
    {kCtlDirectoryFilterLabel, DlgControlKind::kStatic, 7, 57, 60, 8},
    {kCtlDirectoryFilter, DlgControlKind::kEdit, 70, 55, 160, 12},
    {1, DlgControlKind::kDefaultButton, 126, 76, 50, 14},
    {2, DlgControlKind::kButton, 180, 76, 50, 14},
};

// The size follows from the controls: fields and Cancel button end at 230 and the buttons at 90,
// which leaves a margin of 7 to the right and below.
constexpr DlgTemplate kDirectoryTemplates[] = {
    {kDlgDirectory, 237, 97, kDirectoryControls},
};

std::once_flag templatesInstalled;
// The order is that of the fields in the entry, and kLabels runs parallel to it. Loading,
// checking, joining and label fitting all go by this index, so reordering one array alone would
// mix up the fields.
constexpr uint32_t kFields[] = {kCtlDirectoryDescription, kCtlDirectoryAddress, kCtlDirectoryBase,
                                kCtlDirectoryFilter};
constexpr uint32_t kLabels[] = {kCtlDirectoryDescriptionLabel, kCtlDirectoryAddressLabel,
                                kCtlDirectoryBaseLabel, kCtlDirectoryFilterLabel};

}  // namespace

CDlgDirectory::CDlgDirectory(WindowHandle parent, uint32_t titleId)
    : CDlg(kDlgDirectory, parent), titleId_(titleId) {
  DlgUseTemplates(templatesInstalled, kDirectoryTemplates);
}

// A null entry becomes an empty record.
void CDlgDirectory::SetRecord(const char* entry) { record_ = entry != nullptr ? entry : ""; }

bool CDlgDirectory::GetRecord(char* buffer, size_t size) const {
  if (buffer == nullptr || size == 0) return false;
  // The comparison is strict because the terminator is copied too: a record of 10 characters needs
  // a size of at least 11.
  if (record_.size() < size) std::memcpy(buffer, record_.c_str(), record_.size() + 1);
  return buffer[0] != '\0';
}

intptr_t CDlgDirectory::OnInitDialog() {
  DlgCenterWindow(window_);
  SetTitle(titleId_);
  SetItemTextId(kCtlDirectoryDescriptionLabel, AdminText::kDescriptionLabel);
  SetItemTextId(kCtlDirectoryAddressLabel, AdminText::kDirectoryLabel);
  SetItemTextId(kCtlDirectoryBaseLabel, AdminText::kSearchBaseLabel);
  SetItemTextId(kCtlDirectoryFilterLabel, AdminText::kFilterLabel);
  SetItemTextId(1, AdminText::kButtonOk);
  SetItemTextId(2, AdminText::kButtonCancel);
  for (int i = 0; i < 4; ++i) SetItemText(kFields[i], SearchDirectoryField(record_, i).c_str());
  // Comes after the label texts are set, because it measures them; UpdateOk likewise needs the
  // fields already filled.
  FitLabels();
  UpdateOk();
  return 1;
}

// A label wider in a language than its column ("Base de recherche :")
// widens the column: the fields start that much later and keep their right
// edge, so the dialog keeps its size.
void CDlgDirectory::FitLabels() {
  if (Widget() == nullptr) return;
  int needed = 0;
  // Takes the widest of the four labels, so that the fields still start in one column.
  for (uint32_t id : kLabels) {
    if (auto* label = qobject_cast<QLabel*>(Widget()->Item(id))) {
      QString text = label->text();
      // The "&" only marks the shortcut letter and is not drawn, so it must not count towards the
      // width.
      text.remove('&');
      needed = std::max(needed, label->fontMetrics().horizontalAdvance(text) + 1);
    }
  }
  for (int i = 0; i < 4; ++i) {
    QWidget* label = Widget()->Item(kLabels[i]);
    QWidget* field = Widget()->Item(kFields[i]);
    if (label == nullptr || field == nullptr || needed <= label->width()) continue;
    // Has to be taken before the resize, which moves the label's right edge.
    const int gap = field->x() - label->geometry().right();
    label->resize(needed, label->height());
    const int right = field->geometry().right();
    // Qt's right() is x + width - 1, hence the + 1. With a label at 10 widened from 90 to 120 and
    // a field at 105 that is 240 wide, the gap is 6 and the right edge 344; the field moves to 135
    // with width 210 and still ends at 344.
    field->setGeometry(label->geometry().right() + gap, field->y(),
                       right - label->geometry().right() - gap + 1, field->height());
  }
}

void CDlgDirectory::UpdateOk() {
  bool ok = true;
  for (int i = 0; i < 4; ++i) {
    char text[kSearchFieldSize];
    GetItemText(kFields[i], text, sizeof text);
    // A "|" would shift the fields when the entry is read again.
    if (std::strchr(text, '|') != nullptr) ok = false;
    // Description and address are required; search base and filter may stay empty.
    if (i < 2 && text[0] == '\0') ok = false;
  }
  if (Widget() != nullptr)
    if (QWidget* button = Widget()->Item(1)) button->setEnabled(ok);
}

intptr_t CDlgDirectory::OnCommand(uintptr_t word, intptr_t control) {
  // The low 16 bits carry the control id, the high 16 bits the notification code.
  const uint32_t id = static_cast<uint32_t>(word & 0xFFFF);
  if ((word >> 16) == EN_CHANGE && (id == kCtlDirectoryDescription || id == kCtlDirectoryAddress ||
                                    id == kCtlDirectoryBase || id == kCtlDirectoryFilter)) {
    UpdateOk();
    return 1;
  }
  return CDlg::OnCommand(word, control);
}

void CDlgDirectory::OnOK() {
  std::string entry;
  for (int i = 0; i < 4; ++i) {
    char text[kSearchFieldSize];
    GetItemText(kFields[i], text, sizeof text);
    // The separator is written even around empty fields, so an entry has three of them:
    // description "A" and address "host" alone give "A|host||", and each field keeps its position
    // when the entry is split again.
    if (i != 0) entry += '|';
    entry += text;
  }
  record_ = entry;
  EndDialog(1);
}
