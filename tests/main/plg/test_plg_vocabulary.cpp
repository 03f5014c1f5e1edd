// The plug-in vocabulary in process: the allowed-servers guard over a
// machine-file fixture, the guarded and destructive commands, the page's
// PINs, configuration names, "Error" names, version names, the masked
// property traces and the slot and token enumerations.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/base/config.h"
#include "common/base/helper.h"
#include "common/base/resource.h"
#include "main/main_hooks.h"
#include "main/plg/plg.h"
#include "tests/main/main_fixture.h"

namespace {

using maintest::CMainTest;

constexpr const char* kAllowedServers =
    "[AllowedServers]\nhttps://bank.example=1\nhttps://zero.example=0\nhttps://slash.example/app/=1\n"
    "HTTPS://Upper.Example=1\n";
// Both lines would open the guard if the user file counted: user.example is not in the machine
// list at all, and zero.example is 0 there but 1 here. The cases expect both pages to be refused.
constexpr const char* kUserServers = "[AllowedServers]\nhttps://user.example=1\nhttps://zero.example=1\n";

// What the hooks of later modules were asked.
std::vector<std::string> asked;
// The number that Question gives back. In the cases below 1 and 5 let the command run, while 2 and
// 6 refuse it.
int questionAnswer = -1;

int Question(PlgWindow, const char* text) {
  asked.push_back(std::string("question ") + text);
  return questionAnswer;
}

bool RecordSetup(const char* line) {
  asked.push_back(std::string("setup ") + line);
  return true;
}

int RecordApplyConfig() {
  asked.push_back("applyconfig");
  return 0;
}

// The recorders write to globals and the hooks belong to the process, so shared state is put back
// at both ends of a test: the records and the answer in SetUp, the hooks in TearDown.
class VocabularyTest : public CMainTest {
 protected:
  void SetUp() override {
    CMainTest::SetUp();
    UseModule(maintest::kTwoTokens, std::string(kAllowedServers) + maintest::kSecondTokenFile);
    testsupport::WriteConfigFile(false, kUserServers);
    asked.clear();
    questionAnswer = -1;
  }
  void TearDown() override {
    MainHooksSet(MainHooks{});
    CMainTest::TearDown();
  }
};

TEST_F(VocabularyTest, GuardedNamesNeedAPageTheMachineFileAllows) {
  const struct {
    const char* page;  // null: the host reports none
    const char* name;
    bool allowed;
  } cases[] = {
      {nullptr, "Config:Plugin:StartService", true},
      {"https://bank.example/sign.html", "Config:Plugin:StartService", true},
      {"https://bank.example", "ConfigLocal:Plugin:StartService", true},
      {"https://bank.example:8443/x", "Trace", false},
      {"https://bank.example:443/x", "Trace", true},
      {"https://bank.example:1@evil.net/", "Trace", false},
      {"https://user@bank.example/", "Trace", true},
      {"https://bank.example?q=1", "FileName", true},
      {"https://bank.example#top", "Path", true},
      {"https://BANK.example/", "FileSOD", true},
      {"https://bank.example.evil.net/", "Config:Plugin:StartService", false},
      {"https://bank.examplex/", "Trace", false},
      {"https://zero.example/", "Config:Plugin:StartService", false},
      {"https://user.example/", "Config:Plugin:StartService", false},
      {"https://slash.example/app/page.html", "FilePicture", true},
      {"https://slash.example/application", "FilePicture", false},
      {"https://upper.example/", "configglobal:Dialog:Advanced", true},
      {"FILE:///home/user/page.html", "Trace", true},
      {"file:///home/user/page.html", "Export", true},
      {"https://other.example/", "Password", true},
      {"https://other.example/", "DataToBeSigned", true},
      {"https://other.example/", "Configuration", false},
      {"https://other.example/", "FileDG1", false},
      {"https://other.example/", "Install", false},
      {"https://other.example/", "uninstall", false},
      {"https://other.example/", "ApplyConfig", false},
      {"https://bank.example/", "ApplyConfig", true},
  };
  // Each row needs a new CPlg, because an object holds on to the first non-empty Server it is
  // given and would judge later rows by the first page.
  for (const auto& c : cases) {
    CPlg plg;
    if (c.page != nullptr) plg.SetProperty("Server", c.page);
    EXPECT_EQ(plg.IsAllowed(c.name), c.allowed) << (c.page != nullptr ? c.page : "no page") << " " << c.name;
    plg.Finalize();
  }
}

// The calls that reach the recording hooks are counted as well, since a result of 6 alone would
// not show that nothing ran. Without a page, as in the last row, the guard lets the command
// through.
TEST_F(VocabularyTest, TheGuardedCommandsFromARefusedPageAnswerSixAndRunNothing) {
  MainHooks hooks;
  hooks.setupMain = RecordSetup;
  hooks.setupApplyConfig = RecordApplyConfig;
  MainHooksSet(hooks);
  const struct {
    const char* page;
    const char* command;
    int32_t result;
    size_t setups;
  } cases[] = {
      {"https://other.example/", "Install", 6, 0},
      {"https://other.example/", "Uninstall", 6, 0},
      {"https://other.example/", "Export", 6, 0},
      {"https://other.example/", "ApplyConfig", 6, 0},
      {"https://bank.example/", "ApplyConfig", 0, 1},
      {"https://bank.example/", "Install", 1, 1},
      {nullptr, "Uninstall", 1, 1},
  };
  for (const auto& c : cases) {
    asked.clear();
    CPlg plg;
    if (c.page != nullptr) plg.SetProperty("Server", c.page);
    EXPECT_EQ(plg.Invoke(c.command), c.result) << c.command;
    EXPECT_EQ(asked.size(), c.setups) << c.command;
    plg.Finalize();
  }
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back(), "setup -uninstall -silent");
}

