// Applying the configuration in process: each row of [Admin Utility] and
// [Gina] from the machine file only, the sibling doubles' recorded
// commands, the browsers' module lists and the file manager's menu through
// recording hooks, the tray icon's command on the taskbar channel, and the
// start-menu folder with its four entries.
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/base/helper.h"
#include "main/main_hooks.h"
#include "main/setup/setup_apply_config.h"
#include "platform/folders.h"
#include "platform/shell.h"
#include "platform/taskbar_channel.h"
#include "tests/main/setup/setup_fixture.h"

namespace {

using setuptest::CSetupTest;
using setuptest::FlipByte;
using setuptest::Inode;

// Both recorders write here, so a comparison also fixes the order between them: the shell menu
// first, then the PKCS#11 module.
std::vector<std::string> hookCalls;

bool RecordPkcs11(bool install) {
  hookCalls.push_back(std::string("Pkcs11Install ") + (install ? "add" : "remove"));
  return true;
}

bool RecordShell(bool install) {
  hookCalls.push_back(std::string("ShellRegister ") + (install ? "register" : "remove"));
  return true;
}

// Each test starts with the provider and the plug-in in the install folder, but without a logon
// module or an administration program; a test that needs those adds them.
class ApplyConfigTest : public CSetupTest {
 protected:
  void SetUp() override {
    CSetupTest::SetUp();
    hookCalls.clear();
    MainHooks hooks;
    hooks.pkcs11Install = RecordPkcs11;
    hooks.shellRegister = RecordShell;
    // Has to follow CSetupTest::SetUp, which sets empty hooks and would wipe out the recorders.
    MainHooksSet(hooks);
    Place("vrncsp.so", install_);
    Place("vrnplg.so", install_);
  }

  // English texts: the language is read again after each applying.
  void WriteMachine(const std::string& text) {
    // Lands behind the [Install] section that the base method writes. The text passed in must
    // start with a section header of its own, or its keys would belong to [Language].
    CSetupTest::WriteMachine("[Language]\nCurrent=English (United States)\n" + text);
  }

  std::string Menu() { return SetupStartMenuFolder(); }

  // A set, because a directory is listed in no fixed order. A missing folder gives an empty set,
  // where directory_iterator would throw.
  std::set<std::string> MenuEntries() {
    std::set<std::string> names;
    if (!std::filesystem::exists(Menu())) return names;
    for (const auto& entry : std::filesystem::directory_iterator(Menu()))
      names.insert(entry.path().filename());
    return names;
  }

  std::vector<std::string> ExecOf(const std::string& entry) {
    std::vector<std::string> words;
    EXPECT_TRUE(platform::DesktopEntryExec(Menu() + entry, &words)) << entry;
    return words;
  }
};

TEST_F(ApplyConfigTest, WithoutAnAdminUtilitySectionEveryDefaultApplies) {
  WriteMachine("");
  EXPECT_EQ(SetupApplyConfig(), 0);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"vrncsp.so -addcardsregistry", "vrnplg.so -install"}));
  // No administration program anywhere: the menu is removed.
  EXPECT_EQ(hookCalls, (std::vector<std::string>{"ShellRegister remove", "Pkcs11Install add"}));
  EXPECT_EQ(MenuEntries(),
            (std::set<std::string>{"about.desktop", "help.desktop", "admin.desktop", "start.desktop"}));
  EXPECT_FALSE(Loaded("vrnxgina.so"));
}

