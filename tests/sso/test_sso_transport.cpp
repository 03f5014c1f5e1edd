// The single-sign-on transport between real processes: a server in a forked
// child answers exchanges, its death is seen at once and a candidate takes
// over, a late reply never lands in the next exchange, a client that dies
// holding the channel does not block the others, and objects of the wrong
// mode or owner are refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "common/sso/sso_codec.h"
#include "platform/sso_transport.h"

namespace {

using platform::CSsoArea;
using platform::CSsoChannel;
using platform::SsoWait;

constexpr uint32_t kQuit = 0;
constexpr uint32_t kSlow = 77;

std::string UniquePrefix() {
  static int counter = 0;
  return "t" + std::to_string(getpid()) + "n" + std::to_string(++counter);
}

// A server in a child process: answers each command word with the word plus
// one (kSlow after a pause), ends on kQuit. Reports its role on the pipe.
class CChildServer {
 public:
  explicit CChildServer(const std::string& prefix) : prefix_(prefix) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      CSsoChannel channel;
      char role = channel.Join(prefix, true, nullptr) == CSsoChannel::Role::kServer ? 'S' : 'N';
      (void)!write(fds[1], &role, 1);
      while (role == 'S' && channel.WaitForWork(nullptr) == SsoWait::kSignalled) {
        uint32_t command = SsoLoad32(channel.block());
        if (command == kSlow) usleep(600000);
        SsoStore32(channel.block(), command + 1);
        channel.Reply();
        if (command == kQuit) break;
      }
      _exit(0);
    }
    close(fds[1]);
    char role = 0;
    serving_ = read(fds[0], &role, 1) == 1 && role == 'S';
    close(fds[0]);
  }
  // A killed server leaves its names; the test removes them.
  ~CChildServer() {
    if (pid_ > 0) Kill();
    shm_unlink(platform::SsoObjectName(prefix_, "FileMap").c_str());
    shm_unlink(platform::SsoObjectName(prefix_, "Ctl").c_str());
  }
  bool serving() const { return serving_; }
  void Kill() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  std::string prefix_;
  pid_t pid_ = -1;
  bool serving_ = false;
};

// One exchange of a command word.
SsoWait Send(CSsoChannel& channel, uint32_t command, uint32_t* reply, int boundMs = 10000) {
  if (!channel.LockChannel(boundMs)) return SsoWait::kFailed;
  SsoStore32(channel.block(), command);
  SsoWait w = channel.Exchange(boundMs);
  *reply = SsoLoad32(channel.block());
  channel.UnlockChannel();
  return w;
}

std::string ShmPath(const std::string& name) { return "/dev/shm" + name; }

TEST(SsoTransportTest, AClientInAnotherProcessExchangesWithTheServer) {
  std::string prefix = UniquePrefix();
  CChildServer server(prefix);
  ASSERT_TRUE(server.serving());
  CSsoChannel client;
  std::string name;
  ASSERT_EQ(client.Join(prefix, false, &name), CSsoChannel::Role::kClient);
  EXPECT_EQ(name, platform::SsoObjectName(prefix, "FileMap"));
  // A second candidate finds the live server and joins as a client.
  CSsoChannel candidate;
  EXPECT_EQ(candidate.Join(prefix, true, nullptr), CSsoChannel::Role::kClient);
  for (uint32_t command : {1001u, 1046u, 5u}) {
    uint32_t reply = 0;
    ASSERT_EQ(Send(client, command, &reply), SsoWait::kSignalled);
    EXPECT_EQ(reply, command + 1);
  }
  uint32_t reply = 0;
  EXPECT_EQ(Send(candidate, 9, &reply), SsoWait::kSignalled);
  EXPECT_EQ(reply, 10u);
}

