// The special folders and the install, configuration and module folders.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "common/base/brand.h"
#include "common/base/os.h"
#include "common/base/trace.h"
#include "platform/folders.h"
#include "tests/support/support.h"

namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

// Gives each test a fresh temporary tree in which the user's and the machine's configuration files
// live under separate roots. The tests place files there and check which of them the folder
// functions follow.
class OSTest : public ::testing::Test {
 protected:
  void SetUp() override { BrandInitializeFrom("/usr/lib/vrn/vrn.so"); }
  std::string Install() {
    char buffer[kOSPathSize] = "";
    EXPECT_EQ(OSGetInstallDirectory(buffer, sizeof buffer), 1);
    return buffer;
  }
  // Must stay ahead of the two paths below, because members are initialized in declaration order
  // and both call tree_.Path.
  testsupport::TempTree tree_;
  std::string user_ = tree_.Path("home/.config/vrn/vrn.ini");
  std::string machine_ = tree_.Path("machine/etc/vrn/vrn.ini");
};

TEST_F(OSTest, InstallDirectoryComesFromTheMachineFileOnly) {
  const std::string fallback = platform::DefaultInstallFolder();
  ASSERT_EQ(fallback.back(), '/');
  // A null pointer means that the file does not exist. The rows show that section and key ignore
  // case, trailing blanks are dropped and a final slash is added only when missing. The user's
  // file has no effect, whether it stands beside a machine file or alone; a relative, empty or
  // absent value gives the fallback.
  struct {
    const char* machine;
    const char* user;
    std::string expected;
  } cases[] = {
      {"[Install]\nDirectory=/opt/vrn\n", nullptr, "/opt/vrn/"},
      {"[Install]\nDirectory=/opt/vrn/\n", nullptr, "/opt/vrn/"},
      {"[install]\ndirectory=/opt/vrn   \n", "[Install]\nDirectory=/home/u/evil\n", "/opt/vrn/"},
      {nullptr, "[Install]\nDirectory=/home/u/evil\n", fallback},
      {"[Install]\nDirectory=lib/relative\n", nullptr, fallback},
      {"[Install]\nDirectory=\n", nullptr, fallback},
      {"[Install]\nVersion=1\n", nullptr, fallback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.machine ? c.machine : "(no machine file)") + " / " + (c.user ? c.user : "-"));
    // All rows share one tree, so both files go first. Otherwise the row without a machine file
    // would still read /opt/vrn from the row before it.
    unlink(machine_.c_str());
    unlink(user_.c_str());
    if (c.machine) WriteFile(machine_, c.machine);
    if (c.user) WriteFile(user_, c.user);
    EXPECT_EQ(Install(), c.expected);
  }
}

TEST_F(OSTest, InstallDirectoryThatDoesNotFit) {
  WriteFile(machine_, "[Install]\nDirectory=/opt/vrn\n");
  // "/opt/vrn/" has 9 characters and needs 10 bytes with its terminator: 9 is one too few, 10 fits
  // exactly. A path that does not fit empties the buffer and is never cut short, so callers have
  // to look at the text and not at the return value.
  char buffer[9] = "keep";
  EXPECT_EQ(OSGetInstallDirectory(buffer, sizeof buffer), 1);  // always 1, also when it does not fit
  EXPECT_STREQ(buffer, "");
  char exact[10];
  EXPECT_EQ(OSGetInstallDirectory(exact, sizeof exact), 1);
  EXPECT_STREQ(exact, "/opt/vrn/");
}

