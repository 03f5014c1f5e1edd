// The service and autostart in process: the background start each mode
// writes (and a repeat that changes nothing), the fallback to the user's
// autostart entry, the removal, the controls with what the service manager
// is told through a socket standing for $NOTIFY_SOCKET, and the ten tries
// of stopping a taskbar process that does not close.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/base/helper.h"
#include "main/taskbar/service.h"
#include "platform/folders.h"
#include "platform/service_manager.h"
#include "platform/shell.h"
#include "platform/taskbar_channel.h"
#include "tests/main/setup/setup_fixture.h"

namespace {

using setuptest::CDatagramSink;
using setuptest::CSetupTest;
using setuptest::Inode;

// Names the places where a background start leaves traces: the unit, the link that enables it, and
// the host program that both kinds of start have to run.
class ServiceTest : public CSetupTest {
 protected:
  std::string Unit() { return platform::UserUnitFolder() + "vrn.service"; }
  std::string Link() { return platform::UserUnitWantsLink("vrn.service"); }
  std::string Host() { return install_ + "vrn"; }
};

TEST_F(ServiceTest, WithoutServiceModeTheMachineAutostartEntryStartsTheHostProgram) {
  WriteMachine("");
  ASSERT_FALSE(ServiceIsUsed());
  ASSERT_EQ(ServiceInstall(), 0);
  std::vector<std::string> words;
  ASSERT_TRUE(platform::DesktopEntryExec(ServiceRunEntryPath(), &words));
  EXPECT_EQ(words, std::vector<std::string>{Host()});
  EXPECT_NE(testsupport::ReadFile(ServiceRunEntryPath()).find("\nName=" + Brand().productName + "\n"),
            std::string::npos);
  // Only one kind of start may be left in place; with two the host would be started twice.
  EXPECT_FALSE(std::filesystem::exists(Unit()));
  EXPECT_FALSE(std::filesystem::exists(ServiceShortcutPath()));

  const ino_t before = Inode(ServiceRunEntryPath());
  // The choice of mode is kept for the process; the reset makes the second install decide afresh,
  // as a new process would.
  ServiceResetForTest();
  ASSERT_EQ(ServiceInstall(), 0);
  EXPECT_EQ(Inode(ServiceRunEntryPath()), before) << "the same entry is not written again";
}

TEST_F(ServiceTest, AnAutostartFolderThatCannotBeMadeFallsBackToTheUsersEntry) {
  WriteMachine("");
  // A file where the folder should be.
  testsupport::WriteFile(platform::MachinePath("/etc/xdg/autostart"), "in the way");
  ASSERT_EQ(ServiceInstall(), 0);
  EXPECT_EQ(TraceLines("Service - Failed to open registry key (").size(), 1u);
  std::vector<std::string> words;
  ASSERT_TRUE(platform::DesktopEntryExec(ServiceShortcutPath(), &words));
  EXPECT_EQ(words, std::vector<std::string>{Host()});

  // Neither can be written: the install fails.
  const std::filesystem::path users = std::filesystem::path(ServiceShortcutPath()).parent_path();
  // The first install has made this folder, so it has to go before a file can take its name. The
  // machine's folder is still blocked from above.
  std::filesystem::remove_all(users);
  testsupport::WriteFile(users.string(), "in the way too");
  EXPECT_NE(ServiceInstall(), 0);
}

TEST_F(ServiceTest, ServiceModeWritesTheUserUnitAndItsLinkAndTakesTheAutostartAway) {
  WriteMachine("");
  ASSERT_EQ(ServiceInstall(), 0);  // the autostart entry of an earlier install
  ASSERT_TRUE(std::filesystem::exists(ServiceRunEntryPath()));

  ServiceResetForTest();
  WriteMachine("[Admin Utility]\nUseService=1\n");
  ASSERT_TRUE(ServiceIsUsed());
  EXPECT_EQ(TraceLines("Service - Will be running as service").size(), 1u);
  ASSERT_EQ(ServiceInstall(), 0);
  const std::string text = testsupport::ReadFile(Unit());
  // With this type systemd counts the service as started only once it has sent READY=1.
  EXPECT_NE(text.find("\nType=notify\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nExecStart=\"" + Host() + "\" \"ServiceMain\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nDescription=" + Brand().productName + "\n"), std::string::npos) << text;
  // readlink writes no closing null; the zeroed buffer and the one byte held back supply it.
  char target[256] = {};
  ASSERT_GT(readlink(Link().c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "../vrn.service");
  EXPECT_FALSE(std::filesystem::exists(ServiceRunEntryPath()));

  // Decided once: the unit now exists, so service mode stays.
  const ino_t unit = Inode(Unit());
  const ino_t link = Inode(Link());
  ServiceResetForTest();
  WriteMachine("");
  ASSERT_TRUE(ServiceIsUsed());
  ASSERT_EQ(ServiceInstall(), 0);
  EXPECT_EQ(Inode(Unit()), unit);
  EXPECT_EQ(Inode(Link()), link);

  ASSERT_EQ(ServiceUninstall(), 0);
  EXPECT_FALSE(std::filesystem::exists(Unit()));
  // exists follows a link and would also be false for one left dangling after its unit was
  // deleted, so the link itself is asked for.
  EXPECT_FALSE(std::filesystem::is_symlink(Link()));
  EXPECT_FALSE(std::filesystem::exists(ServiceRunEntryPath()));
  EXPECT_EQ(TraceLines("Service - Failed to find main window, not running...").size(), 1u);
}

// Service mode has no second place to fall back to, unlike the autostart entry, so a blocked
// folder fails the whole install.
TEST_F(ServiceTest, AUnitFolderThatCannotBeMadeFailsTheInstall) {
  WriteMachine("[Admin Utility]\nUseService=1\n");
  testsupport::WriteFile(platform::MachinePath("/etc/systemd"), "in the way");
  EXPECT_NE(ServiceInstall(), 0);
  EXPECT_EQ(TraceLines("Service - Failed to open service manager (").size(), 1u);
}

// Each control is answered with exactly one message. Only the stop announces an end; pause, and
// even the unknown code 7, are answered with READY=1.
TEST_F(ServiceTest, TheControlsAreTracedAndToldToTheManager) {
  CDatagramSink manager(tree_.Path("notify.sock"));
  setenv("NOTIFY_SOCKET", tree_.Path("notify.sock").c_str(), 1);
  const struct {
    uint32_t code;
    const char* trace;
    const char* told;
  } cases[] = {
      {kServiceControlStop, "Service - SERVICE_CONTROL_STOP", "STOPPING=1"},
      {kServiceControlPause, "Service - SERVICE_CONTROL_PAUSE", "READY=1"},
      {kServiceControlContinue, "Service - SERVICE_CONTROL_CONTINUE", "READY=1"},
      {kServiceControlInterrogate, "Service - SERVICE_CONTROL_INTERROGATE", "READY=1"},
      {7, "Service - Invalid service control code 7", "READY=1"},
  };
  for (const auto& c : cases) {
    // Lines are counted per row, so those of the earlier rows have to go first.
    ForgetTrace();
    ServiceHandler(c.code);
    EXPECT_EQ(TraceLines(c.trace).size(), 1u) << c.trace;
    EXPECT_EQ(manager.Receive().value_or("<none>"), c.told) << c.trace;
    EXPECT_FALSE(manager.Receive(50).has_value()) << c.trace;
  }
  // The stop control asked the taskbar process to close: there was none.
  ForgetTrace();
  ServiceHandler(kServiceControlStop);
  manager.Receive();
  EXPECT_EQ(TraceLines("Service - Failed to find main window, not running...").size(), 1u);
}

TEST_F(ServiceTest, WithoutTheManagerNothingIsToldAndTheDispatcherDoesNotStart) {
  EXPECT_FALSE(ServiceSetStatus(ServiceState::kRunning, 0, 0, 0));
  EXPECT_EQ(TraceLines("Service - Failed to set service status").size(), 1u);
  // The dispatcher gets as far as its first trace line and then fails to start, so the "Going up"
  // line must be missing.
  ServiceStartDispatcher("");
  EXPECT_EQ(TraceLines("Service - Main: ").size(), 1u);
  EXPECT_EQ(TraceLines("Service - Failed to start service (").size(), 1u);
  EXPECT_TRUE(TraceLines("Service - Going up...").empty());
}

TEST_F(ServiceTest, ATaskbarThatClosesIsStoppedAtOnce) {
  std::string path;
  // The path is filled in even while nobody listens there, which is why the result is not looked
  // at yet.
  FindTaskbarWindow(&path);
  ASSERT_FALSE(path.empty());
  platform::CTaskbarReceiver receiver;
  ASSERT_TRUE(receiver.Open(path));
  // ServiceStop blocks the test's own thread, so the taskbar's side runs in another. It skips
  // every code but 2, the close, and the limit on Receive ends it even if no close arrives.
  std::thread taskbar([&] {
    uint32_t code = 0, parameter = 0;
    while (receiver.Receive(5000, &code, &parameter) && code != 2) {
    }
    receiver.Close();
  });
  const auto started = std::chrono::steady_clock::now();
  ServiceStop();
  taskbar.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  // A second try may fall between the close command and the moment the receiver is gone.
  EXPECT_LE(TraceLines("Service - Try to stop main window").size(), 2u);
  EXPECT_FALSE(FindTaskbarWindow(nullptr));
}

TEST_F(ServiceTest, ATaskbarThatIgnoresTheCloseIsTriedExactlyTenTimes) {
  std::string path;
  FindTaskbarWindow(&path);
  platform::CTaskbarReceiver receiver;
  // The receiver is open but reads nothing until ServiceStop has given up, so the commands wait in
  // its socket and the first can still be read afterwards.
  ASSERT_TRUE(receiver.Open(path));
  ServiceStop();
  std::vector<std::string> tries = TraceLines("Service - Try to stop main window, (");
  ASSERT_EQ(tries.size(), 10u);
  // The tries are numbered from 1: index 0 has to read "(1)" and index 9 "(10)".
  for (size_t i = 0; i < tries.size(); ++i)
    EXPECT_EQ(tries[i], "Service - Try to stop main window, (" + std::to_string(i + 1) + ")");
  uint32_t code = 0, parameter = 0;
  ASSERT_TRUE(receiver.Receive(100, &code, &parameter));
  EXPECT_EQ(code, 2u) << "the close command";
}

TEST_F(ServiceTest, StartingAsRootStartsNothing) {
  // The refusal depends on the effective user, so other accounts cannot reach it.
  if (geteuid() != 0) GTEST_SKIP() << "the check of the system account";
  WriteMachine("");
  ServiceInstall();
  ServiceStart();
  EXPECT_EQ(TraceLines("Service - Not started for the system account").size(), 1u);
}

}  // namespace
