// The settings sheet's components page: certificates moved to the
// CryptoAPI stores, the automatic closing of secure sessions and the
// browser plug-ins. The logon component ([Gina] Enable) has no Linux form:
// no check, its value written back as it was read.
#include "admin/res/text_ids.h"
#include "admin/settings/dlg_settings.h"
#include "common/base/config.h"

namespace {

constexpr SettingsControl kCspControls[] = {
    {545, SettingsControlKind::kCaption, 7, 7, 236, 10},
    {kCtlCspEnable, SettingsControlKind::kCheck, 14, 20, 222, 10},
    {kCtlCspRemove, SettingsControlKind::kCheck, 24, 32, 212, 10},
    {kCtlCspSilent, SettingsControlKind::kCheck, 24, 44, 212, 10},
    {kCtlCspOverwrite, SettingsControlKind::kCheck, 24, 56, 212, 10},
    {546, SettingsControlKind::kCaption, 7, 74, 236, 10},
    {kCtlNetEnable, SettingsControlKind::kCheck, 14, 87, 222, 10},
    {kCtlNetAsk, SettingsControlKind::kCheck, 24, 99, 212, 10},
    {547, SettingsControlKind::kCaption, 7, 117, 236, 10},
    {kCtlPlugins, SettingsControlKind::kCheck, 14, 130, 222, 10},
};

// The eight values in the order they are written: the check (0: none, the
// value stays as read), where the value is read and written, its default
// and whether the check shows the value inverted (checked for 0).
struct CspValue {
  uint32_t control;
  bool local;
  const char* readSection;
  const char* writeSection;
  const char* key;
  int fallback;
  bool inverted;
};

constexpr CspValue kCspValues[] = {
    {kCtlCspEnable, true, "CSP", "Csp", "Enable", 1, false},
    {kCtlCspRemove, true, "CSP", "Csp", "KeepCertificates", 0, true},
    {kCtlCspSilent, true, "CSP", "Csp", "DisableSilent", 0, true},
    {kCtlCspOverwrite, true, "CSP", "Csp", "OverWrite", 1, false},
    {kCtlNetEnable, true, "NetControl", "NetControl", "Enable", 1, false},
    {kCtlNetAsk, true, "NetControl", "NetControl", "Ask", 1, false},
    {kCtlPlugins, false, "Admin Utility", "Admin Utility", "InstallPlugins", 1, false},
    {0, false, "GINA", "Gina", "Enable", 0, false},
};

}  // namespace

CDlgSettingsCsp::CDlgSettingsCsp(CDlgSettings& sheet)
    : CDlgSettingsPage(sheet, kDlgSettingsCsp, AdminText::kPageComponents, kCspControls) {}

void CDlgSettingsCsp::UpdateTexts() {
  SetItemTextId(545, AdminText::kGroupCryptoApi);
  SetItemTextId(kCtlCspEnable, AdminText::kEnableCertificateMove);
  SetItemTextId(kCtlCspRemove, AdminText::kRemoveCertificates);
  SetItemTextId(kCtlCspSilent, AdminText::kAllowSilent);
  SetItemTextId(kCtlCspOverwrite, AdminText::kOverwriteCertificates);
  SetItemTextId(546, AdminText::kGroupCloseSessions);
  SetItemTextId(kCtlNetEnable, AdminText::kEnableCloseSessions);
  SetItemTextId(kCtlNetAsk, AdminText::kAskCloseSessions);
  SetItemTextId(547, AdminText::kGroupPlugins);
  SetItemTextId(kCtlPlugins, AdminText::kEnablePlugins);
  CDlgSettingsPage::UpdateTexts();
}

void CDlgSettingsCsp::OnInitDialog() {
  CConfig config;
  config.Open(false);
  for (int i = 0; i < kChecks; ++i) {
    const CspValue& v = kCspValues[i];
    const int value = SettingsReadInt(config, v.readSection, v.key, v.fallback);
    values_[i] = v.inverted ? value == 0 : value != 0;
  }
  config.Close();
  // The plug-ins' key is the machine's too: only an administrator may set it.
  if (!sheet_.Administrator()) EnableItem(kCtlPlugins, false);
  LoadControls();
  UpdateTexts();
}

void CDlgSettingsCsp::LoadControls() {
  for (int i = 0; i < kChecks; ++i)
    if (kCspValues[i].control != 0) SetCheck(kCspValues[i].control, values_[i]);
  OnChange();
}

void CDlgSettingsCsp::OnChange() {
  const bool csp = IsChecked(kCtlCspEnable);
  EnableItem(kCtlCspRemove, csp);
  EnableItem(kCtlCspSilent, csp);
  EnableItem(kCtlCspOverwrite, csp);
  EnableItem(kCtlNetAsk, IsChecked(kCtlNetEnable));
  CDlgSettingsPage::OnChange();
}

bool CDlgSettingsCsp::IsChanged() {
  for (int i = 0; i < kChecks; ++i)
    if (kCspValues[i].control != 0 && IsChecked(kCspValues[i].control) != values_[i]) return true;
  return false;
}

bool CDlgSettingsCsp::OnApply() {
  if (!IsChanged()) return true;
  for (int i = 0; i < kChecks; ++i) {
    const CspValue& v = kCspValues[i];
    if (v.control != 0) values_[i] = IsChecked(v.control);
    WriteConfigFlag(v.local, v.writeSection, v.key, v.inverted ? !values_[i] : values_[i]);
  }
  UpdateTexts();
  ApplyConfig();
  LoadControls();
  return true;
}
