// Message boxes from several threads at once, and from a worker while the UI
// thread waits for that worker: every request is answered on the UI thread
// and nothing deadlocks. Also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/base/brand.h"
#include "common/base/message_box.h"
#include "main/ui/ui_desktop.h"
#include "main/ui/ui_hooks.h"
#include "main/ui/ui_thread.h"
#include "tests/main/ui/ui_test_support.h"
#include "tests/support/support.h"

// Qt's own queued-call list is guarded by a lock ThreadSanitizer does not
// see (Qt is not built with it); our side has locks of its own.
extern "C" const char* __tsan_default_suppressions() { return "race:libQt6Core.so.6\n"; }

namespace {

class UiThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(uitest::StartDesktop(tree_));
    ASSERT_TRUE(UiAvailable());
  }
  void TearDown() override { uitest::StopDesktop(); }
  testsupport::TempTree tree_;
};

TEST_F(UiThreadsTest, BoxesFromFourThreadsAtOnceAreAllAnsweredOnTheUiThread) {
  constexpr int kThreads = 4;
  std::mutex mutex;
  std::set<std::string> seen;
  std::atomic<int> offThread{0};
  UiSetMessageBoxHook([&](CMessageBoxProbe& probe) {
    if (!UiOnUiThread()) ++offThread;
    std::lock_guard<std::mutex> lock(mutex);
    seen.insert(probe.Text());
    // Thread n answers Yes when n is even, No otherwise.
    return probe.Text().back() % 2 == 0 ? IDYES : IDNO;
  });
  std::barrier start(kThreads);
  std::vector<int> answers(kThreads, -1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      std::string text = "Box from thread " + std::to_string(i);
      start.arrive_and_wait();
      answers[i] = MessageBoxShow(nullptr, text.c_str(), "Varnel", MB_YESNO);
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(answers[i], i % 2 == 0 ? IDYES : IDNO) << i;
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads));
  EXPECT_EQ(offThread, 0);
}

TEST_F(UiThreadsTest, AWorkersBoxIsAnsweredWhileTheUiThreadWaitsForThatWorker) {
  UiSetMessageBoxHook([](CMessageBoxProbe& probe) {
    probe.Grab("message-box-from-worker-while-ui-waits");
    return IDOK;
  });
  std::atomic<int> workerAnswer{-1};
  int finished = UiRun(
      [&] {
        std::atomic<bool> done{false};
        std::thread worker([&] {
          workerAnswer = MessageBoxShow(nullptr, "Asked by a worker", "Varnel", MB_OKCANCEL);
          done = true;
        });
        bool ended = UiWaitUntil([&] { return done.load(); }, 20000);
        worker.join();
        return ended ? 1 : 0;
      },
      -1);
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(workerAnswer, IDOK);
}

TEST_F(UiThreadsTest, RequestsOfOneGroupAreCancelledWhileOthersGoOn) {
  std::atomic<int> open{0};
  UiSetMessageBoxHook([&](CMessageBoxProbe& probe) {
    if (probe.Text() == "other") return IDOK;
    ++open;
    return 0;
  });
  CUiCancel mover;
  std::atomic<int> moverAnswer{-1};
  std::thread worker([&] {
    CUiCancelScope scope(mover);
    moverAnswer = MessageBoxShow(nullptr, "mover", "Varnel", MB_OKCANCEL);
  });
  ASSERT_TRUE(UiWaitUntil([&] { return open == 1; }, 20000));
  // Another thread's box is answered on top of the open one.
  std::atomic<int> otherAnswer{-1};
  std::thread other([&] { otherAnswer = MessageBoxShow(nullptr, "other", "Varnel", MB_OK); });
  other.join();
  EXPECT_EQ(otherAnswer, IDOK);
  mover.Cancel();
  worker.join();
  EXPECT_EQ(moverAnswer, IDCANCEL);
}

}  // namespace
