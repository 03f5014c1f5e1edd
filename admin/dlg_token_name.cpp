/*
 * Asks for a token name, keeps OK disabled while cleaning would leave nothing of it, and stores
 * the cleaned text. UpdateOk and OnOK both go through AdminCleanTokenName, so the button's state
 * and the stored name follow one rule. A name handed to SetName has to be there before
 * OnInitDialog runs, which moves it into the field.
 */
#include "admin/dlg_token_name.h"

#include <QLineEdit>
#include <mutex>
#include <vector>

#include "admin/dlg_data_properties.h"
#include "admin/res/text_ids.h"
#include "main/dialogs/dlg_show.h"
#include "main/ui/dlg_geometry.h"
#include "main/ui/dlg_template.h"
#include "main/ui/dlg_window.h"

namespace {

constexpr DlgControl kNameControls[] = {
    {kCtlTokenNameLabel, DlgControlKind::kStatic, 7, 9, 50, 8},
    {kCtlTokenName, DlgControlKind::kEdit, 7, 20, 100, 12},
    {1, DlgControlKind::kDefaultButton, 113, 7, 50, 14},
    {2, DlgControlKind::kButton, 113, 24, 50, 14},
    {9, DlgControlKind::kButton, 113, 41, 50, 14},
};

constexpr DlgTemplate kNameTemplates[] = {
    {kDlgTokenName, 170, 62, kNameControls},
};

std::once_flag templatesInstalled;
constexpr size_t kCheckSize = 257;

}  // namespace

std::string AdminCleanTokenName(const std::string& name) {
  std::vector<char> text(name.begin(), name.end());
  // The trimming works in place on a C string, so the copy needs its own terminator.
  text.push_back('\0');
  for (char& c : text)
    if (c == '(' || c == ')' || c == '"' || c == '\'') c = ' ';
  AdminTrimSpaces(text.data());
  return text.data();
}

CDlgTokenName::CDlgTokenName(WindowHandle parent) : CDlg(kDlgTokenName, parent) {
  helpKey_ = "AddSlot";
  DlgUseTemplates(templatesInstalled, kNameTemplates);
}

void CDlgTokenName::SetName(const char* name) {
  if (name != nullptr)
    proposed_ = name;
  else
    proposed_.reset();
}

intptr_t CDlgTokenName::OnInitDialog() {
  DlgCenterWindow(window_);
  SetTitle(AdminText::kAdd);
  SetItemTextId(kCtlTokenNameLabel, AdminText::kDescriptionLabel);
  SetItemTextId(1, AdminText::kButtonOk);
  SetItemTextId(2, AdminText::kButtonCancel);
  SetItemTextId(9, AdminText::kButtonHelp);
  if (proposed_) {
    SetItemText(kCtlTokenName, proposed_->c_str());
    // A proposal serves once; a later OnInitDialog leaves the field alone unless SetName was
    // called again.
    proposed_.reset();
  }
  UpdateOk();
  return 1;
}

void CDlgTokenName::UpdateOk() {
  char text[kCheckSize];
  GetItemText(kCtlTokenName, text, sizeof text);
  // A text such as (') turns into three blanks and trims to nothing, so OK stays disabled.
  const bool any = !AdminCleanTokenName(text).empty();
  if (Widget() != nullptr)
    if (QWidget* ok = Widget()->Item(1)) ok->setEnabled(any);
}

intptr_t CDlgTokenName::OnCommand(uintptr_t word, intptr_t control) {
  if ((word >> 16) == EN_CHANGE && (word & 0xFFFF) == kCtlTokenName) {
    UpdateOk();
    return 1;
  }
  return CDlg::OnCommand(word, control);
}

void CDlgTokenName::OnOK() {
  // Read from the line edit itself, so the name is not bound to a fixed buffer's size as in
  // UpdateOk.
  std::string whole;
  if (Widget() != nullptr)
    if (auto* edit = qobject_cast<QLineEdit*>(Widget()->Item(kCtlTokenName)))
      whole = edit->text().toStdString();
  name_ = AdminCleanTokenName(whole);
  EndDialog(1);
}
