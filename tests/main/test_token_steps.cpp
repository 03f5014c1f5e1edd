// A token's steps: a signature's logout, login, key search and sign that no
// other thread of the process enters halfway, per token, with the windows'
// thread kept handling its events while it waits; and the login helpers,
// which take a login another thread made in between for their own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "common/base/host_services.h"
#include "common/pkcs11/helper_pkcs11.h"
#include "common/pkcs11/helper_pkcs11_session.h"
#include "common/pkcs11/token_step.h"
#include "common/pkcs11/wrapper_pkcs11.h"
#include "tests/main/main_fixture.h"
#include "tests/support/fake_host_services.h"

namespace {

using namespace std::chrono_literals;

// Long enough for a thread that could go on to have gone on.
constexpr auto kAWhile = 100ms;

bool Waits(std::future<void>& done) { return done.wait_for(kAWhile) == std::future_status::timeout; }

TEST(TokenSteps, AStepHoldsBackOtherThreadsOfItsOwnTokenOnly) {
  CTokenSteps steps;
  ASSERT_TRUE(steps.Enter(1));
  EXPECT_TRUE(steps.Enter(1)) << "the holder enters again";
  std::async(std::launch::async, [&] {
    EXPECT_TRUE(steps.Enter(2)) << "another token's step is free";
    steps.Leave(2);
  }).get();
  std::future<void> sameToken = std::async(std::launch::async, [&] {
    EXPECT_TRUE(steps.Enter(1));
    steps.Leave(1);
  });
  EXPECT_TRUE(Waits(sameToken));
  steps.Leave(1);
  EXPECT_TRUE(Waits(sameToken)) << "entered twice, left once";
  steps.Leave(1);
  EXPECT_EQ(sameToken.wait_for(10s), std::future_status::ready);
}

TEST(TokenSteps, AThreadHoldingOneTokenNeverWaitsForAnother) {
  CTokenSteps steps;
  std::promise<void> release;
  std::promise<void> holding;
  std::thread other([&] {
    steps.Enter(2);
    holding.set_value();
    release.get_future().wait();
    steps.Leave(2);
  });
  holding.get_future().wait();
  ASSERT_TRUE(steps.Enter(1));
  // The other thread might wait for token 1 next: waiting here for token 2
  // could leave both waiting for ever.
  EXPECT_FALSE(steps.Enter(2));
  CK_SLOT_ID held = 0;
  ASSERT_TRUE(steps.Held(&held));
  EXPECT_EQ(held, 1u);
  release.set_value();
  other.join();
  EXPECT_TRUE(steps.Enter(2)) << "a free one is taken";
  steps.Leave(2);
  steps.Leave(1);
  EXPECT_FALSE(steps.Held(&held));
}

// True once the slot's step has this many waiters; false when the task
// ended first.
bool WaitersReach(CTokenSteps& steps, CK_SLOT_ID slot, size_t count, std::future<void>& task) {
  while (task.wait_for(1ms) == std::future_status::timeout) {
    if (steps.Waiting(slot) >= count) return true;
  }
  return false;
}

TEST(TokenSteps, SharedStepsOfATokenRunSideBySideAndHoldItsExclusiveStepBack) {
  CTokenSteps steps;
  ASSERT_TRUE(steps.Enter(1, TokenStepMode::kShared));
  std::async(std::launch::async, [&] {
    EXPECT_TRUE(steps.Enter(1, TokenStepMode::kShared)) << "a second signature goes on beside the first";
    CK_SLOT_ID held = 0;
    bool exclusive = true;
    EXPECT_TRUE(steps.Held(&held, &exclusive));
    EXPECT_EQ(held, 1u);
    EXPECT_FALSE(exclusive);
    steps.Leave(1);
  }).get();
  std::future<void> logout = std::async(std::launch::async, [&] {
    EXPECT_TRUE(steps.Enter(1));
    steps.Leave(1);
  });
  EXPECT_TRUE(WaitersReach(steps, 1, 1, logout)) << "the exclusive step waits for the shared one";
  steps.Leave(1);
  EXPECT_EQ(logout.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(steps.Waiting(1), 0u);
}

TEST(TokenSteps, AWaitingExclusiveStepGoesBeforeNewSharedOnes) {
  CTokenSteps steps;
  std::atomic<int> order{0};
  int exclusiveAt = 0;
  int sharedAt = 0;
  ASSERT_TRUE(steps.Enter(1, TokenStepMode::kShared));
  std::future<void> logout = std::async(std::launch::async, [&] {
    EXPECT_TRUE(steps.Enter(1));
    exclusiveAt = ++order;
    steps.Leave(1);
  });
  ASSERT_TRUE(WaitersReach(steps, 1, 1, logout));
  std::future<void> signature = std::async(std::launch::async, [&] {
    EXPECT_TRUE(steps.Enter(1, TokenStepMode::kShared));
    sharedAt = ++order;
    steps.Leave(1);
  });
  ASSERT_TRUE(WaitersReach(steps, 1, 2, signature)) << "a new shared step waits behind the logout";
  // The holder itself goes on: waiting behind the logout, which waits for
  // it, would wait for ever.
  EXPECT_TRUE(steps.Enter(1, TokenStepMode::kShared));
  steps.Leave(1);
  steps.Leave(1);
  EXPECT_EQ(logout.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(signature.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(exclusiveAt, 1);
  EXPECT_EQ(sharedAt, 2);
}

TEST(TokenSteps, AThreadRefusedAStepItCouldWaitForEverForGoesOnWithoutIt) {
  struct Case {
    const char* name;
    CK_SLOT_ID mine;   // held shared by this thread
    CK_SLOT_ID other;  // held shared by another thread, 0 for none
    CK_SLOT_ID asked;
    TokenStepMode mode;
  } cases[] = {
      // Two shared holders that both want the exclusive step would wait
      // for each other: it is left first and taken afresh.
      {"its own shared step as exclusive", 1, 1, 1, TokenStepMode::kExclusive},
      {"its own shared step as exclusive, alone", 1, 0, 1, TokenStepMode::kExclusive},
      {"another token's busy step, holding one", 2, 1, 1, TokenStepMode::kExclusive},
  };
  for (const Case& c : cases) {
    CTokenSteps steps;
    std::promise<void> release;
    std::promise<void> holding;
    std::thread other([&] {
      if (c.other != 0) steps.Enter(c.other, TokenStepMode::kShared);
      holding.set_value();
      release.get_future().wait();
      if (c.other != 0) steps.Leave(c.other);
    });
    holding.get_future().wait();
    ASSERT_TRUE(steps.Enter(c.mine, TokenStepMode::kShared)) << c.name;
    EXPECT_FALSE(steps.Enter(c.asked, c.mode)) << c.name;
    CK_SLOT_ID held = 0;
    bool exclusive = true;
    EXPECT_TRUE(steps.Held(&held, &exclusive)) << c.name;
    EXPECT_EQ(held, c.mine) << c.name;
    EXPECT_FALSE(exclusive) << c.name;
    steps.Leave(c.mine);
    release.set_value();
    other.join();
    EXPECT_FALSE(steps.Held(&held)) << c.name;
    EXPECT_TRUE(steps.Enter(c.asked, c.mode)) << c.name << ": free now";
    steps.Leave(c.asked);
  }
}

TEST(TokenSteps, ASharedStepAskedInsideTheExclusiveOneCountsAsExclusive) {
  CTokenSteps steps;
  ASSERT_TRUE(steps.Enter(1));
  ASSERT_TRUE(steps.Enter(1, TokenStepMode::kShared));
  steps.Leave(1);
  CK_SLOT_ID held = 0;
  bool exclusive = false;
  ASSERT_TRUE(steps.Held(&held, &exclusive));
  EXPECT_TRUE(exclusive) << "entered twice, left once";
  std::future<void> signature = std::async(std::launch::async, [&] {
    EXPECT_TRUE(steps.Enter(1, TokenStepMode::kShared));
    steps.Leave(1);
  });
  EXPECT_TRUE(WaitersReach(steps, 1, 1, signature));
  steps.Leave(1);
  EXPECT_EQ(signature.wait_for(10s), std::future_status::ready);
}

// A host whose windows live on one thread with a queue of events, as the
// UI thread's: a step's holder shows its PIN prompt there.
class CWindowsThread {
 public:
  CWindowsThread() : id_(std::this_thread::get_id()) {
    current_ = this;
    HostServices services = HostServicesGet();
    saved_ = services;
    services.waitUntil = [](bool (*ready)(void*), void* context) {
      if (std::this_thread::get_id() != current_->id_) return false;
      while (!ready(context)) current_->HandleOne(10ms);
      return true;
    };
    HostServicesInstall(services);
  }
  ~CWindowsThread() {
    HostServicesInstall(saved_);
    current_ = nullptr;
  }

  // From another thread: runs the event on the windows' thread and waits.
  void Show(const std::function<void()>& event) {
    std::promise<void> shown;
    {
      std::lock_guard<std::mutex> hold(lock_);
      events_.push_back([&] {
        event();
        shown.set_value();
      });
    }
    arrived_.notify_all();
    shown.get_future().wait();
  }

 private:
  void HandleOne(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> hold(lock_);
    if (!arrived_.wait_for(hold, wait, [this] { return !events_.empty(); })) return;
    std::function<void()> event = std::move(events_.front());
    events_.pop_front();
    hold.unlock();
    event();
  }

  static inline CWindowsThread* current_ = nullptr;
  std::thread::id id_;
  HostServices saved_;
  std::mutex lock_;
  std::condition_variable arrived_;
  std::deque<std::function<void()>> events_;
};

TEST(TokenSteps, TheWindowsThreadHandlesTheHoldersPromptWhileItWaits) {
  CWindowsThread windows;
  CTokenSteps steps;
  std::promise<void> holding;
  std::atomic<bool> promptOnWindowsThread{false};
  const std::thread::id windowsId = std::this_thread::get_id();
  std::thread signer([&] {
    steps.Enter(1);
    holding.set_value();
    // Inside its step the signer asks for the PIN on the windows' thread,
    // which meanwhile waits for the same step.
    windows.Show([&] { promptOnWindowsThread = std::this_thread::get_id() == windowsId; });
    steps.Leave(1);
  });
  holding.get_future().wait();
  EXPECT_TRUE(steps.Enter(1));
  EXPECT_TRUE(promptOnWindowsThread);
  steps.Leave(1);
  signer.join();
}

class LoginHelpers : public maintest::CMainTest {};

TEST_F(LoginHelpers, ALoginAnotherThreadMadeInBetweenCountsAsLoggedIn) {
  // The module answers as when another thread logged the token in after the
  // caller looked at the session: CKR_USER_ALREADY_LOGGED_IN.
  UseModule("[slot 1]\nlabel = First\nlogins = 0x100 0x100 0xa0\n");
  ASSERT_EQ(WrapperPkcs11().Initialize(nullptr, true), CKR_OK);
  testsupport::CFakeHostServices host;
  helperpkcs11::CSession session;
  ASSERT_EQ(session.Open(1, true), CKR_OK);
  EXPECT_EQ(HelperPkcs11Login(session.get(), CKU_USER, "1234"), CKR_OK);
  EXPECT_EQ(HelperPkcs11EnsureLogin(nullptr, session.get(), CKU_USER, "1234", nullptr), CKR_OK);
  EXPECT_EQ(HelperPkcs11Login(session.get(), CKU_USER, "1234"), CKR_PIN_INCORRECT) << "other answers stay";
}

}  // namespace
