// The settings sheet's card reader page: how long new readers are searched
// for, the session mode and time-out, the readers accepted and the
// desktop's smart card logon.
#include <QComboBox>
#include <QListWidget>
#include <QPushButton>
#include <cstdio>
#include <vector>

#include "admin/res/text_ids.h"
#include "admin/settings/dlg_reader_name.h"
#include "admin/settings/dlg_settings.h"
#include "admin/xadmin.h"
#include "common/base/config.h"
#include "common/base/helper.h"
#include "common/base/language.h"
#include "common/base/strings.h"

namespace {

// Includes the terminating zero: the joined names, with a ';' after each, take at most 255 bytes.
constexpr size_t kAcceptedSize = 256;
constexpr size_t kOfferedSize = 255;
constexpr size_t kTextSize = 256;
// The step between the slot indexes asked for in OfferedNames: 0, 3, 6 and so on, which gives one
// name per reader.
constexpr int kSlotsPerReader = 3;

constexpr SettingsControl kReaderControls[] = {
    {412, SettingsControlKind::kCaption, 7, 7, 236, 10},
    {408, SettingsControlKind::kLabel, 14, 23, 74, 8},
    {kCtlDetect, SettingsControlKind::kDropList, 90, 21, 146, 12},
    {403, SettingsControlKind::kLabel, 14, 39, 74, 8},
    {kCtlMode, SettingsControlKind::kDropList, 90, 37, 146, 12},
    {389, SettingsControlKind::kLabel, 14, 55, 74, 8},
    {kCtlLockTimeout, SettingsControlKind::kDropList, 90, 53, 146, 12},
    {414, SettingsControlKind::kCaption, 7, 75, 236, 10},
    {kCtlAccepted, SettingsControlKind::kListBox, 14, 89, 166, 52},
    {kCtlAddReader, SettingsControlKind::kButton, 186, 89, 50, 14},
    {kCtlDeleteReader, SettingsControlKind::kButton, 186, 107, 50, 14},
    {413, SettingsControlKind::kCaption, 7, 149, 236, 10},
    {kCtlWinlogon, SettingsControlKind::kCheck, 14, 163, 222, 10},
};

// The format must take the number first and then at most two texts. One that uses only the first
// text, such as "%d %s", ignores b. Results longer than 255 bytes are cut.
std::string Format(const char* format, int number, const std::string& a, const std::string& b) {
  char text[kTextSize];
  std::snprintf(text, sizeof text, format, number, a.c_str(), b.c_str());
  return text;
}

// The seconds lists: 0 disabled, tens, the recommended one, and for the
// search "Infinite" (-1).
std::vector<SettingsListEntry> SecondsEntries(int recommended, bool infinite) {
  const std::string seconds = LanguageText(AdminText::kSeconds);
  std::vector<SettingsListEntry> entries;
  char zero[kTextSize];
  std::snprintf(zero, sizeof zero, "0 %s (%s)", seconds.c_str(), LanguageText(AdminText::kDisabled).c_str());
  entries.push_back({zero, 0});
  // Each entry carries its seconds as its number, so the choice does not depend on the translated
  // text. With 60 recommended and infinite set, the numbers are 0, 10, 20, 30, 40, 50, 60 and -1.
  for (int value = 10; value <= 60; value += 10)
    entries.push_back({value == recommended
                           ? Format("%d %s (%s)", value, seconds, LanguageText(AdminText::kRecommended))
                           : Format("%d %s", value, seconds, ""),
                       value});
  if (infinite) entries.push_back({LanguageText(AdminText::kInfinite), -1});
  return entries;
}

}  // namespace

CDlgSettingsReader::CDlgSettingsReader(CDlgSettings& sheet)
    : CDlgSettingsPage(sheet, kDlgSettingsReader, AdminText::kPageSmartCard, kReaderControls) {
  // The base constructor has already built the controls, so the buttons can be looked up here.
  // Passing the page as context ends the connections when it is destroyed.
  if (auto* add = qobject_cast<QPushButton*>(Item(kCtlAddReader)))
    connect(add, &QPushButton::clicked, this, [this] { OnAddReader(); });
  if (auto* remove = qobject_cast<QPushButton*>(Item(kCtlDeleteReader)))
    connect(remove, &QPushButton::clicked, this, [this] { OnDeleteReader(); });
}

