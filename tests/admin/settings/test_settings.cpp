// The settings sheet on Qt's offscreen platform: what each page shows for
// the stored values, what it writes through the stand-in main library (the
// names, values and order of the properties, "ApplyConfig" last), the files
// the real main library writes read back by Python's configparser, and the
// sheet of a user who is no administrator, run as another user. A picture
// of each page goes to test-artifacts/.
#include <gtest/gtest.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "admin/admin_main.h"
#include "admin/res/text_ids.h"
#include "admin/settings/dlg_reader_name.h"
#include "admin/settings/dlg_settings.h"
#include "admin/xadmin.h"
#include "common/base/config.h"
#include "common/base/language.h"
#include "common/base/message_box.h"
#include "main/ui/message_box_model.h"
#include "main/ui/ui_desktop.h"
#include "main/ui/ui_hooks.h"
#include "platform/folders.h"
#include "tests/admin/admin_fixture.h"
#include "tests/main/ui/texts_fit.h"

namespace {

using admintest::StubTree;

// The configuration writes and commands of the log, in order: "name=value"
// for each property whose name begins with "Config", "invoke COMMAND".
std::vector<std::string> Writes(const StubTree& tree) {
  std::vector<std::string> writes;
  for (const std::string& line : tree.TakeLog()) {
    if (line.rfind("PlgSetProperty ", 0) == 0) {
      const size_t name = line.find(" name='") + 7;
      const size_t value = line.find("' value='", name);
      const size_t end = line.rfind("' length=");
      const std::string key = line.substr(name, value - name);
      if (key.rfind("Config", 0) == 0) writes.push_back(key + "=" + line.substr(value + 9, end - value - 9));
    } else if (line.rfind("PlgInvoke ", 0) == 0) {
      const size_t command = line.find(" command='") + 10;
      writes.push_back("invoke " + line.substr(command, line.size() - command - 1));
    }
  }
  return writes;
}

// The sheet as SettingsRun builds it, shown without a loop of its own.
struct Sheet {
  CAdminApp app;
  std::unique_ptr<CDlgSettings> sheet;
  explicit Sheet(bool init = true) {
    if (init) app.Initialize();
    sheet = std::make_unique<CDlgSettings>(&app, nullptr);
    sheet->AddPage(new CDlgSettingsGeneral(*sheet));
    sheet->AddPage(new CDlgSettingsReader(*sheet));
    sheet->AddPage(new CDlgSettingsCsp(*sheet));
    sheet->OnInitDialog();
    sheet->show();
    QApplication::processEvents();
  }
  CDlgSettingsPage* Show(int index) {
    sheet->Tabs()->setCurrentIndex(index);
    QApplication::processEvents();
    return sheet->Page(index);
  }
  template <typename T>
  T* Item(int page, uint32_t id) {
    return dynamic_cast<T*>(sheet->Page(page)->Item(id));
  }
  std::string ListText(int page, uint32_t id) {
    return Item<QComboBox>(page, id)->currentText().toStdString();
  }
  // Chooses the entry as a user does, so the page hears of it.
  void Choose(int page, uint32_t id, const std::string& text) {
    auto* list = Item<QComboBox>(page, id);
    const int index = list->findText(QString::fromStdString(text));
    ASSERT_GE(index, 0) << text;
    list->setCurrentIndex(index);
    Q_EMIT list->activated(index);
  }
  void Click(int page, uint32_t id) { Item<QAbstractButton>(page, id)->click(); }
  void Press(uint32_t button) { sheet->Button(button)->click(); }
  bool Enabled(int page, uint32_t id) { return Item<QWidget>(page, id)->isEnabled(); }
  bool Checked(int page, uint32_t id) { return Item<QCheckBox>(page, id)->isChecked(); }
  std::vector<std::string> Lines(uint32_t id) {
    std::vector<std::string> lines;
    auto* list = Item<QListWidget>(1, id);
    for (int i = 0; i < list->count(); ++i) lines.push_back(list->item(i)->text().toStdString());
    return lines;
  }
  void Grab(const std::string& name) { UiSavePng(sheet.get(), name); }
};

// Runs act on the first modal window of type T once it is up.
template <typename T>
void WhenShown(std::function<void(T*)> act) {
  auto* timer = new QTimer;
  timer->setInterval(5);
  QObject::connect(timer, &QTimer::timeout, [timer, act] {
    if (auto* window = dynamic_cast<T*>(QApplication::activeModalWidget())) {
      timer->stop();
      timer->deleteLater();
      act(window);
    }
  });
  timer->start();
}

// The reader page's lists for stored values; nothing is written when OK is
// pressed untouched, except the mode that no entry carries.
TEST(SettingsSheetTest, ReaderListsShowStoredValuesRoundedAndUntouchedWritesNothing) {
  const struct {
    const char* user;
    const char* machine;
    const char* detect;
    const char* mode;
    const char* timeout;
    std::vector<std::string> writes;
  } cases[] = {
      {"Detect=45\nMode=1\nLockTimeout=30\n",
       "",
       "50 seconds",
       "SHARED (recommended)",
       "30 seconds (recommended)",
       {}},
      {"Detect=100\nMode=2\nLockTimeout=61\n",
       "",
       "60 seconds (recommended)",
       "SHARED (recommended)",
       "60 seconds",
       {}},
      {"Detect=-1\nMode=0\nLockTimeout=1\n", "", "Infinite", "EXCLUSIVE", "10 seconds", {}},
      {"Detect=0\nLockTimeout=0\n",
       "",
       "0 seconds (disabled)",
       "SHARED (recommended)",
       "0 seconds (disabled)",
       {}},
      {"", "", "60 seconds (recommended)", "SHARED (recommended)", "30 seconds (recommended)", {}},
      // The user file first, else the machine file.
      {"Detect=45\n", "Detect=10\nLockTimeout=11\n", "50 seconds", "SHARED (recommended)", "20 seconds", {}},
      {"Mode=-1\n",
       "",
       "60 seconds (recommended)",
       "EXCLUSIVE",
       "30 seconds (recommended)",
       {"ConfigLocal:Smart Card Reader:Mode=0", "invoke ApplyConfig"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    StubTree tree;
    tree.Machine(std::string("[Smart Card Reader]\n") + c.machine);
    testsupport::WriteConfigFile(false, std::string("[Smart Card Reader]\n") + c.user);
    Sheet sheet;
    sheet.Show(1);
    EXPECT_EQ(sheet.ListText(1, kCtlDetect), c.detect);
    EXPECT_EQ(sheet.ListText(1, kCtlMode), c.mode);
    EXPECT_EQ(sheet.ListText(1, kCtlLockTimeout), c.timeout);
    tree.TakeLog();
    sheet.Press(1);
    EXPECT_EQ(Writes(tree), c.writes);
    EXPECT_FALSE(sheet.sheet->IsChanged());
  }
}

TEST(SettingsSheetTest, ReaderPageWritesOnlyWhatChangedInItsOrder) {
  StubTree tree;
  testsupport::WriteConfigFile(false, "[Smart Card Reader]\nDetect=45\nAccepted=Reader A;\n");
  Sheet sheet;
  sheet.Show(1);
  EXPECT_FALSE(sheet.sheet->Button(kCtlSettingsApply)->isEnabled());
  sheet.Choose(1, kCtlLockTimeout, "50 seconds");
  sheet.Choose(1, kCtlDetect, "20 seconds");
  sheet.Click(1, kCtlWinlogon);
  EXPECT_TRUE(sheet.sheet->Button(kCtlSettingsApply)->isEnabled());
  // A choice not applied yet survives a visit to another page.
  sheet.Show(2);
  sheet.Show(1);
  EXPECT_EQ(sheet.ListText(1, kCtlDetect), "20 seconds");
  sheet.Grab("admin-settings-reader-changed");
  tree.TakeLog();
  sheet.Press(kCtlSettingsApply);
  EXPECT_EQ(Writes(tree),
            (std::vector<std::string>{"ConfigLocal:Smart Card Reader:Detect=20",
                                      "ConfigLocal:Smart Card Reader:LockTimeout=50",
                                      "ConfigGlobal:Admin Utility:EnableWinlogon=0", "invoke ApplyConfig"}));
  EXPECT_FALSE(sheet.sheet->Button(kCtlSettingsApply)->isEnabled());
  EXPECT_TRUE(sheet.sheet->IsChanged());
  // Applied values are the kept ones now: OK writes nothing more.
  sheet.Press(1);
  EXPECT_EQ(Writes(tree), std::vector<std::string>{});
}

TEST(SettingsSheetTest, AcceptedReadersAddAndDelete) {
  StubTree tree;
  tree.Script(
      "enum SlotCard 0=0;Reader B 00 00;Card of Ada\nenum SlotCard 3=3;Reader A 01 00;\n"
      "enum SlotCard 1=1;Reader B 00 01;never offered\n");
  Sheet sheet;
  sheet.Show(1);
  EXPECT_EQ(sheet.Lines(kCtlAccepted), std::vector<std::string>{"<All reader names>"});
  EXPECT_FALSE(sheet.Enabled(1, kCtlAccepted));
  EXPECT_FALSE(sheet.Enabled(1, kCtlDeleteReader));
  sheet.Grab("admin-settings-reader");

  // Offered: the first slot of each reader, sorted; the typed text counts.
  std::vector<std::string> offered;
  auto add = [&](const std::string& typed) {
    WhenShown<CDlgReaderName>([&offered, typed](CDlgReaderName* dialog) {
      offered.clear();
      for (int i = 0; i < dialog->Combo()->count(); ++i)
        offered.push_back(dialog->Combo()->itemText(i).toStdString());
      dialog->Combo()->setEditText(QString::fromStdString(typed));
      UiSavePng(dialog, "admin-settings-reader-name");
      dialog->findChild<QPushButton*>("1")->click();
    });
    sheet.Click(1, kCtlAddReader);
  };
  add("Reader B 00 00");
  EXPECT_EQ(offered, (std::vector<std::string>{"Reader A 01 00", "Reader B 00 00"}));
  EXPECT_EQ(sheet.Lines(kCtlAccepted), std::vector<std::string>{"Reader B 00 00"});
  EXPECT_TRUE(sheet.Enabled(1, kCtlAccepted));
  EXPECT_TRUE(sheet.Enabled(1, kCtlDeleteReader));
  // The beginning of a listed name, in any letter case, adds nothing; an
  // empty name is no choice.
  add("reader b");
  add("");
  EXPECT_EQ(sheet.Lines(kCtlAccepted), std::vector<std::string>{"Reader B 00 00"});
  add("Other");
  EXPECT_EQ(sheet.Lines(kCtlAccepted), (std::vector<std::string>{"Reader B 00 00", "Other"}));
  tree.TakeLog();
  sheet.Press(kCtlSettingsApply);
  EXPECT_EQ(Writes(tree),
            (std::vector<std::string>{"ConfigLocal:Smart Card Reader:Accepted=Reader B 00 00;Other;",
                                      "invoke ApplyConfig"}));

  // Delete takes the selected line, else the first; the last one brings the
  // "all readers" line back and writes the empty text.
  sheet.Item<QListWidget>(1, kCtlAccepted)->setCurrentRow(1);
  sheet.Click(1, kCtlDeleteReader);
  EXPECT_EQ(sheet.Lines(kCtlAccepted), std::vector<std::string>{"Reader B 00 00"});
  sheet.Item<QListWidget>(1, kCtlAccepted)->setCurrentRow(-1);
  sheet.Click(1, kCtlDeleteReader);
  EXPECT_EQ(sheet.Lines(kCtlAccepted), std::vector<std::string>{"<All reader names>"});
  EXPECT_FALSE(sheet.Enabled(1, kCtlDeleteReader));
  sheet.Press(1);
  EXPECT_EQ(Writes(tree),
            (std::vector<std::string>{"ConfigLocal:Smart Card Reader:Accepted=", "invoke ApplyConfig"}));
}

// The names offered stay within 255 characters: a record that would pass
// them ends the list.
TEST(SettingsSheetTest, OfferedReaderNamesStopBeforeTheirBound) {
  StubTree tree;
  const std::string a(100, 'a'), b(100, 'b'), c(100, 'c');
  tree.Script("enum SlotCard 0=0;" + a + ";x\nenum SlotCard 3=3;" + b + ";x\nenum SlotCard 6=6;" + c +
              ";x\n");
  Sheet sheet;
  sheet.Show(1);
  auto* page = dynamic_cast<CDlgSettingsReader*>(sheet.sheet->Page(1));
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->OfferedNames(), a + ";" + b);
}

TEST(SettingsSheetTest, StoredAcceptedNamesAndTheirLetterCase) {
  StubTree tree;
  testsupport::WriteConfigFile(false, "[Smart Card Reader]\nAccepted=Reader A;;Reader B\n");
  Sheet sheet;
  sheet.Show(1);
  EXPECT_EQ(sheet.Lines(kCtlAccepted), (std::vector<std::string>{"Reader A", "Reader B"}));
  tree.TakeLog();
  // Only the missing last ';': no change.
  sheet.Press(1);
  EXPECT_EQ(Writes(tree), std::vector<std::string>{});
}

TEST(SettingsSheetTest, ComponentsWriteAllEightInOrderThenApplyConfig) {
  const struct {
    const char* stored;
    bool gina;  // a logon module lies in the install folder
    std::vector<uint32_t> clicks;
    std::vector<std::string> writes;
  } cases[] = {
      // The logon component has no Linux form, with a module file or
      // without: no check for it, its value written as read.
      {"[GINA]\nEnable=1\n",
       false,
       {kCtlCspEnable, kCtlNetEnable},
       {"ConfigLocal:Csp:Enable=0", "ConfigLocal:Csp:KeepCertificates=0", "ConfigLocal:Csp:DisableSilent=0",
        "ConfigLocal:Csp:OverWrite=1", "ConfigLocal:NetControl:Enable=0", "ConfigLocal:NetControl:Ask=1",
        "ConfigGlobal:Admin Utility:InstallPlugins=1", "ConfigGlobal:Gina:Enable=1", "invoke ApplyConfig"}},
      {"[CSP]\nKeepCertificates=1\nDisableSilent=3\nOverWrite=0\n[NetControl]\nAsk=0\n[Admin "
       "Utility]\nInstallPlugins=0\n",
       true,
       {kCtlCspRemove},
       {"ConfigLocal:Csp:Enable=1", "ConfigLocal:Csp:KeepCertificates=0", "ConfigLocal:Csp:DisableSilent=1",
        "ConfigLocal:Csp:OverWrite=0", "ConfigLocal:NetControl:Enable=1", "ConfigLocal:NetControl:Ask=0",
        "ConfigGlobal:Admin Utility:InstallPlugins=0", "ConfigGlobal:Gina:Enable=0", "invoke ApplyConfig"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    StubTree tree;
    if (c.gina) testsupport::WriteFile(tree.Install() + "vrnxgina.so", "");
    testsupport::WriteConfigFile(false, c.stored);
    Sheet sheet;
    sheet.Show(2);
    for (uint32_t logon : {430u, 548u}) EXPECT_EQ(sheet.Item<QWidget>(2, logon), nullptr) << logon;
    for (QAbstractButton* check : sheet.sheet->Page(2)->findChildren<QAbstractButton*>())
      EXPECT_EQ(check->text().indexOf("GINA"), -1) << check->text().toStdString();
    sheet.Grab(c.gina ? "admin-settings-components-logon" : "admin-settings-components");
    for (uint32_t id : c.clicks) sheet.Click(2, id);
    tree.TakeLog();
    sheet.Press(1);
    EXPECT_EQ(Writes(tree), c.writes);
  }
}

TEST(SettingsSheetTest, ComponentChecksFollowTheirMasterCheck) {
  StubTree tree;
  testsupport::WriteConfigFile(false, "[CSP]\nEnable=0\n");
  Sheet sheet;
  sheet.Show(2);
  for (uint32_t id : {kCtlCspRemove, kCtlCspSilent, kCtlCspOverwrite})
    EXPECT_FALSE(sheet.Enabled(2, id)) << id;
  EXPECT_TRUE(sheet.Enabled(2, kCtlNetAsk));
  // Shown inverted: the stored 0 checks "remove" and "allow to disable".
  EXPECT_TRUE(sheet.Checked(2, kCtlCspRemove));
  EXPECT_TRUE(sheet.Checked(2, kCtlCspSilent));
  sheet.Click(2, kCtlCspEnable);
  for (uint32_t id : {kCtlCspRemove, kCtlCspSilent, kCtlCspOverwrite})
    EXPECT_TRUE(sheet.Enabled(2, id)) << id;
  sheet.Click(2, kCtlNetEnable);
  EXPECT_FALSE(sheet.Enabled(2, kCtlNetAsk));
  EXPECT_TRUE(sheet.sheet->Button(kCtlSettingsApply)->isEnabled());
  // Back to the kept values: Apply stays enabled.
  sheet.Click(2, kCtlCspEnable);
  sheet.Click(2, kCtlNetEnable);
  EXPECT_TRUE(sheet.sheet->Button(kCtlSettingsApply)->isEnabled());
  tree.TakeLog();
  sheet.Press(1);
  EXPECT_EQ(Writes(tree), std::vector<std::string>{});
}

TEST(SettingsSheetTest, LanguageSwitchRetitlesTheSheetAndLaterPages) {
  StubTree tree;
  testsupport::WriteConfigFile(false, "[Language]\nCurrent=english (united states)\n");
  Language().Reset();
  {
    Sheet sheet;
    EXPECT_EQ(sheet.ListText(0, kCtlLanguage), "English (United States)");
    // The stored name in another letter case is no change.
    EXPECT_FALSE(sheet.sheet->Button(kCtlSettingsApply)->isEnabled());
    EXPECT_EQ(sheet.sheet->windowTitle().toStdString().rfind("Settings - ", 0), 0u);
    sheet.Grab("admin-settings-general");
    tree.TakeLog();
    sheet.Choose(0, kCtlLanguage, "Deutsch");
    sheet.Click(0, kCtlExplorerMenu);
    sheet.Press(kCtlSettingsApply);
    EXPECT_EQ(Writes(tree),
              (std::vector<std::string>{"ConfigLocal:Language:Current=Deutsch",
                                        "ConfigGlobal:Admin Utility:TaskbarIcon=1",
                                        "ConfigGlobal:Admin Utility:ExplorerMenu=0",
                                        "ConfigGlobal:Admin Utility:StartMenu=1", "invoke ApplyConfig"}));
    EXPECT_EQ(sheet.sheet->windowTitle().toStdString().rfind("Einstellungen - ", 0), 0u);
    // The buttons grow to their German texts ("Übernehmen").
    QApplication::processEvents();
    EXPECT_EQ(textsfit::TextFaults(sheet.sheet.get()), std::vector<std::string>{});
    QTabWidget* tabs = sheet.sheet->Tabs();
    EXPECT_EQ(tabs->tabText(0).toStdString(), "Ansicht");
    EXPECT_EQ(tabs->tabText(1).toStdString(), "Chipkarte");
    EXPECT_EQ(tabs->tabText(2).toStdString(), "Komponenten");
    EXPECT_EQ(sheet.sheet->Button(1)->text().toStdString(), "&OK");
    EXPECT_EQ(sheet.sheet->Button(2)->text().toStdString(), "&Abbrechen");
    EXPECT_EQ(sheet.Item<QLabel>(0, 469)->text().toStdString(), "Sprache");
    sheet.Grab("admin-settings-general-german");
    sheet.Show(1);
    EXPECT_EQ(sheet.Item<QLabel>(1, 412)->text().toStdString(), "Chipkartenleser");
    EXPECT_EQ(sheet.ListText(1, kCtlDetect), "60 Sekunden (empfohlen)");
    EXPECT_EQ(sheet.Lines(kCtlAccepted), std::vector<std::string>{"<Alle Lesernamen>"});
    sheet.Grab("admin-settings-reader-german");
    sheet.Press(2);
  }
  Language().Reset();
}

// Each page of the sheet in each language: every text fits its control,
// the sheet's buttons too ("Übernehmen"); a picture of each.
TEST(SettingsSheetTest, EachPageHoldsItsTextsInEachLanguage) {
  StubTree tree;
  const char* pages[] = {"admin-settings-general", "admin-settings-reader", "admin-settings-components"};
  for (const std::string& language : textsfit::Languages()) {
    testsupport::WriteConfigFile(false, "[Language]\nCurrent=" + language + "\n");
    Language().Reset();
    Sheet sheet;
    ASSERT_EQ(sheet.ListText(0, kCtlLanguage), language);
    for (int page = 0; page < 3; ++page) {
      sheet.Show(page);
      EXPECT_EQ(textsfit::TextFaults(sheet.sheet.get()), std::vector<std::string>{})
          << pages[page] << " " << language;
      sheet.Grab(textsfit::PictureName(pages[page]));
    }
    sheet.Press(2);
  }
  Language().Reset();
}

// A screen reader hears each list by the label or caption before it, the
// drop-down lists too (Qt would announce their entry), in the sheet's
// language.
TEST(SettingsSheetTest, TheListsAreNamedByTheirLabelsForScreenReaders) {
  StubTree tree;
  Sheet sheet;
  const struct {
    int page;
    uint32_t id;
    const char* name;
  } cases[] = {{0, kCtlLanguage, "Language"},
               {1, kCtlDetect, "Search:"},
               {1, kCtlMode, "Session Mode:"},
               {1, kCtlLockTimeout, "Session Timeout:"},
               {1, kCtlAccepted, "Allowed card reader names"},
               {2, kCtlCspEnable, "Enable certificate move to CryptoAPI"}};
  for (const auto& c : cases) {
    sheet.Show(c.page);
    QAccessibleInterface* accessible =
        QAccessible::queryAccessibleInterface(sheet.sheet->Page(c.page)->Item(c.id));
    ASSERT_NE(accessible, nullptr) << c.id;
    EXPECT_EQ(accessible->text(QAccessible::Name).toStdString(), c.name) << c.id;
  }
  sheet.Press(2);
}

// The box a user who is no administrator sees before the sheet, in each
// language: its text wraps once, at the box's width (no line of a paragraph
// ends early, leaving a word alone on the next), and fits the box.
TEST(SettingsSheetTest, TheNoAdministratorBoxWrapsOnceInEachLanguage) {
  StubTree tree;
  UiInstallDesktopBackend();
  std::vector<std::string> shortLines{"not shown"}, clipped{"not shown"};
  UiSetMessageBoxHook([&](CMessageBoxProbe& box) {
    auto* label = box.Widget()->findChild<QLabel*>("qt_msgbox_label");
    shortLines = label != nullptr ? textsfit::ShortLines(label) : std::vector<std::string>{"no label"};
    clipped = textsfit::TextFaults(box.Widget());
    box.Grab(textsfit::PictureName("admin-settings-no-administrator-box"));
    return IDOK;
  });
  textsfit::InEachLanguage([&](const std::string& language) {
    MessageBoxInfoText(nullptr, MessageBoxParagraphs(LanguageText(AdminText::kNeedAdministrator)).c_str());
    EXPECT_EQ(shortLines, std::vector<std::string>{}) << language;
    EXPECT_EQ(clipped, std::vector<std::string>{}) << language;
  });
  UiSetMessageBoxHook(nullptr);
}

// SettingsRun over the program's main window, found by its title; a change
// cancelled still counts as a change; the frame's command refreshes then.
TEST(SettingsSheetTest, RunFromTheFrameReportsAChangeEvenWhenCancelled) {
  StubTree tree;
  CAdminApp app;
  app.LoadSizes();
  app.Initialize();
  QWidget main;
  char title[256];
  main.setWindowTitle(
      QString::fromUtf8(Language().GetTitle(AdminText::kAdministration, title, sizeof title)));
  main.show();
  bool boxShown = false;
  UiSetMessageBoxHook([&boxShown](CMessageBoxProbe&) {
    boxShown = true;
    return IDOK;
  });
  QWidget* owner = nullptr;
  WhenShown<CDlgSettings>([&owner](CDlgSettings* sheet) {
    owner = sheet->parentWidget();
    dynamic_cast<QCheckBox*>(sheet->Page(0)->Item(kCtlStartMenu))->click();
    sheet->Button(2)->click();
  });
  tree.TakeLog();
  EXPECT_TRUE(SettingsRun(0));
  UiSetMessageBoxHook(nullptr);
  EXPECT_EQ(owner, &main);
  EXPECT_FALSE(boxShown) << "an administrator is told nothing";
  EXPECT_EQ(Writes(tree), std::vector<std::string>{});

  // Untouched and OK: no change reported.
  WhenShown<CDlgSettings>([](CDlgSettings* sheet) { sheet->Button(1)->click(); });
  EXPECT_FALSE(SettingsRun(0));
}

// A slot list that counts its refreshes.
class CRefreshedPane : public QWidget, public CAdminPane {
 public:
  explicit CRefreshedPane(QWidget* parent) : QWidget(parent) {}
  void OnCommand(int) override {}
  void Refresh() override { ++refreshes; }
  int refreshes = 0;
};

TEST(SettingsSheetTest, FrameCommandRunsTheSheetAndRefreshesOnAChange) {
  StubTree tree;
  CAdminApp app;
  app.LoadSizes();
  app.Initialize();
  AdminParts parts;
  parts.runSettings = SettingsRun;
  CRefreshedPane* list = nullptr;
  parts.makeList = [&list](QWidget* parent) { return list = new CRefreshedPane(parent); };
  CAdminMain frame(app, parts);
  frame.show();
  WhenShown<CDlgSettings>([](CDlgSettings* sheet) {
    dynamic_cast<QCheckBox*>(sheet->Page(0)->Item(kCtlTaskbarIcon))->click();
    sheet->Button(1)->click();
  });
  tree.TakeLog();
  frame.OnCommand(kCmdSettings);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->refreshes, 1);
  EXPECT_TRUE(admintest::HasLine(Writes(tree), "ConfigGlobal:Admin Utility:TaskbarIcon=0"));
}

// ---- the real main library writes the files ----

std::map<std::string, std::string> ReadByPython(ConfigFile which) {
  char path[1024] = {};
  ConfigGetPath(which, path, sizeof path);
  const std::string command =
      "python3 -c 'import configparser,sys\n"
      "c=configparser.ConfigParser(interpolation=None)\n"
      "c.read(sys.argv[1], encoding=\"utf-8\")\n"
      "[print(s+\".\"+k+\"=\"+v) for s in c.sections() for k,v in c.items(s)]' '" +
      std::string(path) + "'";
  std::map<std::string, std::string> values;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return values;
  char line[1024];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    const size_t equals = text.find('=');
    if (equals != std::string::npos) values[text.substr(0, equals)] = text.substr(equals + 1);
  }
  EXPECT_EQ(pclose(pipe), 0) << command;
  return values;
}

TEST(SettingsSheetTest, TheMainLibraryWritesFilesThatPythonReadsBack) {
  StubTree tree(VRN_MAIN_LIBRARY);
  tree.Machine("[Smart Card Reader]\nDetect=45\n");
  {
    Sheet sheet;
    sheet.Click(0, kCtlStartMenu);
    sheet.Show(1);
    sheet.Choose(1, kCtlLockTimeout, "40 seconds");
    sheet.Show(2);
    sheet.Click(2, kCtlCspEnable);
    sheet.Press(1);
  }
  const auto user = ReadByPython(ConfigFile::User);
  const auto machine = ReadByPython(ConfigFile::Machine);
  const std::map<std::string, std::string> wantedUser = {
      {"Language.current", "English (United States)"},
      {"Smart Card Reader.locktimeout", "40"},
      {"Csp.enable", "0"},
      {"Csp.keepcertificates", "0"},
      {"Csp.disablesilent", "0"},
      {"Csp.overwrite", "1"},
      {"NetControl.enable", "1"},
      {"NetControl.ask", "1"},
  };
  EXPECT_EQ(user, wantedUser);
  // Detect 45 untouched: not written into either file.
  EXPECT_EQ(machine.at("Smart Card Reader.detect"), "45");
  EXPECT_EQ(machine.at("Admin Utility.startmenu"), "0");
  EXPECT_EQ(machine.at("Admin Utility.taskbaricon"), "1");
  EXPECT_EQ(machine.at("Admin Utility.explorermenu"), "1");
  EXPECT_EQ(machine.at("Admin Utility.installplugins"), "1");
  EXPECT_EQ(machine.at("Gina.enable"), "0");
  EXPECT_EQ(machine.count("Admin Utility.enablewinlogon"), 0u);
}

// ---- a user who is no administrator ----

constexpr const char* kChildReport = "VRN_SETTINGS_CHILD_REPORT";
// The pictures' middle name: "user" (another user), "own" (a user's own
// install).
constexpr const char* kChildPictures = "VRN_SETTINGS_CHILD_PICTURES";

// The child's part: the sheet with the box before it, each page's state
// written to the report.
int RunAsUser(const std::string& report) {
  std::ofstream out(report);
  std::vector<std::string> boxes;
  UiSetMessageBoxHook([&boxes, &out](CMessageBoxProbe& box) {
    boxes.push_back(box.Text());
    if (auto* label = box.Widget()->findChild<QLabel*>("qt_msgbox_label"))
      for (const std::string& line : textsfit::ShortLines(label)) out << "short=" << line << "\n";
    box.Grab(std::string("admin-settings-") + std::getenv(kChildPictures) + "-box");
    return IDOK;
  });
  CAdminApp app;
  app.LoadSizes();
  app.Initialize();
  WhenShown<CDlgSettings>([&out](CDlgSettings* sheet) {
    const char* names[] = {"general", "reader", "components"};
    for (int page = 0; page < 3; ++page) {
      sheet->Tabs()->setCurrentIndex(page);
      QApplication::processEvents();
      UiSavePng(sheet, std::string("admin-settings-") + std::getenv(kChildPictures) + "-" + names[page]);
      for (uint32_t id : {kCtlLanguage, kCtlTaskbarIcon, kCtlExplorerMenu, kCtlStartMenu, kCtlDetect,
                          kCtlWinlogon, kCtlCspEnable, kCtlPlugins})
        if (QWidget* item = sheet->Page(page)->Item(id))
          out << id << "=" << (item->isEnabled() ? 1 : 0) << "\n";
    }
    sheet->Button(2)->click();
  });
  const bool changed = SettingsRun(0);
  UiSetMessageBoxHook(nullptr);
  for (const std::string& box : boxes) out << "box=" << box << "\n";
  out << "changed=" << changed << "\n";
  return 0;
}

std::map<std::string, std::vector<std::string>> ReadReport(const std::string& path) {
  std::map<std::string, std::vector<std::string>> values;
  std::istringstream in(testsupport::ReadFile(path));
  // Box texts hold line breaks: a key begins each report line.
  for (std::string line; std::getline(in, line);) {
    const size_t equals = line.find('=');
    if (equals == std::string::npos || equals == 0) continue;
    values[line.substr(0, equals)].push_back(line.substr(equals + 1));
  }
  return values;
}

// The sheet run as user nobody: this program again, as the user, with a
// tree the user can read. The machine configuration is root's (the user
// may not write it) or, for a user's own install, the user's own under
// their configuration folder (the machine's folder missing, and not one
// the user could make).
class SettingsAsUserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "runs the sheet as user nobody, which only root may start";
    nobody_ = getpwnam("nobody");
    ASSERT_NE(nobody_, nullptr);
    // A clone under a folder closed to others keeps this program from nobody.
    if (std::system(("setpriv --reuid=" + std::to_string(nobody_->pw_uid) + " --regid=" +
                     std::to_string(nobody_->pw_gid) + " --clear-groups test -r '" + self_ + "'")
                        .c_str()) != 0)
      GTEST_SKIP() << "user nobody cannot reach " << self_ << " (a folder above it is closed to others)";
  }