TEST(SsoTransportTest, EveryObjectIsTheUsersWithModeSixHundred) {
  std::string prefix = UniquePrefix();
  CChildServer server(prefix);
  ASSERT_TRUE(server.serving());
  for (const char* word : {"FileMap", "Ctl"}) {
    struct stat st {};
    ASSERT_EQ(stat(ShmPath(platform::SsoObjectName(prefix, word)).c_str(), &st), 0) << word;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << word;
    EXPECT_EQ(st.st_uid, geteuid()) << word;
  }
  struct stat st {};
  ASSERT_EQ(stat(ShmPath(platform::SsoObjectName(prefix, "FileMap")).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 65536);
}

TEST(SsoTransportTest, ADeadServerIsSeenAtOnceAndACandidateTakesOver) {
  std::string prefix = UniquePrefix();
  CChildServer server(prefix);
  ASSERT_TRUE(server.serving());
  CSsoChannel client;
  ASSERT_EQ(client.Join(prefix, false, nullptr), CSsoChannel::Role::kClient);
  EXPECT_TRUE(client.ServerAlive());
  server.Kill();
  EXPECT_FALSE(client.ServerAlive());
  // The reply bound is long; the dead server must not make anyone wait it.
  EXPECT_FALSE(client.LockChannel(600000));
  // The names the dead server left do not make a client.
  CSsoChannel late;
  EXPECT_EQ(late.Join(prefix, false, nullptr), CSsoChannel::Role::kNone);
  CChildServer next(prefix);
  ASSERT_TRUE(next.serving());
  CSsoChannel fresh;
  ASSERT_EQ(fresh.Join(prefix, false, nullptr), CSsoChannel::Role::kClient);
  uint32_t reply = 0;
  EXPECT_EQ(Send(fresh, 41, &reply), SsoWait::kSignalled);
  EXPECT_EQ(reply, 42u);
}

TEST(SsoTransportTest, ALateReplyNeverLandsInTheNextExchange) {
  std::string prefix = UniquePrefix();
  CChildServer server(prefix);
  ASSERT_TRUE(server.serving());
  CSsoChannel client;
  ASSERT_EQ(client.Join(prefix, false, nullptr), CSsoChannel::Role::kClient);
  uint32_t reply = 0;
  ASSERT_TRUE(client.LockChannel(10000));
  SsoStore32(client.block(), kSlow);
  EXPECT_EQ(client.Exchange(50), SsoWait::kTimeout);
  client.UnlockChannel();
  // The next sender waits for the server to finish the old request before
  // it writes its own.
  EXPECT_EQ(Send(client, 500, &reply), SsoWait::kSignalled);
  EXPECT_EQ(reply, 501u);
  EXPECT_EQ(Send(client, 600, &reply), SsoWait::kSignalled);
  EXPECT_EQ(reply, 601u);
}

TEST(SsoTransportTest, AClientThatDiesHoldingTheChannelDoesNotBlockTheOthers) {
  std::string prefix = UniquePrefix();
  CChildServer server(prefix);
  ASSERT_TRUE(server.serving());
  pid_t child = fork();
  if (child == 0) {
    CSsoChannel dying;
    if (dying.Join(prefix, false, nullptr) != CSsoChannel::Role::kClient || !dying.LockChannel(10000)) _exit(1);
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  CSsoChannel client;
  ASSERT_EQ(client.Join(prefix, false, nullptr), CSsoChannel::Role::kClient);
  uint32_t reply = 0;
  EXPECT_EQ(Send(client, 7, &reply, 5000), SsoWait::kSignalled);
  EXPECT_EQ(reply, 8u);
}

// A control segment planted with a wide mode, or by another user, is never
// joined nor replaced.
TEST(SsoTransportTest, ObjectsOfAWrongModeOrOwnerAreRefused) {
  struct Case {
    const char* what;
    mode_t mode;
    bool otherOwner;
  } cases[] = {{"mode 0644", 0644, false}, {"mode 0660", 0660, false}, {"owned by nobody", 0600, true}};
  for (const Case& c : cases) {
    if (c.otherOwner && geteuid() != 0) continue;
    std::string prefix = UniquePrefix();
    std::string name = platform::SsoObjectName(prefix, "Ctl");
    int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 4096), 0);
    ASSERT_EQ(fchmod(fd, c.mode), 0);
    if (c.otherOwner) {
      ASSERT_EQ(fchown(fd, 65534, 65534), 0);
    }
    close(fd);
    CSsoChannel candidate;
    EXPECT_EQ(candidate.Join(prefix, true, nullptr), CSsoChannel::Role::kNone) << c.what;
    CSsoChannel client;
    EXPECT_EQ(client.Join(prefix, false, nullptr), CSsoChannel::Role::kNone) << c.what;
    struct stat st {};
    EXPECT_EQ(stat(ShmPath(name).c_str(), &st), 0) << c.what << ": left in place";
    shm_unlink(name.c_str());
  }
}

TEST(SsoTransportTest, AnAreaEventWakesItsClientInAnotherProcess) {
  std::string prefix = UniquePrefix();
  CSsoArea server;
  ASSERT_TRUE(server.Create(prefix, 4242));
  struct stat st {};
  ASSERT_EQ(stat(ShmPath(platform::SsoObjectName(prefix, "Area-4242")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  pid_t child = fork();
  if (child == 0) {
    CSsoArea client;
    if (!client.Open(prefix, 4242)) _exit(1);
    if (client.WaitEvent(nullptr) != SsoWait::kSignalled) _exit(2);
    if (!client.Lock()) _exit(3);
    uint32_t slot = SsoLoad32(client.data() + 4);
    client.Unlock();
    _exit(slot == 9 ? 0 : 4);
  }
  ASSERT_TRUE(server.Lock());
  SsoStore32(server.data() + 4, 9);
  server.SetEvent();
  server.Unlock();
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  server.Remove();
  EXPECT_NE(stat(ShmPath(platform::SsoObjectName(prefix, "Area-4242")).c_str(), &st), 0);
}

}  // namespace
