// The two configuration files: where they are, which one wins, the
// one-call functions, the trace file setting, and writers that meet.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/base/brand.h"
#include "common/base/config.h"
#include "common/base/registry_helpers.h"
#include "common/base/trace.h"
#include "platform/folders.h"
#include "tests/support/support.h"

namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

// Gives each test its own tree with a user file and a machine file, neither of which exists until
// a test or the engine writes it.
class ConfigFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The prefix "vrn" taken from this path decides the file name vrn.ini and the variable name
    // configvrn used below.
    BrandInitializeFrom("/usr/lib/vrn/vrn.so");
    user_ = tree_.Path("home/.config/vrn/vrn.ini");
    machine_ = tree_.Path("machine/etc/vrn/vrn.ini");
  }
  // The trace file is a setting of the whole process; without this a later test would go on
  // tracing into this test's tree.
  void TearDown() override { TraceSetFile(nullptr); }

  testsupport::TempTree tree_;
  std::string user_;
  std::string machine_;
};

std::string PathOf(ConfigFile which) {
  // ConfigGetPath answers kConfigOk even when the path does not fit, so the buffer starts empty
  // and such a case shows as an empty path.
  char buffer[512] = "";
  EXPECT_EQ(ConfigGetPath(which, buffer, sizeof buffer), kConfigOk);
  return buffer;
}

TEST_F(ConfigFilesTest, DefaultPaths) {
  EXPECT_EQ(PathOf(ConfigFile::Machine), machine_);
  EXPECT_EQ(PathOf(ConfigFile::User), user_);
  struct stat info {};
  // Asking for the user path is enough to create its folder, open to its owner only.
  ASSERT_EQ(stat(tree_.Path("home/.config/vrn").c_str(), &info), 0) << "user folder not created";
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // The variable takes the place of home/.config, and it is read again at each call: the path
  // asked for above is not kept.
  setenv("XDG_CONFIG_HOME", tree_.Path("xdg").c_str(), 1);
  EXPECT_EQ(PathOf(ConfigFile::User), tree_.Path("xdg/vrn/vrn.ini"));
}

TEST_F(ConfigFilesTest, VariableNamesTheUserFile) {
  std::string named = tree_.Path("elsewhere/my.ini");
  setenv("configvrn", named.c_str(), 1);
  EXPECT_EQ(PathOf(ConfigFile::User), named);
  // Too long for the caller's buffer: the default path instead.
  std::string longNamed = tree_.Path(std::string(120, 'd') + "/my.ini");
  setenv("configvrn", longNamed.c_str(), 1);
  // Just large enough for the default path and its terminator, so the longer named path cannot fit
  // and the fallback must use the last byte.
  std::vector<char> buffer(user_.size() + 1, 'x');
  EXPECT_EQ(ConfigGetPath(ConfigFile::User, buffer.data(), buffer.size()), kConfigOk);
  EXPECT_EQ(std::string(buffer.data()), user_);
  // A path that does not fit at all leaves the buffer as it was.
  char tiny[4] = "abc";
  // The code does not tell that nothing was written; a caller has to look at the buffer.
  EXPECT_EQ(ConfigGetPath(ConfigFile::Machine, tiny, sizeof tiny), kConfigOk);
  EXPECT_STREQ(tiny, "abc");
}

TEST_F(ConfigFilesTest, ExistsTellsWhetherTheFileIsThere) {
  char buffer[260];
  EXPECT_FALSE(ConfigExists(ConfigFile::Machine, buffer, sizeof buffer));
  // The path is filled in even though the file is missing, so a caller can say where it was looked
  // for.
  EXPECT_EQ(std::string(buffer), machine_);
  WriteFile(machine_, "[A]\n");
  EXPECT_TRUE(ConfigExists(ConfigFile::Machine, nullptr, 0));
  EXPECT_FALSE(ConfigExists(ConfigFile::User, nullptr, 0));
}