TEST_F(ApplyConfigTest, EachRowFollowsItsSetting) {
  // Settings and installed files decide together. The logon module is called only when its library
  // is there, with -install -silent for Enable=1 and -uninstall -silent without that setting. The
  // last row enables it with no library in the folder and expects no call, although the two rows
  // before it called the module in this same process. The shell menu is registered only in the row
  // that has both ExplorerMenu=1 and the administration program.
  const struct {
    const char* config;
    bool admin;  // an administration program in the install folder
    bool gina;   // a logon module in the install folder
    std::vector<std::string> calls;
    std::vector<std::string> hooks;
    bool menu;
  } cases[] = {
      {"[Admin Utility]\nExplorerMenu=1\n",
       true,
       false,
       {"vrncsp.so -addcardsregistry", "vrnplg.so -install"},
       {"ShellRegister register", "Pkcs11Install add"},
       true},
      {"[Admin Utility]\nExplorerMenu=0\n",
       true,
       false,
       {"vrncsp.so -addcardsregistry", "vrnplg.so -install"},
       {"ShellRegister remove", "Pkcs11Install add"},
       true},
      {"[Admin Utility]\nEnableWinlogon=0\nInstallPlugins=0\nStartMenu=0\n",
       false,
       false,
       {"vrncsp.so -removecardsregistry", "vrnplg.so -uninstall"},
       {"ShellRegister remove", "Pkcs11Install remove"},
       false},
      {"[Gina]\nEnable=1\n",
       false,
       true,
       {"vrncsp.so -addcardsregistry", "vrnplg.so -install", "vrnxgina.so -install -silent"},
       {"ShellRegister remove", "Pkcs11Install add"},
       true},
      {"",
       false,
       true,
       {"vrncsp.so -addcardsregistry", "vrnplg.so -install", "vrnxgina.so -uninstall -silent"},
       {"ShellRegister remove", "Pkcs11Install add"},
       true},
      {"[Gina]\nEnable=1\n",
       false,
       false,
       {"vrncsp.so -addcardsregistry", "vrnplg.so -install"},
       {"ShellRegister remove", "Pkcs11Install add"},
       true},
  };
  for (const auto& c : cases) {
    WriteMachine(c.config);
    // Files left by the row before would change this one's outcome, so both optional files go
    // first; remove accepts a missing file. The doubles append to their call file, which therefore
    // needs clearing too.
    std::filesystem::remove(install_ + "vrnxadm");
    std::filesystem::remove(install_ + "vrnxgina.so");
    if (c.admin) testsupport::WriteFile(install_ + "vrnxadm", "program");
    if (c.gina) Place("vrnxgina.so", install_);
    ForgetCalls();
    hookCalls.clear();
    EXPECT_EQ(SetupApplyConfig(), 0) << c.config;
    EXPECT_EQ(Calls(), c.calls) << c.config;
    EXPECT_EQ(hookCalls, c.hooks) << c.config;
    // In the third row StartMenu=0 has to take away the folder that the rows before it created,
    // not merely refrain from making one.
    EXPECT_EQ(std::filesystem::exists(Menu()), c.menu) << c.config;
  }
}

TEST_F(ApplyConfigTest, OnlyTheMachineFileCounts) {
  WriteMachine("");
  // These three zeros turn the rows to removal when they stand in the machine file. In the user
  // file they must change nothing.
  testsupport::WriteConfigFile(false, "[Admin Utility]\nEnableWinlogon=0\nInstallPlugins=0\nStartMenu=0\n");
  SetupApplyConfig();
  EXPECT_EQ(Calls(), (std::vector<std::string>{"vrncsp.so -addcardsregistry", "vrnplg.so -install"}));
  EXPECT_TRUE(std::filesystem::exists(Menu()));
}

TEST_F(ApplyConfigTest, WithoutAMachineFileNothingIsApplied) {
  // A missing machine file is no failure, so the result is still 0. It also differs from a file
  // without the section, for which the defaults are applied.
  EXPECT_EQ(SetupApplyConfig(), 0);
  EXPECT_TRUE(Calls().empty());
  EXPECT_TRUE(hookCalls.empty());
  EXPECT_TRUE(MenuEntries().empty());
}

TEST_F(ApplyConfigTest, ASiblingThatDoesNotVerifyIsNeverLoaded) {
  WriteMachine("");
  FlipByte(install_ + "vrncsp.so");
  SetupApplyConfig();
  // The double writes its marker from a constructor, which runs as soon as the library is loaded.
  // No marker therefore means that the signature was checked before the load, not merely before
  // the call.
  EXPECT_FALSE(Loaded("vrncsp.so"));
  // One refused library does not stop the applying: the plug-in after it still gets its command.
  EXPECT_EQ(Calls(), std::vector<std::string>{"vrnplg.so -install"});
  EXPECT_EQ(
      TraceLines("Setup - Library '" + install_ + "vrncsp.so' refused: its signature does not verify").size(),
      1u);
  EXPECT_FALSE(SetupCallCspEntry("-test"));
}

TEST_F(ApplyConfigTest, ASiblingIsLoadedOncePerProcess) {
  WriteMachine("");
  ASSERT_TRUE(SetupCallPluginEntry("-install"));
  ASSERT_TRUE(SetupCallPluginEntry("-uninstall"));
  // The marker file gains a line for each load, so two calls with a single line show that the
  // second used the library already loaded.
  EXPECT_EQ(Lines(records_ + "/vrnplg.so.loaded").size(), 1u);
  // The double reads this variable at each call, so it also changes the answer of the library
  // loaded above.
  setenv("VRN_TEST_SIBLING_RESULT", "1", 1);
  EXPECT_FALSE(SetupCallPluginEntry("-install")) << "a non-zero answer";
  EXPECT_FALSE(SetupCallGinaEntry("-install -silent")) << "no such library";
  EXPECT_TRUE(SetupAddCardsRegistry()) << "its own result is ignored";
}

