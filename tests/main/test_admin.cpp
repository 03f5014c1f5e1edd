// The administration entry in process: the settings record, the two
// command tables (through a recording runner, with the second bracketed by
// the wrapper), the command trace without its secrets, secrets read from
// standard input, the argument helpers and what "-view" deletes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/base/brand.h"
#include "common/base/config.h"
#include "common/base/language.h"
#include "main/admin.h"
#include "main/admin_commands.h"
#include "main/admin_tests.h"
#include "main/main_hooks.h"
#include "main/res/text_ids.h"
#include "main/secret_text.h"
#include "platform/folders.h"
#include "platform/taskbar_channel.h"
#include "platform/ui.h"
#include "tests/main/main_fixture.h"

namespace {

using maintest::CMainTest;

// ---- the settings record ----

struct SettingsCase {
  const char* name;
  // Written with WriteConfigFile(true, ...), the machine file; user goes in with false, the user
  // file. Each row writes both before it reads the settings.
  const char* machine;
  const char* user;
  // The whole record, not just the field the row is about, so a key that disturbs another setting
  // shows up too.
  AdminSettingsRecord expected;
};

// What a configuration that sets none of the keys must give. This is not the record before any
// configuration was read: that one has initChangePin false and taskbarMenuMode 0. Fields not
// assigned here keep the record's own initial values.
AdminSettingsRecord Defaults() {
  AdminSettingsRecord s;
  s.initChangePin = true;
  s.disableNonRep = true;
  s.taskbarMenuMode = 0xFFFF;
  s.overWrite = true;
  s.taskbarIcon = true;
  s.netControlEnable = true;
  s.netControlAsk = true;
  return s;
}

// Starts from Defaults() and applies one change, so a row names only how it differs. With a change
// that sets keepCertificates, for example, the expected record still has taskbarMenuMode 0xFFFF
// and overWrite true.
template <typename Change>
AdminSettingsRecord With(Change change) {
  AdminSettingsRecord s = Defaults();
  change(s);
  return s;
}

// Compares field by field, and with EXPECT rather than ASSERT, so one row reports every field that
// differs under its name. A field added to the record is compared only once it has a line here.
void ExpectSame(const AdminSettingsRecord& a, const AdminSettingsRecord& b, const char* name) {
  EXPECT_EQ(a.initChangePin, b.initChangePin) << name;
  EXPECT_EQ(a.movingDisabled, b.movingDisabled) << name;
  EXPECT_EQ(a.disableNonRep, b.disableNonRep) << name;
  EXPECT_EQ(a.keepCertificates, b.keepCertificates) << name;
  EXPECT_EQ(a.taskbarMenuMode, b.taskbarMenuMode) << name;
  EXPECT_EQ(a.overWrite, b.overWrite) << name;
  EXPECT_EQ(a.taskbarIcon, b.taskbarIcon) << name;
  EXPECT_STREQ(a.helpLink, b.helpLink) << name;
  EXPECT_EQ(a.netControlEnable, b.netControlEnable) << name;
  EXPECT_EQ(a.netControlAsk, b.netControlAsk) << name;
  EXPECT_EQ(a.dialogAdvanced, b.dialogAdvanced) << name;
  EXPECT_EQ(a.checkCardExpire, b.checkCardExpire) << name;
}

// A switch is true for the value 1 alone: InitChangePin=2 gives false although its default is
// true, and KeepCertificates=5 stays false. Enable is stored inverted: absent or 1 leaves
// movingDisabled false, while 0 and 2 set it. TaskbarMenuMode and CheckCardExpire are taken as
// numbers, section and key names match in either case, and a value in the user file goes before
// the machine's.
TEST_F(CMainTest, SettingsTakeTheirDefaultsAndAreTrueForTheValueOneOnly) {
  const std::string longLink(300, 'h');
  const SettingsCase cases[] = {
      {"nothing set", "[Trace]\n", "", Defaults()},
      {"InitChangePin 2 is false", "[CSP]\nInitChangePin=2\n", "",
       With([](auto& s) { s.initChangePin = false; })},
      {"InitChangePin 1 stays true", "[CSP]\nInitChangePin=1\n", "", Defaults()},
      {"Enable 2 disables moving", "[CSP]\nEnable=2\n", "", With([](auto& s) { s.movingDisabled = true; })},
      {"Enable 0 disables moving", "[CSP]\nEnable=0\n", "", With([](auto& s) { s.movingDisabled = true; })},
      {"Enable 1 moves", "[CSP]\nEnable=1\n", "", Defaults()},
      {"KeepCertificates 1", "[CSP]\nKeepCertificates=1\n", "",
       With([](auto& s) { s.keepCertificates = true; })},
      {"KeepCertificates 5 is false", "[CSP]\nKeepCertificates=5\n", "", Defaults()},
      {"DisableNonRep 0", "[csp]\ndisablenonrep=0\n", "", With([](auto& s) { s.disableNonRep = false; })},
      {"OverWrite text", "[CSP]\nOverWrite=yes\n", "", With([](auto& s) { s.overWrite = false; })},
      {"menu mode and expiry", "[Admin Utility]\nTaskbarMenuMode=5\nCheckCardExpire=30\nTaskbarIcon=0\n", "",
       With([](auto& s) {
         s.taskbarMenuMode = 5;
         s.checkCardExpire = 30;
         s.taskbarIcon = false;
       })},
      {"net control and dialog", "[NetControl]\nEnable=0\nAsk=2\n[Dialog]\nAdvanced=1\n", "",
       With([](auto& s) {
         s.netControlEnable = false;
         s.netControlAsk = false;
         s.dialogAdvanced = true;
       })},
      {"the user file first", "[CSP]\nKeepCertificates=0\n", "[CSP]\nKeepCertificates=1\n",
       With([](auto& s) { s.keepCertificates = true; })},
  };
  // All rows fill the same record, one after another, so they also show that AdminInitialize puts
  // back defaults. The DisableNonRep=0 row leaves false behind, and the next row, which does not
  // name the key, expects true again.
  for (const SettingsCase& c : cases) {
    testsupport::WriteConfigFile(true, c.machine);
    testsupport::WriteConfigFile(false, c.user);
    AdminInitialize();
    ExpectSame(AdminSettings(), c.expected, c.name);
  }
}

TEST_F(CMainTest, TheHelpLinkIsCutAt255Characters) {
  testsupport::WriteConfigFile(true, "[Links]\nHelp=" + std::string(300, 'h') + "\n");
  AdminInitialize();
  // Building a std::string reads up to the terminator, so equality shows both the length of 255
  // and that the shortened link is still terminated.
  EXPECT_EQ(std::string(AdminSettings().helpLink), std::string(255, 'h'));
}

// The first call must come before any configuration is written, and on a record no earlier test
// has filled, or the all-zero checks mean nothing.
TEST_F(CMainTest, WithoutAnyConfigurationTheRecordStaysAsItWas) {
  AdminInitialize();
  AdminSettingsRecord never = AdminSettings();
  EXPECT_FALSE(never.initChangePin) << "all zero until a configuration was read";
  EXPECT_EQ(never.taskbarMenuMode, 0u);
  testsupport::WriteConfigFile(true, "[CSP]\nKeepCertificates=1\n");
  AdminInitialize();
  EXPECT_TRUE(AdminSettings().keepCertificates);
  char path[1024];
  ConfigGetPath(ConfigFile::Machine, path, sizeof path);
  // With the machine file gone and no user file written, there is nothing to read.
  // KeepCertificates is the telling field here: it is true now, and both the defaults and a zeroed
  // record would have it false.
  std::filesystem::remove(path);
  AdminInitialize();
  EXPECT_TRUE(AdminSettings().keepCertificates) << "kept when no file can be opened";
}

// ---- the tables ----

struct MatchCase {
  const char* line;
  // Which table is searched: false for the first, true for the second. "-start" has no row in the
  // first and one in the second.
  bool second;
  const char* word;  // null: no row
  // The rest of the line from the row's argumentAt on, including a blank where the word itself
  // does not end in one, as in " -silent" after "-install".
  const char* argument;
};

// A row may compare fewer characters than its word has. "-admin" matches on its first five, so
// "-admi" finds it and "-admin 3" leaves the argument "n 3". Words that end in a blank need it:
// "-view" and "-tokens" find nothing. "-loadbrand " is looser, taking the line without the blank
// or with another character there. "-applyconfig" and "-start" must be the whole line, and the
// empty line has a row of its own in the second table.
TEST(AdminTables, WordsMatchOverTheirLengthsWithoutRegardToCase) {
  const MatchCase cases[] = {
      {"-help", false, "-help", ""},
      {"-HELP", false, "-help", ""},
      {"-helpme", false, "-help", "me"},
      {"-admi", false, "-admin", ""},
      {"-admin 3", false, "-admin", "n 3"},
      {"-Administrator", false, "-admin", "nistrator"},
      {"-view /tmp/a", false, "-view ", "/tmp/a"},
      {"-view", false, nullptr, nullptr},
      {"-viewnodelete /tmp/a", false, "-viewnodelete ", "/tmp/a"},
      {"-VIEWNODELETE x", false, "-viewnodelete ", "x"},
      {"-testload", false, "-testload", ""},
      {"-crlf f.txt", false, "-crlf ", "f.txt"},
      {"-decrypt -f a.p7m -p 1", false, "-decrypt ", "-f a.p7m -p 1"},
      {"-install -silent", false, "-install", " -silent"},
      {"-uninstall", false, "-uninstall", ""},
      {"-applyconfig", false, "-applyconfig", ""},
      {"-ApplyConfig", false, "-applyconfig", ""},
      {"-applyconfig now", false, nullptr, nullptr},
      {"-signlibrary /x.so 1234", false, "-signlibrary ", "/x.so 1234"},
      {"-eventlog 160 a b", false, "-eventlog ", "160 a b"},
      {"-loadbrand -name X", false, "-loadbrand ", "-name X"},
      {"-loadbrandX-name", false, "-loadbrand ", "-name"},
      {"-loadbrand", false, "-loadbrand ", ""},
      {"-extractbrand", false, "-extractbrand", ""},
      {"-loadconfig", false, "-loadconfig", ""},
      {"-extractconfig", false, "-extractconfig", ""},
      {"-refresh", false, "-refresh", ""},
      {"-start", false, nullptr, nullptr},
      {"-inittoken -slotid 1", true, "-inittoken", " -slotid 1"},
      {"-enterpin 3", true, "-enterpin ", "3"},
      {"-changepin abc", true, "-changepin ", "abc"},
      {"-unlockpin 2", true, "-unlockpin ", "2"},
      {"-selectcert", true, "-selectcert", ""},
      {"-testfind 0", true, "-testfind ", "0"},
      {"-testlist", true, "-testlist", ""},
      {"-about", true, "-about", ""},
      {"-download -url u -file f", true, "-download ", "-url u -file f"},
      {"-upload -url u", true, "-upload ", "-url u"},
      {"-update http://u/", true, "-update ", "http://u/"},
      {"-token 5", true, "-token ", "5"},
      {"-tokens", true, nullptr, nullptr},
      {"-insertcard ABCD", true, "-insertcard ", "ABCD"},
      {"-start", true, "-start", ""},
      {"-START", true, "-start", ""},
      {"-start x", true, nullptr, nullptr},
      {"-stop", true, "-stop", ""},
      {"servicemain", true, "ServiceMain", ""},
      {"", true, "", ""},
  };
  for (const MatchCase& c : cases) {
    const AdminCommand* row = AdminFindCommand(c.line, c.second);
    if (c.word == nullptr) {
      EXPECT_EQ(row, nullptr) << c.line;
      continue;
    }
    // ASSERT, as the row is dereferenced right below.
    ASSERT_NE(row, nullptr) << c.line;
    EXPECT_STREQ(row->word, c.word) << c.line;
    const size_t length = std::strlen(c.line);
    // The argument may start past the end of the line, so the offset is held to its length.
    // "-loadbrand" has 10 characters and its argumentAt is 11, which gives offset 10 and an empty
    // argument instead of a read beyond the terminator.
    EXPECT_STREQ(c.line + std::min(row->argumentAt, length), c.argument) << c.line;
  }
}

// What the recording runner saw of each run.
struct Ran {
  std::string word;
  std::string argument;
  // Read inside the runner, so it tells whether the module was initialised while the command ran,
  // which cannot be seen once EntryAdmin has returned.
  unsigned wrapperCount;
};
// At file scope because Record is a plain function with nowhere to keep state. It has to be
// cleared before each run that is to be counted.
std::vector<Ran> ran;

// Stands in for the real handlers, so none of them runs. The result 7 lets a test tell a command
// that ran, whose result EntryAdmin passes on, from the 0 it returns when nothing ran.
int Record(const AdminCommand& command, const char* argument, const char*) {
  ran.push_back({command.word, argument, WrapperPkcs11().initializeCount()});
  return 7;
}

class EntryAdminTest : public CMainTest {
 protected:
  // The base fixture is set up first and torn down last, so the recorder is in place only while
  // the base's environment exists.
  void SetUp() override {
    CMainTest::SetUp();
    ran.clear();
    AdminSetRunnerForTest(Record);
  }
  void TearDown() override {
    // Null takes the recorder out again. Otherwise later tests that need the real handlers, such
    // as the "-testlist" one, would only be recorded.
    AdminSetRunnerForTest(nullptr);
    CMainTest::TearDown();
  }
};

// The first table is searched before the module is touched, so its commands show no C_Initialize.
// Any other line initialises the module before the second table is searched, which is why "-start
// x" and "no such command" still cost one C_Initialize and one C_Finalize though nothing runs.
TEST_F(EntryAdminTest, SecondTableCommandsRunWithTheModuleInitialisedAndFinalisedAround) {
  UseModule(maintest::kTwoTokens);
  const struct {
    const char* line;
    const char* word;  // null: nothing runs
    unsigned count;    // the wrapper's count while it runs
    size_t initializations;
  } cases[] = {
      {"-HELP", "-help", 0, 0},         {"-testload", "-testload", 0, 0}, {"-token 5", "-token ", 1, 1},
      {"-TestList", "-testlist", 1, 1}, {"-start x", nullptr, 0, 1},      {"no such command", nullptr, 0, 1},
  };
  for (const auto& c : cases) {
    ran.clear();
    // The log of module calls is removed for each row, so that Calls() counts this row's calls
    // alone.
    std::filesystem::remove(log_);
    EXPECT_EQ(EntryAdmin(nullptr, nullptr, c.line, 1), c.word != nullptr ? 7 : 0) << c.line;
    if (c.word == nullptr) {
      EXPECT_TRUE(ran.empty()) << c.line;
    } else {
      ASSERT_EQ(ran.size(), 1u) << c.line;
      EXPECT_EQ(ran[0].word, c.word);
      EXPECT_EQ(ran[0].wrapperCount, c.count) << c.line;
    }
    EXPECT_EQ(Calls("C_Initialize"), c.initializations) << c.line;
    EXPECT_EQ(Calls("C_Finalize"), c.initializations) << c.line;
    // The wrapper's count must be back at 0 after every row, including those that matched no
    // command, or the next row would start with the module still in use.
    EXPECT_EQ(WrapperPkcs11().initializeCount(), 0u) << c.line;
  }
}

TEST_F(EntryAdminTest, WhenTheModuleDoesNotInitialiseSecondTableCommandsDoNotRun) {
  UseModule(maintest::kTwoTokens);
  // Makes the fake module's C_Initialize fail. The environment belongs to the whole process, so
  // the variable is taken out again right after the call.
  setenv("FAKE_P11_INITIALIZE", "5", 1);
  EXPECT_EQ(EntryAdmin(nullptr, nullptr, "-token 1", 1), 0);
  unsetenv("FAKE_P11_INITIALIZE");
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(TraceLines("Admin - Failed to initialize CryptoKi").size(), 1u);
  EXPECT_EQ(EntryAdmin(nullptr, nullptr, "-help", 1), 7) << "the first table needs no module";
}

// "-testlist" lists every slot of the list: one whose information cannot be
// read keeps its "Found:" line, with no description, and its token lines.
class TestListTest : public CMainTest {};

// Uses the plain fixture and not EntryAdminTest, since the real "-testlist" handler has to run and
// write its list. Slot 2 fails with slot_info 0x5 yet keeps "Found: " and its token lines; slot 3
// has no token and so gets the "Found:" line alone. Hardware version 2.3 is listed as 2.03, the
// minor number in two digits.
TEST_F(TestListTest, ASlotWhoseInformationFailsIsStillFound) {
  UseModule(
      "[slot 1]\ndescription = Test Reader 00\nlabel = First\nserial = 0001\nhardware = 2.3\n"
      "[slot 2]\ndescription = Unreadable\nslot_info = 0x5\nlabel = Second\nserial = 0002\n"
      "[slot 3]\ndescription = Empty Slot\ntoken = no\n");
  const std::filesystem::path before = std::filesystem::current_path();
  // The list is written as list.txt into the current directory, so the test moves into its own
  // tree. The directory is process-wide and is put back before the checks.
  std::filesystem::current_path(tree_.Path(""));
  EXPECT_EQ(EntryAdmin(nullptr, nullptr, "-testlist", 1), 0);
  std::filesystem::current_path(before);
  std::vector<std::string> listed;
  for (const std::string& line : Lines(tree_.Path("list.txt"))) {
    // Drops the changing front of a line: everything through "] " and the word after it. In "[a] b
    // Found: X" the bracket is at 2, the next blank from 4 on is at 5, and the text from 6 is
    // "Found: X". Just one blank goes, so the indent of the token lines stays.
    const size_t at = line.find("] ");
    listed.push_back(at == std::string::npos ? line : line.substr(line.find(' ', at + 2) + 1));
  }
  EXPECT_EQ(listed,
            (std::vector<std::string>{"Found: Test Reader 00", "   First", "   0001",
                                      "   Test Maker Test Model 2.03", "Found: ", "   Second", "   0002",
                                      "   Test Maker Test Model 1.00", "Found: Empty Slot"}));
}

// Covers a secret that follows an option, one that is simply the second argument of
// "-signlibrary", and a quoted one with blanks in it. The last two checks search the whole trace
// file, so a secret written by some other trace line is found as well.
TEST_F(EntryAdminTest, TheCommandTraceLeavesTheSecretsOut) {
  UseModule(maintest::kTwoTokens);
  EntryAdmin(nullptr, nullptr, "-decrypt -f f.p7m -p 98765", 1);
  EntryAdmin(nullptr, nullptr, "-signlibrary /lib/x.so 98765", 1);
  EntryAdmin(nullptr, nullptr, "-inittoken -slotid 1 -sopin 98765 -puk \"9 8 7\" -label L", 1);
  const std::vector<std::string> lines = TraceLines("Admin - Command:");
  EXPECT_EQ(lines,
            (std::vector<std::string>{"Admin - Command: '-decrypt -f f.p7m -p '",
                                      "Admin - Command: '-signlibrary /lib/x.so '",
                                      "Admin - Command: '-inittoken -slotid 1 -sopin -puk -label L'"}));
  EXPECT_EQ(testsupport::ReadFile(trace_).find("98765"), std::string::npos);
  EXPECT_EQ(testsupport::ReadFile(trace_).find("9 8 7"), std::string::npos);
}

// The option's name stays and its value goes together with the blank after it: "-p 1234 -f a"
// becomes "-p -f a", while a value at the end of the line leaves "-p " with its blank. An option
// counts only as a word of its own, so the "-p" inside "my-pics/-p.p7m" is left alone. Where no
// value follows, the line is unchanged.
TEST(AdminMask, EverySecretOptionLosesItsValue) {
  const struct {
    const char* line;
    const char* masked;
  } cases[] = {
      {"-decrypt -f a -p 1234", "-decrypt -f a -p "},
      {"-decrypt -p 1234 -f a", "-decrypt -p -f a"},
      {"-download -url u -password \"p w\" -file f", "-download -url u -password -file f"},
      {"-upload -password", "-upload -password"},
      {"-inittoken -sopin s -puk k -label l", "-inittoken -sopin -puk -label l"},
      {"-decrypt -f my-pics/-p.p7m -p 1", "-decrypt -f my-pics/-p.p7m -p "},
      {"-signlibrary /x.so 1234", "-signlibrary /x.so "},
      {"-signlibrary /x.so", "-signlibrary /x.so"},
      {"-help", "-help"},
  };
  for (const auto& c : cases) EXPECT_EQ(AdminMaskSecrets(c.line), c.masked) << c.line;
}

// Standard input from the text for the length of the scope.
class CStdin {
 public:
  explicit CStdin(const std::string& text) {
    int pipes[2];
    EXPECT_EQ(pipe(pipes), 0);
    // The text is written before anything reads the pipe, so it must fit the pipe's buffer or this
    // write would block for good. The texts used here are a few bytes long.
    EXPECT_EQ(write(pipes[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // With the writing end closed the reader meets the end of input after the text. Without it,
    // the case with empty input would wait forever.
    close(pipes[1]);
    // A duplicate keeps the real standard input open while dup2 puts the pipe in its place; the
    // destructor restores it from this copy and then closes the copy.
    saved_ = dup(STDIN_FILENO);
    dup2(pipes[0], STDIN_FILENO);
    close(pipes[0]);
  }
  ~CStdin() {
    dup2(saved_, STDIN_FILENO);
    close(saved_);
  }

 private:
  int saved_ = -1;
};

// A lone "-" is replaced only behind a secret option: "-f -" and the unknown "-pin -" stay as they
// are. Each takes one line in the order of the options, so "so\npuk\n" fills -sopin and then -puk.
// The line end goes, CR included, and the value is put in double quotes to keep its blanks. That
// is why a value with a quote in it is refused and the line comes back unchanged. Input that has
// already ended gives an empty value, not a failure.
TEST(AdminSecrets, ADashTakesItsValueFromStandardInputOneLineEach) {
  const struct {
    const char* line;
    const char* input;
    bool ok;
    const char* resolved;
  } cases[] = {
      {"-decrypt -f a.p7m -p -", "1234\n", true, "-decrypt -f a.p7m -p \"1234\""},
      {"-decrypt -p - -f a.p7m", "12 34\r\n", true, "-decrypt -p \"12 34\" -f a.p7m"},
      {"-inittoken -sopin - -puk - -label L", "so\npuk\n", true,
       "-inittoken -sopin \"so\" -puk \"puk\" -label L"},
      {"-decrypt -f a.p7m -p -", "", true, "-decrypt -f a.p7m -p \"\""},
      {"-decrypt -f a.p7m -p -", "ab\"c\n", false, "-decrypt -f a.p7m -p -"},
      {"-decrypt -f - -p 1", "x\n", true, "-decrypt -f - -p 1"},
      {"-decrypt -f a -pin -", "x\n", true, "-decrypt -f a -pin -"},
  };
  for (const auto& c : cases) {
    CStdin input(c.input);
    CSecretText resolved;
    EXPECT_EQ(AdminReadSecrets(c.line, &resolved), c.ok) << c.line;
    EXPECT_STREQ(resolved.c_str(), c.resolved) << c.line;
  }
}

// Follows one secret along both paths: the runner gets the quoted value read from standard input,
// while the trace of the same run must not contain it.
TEST_F(EntryAdminTest, TheHandlerGetsTheSecretAndTheTraceNeverShowsIt) {
  UseModule(maintest::kTwoTokens);
  CStdin input("55667788\n");
  EntryAdmin(nullptr, nullptr, "-decrypt -f a.p7m -p -", 1);
  ASSERT_EQ(ran.size(), 1u);
  EXPECT_EQ(ran[0].argument, "-f a.p7m -p \"55667788\"");
  EXPECT_EQ(testsupport::ReadFile(trace_).find("55667788"), std::string::npos);
}

TEST_F(EntryAdminTest, AnEmptyLineWhileATaskbarRunsReturnsAtOnce) {
  testsupport::WriteConfigFile(true, "[Trace]\nadmin=" + trace_ + "\n");
  platform::CTaskbarReceiver taskbar;
  // An open receiver on this path is what makes a taskbar count as running, so it must be open
  // before EntryAdmin is called and stay open during it.
  ASSERT_TRUE(taskbar.Open(platform::TaskbarChannelPath(Brand().prefix, Brand().productName)));
  // The trace file is set directly because the admin= entry above takes effect only if the
  // configuration is read, which is exactly what must not happen here.
  TraceSetFile(trace_.c_str());
  EXPECT_EQ(EntryAdmin(nullptr, nullptr, "", 1), 0);
  EXPECT_TRUE(ran.empty());
  EXPECT_TRUE(TraceLines("Admin - Initialize").empty()) << "the configuration is not read";
  EXPECT_EQ(TraceLines("Admin - done").size(), 1u);
}

// ---- argument helpers ----

TEST(AdminArguments, SlotNumbersAreTheLeadingDigits) {
  const struct {
    const char* text;
    uint32_t slot;
  } cases[] = {{"5", 5}, {"12abc", 12}, {"abc", 0}, {"", 0}, {" 5", 0}, {"99999999999", UINT32_MAX}};
  for (const auto& c : cases) EXPECT_EQ(AdminSlotNumber(c.text), c.slot) << c.text;
}

// The extension starts at the last dot behind the last slash, and only that one goes:
// "file.tar.p7m" becomes "file.tar". The dot of "dir.x/secret" belongs to the directory, so the
// path stays whole. Without an extension the target equals the path given.
TEST(AdminArguments, DecryptionWritesBesideTheFileWithoutTheExtensionOfItsOwnName) {
  const struct {
    const char* path;
    const char* target;
  } cases[] = {
      {"dir.x/secret.p7m", "dir.x/secret"},
      {"dir.x/secret", "dir.x/secret"},
      {"/home/a.b/file.tar.p7m", "/home/a.b/file.tar"},
      {"plain.p7m", "plain"},
      {"plain", "plain"},
      {"/x.y/", "/x.y/"},
  };
  for (const auto& c : cases) {
    char target[260];
    DecryptFileTarget(c.path, target, sizeof target);
    EXPECT_STREQ(target, c.target) << c.path;
  }
}

// To count as ours, a path must name an existing regular file that lies directly in the private
// folder and whose name starts with the prefix. Each false row breaks one of these conditions.
// "-view" deletes by this answer, so a condition loosened here means files of the user's could be
// deleted.
TEST_F(CMainTest, OnlyOurOwnTemporaryFilesCountAsOurs) {
  const std::string folder = platform::PrivateTempFolder(Brand().prefix);
  ASSERT_FALSE(folder.empty());
  const std::string prefix = Brand().tempPrefix;
  testsupport::WriteFile(folder + prefix + "1.cer", "x");
  testsupport::WriteFile(folder + "other.cer", "x");
  testsupport::WriteFile(tree_.Path(prefix + "2.cer"), "x");
  std::filesystem::create_directories(folder + prefix + "dir");
  std::filesystem::create_directories(folder + "sub");
  testsupport::WriteFile(folder + "sub/" + prefix + "3.cer", "x");
  // The link points to a file that exists, so it is refused for being a link and not for leading
  // nowhere.
  std::filesystem::create_symlink(tree_.Path(prefix + "2.cer"), folder + prefix + "link.cer");
  const struct {
    std::string path;
    bool own;
  } cases[] = {
      {folder + prefix + "1.cer", true},
      {folder + "other.cer", false},
      {tree_.Path(prefix + "2.cer"), false},
      {folder + prefix + "dir", false},
      {folder + "sub/" + prefix + "3.cer", false},
      {folder + prefix + "link.cer", false},
      {folder + prefix, false},
      {prefix + "1.cer", false},
      {folder + prefix + "missing.cer", false},
  };
  for (const auto& c : cases) EXPECT_EQ(AdminIsOwnTempFile(c.path.c_str()), c.own) << c.path;
}

struct Opened {
  std::string path;
  // Whether the caller asked the opener to return only after the program has ended.
  bool wait;
};
std::vector<Opened> opened;

// Starts no program and reports success, so the caller goes on as after a real viewer.
// NoProgramOpens below is the opposite case.
bool RecordOpen(const char* path, bool wait) {
  opened.push_back({path, wait});
  return true;
}

// "-view" waits for the viewer whether or not the file is ours, and deletes only a file that
// AdminIsOwnTempFile would accept. "-viewnodelete" neither waits nor deletes, even for our own
// file. The quoted row shows that the quotes are taken off before the path is opened.
TEST_F(CMainTest, ViewDeletesOnlyOurOwnTemporaryFileAfterTheViewerAndViewNoDeleteNever) {
  testsupport::WriteConfigFile(true, "[Trace]\n");
  AdminSetOpenerForTest(RecordOpen);
  opened.clear();
  const std::string folder = platform::PrivateTempFolder(Brand().prefix);
  const std::string own = folder + Brand().tempPrefix + "7.cer", kept = tree_.Path("mine.cer");
  const struct {
    std::string line;
    std::string file;
    bool wait;
    bool remains;
  } cases[] = {
      {"-view " + own, own, true, false},
      {"-view " + kept, kept, true, true},
      {"-view \"" + kept + "\"", kept, true, true},
      {"-viewnodelete " + own, own, false, true},
  };
  for (const auto& c : cases) {
    // Both files are written anew for every row, because the first row deletes the own file and
    // the last one needs it again.
    testsupport::WriteFile(own, "cert");
    testsupport::WriteFile(kept, "cert");
    opened.clear();
    EXPECT_EQ(EntryAdmin(nullptr, nullptr, c.line.c_str(), 1), 0);
    ASSERT_EQ(opened.size(), 1u) << c.line;
    EXPECT_EQ(opened[0].path, c.file) << c.line;
    EXPECT_EQ(opened[0].wait, c.wait) << c.line;
    EXPECT_EQ(std::filesystem::exists(c.file), c.remains) << c.line;
  }
  testsupport::WriteConfigFile(true, "[Links]\nHelp=https://help.example/\n");
  opened.clear();
  EntryAdmin(nullptr, nullptr, "-Help", 1);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].path, "https://help.example/");
  EXPECT_FALSE(opened[0].wait);
  // The opener is global to the process, so it is reset for the tests that follow.
  AdminSetOpenerForTest(nullptr);
}

// Help is looked for in order: a configured link, then vrnxreadme.md in the install directory,
// then nothing at all. The README still exists when the link is added to the user file, so the
// last check shows the link winning and not merely filling in.
TEST_F(CMainTest, HelpWithoutALinkOpensTheInstalledReadme) {
  testsupport::WriteConfigFile(true, "[Install]\nDirectory=" + tree_.Path("lib/") + "\n");
  AdminSetOpenerForTest(RecordOpen);
  opened.clear();
  EntryAdmin(nullptr, nullptr, "-help", 1);
  EXPECT_TRUE(opened.empty()) << "neither a link nor a README: nothing to open";
  testsupport::WriteFile(tree_.Path("lib/vrnxreadme.md"), "# Varnel\n");
  EntryAdmin(nullptr, nullptr, "-help", 1);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].path, tree_.Path("lib/vrnxreadme.md"));
  EXPECT_FALSE(opened[0].wait);
  testsupport::WriteConfigFile(false, "[Links]\nHelp=https://help.example/\n");
  opened.clear();
  EntryAdmin(nullptr, nullptr, "-help", 1);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].path, "https://help.example/") << "a configured help comes first";
  AdminSetOpenerForTest(nullptr);
}