  std::map<std::string, std::vector<std::string>> Run(bool ownInstall) {
    testsupport::WriteFile(tree_.Install() + "vrnxgina.so", "");
    const std::string root = tree_.Tree().root();
    const std::string pictures = tree_.Path("pictures");
    std::filesystem::create_directories(pictures);
    if (ownInstall) {
      char machine[1024] = {};
      EXPECT_EQ(ConfigGetPath(ConfigFile::Machine, machine, sizeof machine), kConfigOk);
      const std::filesystem::path own = platform::UserConfigFolder(Brand().prefix) + "machine/vrn.ini";
      std::filesystem::create_directories(own.parent_path());
      std::filesystem::copy_file(machine, own);
      std::filesystem::remove_all(std::filesystem::path(machine).parent_path());
    }
    chmod(root.c_str(), 0755);
    for (const char* mine : {"home", "tmp", "pictures"}) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(tree_.Path(mine)))
        (void)chown(entry.path().c_str(), nobody_->pw_uid, nobody_->pw_gid);
      EXPECT_EQ(chown(tree_.Path(mine).c_str(), nobody_->pw_uid, nobody_->pw_gid), 0);
    }
    testsupport::WriteFile(tree_.LogPath(), "");
    EXPECT_EQ(chown(tree_.LogPath().c_str(), nobody_->pw_uid, nobody_->pw_gid), 0);
    const std::string report = tree_.Path("pictures/report.txt");

    const std::string uid = std::to_string(nobody_->pw_uid), gid = std::to_string(nobody_->pw_gid);
    std::vector<std::string> words = {"setpriv", "--reuid", uid, "--regid", gid, "--clear-groups", self_};
    std::vector<std::string> settings = {std::string(kChildReport) + "=" + report,
                                         "VRN_TEST_ARTIFACTS=" + pictures,
                                         std::string(kChildPictures) + "=" + (ownInstall ? "own" : "user")};
    std::vector<char*> arguments, environment;
    for (std::string& word : words) arguments.push_back(word.data());
    arguments.push_back(nullptr);
    for (char** variable = environ; *variable != nullptr; ++variable)
      if (std::strncmp(*variable, "VRN_TEST_ARTIFACTS=", 19) != 0) environment.push_back(*variable);
    for (std::string& setting : settings) environment.push_back(setting.data());
    environment.push_back(nullptr);
    pid_t child = 0;
    EXPECT_EQ(posix_spawnp(&child, "setpriv", nullptr, nullptr, arguments.data(), environment.data()), 0);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (const auto& entry : std::filesystem::directory_iterator(pictures))
      if (entry.path().extension() == ".png") {
        const char* folder = std::getenv("VRN_TEST_ARTIFACTS");
        const std::filesystem::path to = folder != nullptr ? folder : "test-artifacts";
        std::filesystem::create_directories(to);
        std::filesystem::copy_file(entry.path(), to / entry.path().filename(),
                                   std::filesystem::copy_options::overwrite_existing);
      }
    report_ = testsupport::ReadFile(report);
    return ReadReport(report);
  }

  const std::string self_ = std::filesystem::read_symlink("/proc/self/exe").string();
  const passwd* nobody_ = nullptr;
  StubTree tree_;
  std::string report_;
};

