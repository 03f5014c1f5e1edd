// The card serial's grouping and the host program's arguments for a failed
// login.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/base/brand.h"
#include "common/base/config.h"
#include "common/base/trace.h"
#include "p11/startup.h"
#include "platform/clock.h"
#include "platform/folders.h"
#include "tests/support/support.h"

namespace {

// Tests the startup helpers by tables and then runs C_Initialize on configuration files in private
// trees, to see which temporary files it deletes and how often it polls for the smart-card
// service. The configuration has to be written before C_Initialize. The boot time and the pause
// between polls are replaced through hooks, so no test waits for a real boot or a real second.
// Hooks, trace file and environment variable hold for the whole process, so the fixtures set them
// back in TearDown. The number of polls is read from the trace.
std::string Grouped(const char* text) {
  char buffer[64];
  std::strcpy(buffer, text);
  Pkcs11GroupSerial(buffer, sizeof buffer);
  return buffer;
}

TEST(GroupSerial, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Groups have four digits, except that 19 digits are split 4-4-3-4-4. No blank follows the last
  // group, so "1234" and "12345678" do not end in one.
  const Case cases[] = {
      {"1234567890123456789", "1234 5678 901 2345 6789"},
      {"1234567890123456", "1234 5678 9012 3456"},
      {"12345", "1234 5"},
      {"1234", "1234"},
      {"12345678", "1234 5678"},
      {"", ""},
      {"12345678901234567890", "1234 5678 9012 3456 7890"},
  };
  for (const Case& c : cases) EXPECT_EQ(Grouped(c.in), c.out) << c.in;
}

TEST(GroupSerial, StaysInsideTheBuffer) {
  // Seven digits and the zero fill the buffer. "1234 567" would need 9 bytes, so the last digit is
  // dropped to keep the text terminated.
  char buffer[8] = "1234567";
  Pkcs11GroupSerial(buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "1234 56");
}

TEST(LoginFailureArguments, OneArgumentPerValue) {
  // CKR_PIN_INCORRECT is 0xA0 and is passed on in decimal, as 160. The blanks in the program name
  // and the serial must not split them into further arguments.
  const auto arguments = Pkcs11LoginFailureArguments(CKR_PIN_INCORRECT, "my program", "AB12 34");
  ASSERT_EQ(arguments.size(), 4u);
  EXPECT_EQ(arguments[0], "-eventlog");
  EXPECT_EQ(arguments[1], "160");
  EXPECT_EQ(arguments[2], "my program");
  EXPECT_EQ(arguments[3], "AB12 34");
}

}  // namespace

namespace {

// C_Initialize with ResetTempFiles on, in a private tree whose temporary
// folder holds two files of the suite, another file, a link and a folder.
class TempReset : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::WriteConfigFile(
        true, "[Pkcs11]\nResetTempFiles=1\nInsertEmptySlots=0\n[Smart Card Reader]\nDetect=0\n");
    folder_ = platform::PrivateTempFolder(Brand().prefix);
    // With an empty folder, Make and Exists would work on names in the current directory.
    ASSERT_FALSE(folder_.empty());
  }
  void TearDown() override { Pkcs11SetBootTimeForTest(0); }
  // "~vrn" stands for the running program's temporary prefix.
  std::string Name(const std::string& name) {
    // rfind from position 0 matches only at the start: "~vrnA" becomes the prefix followed by "A",
    // and "other" stays as it is.
    return name.rfind("~vrn", 0) == 0 ? Brand().tempPrefix + name.substr(4) : name;
  }
  void Make(const std::string& name) { testsupport::WriteFile(folder_ + Name(name), "x"); }
  bool Exists(const std::string& name) {
    struct stat st {};
    // lstat looks at a link itself, so a link counts as existing whatever became of its target.
    return lstat((folder_ + Name(name)).c_str(), &st) == 0;
  }
  void InitializeAndFinalize() {
    // A failed ASSERT leaves only this helper; the calling test goes on to its own checks.
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  }
  testsupport::TempTree tree_;
  std::string folder_;
};

