// The settings sheet's first page: the language and where the program
// shows itself.
#include <QComboBox>
#include <cstring>

#include "admin/res/text_ids.h"
#include "admin/settings/dlg_settings.h"
#include "common/base/config.h"
#include "common/base/language.h"
#include "common/base/strings.h"

namespace {

// The size counts the terminating zero, so a language name is cut to at most 255 bytes when it is
// applied.
constexpr size_t kLanguageSize = 256;

constexpr SettingsControl kGeneralControls[] = {
    {469, SettingsControlKind::kCaption, 7, 7, 236, 10},
    {kCtlLanguage, SettingsControlKind::kDropList, 14, 21, 150, 12},
    {548, SettingsControlKind::kCaption, 7, 45, 236, 10},
    {kCtlTaskbarIcon, SettingsControlKind::kCheck, 14, 59, 222, 10},
    {kCtlExplorerMenu, SettingsControlKind::kCheck, 14, 73, 222, 10},
    {kCtlStartMenu, SettingsControlKind::kCheck, 14, 87, 222, 10},
};

}  // namespace

CDlgSettingsGeneral::CDlgSettingsGeneral(CDlgSettings& sheet)
    : CDlgSettingsPage(sheet, kDlgSettingsGeneral, AdminText::kPageView, kGeneralControls) {}

void CDlgSettingsGeneral::UpdateTexts() {
  SetItemTextId(469, AdminText::kLanguage);
  SetItemTextId(548, AdminText::kGroupView);
  SetItemTextId(kCtlTaskbarIcon, AdminText::kViewTaskbarIcon);
  SetItemTextId(kCtlExplorerMenu, AdminText::kViewExplorerMenu);
  SetItemTextId(kCtlStartMenu, AdminText::kViewStartMenu);
  CDlgSettingsPage::UpdateTexts();
}

// Fills the language list, reads the stored values into the fields and only then loads the
// controls from them. OnChange comes last so that its change test compares complete values on both
// sides.
void CDlgSettingsGeneral::OnInitDialog() {
  auto* list = qobject_cast<QComboBox*>(Item(kCtlLanguage));
  char name[kLanguageSize];
  // The loop has no step of its own: EnumLanguages gets the address of index to move it on, and
  // ends the loop by returning false.
  for (int index = 0; Language().EnumLanguages(name, sizeof name, &index);)
    if (list != nullptr) list->addItem(QString::fromUtf8(name));
  CConfig config;
  config.Open(false);
  // The first language listed is the default when neither configuration file names one; with an
  // empty list the default is empty.
  const std::string first = list != nullptr && list->count() > 0 ? list->itemText(0).toStdString() : "";
  language_ = SettingsReadText(config, "Language", "Current", first.c_str(), kLanguageSize - 1);
  taskbarIcon_ = SettingsReadInt(config, "Admin Utility", "TaskbarIcon", 1) != 0;
  explorerMenu_ = SettingsReadInt(config, "Admin Utility", "ExplorerMenu", 1) != 0;
  startMenu_ = SettingsReadInt(config, "Admin Utility", "StartMenu", 1) != 0;
  config.Close();
  if (list != nullptr) {
    int found = -1;
    for (int i = 0; i < list->count() && found < 0; ++i)
      if (StringCompareNoCase(list->itemText(i).toUtf8().constData(), language_.c_str()) == 0) found = i;
    // A language this program does not know counts as none set: the first.
    if (found < 0 && list->count() > 0) found = 0;
    list->setCurrentIndex(found);
    // Takes over the list's own spelling. The search above ignores case but IsChanged does not, so
    // a stored "english" beside a listed "English" would otherwise count as a change as soon as
    // the page opens.
    if (found >= 0) language_ = list->itemText(found).toStdString();
  }
  // These three values are written to the machine's configuration, while the language goes to the
  // user's file, so its list stays enabled.
  if (!sheet_.Administrator()) {
    EnableItem(kCtlTaskbarIcon, false);
    EnableItem(kCtlExplorerMenu, false);
    EnableItem(kCtlStartMenu, false);
  }
  LoadControls();
  UpdateTexts();
  OnChange();
}

void CDlgSettingsGeneral::LoadControls() {
  SetCheck(kCtlTaskbarIcon, taskbarIcon_);
  SetCheck(kCtlExplorerMenu, explorerMenu_);
  SetCheck(kCtlStartMenu, startMenu_);
}

// Compares the controls with the fields, which hold the values last read or applied. Without a
// language list the language counts as unchanged.
bool CDlgSettingsGeneral::IsChanged() {
  auto* list = qobject_cast<QComboBox*>(Item(kCtlLanguage));
  const std::string shown = list != nullptr ? list->currentText().toStdString() : language_;
  return shown != language_ || IsChecked(kCtlTaskbarIcon) != taskbarIcon_ ||
         IsChecked(kCtlExplorerMenu) != explorerMenu_ || IsChecked(kCtlStartMenu) != startMenu_;
}

bool CDlgSettingsGeneral::OnApply() {
  if (!IsChanged()) return true;
  if (auto* list = qobject_cast<QComboBox*>(Item(kCtlLanguage))) {
    language_ = list->currentText().toStdString();
    if (language_.size() > kLanguageSize - 1) language_.resize(kLanguageSize - 1);
  }
  // The language has to be selected before the texts are set again, or they would be fetched in
  // the previous one.
  Language().SelectLanguage(language_.c_str());
  sheet_.UpdateTexts();
  UpdateTexts();
  taskbarIcon_ = IsChecked(kCtlTaskbarIcon);
  explorerMenu_ = IsChecked(kCtlExplorerMenu);
  startMenu_ = IsChecked(kCtlStartMenu);
  WriteConfig(true, "Language", "Current", language_.c_str());
  WriteConfigFlag(false, "Admin Utility", "TaskbarIcon", taskbarIcon_);
  WriteConfigFlag(false, "Admin Utility", "ExplorerMenu", explorerMenu_);
  WriteConfigFlag(false, "Admin Utility", "StartMenu", startMenu_);
  ApplyConfig();
  return true;
}