TEST_F(SettingsAsUserTest, AnotherUserSeesTheAdministratorChecksGrayed) {
  const auto values = Run(false);
  for (const char* grayed : {"549", "550", "551", "521", "471"}) {
    ASSERT_EQ(values.count(grayed), 1u) << grayed;
    EXPECT_EQ(values.at(grayed), std::vector<std::string>{"0"}) << grayed;
  }
  for (const char* open : {"468", "409", "429"}) {
    ASSERT_EQ(values.count(open), 1u) << open;
    EXPECT_EQ(values.at(open), std::vector<std::string>{"1"}) << open;
  }
  EXPECT_EQ(values.count("short"), 0u) << "the box broke a line of its text twice";
  ASSERT_EQ(values.count("box"), 1u);
  EXPECT_EQ(values.at("box").front().rfind("You need administrator privilege to change some settings.", 0),
            0u);
  EXPECT_TRUE(report_.find("change any of those settings. (M7)") != std::string::npos);
}

// A user who installed the suite for themselves changes their install's
// settings: no box that sends them to an administrator, nothing grayed.
TEST_F(SettingsAsUserTest, AUsersOwnInstallMayChangeItsOwnSettings) {
  const auto values = Run(true);
  for (const char* open : {"468", "549", "550", "551", "409", "521", "429", "471"}) {
    ASSERT_EQ(values.count(open), 1u) << open;
    EXPECT_EQ(values.at(open), std::vector<std::string>{"1"}) << open;
  }
  EXPECT_EQ(values.count("box"), 0u) << ::testing::PrintToString(values.at("box"));
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication application(argc, argv);
  UiInstallDesktopBackend();
  if (const char* report = std::getenv(kChildReport)) return RunAsUser(report);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