TEST(TempResetDue, Table) {
  struct Case {
    bool system;
    int64_t now, lastReset, uptime;
    bool due;
  };
  // The boot lies at now minus uptime, here 1000 - 100 = 900. A last reset at 850 is before it and
  // due, one at 900 is not.
  const Case cases[] = {
      {false, 1000, 0, 100, true},     // never reset
      {false, 1000, 950, 100, false},  // reset since this boot
      {false, 1000, 850, 100, true},   // reset before this boot
      {false, 1000, 900, 100, false},  // at the boot itself
      {false, 1000, 1500, 100, true},  // a reset time in the future
      {false, 1000, 0, 0, false},      // no uptime known
      {true, 1000, 950, 100, true},    // the system account always
  };
  for (const Case& c : cases)
    EXPECT_EQ(Pkcs11TempResetDue(c.system, c.now, c.lastReset, c.uptime), c.due) << c.lastReset;
}

TEST_F(TempReset, RootDeletesEveryTime) {
  if (geteuid() != 0) GTEST_SKIP() << "for root";
  Pkcs11SetBootTimeForTest(platform::WallNow().seconds - 100);
  Make("~vrnA");
  // This first run resets after the assumed boot, so the deletion of "~vrnB" below cannot be put
  // down to a new boot.
  InitializeAndFinalize();
  EXPECT_FALSE(Exists("~vrnA"));
  Make("~vrnB");
  Make("other");
  Make("~vrnForeign");
  // Giving the file to another user works only as root, which the skip at the top ensures.
  ASSERT_EQ(chown((folder_ + Name("~vrnForeign")).c_str(), 12345, 12345), 0);
  testsupport::WriteFile(tree_.Path("outside"), "keep");
  ASSERT_EQ(symlink(tree_.Path("outside").c_str(), (folder_ + Name("~vrnLink")).c_str()), 0);
  ASSERT_EQ(mkdir((folder_ + Name("~vrnFolder")).c_str(), 0700), 0);
  InitializeAndFinalize();
  EXPECT_FALSE(Exists("~vrnB"));
  EXPECT_TRUE(Exists("other"));
  EXPECT_TRUE(Exists("~vrnForeign")) << "another user's file stays";
  EXPECT_TRUE(Exists("~vrnLink"));
  EXPECT_TRUE(Exists("~vrnFolder"));
  EXPECT_EQ(testsupport::ReadFile(tree_.Path("outside")), "keep");
}

TEST_F(TempReset, FirstInitializeAfterBootDeletesTheSuitesFilesOnlySecondNothing) {
  if (geteuid() == 0) GTEST_SKIP() << "root resets every time (RootDeletesEveryTime)";
  const int64_t now = platform::WallNow().seconds;
  Pkcs11SetBootTimeForTest(now - 100);
  Make("~vrnA");
  Make("~vrn4711.tmp");
  Make("other");
  testsupport::WriteFile(tree_.Path("outside"), "keep");
  ASSERT_EQ(symlink(tree_.Path("outside").c_str(), (folder_ + Name("~vrnLink")).c_str()), 0);
  ASSERT_EQ(mkdir((folder_ + Name("~vrnFolder")).c_str(), 0700), 0);
  InitializeAndFinalize();
  EXPECT_FALSE(Exists("~vrnA"));
  EXPECT_FALSE(Exists("~vrn4711.tmp"));
  EXPECT_TRUE(Exists("other"));
  EXPECT_TRUE(Exists("~vrnLink"));
  EXPECT_TRUE(Exists("~vrnFolder"));
  EXPECT_EQ(testsupport::ReadFile(tree_.Path("outside")), "keep");
  int32_t lastReset = 0;
  ASSERT_EQ(ConfigGetInt("Pkcs11", "LastReset", &lastReset), kConfigOk);
  // now was read before C_Initialize, so a reset time stored by this run cannot be smaller.
  EXPECT_GE(lastReset, now);

  // Same boot: nothing goes.
  Make("~vrnB");
  InitializeAndFinalize();
  EXPECT_TRUE(Exists("~vrnB"));

  // A boot after the last reset: deleted again.
  Pkcs11SetBootTimeForTest(platform::WallNow().seconds + 5);
  InitializeAndFinalize();
  EXPECT_TRUE(Exists("~vrnB"));  // uptime 0: not yet
  // Puts the boot 10 seconds before the real reset, and the next line moves the stored reset to 50
  // seconds before it. The reset is then 40 seconds older than the boot, without any waiting.
  Pkcs11SetBootTimeForTest(lastReset - 50 + 40);
  ConfigSetInt("Pkcs11", "LastReset", lastReset - 50);
  InitializeAndFinalize();
  EXPECT_FALSE(Exists("~vrnB"));
}