TEST_F(ApplyConfigTest, TheTrayIconSettingIsPostedToTheTaskbar) {
  std::string path;
  FindTaskbarWindow(&path);
  platform::CTaskbarReceiver taskbar;
  // Listening has to begin before the configuration is applied, or the posted command would find
  // no receiver.
  ASSERT_TRUE(taskbar.Open(path));
  for (const auto& [config, code] : std::vector<std::pair<std::string, uint32_t>>{
           {"", 20}, {"[Admin Utility]\nTaskbarIcon=0\n", 19}, {"[Admin Utility]\nTaskbarIcon=1\n", 20}}) {
    WriteMachine(config);
    SetupApplyConfig();
    // The parameter starts at 1, so the 0 expected below has to come from the message.
    uint32_t got = 0, parameter = 1;
    ASSERT_TRUE(taskbar.Receive(2000, &got, &parameter)) << config;
    EXPECT_EQ(got, code) << config;
    EXPECT_EQ(parameter, 0u) << config;
  }
}

TEST_F(ApplyConfigTest, TheStartMenuIsRebuiltWithItsFourEntries) {
  WriteMachine("");
  ASSERT_TRUE(SetupCreateStartMenu());
  // The install folder has a space in its name, so the program stands in quotes on the Exec line;
  // ExecOf must give it back as one word.
  const std::string host = install_ + "vrn";
  EXPECT_EQ(ExecOf("about.desktop"), (std::vector<std::string>{host, "-about"}));
  EXPECT_EQ(ExecOf("help.desktop"), (std::vector<std::string>{host, "-help"}));
  EXPECT_EQ(ExecOf("admin.desktop"), (std::vector<std::string>{host, "-admin"}));
  EXPECT_EQ(ExecOf("start.desktop"), (std::vector<std::string>{host, "-start"}));
  // The current language's name and comment, then each language's, for
  // every user's desktop.
  EXPECT_EQ(testsupport::ReadFile(Menu() + "help.desktop"),
            "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Help\n"
            "Name[de]=Hilfe\nName[en]=Help\nName[fr]=Aide\nName[nn]=Hjelp\nName[nb]=Hjelp\nName[no]=Hjelp\n"
            "Name[pl]=Pomoc\nName[pt]=Ajuda\nName[sv]=Hj\u00e4lp\nName[tr]=Yard\u0131m\n"
            "Comment=Read the help of the smart card software\n"
            "Comment[de]=Hilfe zur Chipkarten-Software lesen\n"
            "Comment[en]=Read the help of the smart card software\n"
            "Comment[fr]=Lire l'aide du logiciel de carte \u00e0 puce\n"
            "Comment[nn]=Les hjelpa til smartkortprogrammet\nComment[nb]=Les hjelpa til smartkortprogrammet\n"
            "Comment[no]=Les hjelpa til smartkortprogrammet\n"
            "Comment[pl]=Przeczytaj pomoc oprogramowania kart inteligentnych\n"
            "Comment[pt]=Ler a ajuda do software do cart\u00e3o inteligente\n"
            "Comment[sv]=L\u00e4s hj\u00e4lpen f\u00f6r smartkortsprogrammet\n"
            "Comment[tr]=Ak\u0131ll\u0131 kart yaz\u0131l\u0131m\u0131n\u0131n yard\u0131m\u0131n\u0131 oku\n"
            "Exec=\"" +
                host + "\" -help\nIcon=vrn\nCategories=System;Security;\n");

  // Again: the same four files, untouched; anything else in the folder goes.
  std::vector<ino_t> inodes;
  // A file replaced by a new one gets another inode, so equal lists show that the four files were
  // not exchanged. MenuEntries is sorted, which keeps both lists in the same order.
  for (const std::string& name : MenuEntries()) inodes.push_back(Inode(Menu() + name));
  testsupport::WriteFile(Menu() + "Old entry.desktop", "[Desktop Entry]\n");
  std::filesystem::create_directories(Menu() + "sub/folder");
  ASSERT_TRUE(SetupCreateStartMenu());
  std::vector<ino_t> again;
  for (const std::string& name : MenuEntries()) again.push_back(Inode(Menu() + name));
  EXPECT_EQ(again, inodes);
  EXPECT_EQ(MenuEntries().size(), 4u);

  // With the administration program installed its entry starts it.
  testsupport::WriteFile(install_ + "vrnxadm", "program");
  ASSERT_TRUE(SetupCreateStartMenu());
  EXPECT_EQ(ExecOf("admin.desktop"), std::vector<std::string>{install_ + "vrnxadm"});

  // The names and comments in the current language; the file names stay.
  Language().SelectLanguage("Deutsch");
  ASSERT_TRUE(SetupCreateStartMenu());
  EXPECT_EQ(MenuEntries(),
            (std::set<std::string>{"about.desktop", "help.desktop", "admin.desktop", "start.desktop"}));
  const std::string start = testsupport::ReadFile(Menu() + "start.desktop");
  EXPECT_NE(start.find("\nName=Zertifikatsübertragung starten\n"), std::string::npos) << start;
  EXPECT_NE(
      start.find("\nComment=Übertragung der Zertifikate der Chipkarte in Ihren Zertifikatspeicher starten\n"),
      std::string::npos)
      << start;

  ASSERT_TRUE(SetupRemoveStartMenu());
  EXPECT_FALSE(std::filesystem::exists(Menu()));
  // The folder above the menu must survive the removal. Menu() ends in a slash, which is cut off
  // first so that FolderOf gives the parent.
  EXPECT_TRUE(std::filesystem::exists(platform::FolderOf(Menu().substr(0, Menu().size() - 1))));
}

