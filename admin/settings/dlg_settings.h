// The settings sheet: three pages (the program's view, the card readers,
// the components) that read the configuration files directly and write
// every change through the main library's "ConfigLocal:" and
// "ConfigGlobal:" properties, followed by "ApplyConfig" so the main library
// puts the new configuration into effect.
#pragma once

#include <QDialog>
#include <QFont>
#include <QWidget>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "platform/ui.h"

class CAdminApp;
class CConfig;
class CDlgSettings;
class QPainter;
class QTabWidget;
class QPushButton;

inline constexpr uint16_t kDlgSettingsReader = 233;
inline constexpr uint16_t kDlgSettingsCsp = 234;
inline constexpr uint16_t kDlgSettingsGeneral = 235;
// The sheet's own buttons: OK 1, Cancel 2 and Apply.
inline constexpr uint32_t kCtlSettingsApply = 12321;

// General page.
inline constexpr uint32_t kCtlLanguage = 468;
inline constexpr uint32_t kCtlTaskbarIcon = 549;
inline constexpr uint32_t kCtlExplorerMenu = 550;
inline constexpr uint32_t kCtlStartMenu = 551;
// Smart card reader page.
inline constexpr uint32_t kCtlDetect = 409;
inline constexpr uint32_t kCtlMode = 405;
inline constexpr uint32_t kCtlLockTimeout = 401;
inline constexpr uint32_t kCtlAccepted = 399;
inline constexpr uint32_t kCtlAddReader = 482;
inline constexpr uint32_t kCtlDeleteReader = 373;
inline constexpr uint32_t kCtlWinlogon = 521;
// Components page.
inline constexpr uint32_t kCtlCspEnable = 429;
inline constexpr uint32_t kCtlCspRemove = 517;
inline constexpr uint32_t kCtlCspSilent = 519;
inline constexpr uint32_t kCtlCspOverwrite = 520;
inline constexpr uint32_t kCtlNetEnable = 427;
inline constexpr uint32_t kCtlNetAsk = 428;
inline constexpr uint32_t kCtlPlugins = 471;

// Stored seconds shown by a list of tens: rounded up to the next multiple
// of 10, anything above 59 becomes 60.
int SettingsRoundSeconds(int value);

enum class SettingsControlKind : uint8_t {
  kCaption,   // a group caption, drawn by the page with a line after it
  kLabel,     // a text naming the control after it
  kCheck,     // a check box
  kDropList,  // a list that drops down
  kListBox,   // a list of lines
  kButton,
};

// An entry of a page's drop-down list with the number it carries.
struct SettingsListEntry {
  std::string text;
  int number;
};

// A control of a page in dialog units.
struct SettingsControl {
  uint16_t id;
  SettingsControlKind kind;
  int16_t x, y, cx, cy;
};

// A page of the sheet. Controls are named by their decimal ids. A page
// reads its values when it is first shown; only pages that were shown
// apply.
class CDlgSettingsPage : public QWidget {
 public:
  CDlgSettingsPage(CDlgSettings& sheet, uint16_t dialogId, uint32_t tabTextId,
                   std::span<const SettingsControl> controls);
  ~CDlgSettingsPage() override;

  // Tells the sheet that the page changed.
  virtual void SetModified();
  virtual void DrawCaption(uint32_t controlId, QPainter& painter);
  virtual void UpdateTexts();
  virtual bool IsChanged();
  // SetModified when IsChanged.
  virtual void OnChange();
  virtual bool SetItemText(uint32_t controlId, const char* text);
  virtual bool SetItemTextId(uint32_t controlId, uint32_t textId);
  // A missing control counts as unchecked.
  virtual bool IsChecked(uint32_t controlId);
  virtual bool SetCheck(uint32_t controlId, bool checked);
  // A missing control is ignored.
  virtual void EnableItem(uint32_t controlId, bool enable);

  // Reads the values into the controls, once, when the page is first shown.
  virtual void OnInitDialog() = 0;
  // Each time the page is shown: its texts in the current language.
  virtual bool OnSetActive();
  // Writes what changed; true when the sheet may go on.
  virtual bool OnApply() { return true; }

  void EnsureInitialised();
  bool Initialised() const { return initialised_; }
  uint16_t DialogId() const { return dialogId_; }
  uint32_t TabTextId() const { return tabTextId_; }
  QWidget* Item(uint32_t controlId) const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

  void FillList(uint32_t controlId, const std::vector<SettingsListEntry>& entries, int selected);
  // The selected entry's number; fallback when none is selected.
  int ListNumber(uint32_t controlId, int fallback);
  CAdminApp* App() const;
  // One value written through the main library: local is the user file.
  void WriteConfig(bool local, const char* section, const char* key, const char* value);
  void WriteConfigFlag(bool local, const char* section, const char* key, bool on);
  void WriteConfigInt(bool local, const char* section, const char* key, int value);
  void ApplyConfig();