TEST_F(TempReset, OffByDefault) {
  // Replaces the fixture's configuration by one without ResetTempFiles, while the boot time set
  // next would otherwise make a reset due.
  testsupport::WriteConfigFile(true, "[Pkcs11]\nInsertEmptySlots=0\n[Smart Card Reader]\nDetect=0\n");
  Pkcs11SetBootTimeForTest(platform::WallNow().seconds - 100);
  Make("~vrnA");
  InitializeAndFinalize();
  EXPECT_TRUE(Exists("~vrnA"));
}

TEST(ServiceWaitCount, Table) {
  struct Case {
    const char* config;
    int count;
  };
  // Switching off reader detection or PC/SC gives 0 even where a count is configured.
  const Case cases[] = {
      {"", 10},
      {"[Smart Card Reader]\nDetect=0\n", 0},
      {"[PCSC]\nEnable=0\n", 0},
      {"[Pkcs11]\nWaitForSmartCardService=3\n", 3},
      {"[Smart Card Reader]\nDetect=0\n[Pkcs11]\nWaitForSmartCardService=3\n", 0},
  };
  for (const Case& c : cases) {
    testsupport::TempTree tree;
    testsupport::WriteConfigFile(true, c.config);
    CConfig config;
    ASSERT_EQ(config.Open(false), kConfigOk);
    EXPECT_EQ(Pkcs11ServiceWaitCount(config), c.count) << c.config;
  }
}

// C_Initialize where pcsc-lite finds no pcscd answering: its socket is
// there (as systemd's or a stopped pcscd's), but nobody listens. The pauses
// between polls are recorded instead of slept.
std::vector<int> g_pauses;
void RecordPause(int milliseconds) { g_pauses.push_back(milliseconds); }

// A socket file that refuses every connection.
void MakeDeadSocket(const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The socket is bound but never listens, so a connection to its path is refused at once.
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must be shorter than sun_path, so that the zeroed structure still ends it with a zero
  // after the copy.
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.size());
  EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
  // Closing the descriptor leaves the socket file in place, which is what the tests need.
  close(fd);
}

class ServiceWait : public ::testing::Test {
 protected:
  void SetUp() override {
    g_pauses.clear();
    Pkcs11SetServicePauseForTest(RecordPause);
    MakeDeadSocket(socket_);
    // pcsc-lite takes its socket path from this variable, so a pcscd running on the machine is not
    // reached.
    ASSERT_EQ(setenv("PCSCLITE_CSOCK_NAME", socket_.c_str(), 1), 0);
    TraceSetFile(trace_.c_str());
  }
  void TearDown() override {
    TraceSetFile(nullptr);
    unsetenv("PCSCLITE_CSOCK_NAME");
    Pkcs11SetServicePauseForTest(nullptr);
  }
  // The polls of the wait (each finds no service), or -1 when there was no
  // wait at all.
  int Polls() {
    const std::string trace = testsupport::ReadFile(trace_);
    // The line break belongs to the search text: without it the "... done" line would match as a
    // beginning too.
    const size_t begin = trace.find("Pkcs11 - Wait for service ...\n");
    const size_t end = trace.find("Pkcs11 - Wait for service ... done");
    if (begin == std::string::npos) return -1;
    // A wait that began but has no end gives -2, which no test expects.
    if (end == std::string::npos || end < begin) return -2;
    int polls = 0;
    // find returns npos, the largest size_t, when there are no more matches, so the comparison
    // with end stops the loop in that case too.
    for (size_t at = trace.find("PCSC - Establish context failed", begin); at < end;
         at = trace.find("PCSC - Establish context failed", at + 1)) {
      ++polls;
    }
    return polls;
  }
  testsupport::TempTree tree_;
  // Both paths are built from tree_, which therefore has to be declared before them.
  std::string trace_ = tree_.Path("trace.txt");
  std::string socket_ = tree_.Path("run/pcscd.comm");
};

