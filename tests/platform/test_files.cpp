// The lock beside a rewritten file: taken only on a regular lock file of our
// own, never through a link, and never waited for without bound.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>

#include "platform/files.h"
#include "tests/support/support.h"

namespace {

using Clock = std::chrono::steady_clock;

// What another user or a careless program leaves at the lock's path.
TEST(FileLock, OnlyARegularLockFileOfOurOwnIsTaken) {
  struct Case {
    const char* what;
    std::function<void(const std::string& lock)> plant;
    int error;  // 0: taken
    bool needsRoot;
  };
  const Case cases[] = {
      {"none yet", [](const std::string&) {}, 0, false},
      {"our own", [](const std::string& p) { testsupport::WriteFile(p, ""); }, 0, false},
      {"a link to our own file",
       [](const std::string& p) {
         testsupport::WriteFile(p + ".target", "");
         ASSERT_EQ(symlink((p + ".target").c_str(), p.c_str()), 0);
       },
       ELOOP, false},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, EPERM, false},
      {"a folder", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }, EISDIR, false},
      {"another user's, open to all",
       [](const std::string& p) {
         testsupport::WriteFile(p, "");
         ASSERT_EQ(chmod(p.c_str(), 0666), 0);
         ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
       },
       EPERM, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsRoot && geteuid() != 0) continue;
    testsupport::TempTree tree;
    const std::string file = tree.Path("token.tkn");
    c.plant(file + ".lock");
    platform::CFileLock lock;
    errno = 0;
    const auto start = Clock::now();
    const bool taken = lock.Acquire(file, 5000);
    const int error = errno;
    EXPECT_EQ(taken, c.error == 0);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2)) << "refused at once, not waited for";
    if (c.error != 0) {
      EXPECT_EQ(error, c.error);
    }
  }
}

// Our own lock file with a wide mode is narrowed, so others cannot open it
// to hold it.
TEST(FileLock, AWideModeIsNarrowed) {
  testsupport::TempTree tree;
  const std::string file = tree.Path("x.ini");
  testsupport::WriteFile(file + ".lock", "");
  ASSERT_EQ(chmod((file + ".lock").c_str(), 0666), 0);
  platform::CFileLock lock;
  ASSERT_TRUE(lock.Acquire(file));
  struct stat st {};
  ASSERT_EQ(stat((file + ".lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A holder that keeps the lock: the wait ends at its bound with ETIMEDOUT;
// one that lets go within the wait hands it over; a shared holder admits
// shared takers and keeps an exclusive one out.
TEST(FileLock, TheWaitForAHolderIsBounded) {
  testsupport::TempTree tree;
  const std::string file = tree.Path("t.tkn");
  struct Case {
    const char* what;
    int holdLock;        // LOCK_EX or LOCK_SH of the other holder
    bool exclusive;      // what we ask for
    int releaseAfterMs;  // the holder lets go then (-1: never)
    bool taken;
  };
  const Case cases[] = {
      {"exclusive holder that stays", LOCK_EX, true, -1, false},
      {"exclusive holder that stays, shared asked", LOCK_EX, false, -1, false},
      {"shared holder, shared asked", LOCK_SH, false, -1, true},
      {"shared holder that stays, exclusive asked", LOCK_SH, true, -1, false},
      {"exclusive holder that lets go", LOCK_EX, true, 100, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t holder = fork();
    if (holder == 0) {
      int fd = open((file + ".lock").c_str(), O_RDWR | O_CREAT, 0600);
      if (fd < 0 || flock(fd, c.holdLock) != 0) _exit(1);
      (void)!write(pipeFds[1], "h", 1);
      usleep(static_cast<useconds_t>(c.releaseAfterMs < 0 ? 3000000 : c.releaseAfterMs * 1000));
      _exit(0);
    }
    char held = 0;
    ASSERT_EQ(read(pipeFds[0], &held, 1), 1);
    close(pipeFds[0]);
    close(pipeFds[1]);
    platform::CFileLock lock;
    const auto start = Clock::now();
    errno = 0;
    const bool taken = c.exclusive ? lock.Acquire(file, 400) : lock.AcquireShared(file, 400);
    const int error = errno;
    const auto waited = Clock::now() - start;
    EXPECT_EQ(taken, c.taken);
    if (!c.taken) {
      EXPECT_EQ(error, ETIMEDOUT);
      EXPECT_GE(waited, std::chrono::milliseconds(400));
    }
    EXPECT_LT(waited, std::chrono::milliseconds(2500));
    lock.Release();
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
  }
}

}  // namespace
