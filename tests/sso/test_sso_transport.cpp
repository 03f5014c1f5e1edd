// The single-sign-on transport between real processes: a server in a forked
// child answers exchanges, its death is seen at once and a candidate takes
// over, a late reply never lands in the next exchange, a client that dies
// holding the channel does not block the others, objects of the wrong mode
// or owner are refused, and the names carry a key of the user's that
// another user can neither guess nor take first.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/sso/sso_codec.h"
#include "platform/folders.h"
#include "platform/sso_transport.h"
#include "tests/support/support.h"

namespace {

using platform::CSsoArea;
using platform::CSsoChannel;
using platform::SsoWait;

constexpr uint32_t kQuit = 0;
constexpr uint32_t kSlow = 77;

// The private folders of the prefixes, and the name keys in them, in a tree
// of the program's own.
class TreeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { tree_ = std::make_unique<testsupport::TempTree>(); }
  void TearDown() override { tree_.reset(); }

 private:
  std::unique_ptr<testsupport::TempTree> tree_;
};
::testing::Environment* const kTree = ::testing::AddGlobalTestEnvironment(new TreeEnvironment);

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
  EXPECT_EQ(name, platform::SsoShownName(prefix, "FileMap")) << "the key is not traced";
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
    if (dying.Join(prefix, false, nullptr) != CSsoChannel::Role::kClient || !dying.LockChannel(10000))
      _exit(1);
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
    EXPECT_TRUE(candidate.foreignObject()) << c.what;
    CSsoChannel client;
    EXPECT_EQ(client.Join(prefix, false, nullptr), CSsoChannel::Role::kNone) << c.what;
    EXPECT_TRUE(client.foreignObject()) << c.what;
    struct stat st {};
    EXPECT_EQ(stat(ShmPath(name).c_str(), &st), 0) << c.what << ": left in place";
    shm_unlink(name.c_str());
  }
}

TEST(SsoTransportTest, AnAreaEventWakesItsClientInAnotherProcess) {
  std::string prefix = UniquePrefix();
  const std::string key = platform::SsoNameKey(prefix);
  CSsoArea server;
  ASSERT_TRUE(server.Create(prefix, key, 4242));
  struct stat st {};
  ASSERT_EQ(stat(ShmPath(platform::SsoObjectName(prefix, "Area-4242")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  pid_t child = fork();
  if (child == 0) {
    CSsoArea client;
    if (!client.Open(prefix, key, 4242)) _exit(1);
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

// The key: 32 hex digits in a private file of the private folder, the same
// for every process of the user (several making it at once agree), and in
// every name.
TEST(SsoTransportTest, TheNamesCarryOneKeyOfTheUsers) {
  std::string prefix = UniquePrefix();
  std::vector<pid_t> children;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  for (int i = 0; i < 6; ++i) {
    pid_t child = fork();
    if (child == 0) {
      const std::string key = platform::SsoNameKey(prefix);
      (void)!write(fds[1], key.data(), key.size() == platform::kSsoKeyLength ? key.size() : 0);
      _exit(0);
    }
    children.push_back(child);
  }
  close(fds[1]);
  for (pid_t child : children) waitpid(child, nullptr, 0);
  std::string keys;
  char buffer[512];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) keys.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  const std::string key = platform::SsoNameKey(prefix);
  ASSERT_EQ(key.size(), platform::kSsoKeyLength);
  EXPECT_EQ(keys, key + key + key + key + key + key);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  const std::string file = platform::PrivateTempFolder(prefix) + platform::kSsoKeyFile;
  struct stat st {};
  ASSERT_EQ(lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(platform::SsoObjectName(prefix, "Ctl"),
            "/" + prefix + "-" + std::to_string(geteuid()) + "-" + key + "-Ctl");
  EXPECT_EQ(platform::SsoShownName(prefix, "Ctl"), "/" + prefix + "-" + std::to_string(geteuid()) + "-*-Ctl");
  EXPECT_NE(platform::SsoNameKey(UniquePrefix()), key) << "each prefix its own";
}

// Objects another user could make ahead of the server, under the names it
// can guess (those without the key, and with a key of its own), leave the
// channel working.
TEST(SsoTransportTest, NamesAnotherUserCanGuessDoNotStopTheChannel) {
  std::string prefix = UniquePrefix();
  const std::string uid = std::to_string(geteuid());
  const std::vector<std::string> planted = {
      "/" + prefix + "-" + uid + "-FileMap", "/" + prefix + "-" + uid + "-Ctl",
      "/" + prefix + "-" + uid + "-0123456789abcdef0123456789abcdef-Ctl"};
  for (const std::string& name : planted) {
    int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
    ASSERT_GE(fd, 0) << name;
    ASSERT_EQ(ftruncate(fd, 4096), 0);
    if (geteuid() == 0) {
      ASSERT_EQ(fchown(fd, 65534, 65534), 0);
    }
    close(fd);
  }
  {
    CChildServer server(prefix);
    ASSERT_TRUE(server.serving());
    CSsoChannel client;
    ASSERT_EQ(client.Join(prefix, false, nullptr), CSsoChannel::Role::kClient);
    EXPECT_FALSE(client.foreignObject());
    uint32_t reply = 0;
    EXPECT_EQ(Send(client, 70, &reply), SsoWait::kSignalled);
    EXPECT_EQ(reply, 71u);
  }
  for (const std::string& name : planted) shm_unlink(name.c_str());
}

// With a key file that is not a private one of ours there are no names:
// the channel stays closed.
TEST(SsoTransportTest, WithoutAPrivateKeyFileThereIsNoChannel) {
  struct Case {
    const char* what;
    const char* content;
    mode_t mode;
  };
  const Case cases[] = {{"not a key", "not a key at all, not 32 digits", 0600},
                        {"open to others", "0123456789abcdef0123456789abcdef", 0644},
                        {"upper case", "0123456789ABCDEF0123456789ABCDEF", 0600}};
  for (const Case& c : cases) {
    std::string prefix = UniquePrefix();
    const std::string file = platform::PrivateTempFolder(prefix) + platform::kSsoKeyFile;
    testsupport::WriteFile(file, c.content);
    ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
    EXPECT_EQ(platform::SsoNameKey(prefix), "") << c.what;
    EXPECT_EQ(platform::SsoObjectName(prefix, "Ctl"), "") << c.what;
    CSsoChannel candidate;
    EXPECT_EQ(candidate.Join(prefix, true, nullptr), CSsoChannel::Role::kNone) << c.what;
    CSsoArea area;
    EXPECT_FALSE(area.Create(prefix, platform::SsoNameKey(prefix), 4243)) << c.what;
  }
  // A private folder planted by another user: its key file is never read
  // or made; the key lies in the folder of the user's own that stands in
  // for it.
  std::string prefix = UniquePrefix();
  const std::string folder = platform::PrivateTempFolder(prefix);
  ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
  testsupport::WriteFile(folder + platform::kSsoKeyFile, "0123456789abcdef0123456789abcdef");
  ASSERT_EQ(chmod((folder + platform::kSsoKeyFile).c_str(), 0600), 0);
  const std::string key = platform::SsoNameKey(prefix);
  EXPECT_EQ(key.size(), platform::kSsoKeyLength);
  EXPECT_NE(key, "0123456789abcdef0123456789abcdef");
  EXPECT_NE(platform::PrivateTempFolder(prefix), folder);
  EXPECT_EQ(testsupport::ReadFile(platform::PrivateTempFolder(prefix) + platform::kSsoKeyFile), key);
}

}  // namespace