// The choice is made key by key: a key the user file lacks is looked up in the machine file, even
// when both files have the section.
TEST_F(ConfigFilesTest, UserFileWinsOverMachineFile) {
  WriteFile(user_, "[Pkcs11]\nBoth=user\n");
  WriteFile(machine_, "[pkcs11]\nboth=machine\nMachineOnly=m\n[Install]\nDirectory=/opt/m\n");
  char buffer[64] = "";
  EXPECT_EQ(ConfigGetString("Pkcs11", "Both", buffer, sizeof buffer), kConfigOk);
  EXPECT_STREQ(buffer, "user");
  EXPECT_EQ(ConfigGetString("Pkcs11", "MachineOnly", buffer, sizeof buffer), kConfigOk);
  EXPECT_STREQ(buffer, "m");
  EXPECT_EQ(ConfigGetString("Install", "Directory", buffer, sizeof buffer), kConfigOk);
  EXPECT_STREQ(buffer, "/opt/m");
  std::strcpy(buffer, "untouched");
  // [Pkcs11] exists, so only the key is reported missing; the next line finds no such section in
  // either file.
  EXPECT_EQ(ConfigGetString("Pkcs11", "Nowhere", buffer, sizeof buffer), kConfigNoKey);
  EXPECT_EQ(ConfigGetString("Nowhere", "Nowhere", buffer, sizeof buffer), kConfigNoSection);
  EXPECT_STREQ(buffer, "untouched");
  EXPECT_EQ(ConfigGetStringFromMachine("Pkcs11", "Both", buffer, sizeof buffer), kConfigOk);
  EXPECT_STREQ(buffer, "machine");

  CConfig config;
  // Without a path, Open loads both files; GetStringFrom then asks one of them, true for the user
  // file and false for the machine file, with no fallback.
  ASSERT_EQ(config.Open(false), kConfigOk);
  EXPECT_EQ(config.GetStringFrom(true, "Pkcs11", "MachineOnly", buffer, sizeof buffer), kConfigNoKey);
  EXPECT_EQ(config.GetStringFrom(false, "Pkcs11", "Both", buffer, sizeof buffer), kConfigOk);
  EXPECT_STREQ(buffer, "machine");
}

TEST_F(ConfigFilesTest, ReopeningDropsTheOtherFile) {
  WriteFile(user_, "[A]\nk=user\n");
  WriteFile(machine_, "[A]\nm=machine\n");
  CConfig config;
  ASSERT_EQ(config.Open(false), kConfigOk);
  char buffer[16];
  // Found only because the machine file was loaded too; the same lookup must fail once the object
  // is opened again for the user file alone.
  EXPECT_EQ(config.GetString("A", "m", buffer, sizeof buffer), kConfigOk);
  ASSERT_EQ(config.OpenOne(false, ConfigFile::User), kConfigOk);
  EXPECT_EQ(config.GetString("A", "m", buffer, sizeof buffer), kConfigNoKey);
  unlink(user_.c_str());
  ASSERT_EQ(config.Open(false), kConfigOk);
  // The open before this one loaded the machine file. If it were still held, "m" would be found
  // although the named file does not exist.
  ASSERT_EQ(config.Open(false, user_.c_str()), kConfigOk);  // missing: every lookup fails
  EXPECT_EQ(config.GetString("A", "m", buffer, sizeof buffer), kConfigFailed);
}

TEST_F(ConfigFilesTest, GetIntThroughBothFiles) {
  WriteFile(user_, "[N]\nmixed=12abc\n");
  WriteFile(machine_, "[N]\nlong=12345678901234567\nplain=3\n");
  int32_t value = 99;
  EXPECT_EQ(ConfigGetInt("N", "mixed", &value), kConfigOk);
  EXPECT_EQ(value, 12);
  value = 99;
  // The key is found, but its 17 characters are too long for a number, so the call fails and
  // leaves the old value in place.
  EXPECT_EQ(ConfigGetInt("N", "long", &value), kConfigFailed);
  EXPECT_EQ(value, 99);
  EXPECT_EQ(ConfigGetInt("N", "plain", &value), kConfigOk);
  EXPECT_EQ(value, 3);
}

TEST_F(ConfigFilesTest, NoFileAtAll) {
  setenv("configvrn", tree_.Path("nofolder/x/vrn.ini").c_str(), 1);
  char buffer[16] = "keep";
  EXPECT_EQ(ConfigGetString("A", "k", buffer, sizeof buffer), kConfigFailed);
  EXPECT_STREQ(buffer, "keep");
  EXPECT_EQ(ConfigSetString("A", "k", "v"), kConfigFailed);
  // A file named by the variable gets no folder made for it, unlike the default user path.
  EXPECT_FALSE(platform::PathExists(tree_.Path("nofolder")));
}