// Each row invokes one command and checks whether it ran, whether the user was asked and what the
// question said. From a page that is not listed, a destructive command needs a consenting answer;
// from a listed page, or without a page, it runs unasked.
TEST_F(VocabularyTest, DestructiveCommandsFromARefusedPageAreAskedOfTheUserFirst) {
  MainHooks hooks;
  hooks.question = Question;
  // "Second" is the soft token's label; "Fresh" names none.
  const struct {
    const char* page;
    const char* command;
    const char* renewMode;
    // Sent as TokenLabel. CreateRequest runs unasked with an empty label but asks with Second, and
    // the label a/b appears in the question as a_b.
    const char* label;
    // False installs no hooks at all: with no way to ask, the command is refused with 6 and does
    // not run.
    bool questionHook;
    int answer;
    bool runs;  // else refused with 6
    bool asks;
    const char* named;  // what the question names besides the page, in quotes
    const char* also;
  } cases[] = {
      {"https://other.example/", "DeleteToken", "1", "", false, 0, false, false, "", ""},
      {"https://other.example/", "DeleteToken", "1", "", true, 2, false, true, "DeleteToken", ""},
      {"https://other.example/", "DeleteToken", "1", "", true, 6, false, true, "DeleteToken", ""},
      {"https://other.example/", "DeleteToken", "1", "", true, 1, true, true, "DeleteToken", ""},
      {"https://other.example/", "DestroyObject", "1", "", true, 5, true, true, "DestroyObject", ""},
      {"https://other.example/", "deletecertificate", "1", "", true, 2, false, true, "deletecertificate", ""},
      {"https://other.example/", "InitToken", "1", "", true, 2, false, true, "InitToken", ""},
      {"https://other.example/", "ResetToken", "1", "", true, 2, false, true, "ResetToken", ""},
      {"https://other.example/", "CryptFormat", "1", "", true, 2, false, true, "CryptFormat", ""},
      {"https://other.example/", "CreateToken", "3", "Second", true, 2, false, true, "CreateToken", "Second"},
      {"https://other.example/", "CreateToken", "1", "Second", true, 2, false, true, "Second", ""},
      {"https://other.example/", "CreateToken", "0", "Second", false, 0, false, false, "", ""},
      {"https://other.example/", "CreateToken", "1", "Fresh", true, 2, false, true, "Fresh", ""},
      {"https://other.example/", "CreateToken", "1", "a/b", true, 2, false, true, "a_b", ""},
      {"https://other.example/", "CreateRequest", "1", "Second", true, 2, false, true, "CreateRequest",
       "Second"},
      {"https://other.example/", "CreateRequest", "1", "", true, 2, true, false, "", ""},
      {"https://bank.example:1@evil.net/", "CreateToken", "2", "Second", true, 2, false, true, "Second", ""},
      {"https://other.example/", "CreateObject", "1", "", true, 2, true, false, "", ""},
      {"https://bank.example/", "DeleteToken", "1", "", true, 2, true, false, "", ""},
      {"https://bank.example/", "CreateToken", "3", "Fresh", true, 2, true, false, "", ""},
      {nullptr, "DeleteToken", "1", "", true, 2, true, false, "", ""},
  };
  for (const auto& c : cases) {
    asked.clear();
    questionAnswer = c.answer;
    MainHooksSet(c.questionHook ? hooks : MainHooks{});
    // Whether a command ran is read from the trace. Command names repeat among the rows, so a line
    // left by an earlier row would pass for this one's.
    std::filesystem::remove(trace_);
    CPlg plg;
    if (c.page != nullptr) plg.SetProperty("Server", c.page);
    plg.SetProperty("RenewMode", c.renewMode);
    plg.SetProperty("TokenLabel", c.label);
    const int32_t result = plg.Invoke(c.command);
    // A command that ran traces its result; a refused one answers 6 first.
    const bool ran = !TraceLines(std::string("Plg - Invoke '") + c.command + "'").empty();
    EXPECT_EQ(ran, c.runs) << c.command << " answered " << c.answer;
    // Only a refusal has a fixed result. What a command answers once it has run is not the subject
    // here, so that number is not compared.
    if (!c.runs) {
      EXPECT_EQ(result, 6) << c.command;
    }
    EXPECT_EQ(asked.size(), c.asks ? 1u : 0u) << c.command;
    if (c.asks && !asked.empty()) {
      // The page by its origin, never its userinfo or path.
      const std::string origin =
          std::strstr(c.page, "evil.net") != nullptr ? "https://evil.net " : "https://other.example ";
      EXPECT_NE(asked[0].find(origin), std::string::npos) << asked[0];
      EXPECT_EQ(asked[0].find("bank.example"), std::string::npos) << asked[0];
      // The closing quote is part of the search, so the name has to end there and a longer name
      // that begins the same does not match.
      EXPECT_NE(asked[0].find(std::string(c.named) + "\""), std::string::npos) << asked[0];
      if (c.also[0] != '\0') {
        EXPECT_NE(asked[0].find(std::string(c.also) + "\""), std::string::npos) << asked[0];
      }
      if (std::strcmp(c.label, "Fresh") == 0) {
        EXPECT_EQ(asked[0].find(c.command), std::string::npos) << "a new token's question " << asked[0];
      }
    }
    plg.Finalize();
  }
}