// ---- the slot commands and the help ----

// The boxes shown, their texts in order.
class CRecordingUi : public platform::CUi {
 public:
  int MessageBox(void*, const char* text, const char*, uint32_t) override {
    // Text may be null, and a std::string must not be built from a null pointer, so that is kept
    // as an empty text. IDOK is returned at once, so no command waits for a user.
    texts.emplace_back(text != nullptr ? text : "");
    return IDOK;
  }
  std::vector<std::string> texts;
};

// The slots the dialogs were asked for.
std::vector<std::string> dialogs;

class SlotCommandsTest : public CMainTest {
 protected:
  void SetUp() override {
    CMainTest::SetUp();
    // The product gets a pointer to a member of this fixture. TearDown has to take it out again
    // before the fixture, and ui_ with it, is destroyed.
    platform::UiInstall(&ui_);
    saved_ = MainHooksGet();
    // A copy of the present hooks with only the four slot dialogs replaced, so the others keep
    // working. The replacements capture nothing and write to the file-scope list instead. The
    // three PIN dialogs return 1 for success, which the command turns into its result 0.
    MainHooks hooks = saved_;
    hooks.enterPin = [](PlgWindow, PinDialogContext* context) {
      dialogs.push_back("enterpin " + std::to_string(context->slot));
      return 1;
    };
    hooks.changePin = [](PlgWindow, CK_SLOT_ID slot) {
      dialogs.push_back("changepin " + std::to_string(slot));
      return 1;
    };
    hooks.unlockPin = [](PlgWindow, CK_SLOT_ID slot) {
      dialogs.push_back("unlockpin " + std::to_string(slot));
      return 1;
    };
    hooks.viewToken = [](PlgWindow, CK_SLOT_ID slot) { dialogs.push_back("token " + std::to_string(slot)); };
    MainHooksSet(hooks);
    dialogs.clear();
  }
  void TearDown() override {
    MainHooksSet(saved_);
    platform::UiInstall(nullptr);
    CMainTest::TearDown();
  }
  CRecordingUi ui_;
  MainHooks saved_;
};

