// The setup, service and event-log modules in process: a private root
// (machine folder, home, temporary folder) under VRN_ROOT, a trace file of
// the test's own, the signed sibling doubles and a datagram socket that
// stands for the system log or the service manager.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/base/brand.h"
#include "common/base/language.h"
#include "common/base/trace.h"
#include "main/admin.h"
#include "main/main_hooks.h"
#include "main/taskbar/service.h"
#include "main/setup/setup_apply_config.h"
#include "tests/main/main_fixture.h"
#include "tests/support/support.h"

namespace setuptest {

// A bound datagram socket: what the suite sends to the path arrives here.
class CDatagramSink {
 public:
  explicit CDatagramSink(const std::string& path) : path_(path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    unlink(path.c_str());
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
  }
  ~CDatagramSink() {
    close(fd_);
    unlink(path_.c_str());
  }
  CDatagramSink(const CDatagramSink&) = delete;
  CDatagramSink& operator=(const CDatagramSink&) = delete;

  // The next datagram, or none within the time.
  std::optional<std::string> Receive(int timeoutMs = 2000) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) return std::nullopt;
    char buffer[65536];
    ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<size_t>(n));
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// Where the doubles were built.
inline std::string Double(const std::string& name) { return std::string(VRN_SETUP_DOUBLES) + "/" + name; }

// Changes one byte of the double's text, so its signature no longer holds
// while the file still loads.
inline void FlipByte(const std::string& path) {
  std::string bytes = testsupport::ReadFile(path);
  size_t at = bytes.find("flip-me");
  ASSERT_NE(at, std::string::npos) << path;
  bytes[at] = 'F';
  testsupport::WriteFile(path, bytes);
  chmod(path.c_str(), 0755);
}

inline ino_t Inode(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

class CSetupTest : public maintest::CMainTest {
 protected:
  void SetUp() override {
    CMainTest::SetUp();
    ServiceResetForTest();
    SetupSiblingsResetForTest();
    Language().Reset();
    MainHooksSet(MainHooks{});
    std::filesystem::create_directories(records_);
    std::filesystem::create_directories(install_);
    setenv("VRN_TEST_SIBLINGS", records_.c_str(), 1);
    unsetenv("VRN_TEST_SIBLING_RESULT");
    unsetenv("NOTIFY_SOCKET");
    TraceSetFile(trace_.c_str());
  }

  void TearDown() override {
    CMainTest::TearDown();
    MainHooksSet(MainHooks{});
    SetupSiblingsResetForTest();
    ServiceResetForTest();
    Language().Reset();
    unsetenv("VRN_TEST_SIBLINGS");
    unsetenv("VRN_TEST_SIBLING_RESULT");
    unsetenv("NOTIFY_SOCKET");
  }

  // The machine file: the install folder and what the test adds.
  void WriteMachine(const std::string& text) {
    testsupport::WriteConfigFile(true, "[Install]\nDirectory=" + install_ + "\n" + text);
  }

  // A signed double copied into a folder (under its own name or another).
  std::string Place(const std::string& name, const std::string& folder, const std::string& as = "") {
    std::filesystem::create_directories(folder);
    const std::string target = folder + "/" + (as.empty() ? name : as);
    std::filesystem::copy_file(Double(name), target, std::filesystem::copy_options::overwrite_existing);
    return target;
  }

  std::vector<std::string> Calls() { return Lines(records_ + "/calls.txt"); }
  bool Loaded(const std::string& name) { return std::filesystem::exists(records_ + "/" + name + ".loaded"); }
  void ForgetCalls() { std::filesystem::remove(records_ + "/calls.txt"); }

  void ForgetTrace() { std::filesystem::remove(trace_); }

  std::string install_ = tree_.Path("opt/my vrn/");
  std::string records_ = tree_.Path("records");
};

}  // namespace setuptest