  CDlgSettings& sheet_;

 private:
  void Build(std::span<const SettingsControl> controls);
  void Place();
  void NameControls();
  static int TextWidth(QWidget* widget);

  uint16_t dialogId_;
  uint32_t tabTextId_;
  std::vector<SettingsControl> controls_;
  std::map<uint32_t, QWidget*> items_;
  QFont captionFont_;  // the page font, for the drawn captions
  bool initialised_ = false;
};

// Reads from the configuration files: the user file's value, else the
// machine file's, else the default.
int SettingsReadInt(CConfig& config, const char* section, const char* key, int fallback);
std::string SettingsReadText(CConfig& config, const char* section, const char* key, const char* fallback,
                             size_t size);

class CDlgSettingsGeneral : public CDlgSettingsPage {
 public:
  explicit CDlgSettingsGeneral(CDlgSettings& sheet);
  void UpdateTexts() override;
  bool IsChanged() override;
  void OnInitDialog() override;
  bool OnApply() override;
  virtual void LoadControls();

 private:
  std::string language_;
  bool taskbarIcon_ = true;
  bool explorerMenu_ = true;
  bool startMenu_ = true;
};

class CDlgSettingsReader : public CDlgSettingsPage {
 public:
  explicit CDlgSettingsReader(CDlgSettings& sheet);
  void UpdateTexts() override;
  bool IsChanged() override;
  void OnInitDialog() override;
  bool OnApply() override;
  virtual void LoadControls();
  virtual void OnAddReader();
  virtual void OnDeleteReader();
  // The ';'-separated names, one a line; none shows the "all readers" line.
  virtual void SetAccepted(const char* text);
  // The lines joined, each followed by ';', as long as they fit size - 1.
  virtual void GetAccepted(char* buffer, size_t size);
  // The reader names offered by Add: the first slot of each reader.
  std::string OfferedNames();

 private:
  void RebuildLists();
  std::string Accepted();

  int detect_ = 60;
  int mode_ = 1;
  int lockTimeout_ = 30;
  std::string accepted_;
  bool winlogon_ = true;
};

class CDlgSettingsCsp : public CDlgSettingsPage {
 public:
  explicit CDlgSettingsCsp(CDlgSettings& sheet);
  void UpdateTexts() override;
  bool IsChanged() override;
  // The dependent checks follow their master check, then the change test.
  void OnChange() override;
  void OnInitDialog() override;
  bool OnApply() override;
  virtual void LoadControls();

 private:
  // In the order the checks are written.
  static constexpr int kChecks = 8;
  bool values_[kChecks] = {true, true, true, true, true, true, true, false};
};

class CDlgSettings : public QDialog {
 public:
  // app: where changes are written; without one nothing is written.
  CDlgSettings(CAdminApp* app, QWidget* parent);
  ~CDlgSettings() override;

  // The sheet takes the page.
  void AddPage(CDlgSettingsPage* page);
  virtual bool OnInitDialog();
  virtual void UpdateTexts();
  // Enables Apply and sets the changed flag.
  virtual void SetModified(CDlgSettingsPage* page);
  virtual bool IsChanged() const { return changed_; }
  // Every page that was shown applies; false when one refused.
  bool Apply();
  // 1 OK, 2 Cancel.
  int DoModal();

  CAdminApp* App() const { return app_; }
  QTabWidget* Tabs() const { return tabs_; }
  QPushButton* Button(uint32_t id) const;
  int PageCount() const { return static_cast<int>(pages_.size()); }
  CDlgSettingsPage* Page(int index) const;
  // May the user change the machine's settings (checked once for the
  // sheet): SettingsMayChangeMachine.
  bool Administrator() const { return administrator_; }

 private:
  void Activate(int index);

  CAdminApp* app_;
  QTabWidget* tabs_;
  QPushButton* ok_;
  QPushButton* cancel_;
  QPushButton* apply_;
  std::vector<CDlgSettingsPage*> pages_;
  bool changed_ = false;
  bool started_ = false;  // OnInitDialog ran: pages are read when shown
  bool administrator_;
};

// Whether the user may change the machine configuration's settings: an
// administrator, or a user whose own install is the machine's for them
// (its machine configuration in their own folders).
bool SettingsMayChangeMachine();

// The sheet, run modally over parent (or over the administration program's
// main window when there is none); true when a setting was changed.
bool SettingsRun(WindowHandle parent);