void CDlgSettingsReader::RebuildLists() {
  // A choice not applied yet stays chosen.
  const int detect = ListNumber(kCtlDetect, detect_);
  // The fields are only fallbacks for a list without a selection, as on the first call from
  // OnInitDialog. All three numbers must be fetched before FillList replaces the entries.
  const int mode = ListNumber(kCtlMode, mode_ > 0 ? 1 : 0);
  const int lockTimeout = ListNumber(kCtlLockTimeout, lockTimeout_);
  FillList(kCtlDetect, SecondsEntries(60, true), detect);
  FillList(kCtlMode,
           {{LanguageText(AdminText::kModeShared) + " (" + LanguageText(AdminText::kRecommended) + ")", 1},
            {LanguageText(AdminText::kModeExclusive), 0}},
           mode == 1 ? 1 : 0);
  FillList(kCtlLockTimeout, SecondsEntries(30, false), lockTimeout);
}

void CDlgSettingsReader::UpdateTexts() {
  SetItemTextId(412, AdminText::kGroupReader);
  SetItemTextId(408, AdminText::kSearchLabel);
  SetItemTextId(403, AdminText::kSessionModeLabel);
  SetItemTextId(389, AdminText::kSessionTimeoutLabel);
  SetItemTextId(kCtlAddReader, AdminText::kButtonAdd);
  SetItemTextId(kCtlDeleteReader, AdminText::kButtonDelete);
  SetItemTextId(414, AdminText::kGroupReaderNames);
  SetItemTextId(413, AdminText::kGroupWinlogon);
  SetItemTextId(kCtlWinlogon, AdminText::kEnableWinlogon);
  RebuildLists();
  // The "all readers" line in the language now chosen.
  SetAccepted(Accepted().c_str());
  CDlgSettingsPage::UpdateTexts();
}

void CDlgSettingsReader::OnInitDialog() {
  CConfig config;
  config.Open(false);
  detect_ = SettingsReadInt(config, "Smart Card Reader", "Detect", 60);
  // -1 is the number of the "Infinite" entry and must not be rounded. Other values are brought to
  // a number the list offers, so a stored 45 becomes 50 and 75 becomes 60; otherwise no entry
  // would match.
  if (detect_ != -1) detect_ = SettingsRoundSeconds(detect_);
  mode_ = SettingsReadInt(config, "Smart Card Reader", "Mode", 1);
  // Any positive mode means shared, the entry numbered 1.
  if (mode_ > 0) mode_ = 1;
  lockTimeout_ = SettingsRoundSeconds(SettingsReadInt(config, "Smart Card Reader", "LockTimeout", 30));
  const std::string accepted =
      SettingsReadText(config, "Smart Card Reader", "Accepted", "", kAcceptedSize - 1);
  winlogon_ = SettingsReadInt(config, "Admin Utility", "EnableWinlogon", 1) != 0;
  config.Close();
  if (!sheet_.Administrator()) EnableItem(kCtlWinlogon, false);
  SetAccepted(accepted.c_str());
  // Kept as the list joins it, so a stored text without its last ';' is no
  // change.
  accepted_ = Accepted();
  LoadControls();
  // The drop-down lists get their first entries here, through RebuildLists, so the fields must be
  // set by now.
  UpdateTexts();
}

void CDlgSettingsReader::LoadControls() {
  SetCheck(kCtlWinlogon, winlogon_);
  if (!HelperIsWinNtAtLeast(5, 0)) {
    EnableItem(kCtlWinlogon, false);
    SetCheck(kCtlWinlogon, false);
  }
}

// Rebuilds the list from the text. Empty parts are skipped, so "A;;B" gives the lines A and B, and
// null counts as empty text. When no name is left, the "all readers" line is shown and both the
// list and the Delete button are disabled, since there is nothing to choose or remove.
void CDlgSettingsReader::SetAccepted(const char* text) {
  auto* list = qobject_cast<QListWidget*>(Item(kCtlAccepted));
  if (list == nullptr) return;
  list->clear();
  const std::string all = text != nullptr ? text : "";
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find(';', start);
    if (end == std::string::npos) end = all.size();
    if (end > start) list->addItem(QString::fromUtf8(all.substr(start, end - start)));
    start = end + 1;
  }
  const bool names = list->count() > 0;
  if (!names) list->addItem(QString::fromUtf8(LanguageText(AdminText::kAllReaderNames)));
  list->setEnabled(names);
  EnableItem(kCtlDeleteReader, names);
}

// The buffer is set to an empty string first, so a missing list yields no names. The first name
// that does not fit ends the joining, even if a later one is shorter; names are never cut in the
// middle.
void CDlgSettingsReader::GetAccepted(char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return;
  buffer[0] = '\0';
  auto* list = qobject_cast<QListWidget*>(Item(kCtlAccepted));
  if (list == nullptr) return;
  std::string joined;
  for (int i = 0; i < list->count(); ++i) {
    const std::string line = list->item(i)->text().toStdString();
    // A line beginning with '<' is not taken as a name. The "all readers" text must begin with it
    // in every language, or it would be stored as a reader name.
    if (line.empty() || line[0] == '<') continue;
    if (joined.size() + line.size() + 1 > size - 1) break;
    joined += line + ";";
  }
  StringCopyN(buffer, joined.c_str(), size - 1);
}