TEST_F(VocabularyTest, ARefusedPagesPinsAreKeptButNotGivenForLogins) {
  // The difference shows when the PINs are read: all three getters give null for the page that is
  // not listed. No page at all counts as allowed, as it does for the guarded names.
  const struct {
    const char* page;
    bool given;
  } cases[] = {{"https://other.example/", false}, {"https://bank.example/", true}, {nullptr, true}};
  for (const auto& c : cases) {
    CPlg plg;
    if (c.page != nullptr) plg.SetProperty("Server", c.page);
    plg.SetProperty("Password", "1234");
    plg.SetProperty("NewPassword", "5678");
    plg.SetProperty("UnlockPassword", "0000");
    EXPECT_EQ(plg.Password() != nullptr, c.given);
    EXPECT_EQ(plg.NewPassword() != nullptr, c.given);
    EXPECT_EQ(plg.UnlockPasswordText() != nullptr, c.given);
    if (c.given) {
      EXPECT_STREQ(plg.Password(), "1234");
    }
    plg.Finalize();
  }
}

// The empty text does not count as an address, and the third call changes nothing, so the page
// stays other.example and Trace is refused. If the last address won, a page could rename itself to
// a listed one.
TEST_F(VocabularyTest, TheFirstNonEmptyServerIsThePageAddress) {
  CPlg plg;
  plg.SetProperty("Server", "");
  plg.SetProperty("Server", "https://other.example/");
  plg.SetProperty("Server", "https://bank.example/");
  EXPECT_FALSE(plg.IsAllowed("Trace"));
  plg.Finalize();
}

