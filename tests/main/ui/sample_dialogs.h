// The sample dialogs of the tests: a password dialog with a check box and
// OK, Cancel and Help, and one with neither an OK nor a default button.
// Their texts are tests/main/ui/res (ids 9000 to 9006, eight languages).
#pragma once

#include <functional>
#include <vector>

#include "main/ui/dlg.h"
#include "main/ui/dlg_template.h"

namespace uitest {

inline constexpr uint16_t kSampleDialog = 900;
inline constexpr uint16_t kNoOkDialog = 901;
inline constexpr uint16_t kPictureDialog = 902;
inline constexpr uint32_t kPrompt = 9001, kPasswordLabel = 9006, kPassword = 446, kRemember = 378;
inline constexpr uint32_t kRememberText = 9002;

inline constexpr DlgControl kSampleControls[] = {
    {kPrompt, DlgControlKind::kStatic, 7, 7, 186, 10},
    {kPasswordLabel, DlgControlKind::kStatic, 7, 25, 50, 10},
    {kPassword, DlgControlKind::kEdit, 60, 23, 133, 12, kDlgPassword},
    {kRemember, DlgControlKind::kCheckBox, 7, 42, 186, 10},
    {1, DlgControlKind::kDefaultButton, 33, 60, 50, 14},
    {2, DlgControlKind::kButton, 88, 60, 50, 14},
    {9, DlgControlKind::kButton, 143, 60, 50, 14},
};

inline constexpr DlgControl kNoOkControls[] = {
    {kPrompt, DlgControlKind::kStatic, 7, 7, 186, 10},
    {kPassword, DlgControlKind::kEdit, 7, 20, 186, 12},
    {2, DlgControlKind::kButton, 143, 38, 50, 14},
};

inline constexpr DlgTemplate kSampleTemplates[] = {
    {kSampleDialog, 200, 80, kSampleControls},
    {kNoOkDialog, 200, 58, kNoOkControls},
};

// The sample dialog: every text from the string tables, and switches for
// the behaviours under test.
class CSampleDlg : public CDlg {
 public:
  explicit CSampleDlg(uint32_t id = kSampleDialog, WindowHandle parent = 0) : CDlg(id, parent) {}

  intptr_t OnInitDialog() override {
    ++inits;
    SetTitle(9000);
    SetItemTextId(kPrompt, kPrompt);
    SetItemTextId(kPasswordLabel, kPasswordLabel);
    SetItemTextId(kRemember, kRememberText);
    SetItemTextId(1, 9003);
    SetItemTextId(2, 9004);
    SetItemTextId(9, 9005);
    helpKey_ = helpKey;
    for (auto [id, ms] : timers) SetTimer(id, ms);
    if (endInInit != 0) EndDialog(endInInit);
    return 1;
  }
  void OnClose() override {
    OnCancel();
    closed_ = closeSetsFlag;
  }
  void OnCancel() override {
    if (cancelEnds) CDlg::OnCancel();
  }
  void OnTimer(uint32_t id) override {
    fired.push_back(id);
    if (onTimer) onTimer(*this, id);
  }

  int inits = 0;
  int endInInit = 0;
  bool closeSetsFlag = true;
  bool cancelEnds = true;
  const char* helpKey = nullptr;
  std::vector<std::pair<uint32_t, uint32_t>> timers;
  std::vector<uint32_t> fired;
  std::function<void(CSampleDlg&, uint32_t)> onTimer;
};

inline void InstallSampleTemplates() {
  static bool installed = false;
  if (!installed) DlgInstallTemplates(kSampleTemplates);
  installed = true;
}

}  // namespace uitest
