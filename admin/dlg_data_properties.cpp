/*
 * Lets the user enter or change one pair of description and value in a modal dialog. The caller
 * lends two text buffers, whose content fills the fields at the start and which OnOK overwrites
 * with the trimmed texts. In between, each change of a field runs UpdateOk, which enables OK only
 * while both texts hold more than spaces. The buffers must outlive the dialog, as it keeps just
 * their pointers.
 */
#include "admin/dlg_data_properties.h"

#include <QLineEdit>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "admin/res/text_ids.h"
#include "main/dialogs/dlg_show.h"
#include "main/ui/dlg_geometry.h"
#include "main/ui/dlg_template.h"
#include "main/ui/dlg_window.h"

namespace {

constexpr DlgControl kDataControls[] = {
    {kCtlDataDescriptionLabel, DlgControlKind::kStatic, 7, 9, 50, 8},
    {kCtlDataDescription, DlgControlKind::kEdit, 60, 7, 124, 12},
    {kCtlDataValueLabel, DlgControlKind::kStatic, 7, 27, 50, 8},
    {kCtlDataValue, DlgControlKind::kEdit, 60, 25, 124, 12},
    {1, DlgControlKind::kDefaultButton, 193, 7, 50, 14},
    {2, DlgControlKind::kButton, 193, 24, 50, 14},
    {9, DlgControlKind::kButton, 193, 41, 50, 14},
};

constexpr DlgTemplate kDataTemplates[] = {
    {kDlgDataProperties, 250, 62, kDataControls},
};

// Shared by all dialogs of this class, so that the templates are installed once.
std::once_flag templatesInstalled;
constexpr size_t kCheckSize = 257;

// One place is kept for the NUL: a buffer of 256 allows 255 characters. The upper bound, 32767, is
// Qt's own default limit.
void LimitEdit(CDlgWindow* window, uint32_t id, size_t size) {
  if (window == nullptr || size == 0) return;
  if (auto* edit = qobject_cast<QLineEdit*>(window->Item(id)))
    edit->setMaxLength(static_cast<int>(std::min<size_t>(size - 1, 32767)));
}

}  // namespace

// Trims blanks at both ends in place and returns the new length: "  a b " becomes "a b" and gives
// 3. Null gives 0.
size_t AdminTrimSpaces(char* text) {
  if (text == nullptr) return 0;
  size_t start = 0;
  while (text[start] == ' ') ++start;
  size_t length = std::strlen(text + start);
  // The ranges overlap, hence memmove; the extra byte carries the NUL along.
  std::memmove(text, text + start, length + 1);
  while (length > 0 && text[length - 1] == ' ') text[--length] = '\0';
  return length;
}

CDlgDataProperties::CDlgDataProperties(char* description, size_t descriptionSize, char* value,
                                       size_t valueSize, WindowHandle parent)
    : CDlg(kDlgDataProperties, parent),
      description_(description),
      descriptionSize_(descriptionSize),
      value_(value),
      valueSize_(valueSize) {
  helpKey_ = "AddData";
  DlgUseTemplates(templatesInstalled, kDataTemplates);
}

intptr_t CDlgDataProperties::OnInitDialog() {
  DlgCenterWindow(window_);
  // An empty description means a new pair, and the title says so.
  SetTitle(description_ != nullptr && description_[0] != '\0' ? AdminText::kEdit : AdminText::kAdd);
  SetItemTextId(1, AdminText::kButtonOk);
  SetItemTextId(2, AdminText::kButtonCancel);
  SetItemTextId(9, AdminText::kButtonHelp);
  SetItemTextId(kCtlDataDescriptionLabel, AdminText::kDescriptionLabel);
  SetItemTextId(kCtlDataValueLabel, AdminText::kValueLabel);
  LimitEdit(Widget(), kCtlDataDescription, descriptionSize_);
  LimitEdit(Widget(), kCtlDataValue, valueSize_);
  SetItemText(kCtlDataDescription, description_ != nullptr ? description_ : "");
  SetItemText(kCtlDataValue, value_ != nullptr ? value_ : "");
  UpdateOk();
  return 1;
}

// Trims copies, so the fields keep what the user typed.
void CDlgDataProperties::UpdateOk() {
  char description[kCheckSize], value[kCheckSize];
  GetItemText(kCtlDataDescription, description, sizeof description);
  GetItemText(kCtlDataValue, value, sizeof value);
  const bool both = AdminTrimSpaces(description) > 0 && AdminTrimSpaces(value) > 0;
  if (Widget() != nullptr)
    if (QWidget* ok = Widget()->Item(1)) ok->setEnabled(both);
}

intptr_t CDlgDataProperties::OnCommand(uintptr_t word, intptr_t control) {
  // The low 16 bits hold the control's id, the high ones the notification.
  const uint32_t id = word & 0xFFFF;
  if ((word >> 16) == EN_CHANGE && (id == kCtlDataDescription || id == kCtlDataValue)) {
    UpdateOk();
    return 1;
  }
  return CDlg::OnCommand(word, control);
}

// The caller's buffers change only here, so a cancelled dialog leaves them as they were. Callers
// test for the 1.
void CDlgDataProperties::OnOK() {
  if (description_ != nullptr && descriptionSize_ > 0) {
    GetItemText(kCtlDataDescription, description_, descriptionSize_);
    AdminTrimSpaces(description_);
  }
  if (value_ != nullptr && valueSize_ > 0) {
    GetItemText(kCtlDataValue, value_, valueSize_);
    AdminTrimSpaces(value_);
  }
  EndDialog(1);
}