// No Server is set, so the guard lets these names through. The prefix decides which file is
// written but makes no difference to reading: the user's value wins, and the machine's fills in
// where the user file has none.
TEST_F(VocabularyTest, ConfigurationNamesWriteTheirFileAndReadTheUserFileFirst) {
  CPlg plg;
  plg.SetProperty("ConfigLocal:Plugin:Local", "1");
  plg.SetProperty("ConfigGlobal:Plugin:Global", "2");
  plg.SetProperty("Config:Plugin:Plain", "3");
  plg.SetProperty("ConfigLocal:Links:http://a:b", "colons");
  plg.SetProperty("ConfigLocal:NoKey", "x");
  plg.SetProperty("ConfigGlobal:Plugin:Hidden", "machine");
  plg.SetProperty("ConfigLocal:Plugin:Hidden", "user");
  plg.SetProperty("ConfigLocal:Plugin:Broken", "a\nb");
  const struct {
    const char* name;
    const char* value;  // null: none
  } cases[] = {
      {"Config:Plugin:Local", "1"},       {"ConfigGlobal:Plugin:Local", "1"},
      {"ConfigLocal:Plugin:Global", "2"}, {"config:plugin:global", "2"},
      {"ConfigGlobal:Plugin:Plain", "3"}, {"Config:Links:http://a:b", "colons"},
      {"Config:NoKey", nullptr},          {"ConfigGlobal:Plugin:Hidden", "user"},
      {"Config:Plugin:Missing", nullptr}, {"Config:Plugin:Broken", nullptr},
  };
  for (const auto& c : cases) maintest::ExpectText(plg.GetProperty(c.name), c.value, c.name);
  char text[16] = {};
  // Asks the machine file directly, because GetProperty would give the same 2 from either file.
  EXPECT_EQ(ConfigGetStringFromMachine("Plugin", "Global", text, sizeof text), kConfigOk);
  EXPECT_STREQ(text, "2");
  plg.Finalize();
}

TEST_F(VocabularyTest, AdministratorOnlyKeysOfTheMachineFileNeedAnAdministrator) {
  if (geteuid() == 0) GTEST_SKIP() << "root is an administrator; the program test runs as another user";
  char path[1024];
  ConfigGetPath(ConfigFile::Machine, path, sizeof path);
  const std::string folder = std::filesystem::path(path).parent_path();
  // Without write permission on this folder an ordinary user is no administrator here, and the
  // assertion that follows makes sure of it before the property is set. The permission is given
  // back at the end, as files could otherwise be neither made nor deleted in the folder.
  ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
  ASSERT_FALSE(HelperIsAdministrator());
  CPlg plg;
  plg.SetProperty("ConfigGlobal:Admin Utility:TaskbarIcon", "0");
  EXPECT_EQ(TraceLines("Plg - Config modify will require administrator").size(), 1u);
  chmod(folder.c_str(), 0755);
  plg.Finalize();
}