TEST_F(OSTest, ConfigDirectories) {
  char buffer[kOSPathSize];
  ASSERT_TRUE(OSGetConfigDirectory(true, buffer, sizeof buffer));
  EXPECT_EQ(std::string(buffer), tree_.Path("home/.config/vrn/"));
  struct stat info {};
  ASSERT_EQ(stat(buffer, &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  // The user's folder must be open to its owner alone. The mask removes the file type bits that
  // st_mode also carries.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_TRUE(OSGetConfigDirectory(false, buffer, sizeof buffer));
  EXPECT_EQ(std::string(buffer), tree_.Path("machine/etc/vrn/"));
  // Too small for the path. Here the result is false, unlike OSGetInstallDirectory, which returns
  // 1 in the same situation.
  char small[8];
  EXPECT_FALSE(OSGetConfigDirectory(false, small, sizeof small));
}

TEST_F(OSTest, SpecialFolders) {
  // A value inherited from the environment would replace the .local/share default that the rows
  // expect.
  unsetenv("XDG_DATA_HOME");
  std::string home = tree_.Path("home");
  std::string trace = tree_.Path("trace.txt");
  TraceSetFile(trace.c_str());
  struct {
    int32_t id;
    std::string expected;  // empty: not a folder we know
  } cases[] = {
      {CSIDL_APPDATA, home + "/.config"},
      {CSIDL_APPDATA | CSIDL_FLAG_CREATE, home + "/.config"},
      {CSIDL_LOCAL_APPDATA, home + "/.local/share"},
      {CSIDL_PERSONAL, home},
      {CSIDL_DESKTOPDIRECTORY, home + "/Desktop"},
      {CSIDL_PROGRAMS, home + "/.local/share/applications"},
      {CSIDL_STARTUP, home + "/.config/autostart"},
      {CSIDL_COMMON_PROGRAMS, tree_.Path("machine/usr/share/applications")},
      {CSIDL_COMMON_STARTUP, tree_.Path("machine/etc/xdg/autostart")},
      {CSIDL_WINDOWS, tree_.Path("machine/etc/vrn")},
      {CSIDL_SYSTEM, platform::DefaultInstallFolder().substr(0, platform::DefaultInstallFolder().size() - 1)},
      {0x7f, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // The marker shows that an unknown id leaves the caller's buffer untouched, besides returning
    // -1.
    char buffer[kOSPathSize] = "keep";
    EXPECT_EQ(OSGetFolderPath(nullptr, c.id, nullptr, 0, buffer), c.expected.empty() ? -1 : 0);
    EXPECT_EQ(std::string(buffer), c.expected.empty() ? "keep" : c.expected);
    if (!c.expected.empty()) {
      // Each folder found must also be traced. The closing quote and newline in the search text
      // keep a longer path from matching.
      EXPECT_NE(ReadFile(trace).find("OS - Folder: '" + c.expected + "'\n"), std::string::npos);
    }
  }
  TraceSetFile(nullptr);
  // The trailing slash is deliberate: the result below is expected without it.
  setenv("XDG_CONFIG_HOME", tree_.Path("xdg/").c_str(), 1);
  setenv("XDG_DATA_HOME", tree_.Path("data").c_str(), 1);
  char buffer[kOSPathSize];
  ASSERT_EQ(OSGetFolderPath(nullptr, CSIDL_APPDATA, nullptr, 0, buffer), 0);
  EXPECT_EQ(std::string(buffer), tree_.Path("xdg"));
  ASSERT_EQ(OSGetFolderPath(nullptr, CSIDL_PROGRAMS, nullptr, 0, buffer), 0);
  EXPECT_EQ(std::string(buffer), tree_.Path("data/applications"));
  unsetenv("XDG_DATA_HOME");
}

TEST_F(OSTest, ModuleDirectoryIsTheFolderOfThisProgram) {
  char self[PATH_MAX] = {};
  // readlink writes no terminator, so the array starts zeroed and its last byte is held back.
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  std::string expected(self);
  // Keeps the slash: /a/b/program becomes /a/b/.
  expected.resize(expected.rfind('/') + 1);
  char buffer[kOSPathSize];
  EXPECT_EQ(OSGetModuleDirectory(buffer, sizeof buffer), 1);
  EXPECT_EQ(std::string(buffer), expected);
  // Follows the rule of the install directory: 1 is returned and the buffer is emptied when the
  // path does not fit.
  char tiny[4] = "abc";
  EXPECT_EQ(OSGetModuleDirectory(tiny, sizeof tiny), 1);
  EXPECT_STREQ(tiny, "");
}

// Root is the system account; the same process after dropping to another
// user is not.
TEST_F(OSTest, SystemUserIsRootOnly) {
  if (geteuid() != 0) {
    EXPECT_FALSE(OSIsSystemUser());
    return;
  }
  EXPECT_TRUE(OSIsSystemUser());
  // Dropping root can't be undone, so it happens in a child and the other tests keep their rights.
  // The child leaves through _exit, which skips the exit handlers and buffered output it inherited
  // from the test runner.
  pid_t child = fork();
  if (child == 0) {
    // The group has to change first, because after setuid the process no longer has the right to
    // change it.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    _exit(OSIsSystemUser() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: still the system user, 2: setuid failed";
}

}  // namespace