std::string CDlgSettingsReader::Accepted() {
  char text[kAcceptedSize];
  GetAccepted(text, sizeof text);
  return text;
}

std::string CDlgSettingsReader::OfferedNames() {
  std::string names;
  CAdminApp* app = App();
  if (app == nullptr) return names;
  // Ends at the first missing or empty record; a record without a name is only passed over.
  for (int index = 0;; index += kSlotsPerReader) {
    std::optional<std::string> record = app->EnumProperty("SlotCard", index);
    if (!record || record->empty()) break;
    const std::string name = AdminGetField(*record, 1);
    // The bound counts the whole record, not just its name: with 200 bytes collected, a record of
    // 56 bytes ends the list.
    if (names.size() + record->size() > kOfferedSize) break;
    if (name.empty()) continue;
    if (!names.empty()) names += ";";
    names += name;
  }
  return names;
}

void CDlgSettingsReader::OnAddReader() {
  CDlgReaderName dialog(this);
  dialog.SetNames(OfferedNames().c_str());
  if (dialog.DoModal() != 1) return;
  const std::string& name = dialog.Name();
  auto* list = qobject_cast<QListWidget*>(Item(kCtlAccepted));
  if (list == nullptr) return;
  // Only as many characters as the new name has are compared, ignoring case. With "Reader One"
  // listed, adding "reader" changes nothing, while adding "Reader One B" appends a line.
  for (int i = 0; i < list->count(); ++i)
    if (StringCompareNoCaseN(list->item(i)->text().toUtf8().constData(), name.c_str(), name.size()) == 0)
      return;
  list->addItem(QString::fromUtf8(name));
  // Joining and splitting again drops the "all readers" line, if it was there, and enables the
  // list and Delete. A name beyond the size limit disappears again here.
  SetAccepted(Accepted().c_str());
  OnChange();
}

void CDlgSettingsReader::OnDeleteReader() {
  auto* list = qobject_cast<QListWidget*>(Item(kCtlAccepted));
  if (list == nullptr || list->count() == 0) return;
  // Without a selected line the first one is removed.
  const int row = list->currentRow() >= 0 ? list->currentRow() : 0;
  // takeItem hands over ownership of the item, so it has to be deleted here.
  delete list->takeItem(row);
  SetAccepted(Accepted().c_str());
  OnChange();
}

// The fields serve as fallbacks, so a list without a selection counts as unchanged. The names are
// compared as joined text, ignoring case but not order: "A;B;" and "B;A;" differ.
bool CDlgSettingsReader::IsChanged() {
  return ListNumber(kCtlDetect, detect_) != detect_ || ListNumber(kCtlMode, mode_) != mode_ ||
         ListNumber(kCtlLockTimeout, lockTimeout_) != lockTimeout_ || IsChecked(kCtlWinlogon) != winlogon_ ||
         StringCompareNoCase(Accepted().c_str(), accepted_.c_str()) != 0;
}

// Only values that differ are written, each after its field has taken the new value, so the next
// IsChanged measures against what was applied. The logon check goes to the machine's
// configuration, the others to the user's file.
bool CDlgSettingsReader::OnApply() {
  if (!IsChanged()) return true;
  const char* section = "Smart Card Reader";
  if (const int detect = ListNumber(kCtlDetect, detect_); detect != detect_) {
    detect_ = detect;
    WriteConfigInt(true, section, "Detect", detect_);
  }
  if (const int mode = ListNumber(kCtlMode, mode_); mode != mode_) {
    mode_ = mode;
    WriteConfigInt(true, section, "Mode", mode_);
  }
  if (const int lockTimeout = ListNumber(kCtlLockTimeout, lockTimeout_); lockTimeout != lockTimeout_) {
    lockTimeout_ = lockTimeout;
    WriteConfigInt(true, section, "LockTimeout", lockTimeout_);
  }
  if (const std::string accepted = Accepted();
      StringCompareNoCase(accepted.c_str(), accepted_.c_str()) != 0) {
    accepted_ = accepted;
    WriteConfig(true, section, "Accepted", accepted_.c_str());
  }
  if (const bool winlogon = IsChecked(kCtlWinlogon); winlogon != winlogon_) {
    winlogon_ = winlogon;
    WriteConfigFlag(false, "Admin Utility", "EnableWinlogon", winlogon_);
  }
  UpdateTexts();
  // Must follow the writes above, so that the configuration put into effect contains all of them.
  ApplyConfig();
  LoadControls();
  return true;
}