// The number is decimal: 224 is 0xe0, the code of CKR_TOKEN_NOT_PRESENT. A code without a name
// comes out as eight hexadecimal digits, so 12345678 gives 0x00bc614e.
TEST_F(VocabularyTest, ErrorNamesAreThePkcs11NamesOfTheCodes) {
  CPlg plg;
  const struct {
    const char* name;
    const char* text;
  } cases[] = {
      {"Error0", "CKR_OK"},
      {"Error6", "CKR_FUNCTION_FAILED"},
      {"Error224", "CKR_TOKEN_NOT_PRESENT"},
      {"error160", "CKR_PIN_INCORRECT"},
      {"Error12345678", "0x00bc614e"},
  };
  for (const auto& c : cases) EXPECT_STREQ(plg.GetProperty(c.name), c.text) << c.name;
  plg.Finalize();
}

TEST_F(VocabularyTest, VersionNamesASiblingByItsPlainNameOnly) {
  std::filesystem::create_symlink(VRN_MAIN_LIBRARY, tree_.Path("lib/vrn.so"));
  CPlg plg;
  // Empty and none differ. An empty text answers a name of the accepted form that has no version
  // to read, such as VRN.so where the file system tells letter case apart. None answers a name
  // that is not a plain vrn name, because of another beginning, a slash, a backslash or two dots
  // in a row. The spaces after Version may be missing or repeated.
  const struct {
    const char* name;
    const char* version;  // null: none
  } cases[] = {
      {"Version vrn.so", "01000000"},     {"Versionvrn.so", "01000000"}, {"Version   VRN.so", ""},
      {"Version vrnp11.so", ""},          {"Version vrnnothing.so", ""}, {"Version x.so", nullptr},
      {"Version vrn/../vrn.so", nullptr}, {"Version vrn..so", nullptr},  {"Version vrn\\x.so", nullptr},
  };
  for (const auto& c : cases) maintest::ExpectText(plg.GetProperty(c.name), c.version, c.name);
  plg.Finalize();
}

// Every deliverable carries its version record, read by the suite's own
// reader through the plug-in's "Version" of a sibling, and names the file it
// was built as.
TEST_F(VocabularyTest, EveryDeliverableAnswersItsVersionAndItsOwnName) {
  std::vector<std::string> files;
  // Cuts names off the front. At the last one find gives npos, substr takes the whole rest, and
  // the emptied list ends the loop: "a,b" yields a, then b.
  for (std::string list = VRN_DELIVERABLES; !list.empty();) {
    const size_t comma = list.find(',');
    files.push_back(list.substr(0, comma));
    list = comma == std::string::npos ? "" : list.substr(comma + 1);
  }
  ASSERT_EQ(files.size(), 7u);
  std::vector<std::string> names;
  for (const std::string& file : files) {
    const std::string name = std::filesystem::path(file).filename().string();
    names.push_back(name);
    // create_symlink throws when the name is already taken, while remove accepts that there is
    // nothing to delete.
    std::filesystem::remove(tree_.Path("lib/" + name));
    std::filesystem::create_symlink(file, tree_.Path("lib/" + name));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"vrn.so", "vrn", "vrnp11.so", "vrncsp.so", "vrnplg.so",
                                             "vrnxadm", "vrnxregsvr"}));
  CPlg plg;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    maintest::ExpectText(plg.GetProperty(("Version " + name).c_str()), "01000000", name.c_str());
    char original[64] = {};
    // The version is the same for all the files, so it would not reveal a record mixed up with
    // another file's; the original file name does.
    EXPECT_TRUE(HelperGetVersionString(tree_.Path("lib/" + name).c_str(), "OriginalFilename", original,
                                       sizeof original));
    EXPECT_STREQ(original, name.c_str());
  }
  plg.Finalize();
}

