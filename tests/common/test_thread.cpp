/*
 * Checks that a worker thread can be started, asked to stop and waited for within a time limit. A
 * routine gets its CThread and a context pointer, and it must watch for the stop itself. The tests
 * pair cooperative routines with one that ignores the request.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "common/base/thread.h"

namespace {

using Clock = std::chrono::steady_clock;

// A worker as the suite's threads are written: long waits that a stop ends.
void PatientWorker(CThread& self, void* context) {
  auto* rounds = static_cast<std::atomic<int>*>(context);
  while (!self.WaitForStop(60000)) ++*rounds;
}

TEST(Thread, StopEndsALongWaitAtOnce) {
  std::atomic<int> rounds{0};
  auto thread = ThreadStart(PatientWorker, &rounds);
  ASSERT_NE(thread, nullptr);
  auto start = Clock::now();
  EXPECT_TRUE(ThreadTerminate(thread.get(), 5000));
  // Far below the 60-second wait, so the stop must have woken the worker.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  EXPECT_TRUE(thread->Finished());
  EXPECT_EQ(rounds, 0);
}

void BusyWorker(CThread& self, void* context) {
  auto* rounds = static_cast<std::atomic<int>*>(context);
  while (!self.StopRequested()) {
    ++*rounds;
    self.WaitForStop(1);
  }
}

TEST(Thread, RoutineRunsUntilStopped) {
  std::atomic<int> rounds{0};
  CThread thread;
  ASSERT_TRUE(thread.Start(BusyWorker, &rounds));
  EXPECT_FALSE(thread.Start(BusyWorker, &rounds));  // one at a time
  while (rounds < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(thread.Stop(5000));
  // The worker would count about once a millisecond, so an unchanged value after 20 ms shows it
  // has ended.
  int after = rounds;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(rounds, after);
  // A stopped thread object can run a routine again.
  ASSERT_TRUE(thread.Start(BusyWorker, &rounds));
  EXPECT_TRUE(thread.Stop(5000));
}

struct Slow {
  std::atomic<bool> release{false};
};

void IgnoresStop(CThread&, void* context) {
  auto* slow = static_cast<Slow*>(context);
  while (!slow->release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(Thread, BoundRunsOutForARoutineThatIgnoresTheStop) {
  Slow slow;
  CThread thread;
  ASSERT_TRUE(thread.Start(IgnoresStop, &slow));
  auto start = Clock::now();
  // Running out of time returns false and leaves the thread running.
  EXPECT_FALSE(ThreadTerminate(&thread, 50));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  EXPECT_FALSE(thread.Finished());
  // Must come before the Stop, or the routine would never return and would go on using slow.
  slow.release = true;
  EXPECT_TRUE(thread.Stop(5000));
}

TEST(Thread, NoRoutineNoThread) {
  EXPECT_EQ(ThreadStart(nullptr, nullptr), nullptr);
  EXPECT_FALSE(ThreadTerminate(nullptr, 10));
}

}  // namespace
