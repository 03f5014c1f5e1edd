/*
 * Exercises a recursive lock class both with its built-in operations and with mutex callbacks
 * supplied by an application. The callbacks wrap real pthread mutexes and count their calls in a
 * shared g_counts, so a test can tell which set of operations a lock was made with. Callbacks are
 * installed only while no created lock exists, so the order of construction, SetMutexFunctions and
 * destruction matters throughout. The fixture clears the counters before a test and restores the
 * default functions after it. Result 5 is the answer for a lock that is destroyed or not held by
 * the caller.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <thread>

#include "common/base/critical.h"

namespace {

// A module-wide singleton as the PKCS #11 module holds them: it exists
// before the application's callbacks are installed.
CCritical g_singletonLock(CCritical::kLazy);

// Application callbacks that count their calls; lock can be made to fail.
struct Counts {
  std::atomic<int> create{0}, destroy{0}, lock{0}, unlock{0};
  std::atomic<CK_RV> lockResult{0};
};
Counts g_counts;

CK_RV AppCreate(CK_VOID_PTR_PTR mutex) {
  ++g_counts.create;
  auto* m = new pthread_mutex_t;
  pthread_mutex_init(m, nullptr);
  *mutex = m;
  return 0;
}
CK_RV AppDestroy(void* mutex) {
  ++g_counts.destroy;
  pthread_mutex_destroy(static_cast<pthread_mutex_t*>(mutex));
  delete static_cast<pthread_mutex_t*>(mutex);
  return 0;
}
CK_RV AppLock(void* mutex) {
  ++g_counts.lock;
  // The call is counted before this early return, and the pthread mutex stays untaken, so a
  // simulated failure leaves nothing to unlock.
  if (g_counts.lockResult != 0) return g_counts.lockResult;
  pthread_mutex_lock(static_cast<pthread_mutex_t*>(mutex));
  return 0;
}
CK_RV AppUnlock(void* mutex) {
  ++g_counts.unlock;
  pthread_mutex_unlock(static_cast<pthread_mutex_t*>(mutex));
  return 0;
}

const CK_C_INITIALIZE_ARGS kAll{AppCreate, AppDestroy, AppLock, AppUnlock, 0, nullptr};

class CriticalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_counts.create = g_counts.destroy = g_counts.lock = g_counts.unlock = 0;
    g_counts.lockResult = 0;
  }
  // The installed functions are static state of CCritical and would otherwise carry over into the
  // next test.
  void TearDown() override { CCritical::ResetMutexFunctions(); }
};

TEST_F(CriticalTest, RecursionOnOneThread) {
  CCritical lock;
  EXPECT_EQ(lock.Lock(), 0u);
  EXPECT_EQ(lock.Lock(), 0u);
  EXPECT_EQ(lock.Unlock(), 0u);
  // Two locks and one unlock leave a depth of one, so the thread is still the owner.
  EXPECT_TRUE(lock.HeldByCurrentThread());
  std::atomic<bool> taken{false};
  std::thread other([&] {
    // This blocks until the main thread's second successful Unlock, then releases again so that
    // the last Unlock below finds no owner.
    taken = lock.Lock() == 0;
    lock.Unlock();
  });
  // Still held: the other thread cannot get it yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(taken);
  EXPECT_EQ(lock.Unlock(), 0u);
  other.join();
  EXPECT_TRUE(taken);
  EXPECT_EQ(lock.Unlock(), 5u);  // free now
}

TEST_F(CriticalTest, UnlockByAnotherThreadChangesNothing) {
  CCritical lock;
  ASSERT_EQ(lock.Lock(), 0u);
  // Starts at the success value, so the 5 expected below can only come from the call in the
  // thread.
  CK_RV result = 0;
  std::thread other([&] { result = lock.Unlock(); });
  other.join();
  EXPECT_EQ(result, 5u);
  EXPECT_TRUE(lock.HeldByCurrentThread());
  EXPECT_EQ(lock.Unlock(), 0u);
}

TEST_F(CriticalTest, DestroyedLockAnswersFive) {
  CCritical lock;
  EXPECT_EQ(lock.Destroy(), 0u);
  EXPECT_EQ(lock.Lock(), 5u);
  EXPECT_EQ(lock.Unlock(), 5u);
  EXPECT_EQ(lock.Destroy(), 0u);  // not created: nothing to do
  EXPECT_EQ(lock.Create(), 0u);
  EXPECT_EQ(lock.Create(), 0u);  // already created
  EXPECT_EQ(lock.Lock(), 0u);
  EXPECT_EQ(lock.Unlock(), 0u);
}

TEST_F(CriticalTest, LockCountFollowsCreateAndDestroy) {
  int before = CCritical::LockCount();
  {
    CCritical a;
    CCritical b;
    EXPECT_EQ(CCritical::LockCount(), before + 2);
    // An explicit Destroy lowers the count at once; the destructor of b must then not lower it a
    // second time.
    b.Destroy();
    EXPECT_EQ(CCritical::LockCount(), before + 1);
  }
  EXPECT_EQ(CCritical::LockCount(), before);
}

struct CallbackCase {
  const char* name;
  CK_C_INITIALIZE_ARGS ops;
  bool null;
  CK_RV result;
  bool switched;
};

TEST_F(CriticalTest, CallbackTable) {
  const CallbackCase cases[] = {
      {"all four", kAll, false, 0, true},
      {"null arguments", {}, true, 0, false},
      {"none of the four", {}, false, 0, false},
      {"create and destroy", {AppCreate, AppDestroy, nullptr, nullptr, 0, nullptr}, false, 7, false},
      {"lock and unlock", {nullptr, nullptr, AppLock, AppUnlock, 0, nullptr}, false, 7, false},
      {"three of four", {AppCreate, AppDestroy, AppLock, nullptr, 0, nullptr}, false, 7, false},
      {"unlock only", {nullptr, nullptr, nullptr, AppUnlock, 0, nullptr}, false, 7, false},
  };
  // A leftover lock would keep the "all four" row from switching.
  ASSERT_EQ(CCritical::LockCount(), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    EXPECT_EQ(CCritical::SetMutexFunctions(c.null ? nullptr : &c.ops), c.result);
    {
      // The inner scope runs the destructor before the counters are compared, so destroy is
      // included.
      CCritical lock;
      lock.Lock();
      lock.Unlock();
    }
    int expected = c.switched ? 1 : 0;
    EXPECT_EQ(g_counts.create, expected);
    EXPECT_EQ(g_counts.lock, expected);
    EXPECT_EQ(g_counts.unlock, expected);
    EXPECT_EQ(g_counts.destroy, expected);
    CCritical::ResetMutexFunctions();
  }
}

TEST_F(CriticalTest, CallbacksAreNotSwitchedOnceALockExists) {
  CCritical existing;
  // Success is returned although nothing is switched; only the zero counters show it.
  EXPECT_EQ(CCritical::SetMutexFunctions(&kAll), 0u);
  CCritical later;
  later.Lock();
  later.Unlock();
  EXPECT_EQ(g_counts.create, 0);
  EXPECT_EQ(g_counts.lock, 0);
}

TEST_F(CriticalTest, SingletonLockTakesTheApplicationCallbacks) {
  // Only the lazy singleton exists: the callbacks can still be installed,
  // and the singleton is made with them at its first use.
  ASSERT_EQ(CCritical::LockCount(), 0);
  ASSERT_EQ(CCritical::SetMutexFunctions(&kAll), 0u);
  EXPECT_EQ(g_singletonLock.Lock(), 0u);
  EXPECT_EQ(g_singletonLock.Unlock(), 0u);
  EXPECT_EQ(g_counts.create, 1);
  EXPECT_EQ(g_counts.lock, 1);
  EXPECT_EQ(g_counts.unlock, 1);
  // The lazy lock enters the count at its first use, not at its construction.
  EXPECT_EQ(CCritical::LockCount(), 1);
  // The lock keeps the operations it was made with.
  EXPECT_EQ(g_singletonLock.Destroy(), 0u);
  EXPECT_EQ(g_counts.destroy, 1);
  EXPECT_EQ(g_singletonLock.Lock(), 5u);  // destroyed, not re-made
  EXPECT_EQ(CCritical::LockCount(), 0);
}

TEST_F(CriticalTest, FailingApplicationLockLeavesTheLockFree) {
  ASSERT_EQ(CCritical::SetMutexFunctions(&kAll), 0u);
  CCritical lock;
  g_counts.lockResult = 0x30;
  EXPECT_EQ(lock.Lock(), 0x30u);
  EXPECT_FALSE(lock.HeldByCurrentThread());
  // No owner was recorded by the failed Lock, hence 5 and no call for a mutex that was never
  // taken.
  EXPECT_EQ(lock.Unlock(), 5u);
  g_counts.lockResult = 0;
  EXPECT_EQ(lock.Lock(), 0u);
  EXPECT_EQ(lock.Unlock(), 0u);
}

TEST_F(CriticalTest, GuardReleasesAtScopeEnd) {
  CCritical lock;
  {
    CCriticalGuard guard(lock);
    EXPECT_EQ(guard.result(), 0u);
    EXPECT_TRUE(lock.HeldByCurrentThread());
  }
  EXPECT_FALSE(lock.HeldByCurrentThread());
}

}  // namespace