// The secret values all begin with S3cret, so one search of the trace covers them. Password is
// traced as empty, without even its length, and Key only as a count, 14 for S3cretKeyBytes. Label
// appears in full, which proves that the trace was being written.
TEST_F(VocabularyTest, TracesShowNoPasswordKeyOrAttributeValue) {
  CPlg plg;
  plg.SetProperty("Password", "S3cretPin");
  plg.SetProperty("OneTimePassword", "S3cretOtp");
  plg.SetProperty("Key", "S3cretKeyBytes");
  plg.SetProperty("TokenData", "S3cretToken");
  plg.SetProperty("CKA_VALUE", "S3cretValue");
  plg.SetProperty("Label", "visible");
  EXPECT_EQ(testsupport::ReadFile(trace_).find("S3cret"), std::string::npos);
  EXPECT_EQ(TraceLines("Plg - Set property 'Password'=''").size(), 1u);
  EXPECT_EQ(TraceLines("Plg - Set property 'Key' (14 characters)").size(), 1u);
  EXPECT_EQ(TraceLines("Plg - Set property 'CKA_VALUE' (11 characters)").size(), 1u);
  EXPECT_EQ(TraceLines("Plg - Set property 'Label'='visible'").size(), 1u);
  plg.Finalize();
}

TEST_F(VocabularyTest, TheTracePropertyTakesPathsUpTo259Characters) {
  CPlg plg;
  const std::string other = tree_.Path("other.txt");
  plg.SetProperty("Trace", (std::string(260, 'x')).c_str());
  plg.SetProperty("Trace", other.c_str());
  plg.GetProperty("Error0");
  EXPECT_NE(testsupport::ReadFile(other).find("Plg - Get property 'Error0'='CKR_OK'"), std::string::npos);
  // Reading a property leaves a trace line, so each read probes where the trace goes. Error0 had
  // to land in other.txt; after the empty path Error6 must not.
  plg.SetProperty("Trace", "");
  plg.GetProperty("Error6");
  EXPECT_EQ(testsupport::ReadFile(other).find("Error6"), std::string::npos);
  plg.Finalize();
}

TEST_F(VocabularyTest, EnumerationsSkipPlaceholdersAndSlotsWithoutATokenOfTheirKind) {
  UseModule(
      "[slot 1]\nlabel = One\n[slot 2]\ndescription = Reader 2\ntoken = no\n[slot 3]\nlabel = Three\n"
      "[slot 4]\ndescription = Empty Slot\ntoken = no\n[slot 100]\ndescription = Soft Slot 100\nlabel = "
      "Soft\n",
      maintest::kSecondTokenFile);
  CPlg plg;
  // The index counts records, not slot numbers. Slot leaves out the placeholder 4, so index 3 is
  // slot 100, but it keeps the reader 2 with an empty label. The token lists drop slot 2 as well,
  // so TokenCard 1 is slot 3. Past the end, and for the unknown SlotX, there is no record.
  const struct {
    const char* name;
    int index;
    const char* record;  // null: none
  } cases[] = {
      {"Slot", 0, "1;Test Reader;One"},
      {"Slot", 1, "2;Reader 2;"},
      {"Slot", 3, "100;Soft Slot 100;Soft"},
      {"Slot", 4, nullptr},
      {"SlotCard", 2, "3;Test Reader;Three"},
      {"slotcard", 3, nullptr},
      {"SlotSoft", 0, "100;Soft Slot 100;Soft"},
      {"SlotSoft", 1, nullptr},
      {"SlotX", 0, nullptr},
      {"TokenCard", 0, "1;One;;Test Maker;Test Model 1.0;;4;8;3"},
      {"TokenCard", 1, "3;Three;;Test Maker;Test Model 1.0;;4;8;3"},
      {"TokenCard", 2, nullptr},
      {"Token", 0, "1;One;;Test Maker;Test Model 1.0;;4;8;3"},
      {"Token", 1, "3;Three;;Test Maker;Test Model 1.0;;4;8;3"},
      {"Token", 2, "100;Soft;0001;Test Maker;Test Model 1.0;/x/second.tkn;4;8;3"},
      {"TokenSoft", 0, "100;Soft;0001;Test Maker;Test Model 1.0;/x/second.tkn;4;8;3"},
      {"TokenSoft", 1, nullptr},
  };
  for (const auto& c : cases)
    maintest::ExpectText(plg.EnumProperty(c.name, std::to_string(c.index).c_str()), c.record,
                         std::string(c.name) + " " + std::to_string(c.index));
  EXPECT_STREQ(plg.GetProperty("ActiveSlot"), "1");
  plg.SetProperty("ActiveSlot", "903");
  EXPECT_STREQ(plg.GetProperty("ActiveSlot"), "903") << "a listed placeholder";
  EXPECT_EQ(plg.GetProperty("TokenInfo"), nullptr);
  plg.Finalize();
}