TEST_F(ConfigFilesTest, SetStringWritesOnlyTheUserFile) {
  WriteFile(machine_, "[A]\nk=machine\n");
  EXPECT_EQ(ConfigSetString("A", "k", "user"), kConfigOk);
  // A null value is written as an empty one, not taken as a request to delete the key.
  EXPECT_EQ(ConfigSetString("A", "empty", nullptr), kConfigOk);
  EXPECT_EQ(ConfigSetInt("A", "n", -7), kConfigOk);
  EXPECT_EQ(ReadFile(user_), "\n[A]\nk=user\nempty=\nn=-7\n");
  EXPECT_EQ(ReadFile(machine_), "[A]\nk=machine\n");
  struct stat info {};
  ASSERT_EQ(stat(user_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// A rewrite puts a new file in the place of the old one, so the mode has to be carried over on
// purpose; otherwise 0640 would fall back to the 0600 of a new user file.
TEST_F(ConfigFilesTest, RewriteKeepsTheFileMode) {
  WriteFile(user_, "[A]\nk=1\n");
  chmod(user_.c_str(), 0640);
  EXPECT_EQ(ConfigSetString("A", "k", "2"), kConfigOk);
  struct stat info {};
  ASSERT_EQ(stat(user_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  // Nothing but the file and its lock is left in the folder.
  std::set<std::string> names;
  DIR* folder = opendir(tree_.Path("home/.config/vrn").c_str());
  ASSERT_NE(folder, nullptr);
  while (dirent* entry = readdir(folder)) names.insert(entry->d_name);
  closedir(folder);
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "vrn.ini", "vrn.ini.lock"}));
}

// The card layer records the last card at every identification: the same
// value again leaves the file alone (same inode), a changed one replaces it,
// also in a file of CR LF lines, and a changed value or a line written
// another way (blanks after the value) replaces it.
TEST_F(ConfigFilesTest, TheSameValueAgainLeavesTheFileAsItIs) {
  struct Case {
    const char* before;
    const char* value;
    bool rewritten;
    const char* after;
  };
  const Case cases[] = {
      {"[Atr]\nLastCard=SetCOS 4.4.1\nLastAtr=3B9F\n", "3B9F", false,
       "[Atr]\nLastCard=SetCOS 4.4.1\nLastAtr=3B9F\n"},
      {"[Atr]\nLastAtr=3B9F\n", "3B02", true, "[Atr]\nLastAtr=3B02\n"},
      {"[Atr]\r\nLastAtr=3B9F\r\n", "3B9F", false, "[Atr]\r\nLastAtr=3B9F\r\n"},
      {"[Atr]\nLastAtr=3B9F  \n", "3B9F", true, "[Atr]\nLastAtr=3B9F\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    WriteFile(user_, c.before);
    struct stat before {};
    ASSERT_EQ(stat(user_.c_str(), &before), 0);
    EXPECT_EQ(ConfigSetString("Atr", "LastAtr", c.value), kConfigOk);
    struct stat after {};
    ASSERT_EQ(stat(user_.c_str(), &after), 0);
    // The new file exists beside the old one before it replaces it, so the two cannot share an
    // inode number: an equal number means that nothing was written.
    EXPECT_EQ(after.st_ino != before.st_ino, c.rewritten);
    EXPECT_EQ(ReadFile(user_), c.after);
  }
}

TEST_F(ConfigFilesTest, InjectedLinesAreRefusedAndTheFileIsUnchanged) {
  WriteFile(user_, "[Trace]\r\nadmin=/tmp/a.txt\r\n");
  EXPECT_EQ(ConfigSetString("Plugin", "Label", "x\n[Trace]\nFile=x"), kConfigFailed);
  EXPECT_EQ(ReadFile(user_), "[Trace]\r\nadmin=/tmp/a.txt\r\n");
  char buffer[32] = "";
  // [Trace] was there before, so kConfigNoKey shows that no File line was slipped into it.
  EXPECT_EQ(ConfigGetString("Trace", "File", buffer, sizeof buffer), kConfigNoKey);
}

TEST_F(ConfigFilesTest, OpenOneWritesTheMachineFile) {
  WriteFile(user_, "[A]\nk=user\n");
  ASSERT_TRUE(platform::CreateFolders(platform::FolderOf(machine_), 0755));
  CConfig config;
  ASSERT_EQ(config.OpenOne(true, ConfigFile::Machine), kConfigOk);
  EXPECT_EQ(config.SetString("A", "k", "machine"), kConfigOk);
  char buffer[16];
  // The edit is visible through the same object before Close. The user file does not win here,
  // since OpenOne loaded the machine file alone.
  EXPECT_EQ(config.GetString("A", "k", buffer, sizeof buffer), kConfigOk);
  EXPECT_STREQ(buffer, "machine");
  ASSERT_EQ(config.Close(), kConfigOk);
  EXPECT_EQ(ReadFile(machine_), "\n[A]\nk=machine\n");
  EXPECT_EQ(ReadFile(user_), "[A]\nk=user\n");
}

// New machine files are readable by every user (their owner, root, writes
// them); new user files stay private.
TEST_F(ConfigFilesTest, NewMachineFilesAreReadableNewUserFilesPrivate) {
  ASSERT_TRUE(platform::CreateFolders(platform::FolderOf(machine_), 0755));
  // With this mask a plain create would turn 0644 into 0600, so the machine files pass only if
  // their mode is set explicitly.
  umask(077);  // the modes must not depend on the writer's umask
  CConfig config;
  ASSERT_EQ(config.OpenOne(true, ConfigFile::Machine), kConfigOk);
  EXPECT_EQ(config.SetString("A", "k", "machine"), kConfigOk);
  ASSERT_EQ(config.Close(), kConfigOk);
  EXPECT_EQ(ConfigSetString("A", "k", "user"), kConfigOk);
  ASSERT_EQ(RegistrySetString(HKEY_LOCAL_MACHINE, "Software\\Vrn", "m", "1"), 0);
  ASSERT_EQ(RegistrySetString(HKEY_CURRENT_USER, "Software\\Vrn", "u", "1"), 0);
  umask(022);
  platform::CRegistry registry("vrn");
  // The registry hives follow the same rule as the two configuration files.
  for (const auto& [path, mode] :
       std::vector<std::pair<std::string, unsigned>>{{machine_, 0644u},
                                                     {user_, 0600u},
                                                     {registry.HivePath(HKEY_LOCAL_MACHINE), 0644u},
                                                     {registry.HivePath(HKEY_CURRENT_USER), 0600u}}) {
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0) << path;
    EXPECT_EQ(info.st_mode & 0777, mode) << path;
  }
}

// A FIFO planted at the user file's path never blocks a reader or a writer:
// the file is opened without blocking and refused as no regular file.
TEST_F(ConfigFilesTest, FifoAtTheUserFileIsNotOpened) {
  WriteFile(machine_, "[A]\nk=machine\n");
  WriteFile(user_, "");
  // Writing and removing a plain file leaves its folder behind, which mkfifo needs.
  ASSERT_EQ(unlink(user_.c_str()), 0);
  ASSERT_EQ(mkfifo(user_.c_str(), 0600), 0);
  // The calls run in a child so that a blocked open ends the child and not the whole test run.
  pid_t child = fork();
  if (child == 0) {
    alarm(5);  // a blocking open ends the child with SIGALRM
    char value[16] = "";
    // The FIFO counts as no user file for a reader, who gets the machine value, while a writer has
    // nothing to replace and must fail.
    const bool read =
        ConfigGetString("A", "k", value, sizeof value) == kConfigOk && std::strcmp(value, "machine") == 0;
    const bool refused = ConfigSetString("A", "k", "user") == kConfigFailed;
    // _exit skips destructors and exit handlers, so the child does not clean up the tree the
    // parent still uses.
    _exit(read && refused ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "blocked or answered wrongly";
}

// What root writes into the machine files another user reads.
TEST_F(ConfigFilesTest, OtherUserReadsMachineValuesWrittenByRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to write as root and read as another user";
  ASSERT_TRUE(platform::CreateFolders(platform::FolderOf(machine_), 0755));
  // The other user has to pass through the root of the tree to reach the files, so it must be open
  // to everyone.
  ASSERT_EQ(chmod(tree_.root().c_str(), 0755), 0);
  CConfig config;
  ASSERT_EQ(config.OpenOne(true, ConfigFile::Machine), kConfigOk);
  EXPECT_EQ(config.SetString("PCSC", "Library", "libpcsclite.so.1"), kConfigOk);
  ASSERT_EQ(config.Close(), kConfigOk);
  ASSERT_EQ(RegistrySetString(HKEY_LOCAL_MACHINE, "Software\\Vrn", "Machine", "from root"), 0);
  pid_t child = fork();
  if (child == 0) {
    // The group goes first: once the user id is no longer root, the process may not change its
    // group.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    char value[64] = "";
    if (ConfigGetStringFromMachine("PCSC", "Library", value, sizeof value) != kConfigOk ||
        std::strcmp(value, "libpcsclite.so.1") != 0) {
      _exit(1);
    }
    char text[64] = "";
    // Holds the room in the buffer on the way in.
    size_t size = sizeof text;
    if (RegistryQueryValue(HKEY_LOCAL_MACHINE, "Software\\Vrn", "Machine", text, &size) != 0 ||
        std::strcmp(text, "from root") != 0) {
      _exit(2);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: configuration, 2: registry, 3: setuid";
}

// Temporary files beside the file: ".vrn.ini.XXXXXX" and the like.
size_t StaleTemporaryFiles(const std::string& path) {
  std::string prefix = "." + std::string(platform::FileNameOf(path)) + ".";
  size_t count = 0;
  if (DIR* folder = opendir(platform::FolderOf(path).c_str())) {
    while (dirent* entry = readdir(folder)) {
      std::string name = entry->d_name;
      // Exactly six characters must follow the prefix, so ".vrn.ini.AbC123" counts, while
      // "vrn.ini" and "vrn.ini.lock", which lack the leading dot, do not.
      if (name.size() == prefix.size() + 6 && name.starts_with(prefix)) ++count;
    }
    closedir(folder);
  }
  return count;
}

// Writers killed with SIGKILL leave temporary files behind (never a torn
// file); the next write removes them.
TEST_F(ConfigFilesTest, KilledWritersLeaveNoTemporaryFilesAfterTheNextWrite) {
  // Large values here and in the hive stretch the writes, so that a kill is more likely to land
  // inside one.
  WriteFile(user_, "[A]\nbig=" + std::string(4 << 20, 'b') + "\n");
  platform::CRegistry registry("vrn");
  std::string hive = registry.HivePath(HKEY_CURRENT_USER);
  ASSERT_EQ(RegistrySetString(HKEY_CURRENT_USER, "S", "big", std::string(900000, 'b').c_str()), 0);
  size_t stale = 0;
  for (int round = 0; round < 40; ++round) {
    pid_t child = fork();
    if (child == 0) {
      // Has no end of its own; the child stops only when the parent kills it.
      for (int i = 0;; ++i) {
        ConfigSetInt("A", "n", i);
        RegistrySetDword(HKEY_CURRENT_USER, "S", "n", static_cast<uint32_t>(i));
      }
    }
    // The waits run from 2000 to 2000 + 997 x 16 = 17952 microseconds, so the kills hit different
    // points of a write.
    usleep(2000 + 997 * static_cast<useconds_t>(round % 17));
    kill(child, SIGKILL);
    // Waiting makes sure the child is gone before the folder is counted and the next round starts.
    waitpid(child, nullptr, 0);
    stale = std::max(stale, StaleTemporaryFiles(user_) + StaleTemporaryFiles(hive));
  }
  // Whatever the loop left, one more stale file of each kind for certain.
  WriteFile(platform::FolderOf(user_) + ".vrn.ini.AbC123", "partial");
  // FolderOf returns the folder with its separator at the end, so the name is simply appended.
  WriteFile(platform::FolderOf(hive) + "." + std::string(platform::FileNameOf(hive)) + ".XyZ789", "partial");
  ASSERT_GE(StaleTemporaryFiles(user_), 1u);
  // Each kind of file is tidied by its own writer, so both a configuration value and a registry
  // value have to be written.
  EXPECT_EQ(ConfigSetString("A", "k", "after"), kConfigOk);
  EXPECT_EQ(RegistrySetString(HKEY_CURRENT_USER, "S", "k", "after"), 0);
  EXPECT_EQ(StaleTemporaryFiles(user_), 0u);
  EXPECT_EQ(StaleTemporaryFiles(hive), 0u);
  char value[16] = "";
  EXPECT_EQ(ConfigGetString("A", "k", value, sizeof value), kConfigOk);
  EXPECT_STREQ(value, "after");
  // Only recorded, not checked: whether a kill leaves a file behind depends on timing.
  RecordProperty("stale_files_seen_in_the_loop", static_cast<int>(stale));
}

TEST_F(ConfigFilesTest, TraceLinesOfOpen) {
  std::string trace = tree_.Path("trace.txt");
  WriteFile(user_, "[A]\n");
  TraceSetFile(trace.c_str());
  char buffer[8];
  ConfigGetString("A", "k", buffer, sizeof buffer);
  ConfigSetString("A", "k", "v");
  // Tracing stops before the file is read back.
  TraceSetFile(nullptr);
  std::istringstream lines(ReadFile(trace));
  std::vector<std::string> messages;
  // Cuts off whatever the trace puts before the message, so only the stable text is compared.
  for (std::string line; std::getline(lines, line);) messages.push_back(line.substr(line.find("Config - ")));
  // A write also opens the machine file for reading, and the missing machine file gives a "Failed
  // to open" line each time without making the call fail as a whole.
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "Config - Open '" + user_ + "' (r)",
                          "Config - Open '" + machine_ + "' (r)",
                          "Config - Failed to open",
                          "Config - Open '" + user_ + "' (w)",
                          "Config - Open '" + machine_ + "' (r)",
                          "Config - Failed to open",
                      }));
}

TEST_F(ConfigFilesTest, HelperInitTraceReadsTheKeyThenFile) {
  std::string earlier = tree_.Path("earlier.txt");
  // The named key is tried first and File takes over when it is missing, empty or not asked for. A
  // key for another component, such as admin, is not used.
  struct {
    const char* user;
    const char* key;
    const char* expected;  // relative to the tree; null: the earlier file stays
  } cases[] = {
      {"[Trace]\npkcs11={root}/p11.txt\nFile={root}/file.txt\n", "pkcs11", "p11.txt"},
      {"[Trace]\npkcs11=\nFile={root}/file.txt\n", "pkcs11", "file.txt"},
      {"[Trace]\nFile={root}/file.txt\n", "csp", "file.txt"},
      {"[Trace]\npkcs11={root}/p11.txt\nFile={root}/file.txt\n", nullptr, "file.txt"},
      {"[Trace]\nadmin={root}/admin.txt\n", "pkcs11", nullptr},
      {"", "pkcs11", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    std::string text = c.user;
    // Puts the real folder in for each {root}; the loop ends when none is left.
    for (size_t at; (at = text.find("{root}")) != std::string::npos;) text.replace(at, 6, tree_.root());
    WriteFile(user_, text);
    // Setting a trace file first makes "nothing changed" visible: with no setting found, the probe
    // must still land here.
    TraceSetFile(earlier.c_str());
    HelperInitTrace(c.key);
    Trace("probe");
    std::string target = c.expected ? tree_.Path(c.expected) : earlier;
    EXPECT_NE(ReadFile(target).find("probe"), std::string::npos) << target;
    TraceSetFile(nullptr);
    // Removed after each case, so that a probe left by an earlier one cannot satisfy a later
    // check.
    for (const char* name : {"earlier.txt", "p11.txt", "file.txt", "admin.txt"})
      unlink(tree_.Path(name).c_str());
  }
}

// Python's own INI parser reads what we wrote.
TEST_F(ConfigFilesTest, PythonConfigParserReadsOurFiles) {
  const std::map<std::pair<std::string, std::string>, std::string> values = {
      {{"Trace", "File"}, "/var/log/vrn trace.txt"}, {{"Pkcs11", "LoginTimeout"}, "300"},
      {{"Language", "Name"}, "Zażółć gęślą jaźń"},   {{"Soft Tokens", "1"}, "C:token.vst;label;0"},
      {{"Pkcs11", "InsertEmptySlots"}, "3"},         {{"Empty", "Value"}, ""},
  };
  // Starts with CR LF lines, a comment and an older LoginTimeout, so the writes must change a line
  // in place and also add sections to a file they did not make.
  WriteFile(user_, "; written by hand\r\n[Pkcs11]\r\nLoginTimeout=100\r\n\r\n");
  for (const auto& [where, value] : values) {
    ASSERT_EQ(ConfigSetString(where.first.c_str(), where.second.c_str(), value.c_str()), kConfigOk);
  }
  std::string script = tree_.Path("read.py");
  // Interpolation is off so that a percent sign stays text, and '=' is the only delimiter, since
  // the parser would otherwise accept ':' too.
  WriteFile(script,
            "import configparser, sys\n"
            "p = configparser.ConfigParser(strict=False, interpolation=None, delimiters=('=',))\n"
            "p.read(sys.argv[1], encoding='utf-8')\n"
            "for s in p.sections():\n"
            "    for k, v in p.items(s):\n"
            "        print(s + '\\t' + k + '\\t' + v)\n");
  std::string command = "/usr/bin/python3 '" + script + "' '" + user_ + "'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char chunk[256];
  while (size_t n = fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, n);
  ASSERT_EQ(pclose(pipe), 0) << output;
  std::map<std::pair<std::string, std::string>, std::string> read;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    // Each line is section, key and value between tabs; the value takes everything after the
    // second tab, even nothing.
    size_t a = line.find('\t'), b = line.find('\t', a + 1);
    read[{line.substr(0, a), line.substr(a + 1, b - a - 1)}] = line.substr(b + 1);
  }
  std::map<std::pair<std::string, std::string>, std::string> expected;
  for (const auto& [where, value] : values) {
    std::string key = where.second;
    // configparser turns key names into lower case but keeps section names, so the expected keys
    // are folded the same way.
    for (char& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    expected[{where.first, key}] = value;
  }
  EXPECT_EQ(read, expected);
}

// Writers in several processes at once: every change survives.
TEST_F(ConfigFilesTest, ConcurrentWritersLoseNothing) {
  // Every ConfigSetInt reads the file, changes it and writes it back. Without a lock around all
  // three steps, two writers could start from the same text and the later one would drop the
  // other's key.
  constexpr int kProcesses = 8;
  constexpr int kKeys = 100;
  WriteFile(user_, "[Start]\nk=v\n");
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failures = 0;
      // Even processes crowd into one section and odd ones get their own, such as "Shared 3", so
      // both kinds of insertion meet.
      std::string section = p % 2 == 0 ? "Shared" : "Shared " + std::to_string(p);
      for (int k = 0; k < kKeys; ++k) {
        std::string key = "p" + std::to_string(p) + "k" + std::to_string(k);
        failures += ConfigSetInt(section.c_str(), key.c_str(), p * 1000 + k) != kConfigOk;
      }
      _exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  CConfig config;
  ASSERT_EQ(config.Open(false), kConfigOk);
  int found = 0;
  for (int p = 0; p < kProcesses; ++p) {
    std::string section = p % 2 == 0 ? "Shared" : "Shared " + std::to_string(p);
    for (int k = 0; k < kKeys; ++k) {
      std::string key = "p" + std::to_string(p) + "k" + std::to_string(k);
      int32_t value = -1;
      // The value names its writer: process 3 stores 3042 under p3k42, so a mixed-up line would
      // not count as found.
      found += config.GetInt(section.c_str(), key.c_str(), &value) == kConfigOk && value == p * 1000 + k;
    }
  }
  EXPECT_EQ(found, kProcesses * kKeys);
  int32_t index = 0;
  std::string s, k, v;
  int lines = 0;
  while (config.EnumEntries(true, &s, &k, &v, &index) == kConfigOk) ++lines;
  // The extra line is k=v from [Start]. An exact count also rules out duplicates, which the
  // lookups above would not notice.
  EXPECT_EQ(lines, kProcesses * kKeys + 1);
}

// Threads of one process, each with its own editor, are serialised too.
TEST_F(ConfigFilesTest, ConcurrentThreadsLoseNothing) {
  constexpr int kThreads = 4;
  constexpr int kKeys = 50;
  // Atomic because all threads add to it; the checks themselves are left to the main thread.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int k = 0; k < kKeys; ++k) {
        std::string key = "t" + std::to_string(t) + "k" + std::to_string(k);
        if (ConfigSetInt("Threads", key.c_str(), k) != kConfigOk) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  CConfig config;
  ASSERT_EQ(config.Open(false), kConfigOk);
  char key[16];
  int32_t index = 0;
  while (config.EnumKeys(true, "Threads", key, sizeof key, &index) == kConfigOk) {
  }
  // The index counts the keys passed, so after the walk it is their number: 4 x 50 = 200.
  EXPECT_EQ(index, kThreads * kKeys);
}

// A small tmpfs of our own, filled to the last byte.
class FullDisk {
 public:
  explicit FullDisk(const std::string& folder) : folder_(folder) {
    mkdir(folder_.c_str(), 0700);
    // Mounting needs privileges. A failure is only remembered, and the test asks mounted() and
    // skips itself.
    mounted_ = mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0700") == 0;
  }
  ~FullDisk() {
    // Detaches the mount even if something in it is still open, so that the folder can be removed
    // afterwards.
    if (mounted_) umount2(folder_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  void Fill() {
    FILE* filler = std::fopen((folder_ + "/filler").c_str(), "w");
    if (filler == nullptr) return;
    std::string block(4096, 'f');
    // The flush brings out a full disk at once; otherwise a block could sit in the stream's buffer
    // and seem written.
    while (std::fwrite(block.data(), 1, block.size(), filler) == block.size() && std::fflush(filler) == 0) {
    }
    std::fclose(filler);
  }

 private:
  std::string folder_;
  bool mounted_ = false;
};

TEST_F(ConfigFilesTest, FailedWriteKeepsTheOldFile) {
  // A local object, so it is unmounted at the end of the test, before the fixture removes the tree
  // around it.
  FullDisk disk(tree_.Path("full"));
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root or CAP_SYS_ADMIN)";
  std::string path = tree_.Path("full/vrn.ini");
  setenv("configvrn", path.c_str(), 1);
  // Written while there is still room, so there is a file and a lock before the disk fills up.
  ASSERT_EQ(ConfigSetString("A", "k", "old"), kConfigOk);
  ASSERT_EQ(ConfigSetString("B", "other", std::string(3000, 'o').c_str()), kConfigOk);
  const std::string before = ReadFile(path);
  disk.Fill();
  EXPECT_EQ(ConfigSetString("A", "k", std::string(8000, 'n').c_str()), kConfigFailed);
  EXPECT_EQ(ReadFile(path), before);

  CConfig config;
  ASSERT_EQ(config.Open(true, path.c_str()), kConfigOk);
  // The edit succeeds because it touches memory only. The full disk is first met in Close, so its
  // result must be checked to know that a change was saved.
  EXPECT_EQ(config.SetString("A", "k", "new"), kConfigOk);
  EXPECT_EQ(config.Close(), kConfigFailed);
  EXPECT_EQ(ReadFile(path), before);
  std::set<std::string> names;
  DIR* folder = opendir(tree_.Path("full").c_str());
  ASSERT_NE(folder, nullptr);
  while (dirent* entry = readdir(folder)) names.insert(entry->d_name);
  closedir(folder);
  // The temporary file of each failed attempt is gone again, while the lock file stays as after
  // any write.
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "filler", "vrn.ini", "vrn.ini.lock"}));
}

// The same without root: the child may not write a file larger than the one
// there now, so the rewrite fails half way.
TEST_F(ConfigFilesTest, WriteBeyondTheFileSizeLimitKeepsTheOldFile) {
  WriteFile(user_, "[A]\nk=old\n");
  const std::string before = ReadFile(user_);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The signal sent for passing the limit would end the child; ignored, it lets the write fail
    // with an error the engine can report.
    signal(SIGXFSZ, SIG_IGN);
    // The limit is the present size, 10 bytes, so any longer version of the file fails part of the
    // way through.
    struct rlimit limit = {before.size(), before.size()};
    setrlimit(RLIMIT_FSIZE, &limit);
    bool refused = ConfigSetString("A", "k", std::string(4096, 'n').c_str()) == kConfigFailed;
    CConfig config;
    bool opened = config.Open(true) == kConfigOk && config.SetString("B", "x", "1") == kConfigOk;
    // Close comes last in the chain, since its failure counts only after the open and the edit
    // have worked.
    _exit(refused && opened && config.Close() == kConfigFailed ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(ReadFile(user_), before);
  std::set<std::string> names;
  DIR* folder = opendir(platform::FolderOf(user_).c_str());
  ASSERT_NE(folder, nullptr);
  while (dirent* entry = readdir(folder)) names.insert(entry->d_name);
  closedir(folder);
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "vrn.ini", "vrn.ini.lock"}));
}

// Section and key are matched as a pair and in any case: "Gina" with "enable" needs the rights,
// "Pkcs11" with "Enable" does not, and a null key is answered with false.
TEST(ConfigAdministrator, SixKeysNeedAdministratorRights) {
  const std::pair<const char*, const char*> needed[] = {
      {"Admin Utility", "TaskbarIcon"},    {"admin utility", "EXPLORERMENU"},
      {"Admin Utility", "StartMenu"},      {"Admin Utility", "EnableWinlogon"},
      {"Admin Utility", "InstallPlugins"}, {"Gina", "enable"},
  };
  for (const auto& [section, key] : needed) EXPECT_TRUE(ConfigNeedsAdministrator(section, key)) << key;
  const std::pair<const char*, const char*> notNeeded[] = {
      {"Admin Utility", "UseService"}, {"Gina", "Library"}, {"Pkcs11", "Enable"}, {"GINA", nullptr}};
  for (const auto& [section, key] : notNeeded) EXPECT_FALSE(ConfigNeedsAdministrator(section, key));
}

}  // namespace