TEST_F(ApplyConfigTest, DesktopFileNamesArePlainAscii) {
  // Letters, digits, dots, underscores and dashes stay, and each other byte becomes a dash: ü and
  // ß take two bytes each in UTF-8, so Grüße turns into Gr----e. The names . and .. would mean the
  // folder itself or its parent and become empty, while ..x is an ordinary name and stays.
  const struct {
    const char* text;
    const char* name;
  } cases[] = {{"vrn", "vrn"},
               {"My Suite 2", "My-Suite-2"},
               {"Grüße", "Gr----e"},
               {"a/b", "a-b"},
               {"", ""},
               {".", ""},
               {"..", ""},
               {"..x", "..x"},
               {"v_1.0-x", "v_1.0-x"},
               {"tab\there", "tab-here"}};
  for (const auto& c : cases) EXPECT_EQ(SetupDesktopName(c.text), c.name) << c.text;
  EXPECT_EQ(SetupStartMenuFolder(), platform::MachinePath("/usr/share/applications/") + Brand().prefix + "/")
      << "the machine's menu for the administrator, named by the prefix";
}

TEST_F(ApplyConfigTest, TheIconGoesIntoTheThemeOfTheMenuAndOutAgain) {
  WriteMachine("");
  // Each size has contents of its own, so a mix-up between them would show. No file is written for
  // 32, and the theme must then have no icon of that size.
  for (int size : {16, 48, 256})
    testsupport::WriteFile(install_ + "vrnxicon" + std::to_string(size) + ".png",
                           "png of " + std::to_string(size));
  const std::string theme = platform::IconThemeFolder(true);
  ASSERT_TRUE(SetupInstallIcons(true));
  for (int size : {16, 48, 256}) {
    // For size 48, vrnxicon48.png of the install folder becomes 48x48/apps/vrn.png in the theme,
    // matching the name in the menu entries' Icon=vrn.
    const std::string icon = theme + std::to_string(size) + "x" + std::to_string(size) + "/apps/vrn.png";
    EXPECT_EQ(testsupport::ReadFile(icon), "png of " + std::to_string(size)) << icon;
  }
  EXPECT_FALSE(std::filesystem::exists(theme + "32x32/apps/vrn.png")) << "a size the folder lacks";
  const ino_t first = Inode(theme + "48x48/apps/vrn.png");
  ASSERT_TRUE(SetupInstallIcons(true));
  EXPECT_EQ(Inode(theme + "48x48/apps/vrn.png"), first) << "unchanged icons are left as they are";
  ASSERT_TRUE(SetupInstallIcons(false));
  for (int size : {16, 48, 256})
    EXPECT_FALSE(
        std::filesystem::exists(theme + std::to_string(size) + "x" + std::to_string(size) + "/apps/vrn.png"));
}

}  // namespace