// A soft slot's token has its record also when the configuration names no
// file for it: the path between the model and the PIN lengths is empty.
TEST_F(VocabularyTest, ASoftSlotWithoutAConfiguredFileHasItsTokensRecord) {
  // Sets the module up again without the machine text that SetUp added, so no file is named for
  // slot 100. The two semicolons after the model in the records below enclose that empty path.
  UseModule(maintest::kTwoTokens);
  CPlg plg;
  plg.SetProperty("ActiveSlot", "100");
  maintest::ExpectText(plg.GetProperty("TokenInfo"), "100;Second;0100;Test Maker;Test Model 1.0;;4;8;3",
                       "TokenInfo");
  maintest::ExpectText(plg.EnumProperty("TokenSoft", "0"), "100;Second;0100;Test Maker;Test Model 1.0;;4;8;3",
                       "TokenSoft 0");
  plg.Finalize();
}

TEST_F(VocabularyTest, APinStateTellsLockedBeforeFinalTryBeforeCountLow) {
  // Three tries take the token through each state: no wrong PIN gives 3, one gives 2 (count low),
  // two give 1 (final try) and three give 0 (locked).
  UseModule("[slot 1]\nlabel = One\ntries = 3\n");
  CPlg plg;
  const char* states[] = {"3", "2", "1", "0"};
  // The state is read before the wrong login of the same round, so round 0 sees the untouched
  // token and round 3 the locked one.
  for (int wrong = 0; wrong < 4; ++wrong) {
    std::string record = plg.GetProperty("TokenInfo");
    EXPECT_EQ(record.substr(record.rfind(';') + 1), states[wrong]) << wrong << " wrong PINs";
    CK_SESSION_HANDLE session = 0;
    // Logs in through the PKCS#11 functions and not through the plug-in. The PIN is passed with
    // its length, so the array needs no terminating zero.
    WrapperPkcs11().OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
    CK_UTF8CHAR wrongPin[] = {'0', '0', '0', '0'};
    WrapperPkcs11().Login(session, CKU_USER, wrongPin, sizeof wrongPin);
    WrapperPkcs11().CloseSession(session);
  }
  plg.Finalize();
}

TEST_F(VocabularyTest, ASuccessfulCommandReadsTheSlotListAgainWhenItsLengthChanged) {
  CPlg plg;
  EXPECT_EQ(plg.SlotList().size(), 3u);
  // The slot goes away without the plug-in being told, and its list stays as it was until a
  // command succeeds. Reset brings it to 2 entries, the failing NoSuchCommand leaves it at 2
  // although slot 100 is back, and the last reset brings it to 3.
  Control("unplug 100");
  EXPECT_EQ(plg.Invoke("Reset"), 0);
  EXPECT_EQ(plg.SlotList().size(), 2u);
  Control("plug 100");
  EXPECT_EQ(plg.Invoke("NoSuchCommand"), 1);
  EXPECT_EQ(plg.SlotList().size(), 2u) << "only after success";
  EXPECT_EQ(plg.Invoke("reset"), 0);
  EXPECT_EQ(plg.SlotList().size(), 3u);
  plg.Finalize();
}

}  // namespace
