// Many threads on a few recursive locks, with the built-in operations and
// with application callbacks; a plain counter guarded only by the lock
// shows every lost update, and ThreadSanitizer every race.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/base/critical.h"
#include "common/base/thread.h"

namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 20000;

struct Shared {
  CCritical lock{CCritical::kLazy};
  long counter = 0;  // guarded by lock only
};

// Each round takes the lock, and each third round takes it a second time from the same thread.
// Wrong answers are counted in an atomic, since the lock under test cannot be relied on to guard
// the tally.
void Hammer(Shared& shared, std::atomic<int>& failures) {
  for (int i = 0; i < kRounds; ++i) {
    if (shared.lock.Lock() != 0) ++failures;
    if (i % 3 == 0) {
      if (shared.lock.Lock() != 0) ++failures;  // recursion
      ++shared.counter;
      if (shared.lock.Unlock() != 0) ++failures;
    }
    ++shared.counter;
    if (shared.lock.Unlock() != 0) ++failures;
    // One Unlock too many has to answer an error; a zero here would mean that the lock lost track
    // of its owner or depth.
    if (shared.lock.Unlock() == 0) ++failures;  // not held any more
  }
}

void RunStress() {
  Shared shared;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back([&] { Hammer(shared, failures); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  // Rounds 0, 3, 6 and so on add one more: (20000 + 2) / 3 = 6667, so a thread counts 26667 and
  // eight threads 213336.
  long perThread = kRounds + (kRounds + 2) / 3;
  EXPECT_EQ(shared.counter, kThreads * perThread);
}

TEST(CriticalStress, BuiltInOperations) { RunStress(); }

// Shows that the callbacks were really used; without it the test would also pass on the built-in
// operations.
std::atomic<int> g_appLocks{0};
CK_RV AppCreate(CK_VOID_PTR_PTR mutex) {
  auto* m = new pthread_mutex_t;
  // A default mutex, not a recursive one, so the nested Lock in Hammer works only if CCritical
  // does the recursion itself.
  pthread_mutex_init(m, nullptr);
  *mutex = m;
  return 0;
}
CK_RV AppDestroy(void* mutex) {
  pthread_mutex_destroy(static_cast<pthread_mutex_t*>(mutex));
  delete static_cast<pthread_mutex_t*>(mutex);
  return 0;
}
CK_RV AppLock(void* mutex) {
  ++g_appLocks;
  return pthread_mutex_lock(static_cast<pthread_mutex_t*>(mutex)) == 0 ? 0 : 6;
}
CK_RV AppUnlock(void* mutex) {
  return pthread_mutex_unlock(static_cast<pthread_mutex_t*>(mutex)) == 0 ? 0 : 6;
}

TEST(CriticalStress, ApplicationCallbacks) {
  const CK_C_INITIALIZE_ARGS ops{AppCreate, AppDestroy, AppLock, AppUnlock, 0, nullptr};
  // The functions apply to the whole process, so they are set before RunStress makes its lock.
  // That lock is gone again before the reset below, and later tests get the built-in operations
  // back.
  ASSERT_EQ(CCritical::SetMutexFunctions(&ops), 0u);
  RunStress();
  EXPECT_GT(g_appLocks, 0);
  CCritical::ResetMutexFunctions();
}

// Many threads start at once on one lazy lock: it is made exactly once.
TEST(CriticalStress, LazyCreationRace) {
  for (int round = 0; round < 50; ++round) {
    // Other locks may exist in the process, so the test compares against this count rather than
    // against zero.
    int before = CCritical::LockCount();
    {
      Shared shared;
      std::atomic<bool> go{false};
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
          while (!go) std::this_thread::yield();
          shared.lock.Lock();
          ++shared.counter;
          shared.lock.Unlock();
        });
      }
      // Releases the waiting threads together, so that their first Lock calls, which create the
      // lock, collide.
      go = true;
      for (auto& t : threads) t.join();
      EXPECT_EQ(shared.counter, kThreads);
      EXPECT_EQ(CCritical::LockCount(), before + 1);
    }
    // The inner block has ended, so the lock's destructor must have taken it off the count.
    EXPECT_EQ(CCritical::LockCount(), before);
  }
}

// Runs until a stop is requested. The guard lives for one pass, so the lock is free between passes
// and the other workers get their turn.
void Worker(CThread& self, void* context) {
  auto* shared = static_cast<Shared*>(context);
  while (!self.StopRequested()) {
    CCriticalGuard guard(shared->lock);
    ++shared->counter;
  }
}

TEST(CriticalStress, ThreadsStopAndJoin) {
  Shared shared;
  std::vector<std::unique_ptr<CThread>> threads;
  for (int t = 0; t < kThreads; ++t) threads.push_back(ThreadStart(Worker, &shared));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (auto& t : threads) EXPECT_TRUE(ThreadTerminate(t.get(), 5000));
  // Taken after the threads have ended; it also shows that no stopped worker left the lock held.
  CCriticalGuard guard(shared.lock);
  EXPECT_GT(shared.counter, 0);
}

}  // namespace