TEST_F(ServiceWait, WithoutAServiceThePollsStopAtTheConfiguredCount) {
  struct Case {
    const char* config;
    int polls;
  };
  const Case cases[] = {
      {"", 10},  // the default
      {"[Pkcs11]\nWaitForSmartCardService=3\n", 3},
      {"[Pkcs11]\nWaitForSmartCardService=1\n", 1},
      {"[Smart Card Reader]\nDetect=0\n", -1},
      {"[PCSC]\nEnable=0\n", -1},
      {"[Pkcs11]\nWaitForSmartCardService=0\n", -1},
      {"[Smart Card Reader]\nDetect=0\n[Pkcs11]\nWaitForSmartCardService=3\n", -1},
  };
  for (const Case& c : cases) {
    g_pauses.clear();
    testsupport::WriteFile(trace_, "");
    testsupport::WriteConfigFile(true, c.config);
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK) << c.config;
    EXPECT_EQ(Polls(), c.polls) << c.config;
    // One second between two polls, none after the last: the wait stays
    // within the configured number of seconds.
    EXPECT_EQ(g_pauses, std::vector<int>(c.polls > 1 ? c.polls - 1 : 0, kServicePauseMilliseconds))
        << c.config;
    // Without this the next case would meet an initialized module, which does not wait again.
    ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  }
}

// No pcscd runs and none starts on demand (no socket), or pcsc-lite is not
// installed: nothing can come, so nothing is waited for, and the trace says
// why.
TEST_F(ServiceWait, WithoutTheServiceInstalledOrItsSocketNothingIsWaitedFor) {
  struct Case {
    const char* what;
    std::string config;
    bool removeSocket;
    const char* reason;
  };
  const Case cases[] = {
      {"no socket", "", true, "pcscd's socket '"},
      {"no pcsc-lite", "[PCSC]\nLibrary=/nonexistent/libpcsclite.so.1\n", false, "is not installed"},
  };
  for (const Case& c : cases) {
    // The socket is not made again for the second case, so there both are missing and the trace is
    // expected to name the library.
    if (c.removeSocket) std::filesystem::remove(socket_);
    g_pauses.clear();
    testsupport::WriteFile(trace_, "");
    testsupport::WriteConfigFile(true, "[Pkcs11]\nInsertEmptySlots=0\n" + c.config);
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK) << c.what;
    // 0 and not -1: the begin and done lines of the wait are traced even though nothing is polled.
    EXPECT_EQ(Polls(), 0) << c.what;
    EXPECT_TRUE(g_pauses.empty()) << c.what;
    const std::string trace = testsupport::ReadFile(trace_);
    EXPECT_NE(trace.find("Pkcs11 - Not waiting for the smart-card service: "), std::string::npos) << trace;
    EXPECT_NE(trace.find(c.reason), std::string::npos) << c.what << "\n" << trace;
    ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  }
}

TEST_F(ServiceWait, ASocketNobodyAnswersIsWaitedForWithTheReasonTraced) {
  testsupport::WriteConfigFile(true, "[Pkcs11]\nInsertEmptySlots=0\nWaitForSmartCardService=3\n");
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(Polls(), 3);
  const std::string trace = testsupport::ReadFile(trace_);
  EXPECT_NE(trace.find("Pkcs11 - The smart-card service does not answer (pcscd's socket '" + socket_ +
                       "'): waiting up to 3 s"),
            std::string::npos)
      << trace;
  EXPECT_NE(trace.find("Pkcs11 - The smart-card service did not answer"), std::string::npos) << trace;
  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
}

TEST_F(ServiceWait, AnInitializedModuleDoesNotWaitAgain) {
  testsupport::WriteConfigFile(true, "[Pkcs11]\nInsertEmptySlots=0\nWaitForSmartCardService=2\n");
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(Polls(), 2);
  testsupport::WriteFile(trace_, "");
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(Polls(), -1);
  // The pauses are not cleared between the two calls, so the single one comes from the two polls
  // of the first.
  EXPECT_EQ(g_pauses.size(), 1u);
  // Two successful C_Initialize calls are matched by two C_Finalize calls.
  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
}

}  // namespace