// A slot without a token is said so, naming the slot, before any dialog
// (and so before any PIN) is shown; the command ends with 1.
TEST_F(SlotCommandsTest, ASlotWithoutATokenIsSaidSoAndNoDialogShows) {
  UseModule(std::string(maintest::kTwoTokens) + "[slot 101]\ndescription = Soft Slot 101\ntoken = no\n",
            "[Soft Tokens]\n1=/x/second.tkn\n2=/x/gone.tkn\n");
  const std::string noToken = LanguageText(MainText::kNoTokenInSlot);
  // How the slot is named depends on what is known of it: the number with its description, "2
  // (Empty Slot)"; for a soft slot the number with its token file, "101 (/x/gone.tkn)"; and the
  // bare number for a slot not in the list, "999".
  auto said = [&](const std::string& name) { return TextFillIn(noToken, "%s", {name}); };
  const struct {
    const char* line;
    int result;
    std::string box;     // empty: none
    std::string dialog;  // empty: none
  } cases[] = {
      {"-enterpin 2", 1, said("2 (Empty Slot)"), ""},
      {"-changepin 999", 1, said("999"), ""},
      {"-unlockpin 101", 1, said("101 (/x/gone.tkn)"), ""},
      {"-token 7", 1, said("7"), ""},
      {"-enterpin 1", 0, "", "enterpin 1"},
      {"-changepin 100", 0, "", "changepin 100"},
      {"-unlockpin 1", 0, "", "unlockpin 1"},
      {"-token 100", 0, "", "token 100"},
  };
  for (const auto& c : cases) {
    ui_.texts.clear();
    dialogs.clear();
    EXPECT_EQ(EntryAdmin(nullptr, nullptr, c.line, 1), c.result) << c.line;
    // Whole lists are compared, so an empty expectation means that nothing was shown, and a second
    // box or dialog fails the row too. Each row expects either a box or a dialog, not both.
    EXPECT_EQ(ui_.texts, c.box.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.box})
        << c.line;
    EXPECT_EQ(dialogs, c.dialog.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.dialog})
        << c.line;
  }
}

bool NoProgramOpens(const char*, bool) { return false; }

// The README exists but the opener refuses it. The command then ends with 1 and shows a single box
// naming the path it tried, so the user can open the file by hand.
TEST_F(SlotCommandsTest, HelpThatNoProgramOpensIsSaidSo) {
  testsupport::WriteConfigFile(true, "[Install]\nDirectory=" + tree_.Path("lib/") + "\n");
  testsupport::WriteFile(tree_.Path("lib/vrnxreadme.md"), "# Varnel\n");
  AdminSetOpenerForTest(NoProgramOpens);
  EXPECT_EQ(EntryAdmin(nullptr, nullptr, "-help", 1), 1);
  AdminSetOpenerForTest(nullptr);
  EXPECT_EQ(ui_.texts, (std::vector<std::string>{TextFillIn(LanguageText(MainText::kHelpNotOpened), "%s",
                                                            {tree_.Path("lib/vrnxreadme.md")})}));
}

}  // namespace
