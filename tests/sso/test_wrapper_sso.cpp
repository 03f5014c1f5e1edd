// The wrapper as single-sign-on server in one process over the counting fake
// module: its own calls go through the channel to its listen thread, its
// client area carries the slot events of the slot-event thread, and two
// blocking waiters both wake on one event.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/base/brand.h"
#include "common/pkcs11/wrapper_pkcs11.h"
#include "common/sso/sso_codec.h"
#include "common/sso/sso_dispatch.h"
#include "platform/folders.h"
#include "platform/module.h"
#include "platform/sso_transport.h"
#include "tests/support/support.h"

namespace {

// Each test gets its own tree, config, marker and call log. The module is opened both here and
// through the link in lib/; both lead to one file, which the loader maps once per process, so the
// Fake switches the tests look up act on the copy that answers the wrapper.
class WrapperSsoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A prefix of this run's own, so the shared names are ours alone.
    prefix_ = "w" + std::to_string(getpid());
    // The third test opens the client area under prefix_ alone, so the brand taken from this path
    // has to yield that same prefix.
    BrandInitializeFrom(tree_.Path(prefix_ + "xssotest"));
    std::filesystem::create_directories(tree_.Path("lib"));
    std::filesystem::create_symlink(FAKE_SIGNED, tree_.Path("lib/" + prefix_ + "p11.so"));
    testsupport::WriteConfigFile(true, "[Install]\nDirectory=" + tree_.Path("lib/") +
                                           "\n[Smart Card Reader]\nDetect=0\n[CSP]\nSingleSignOn=1\n");
    // The marker lies beside the test program, outside the temporary tree, so TearDown has to
    // delete it by name.
    marker_ = platform::FolderOf(platform::OwnFilePath()) + prefix_ + "xsso.so";
    testsupport::WriteFile(marker_, "");
    setenv("FAKE_P11_LOG", log_.c_str(), 1);
    setenv("FAKE_P11_EVENTS", "0", 1);
    module_ = dlopen(FAKE_SIGNED, RTLD_NOW);
    ASSERT_NE(module_, nullptr);
    // dlclose need not unload a library, so state from an earlier test could still be there
    // without this reset.
    reinterpret_cast<void (*)()>(dlsym(module_, "FakeReset"))();
  }
  void TearDown() override {
    std::filesystem::remove(marker_);
    // TearDown also runs after a failed assertion in SetUp, when the handle may still be null.
    if (module_ != nullptr) dlclose(module_);
    BrandInitialize();
  }

  // The calls made, without the slot-event thread's polls, which come at
  // any moment.
  std::vector<std::string> Calls() {
    std::istringstream text(testsupport::ReadFile(log_));
    std::vector<std::string> lines;
    for (std::string line; std::getline(text, line);) {
      if (line != "C_WaitForSlotEvent") lines.push_back(line);
    }
    return lines;
  }

  size_t Count(const std::string& call) {
    std::istringstream text(testsupport::ReadFile(log_));
    size_t n = 0;
    for (std::string line; std::getline(text, line);) n += line == call;
    return n;
  }

  // Reads the waiter count, the first word of the area, under the area's lock. A result of 0 also
  // stands for a lock that could not be taken.
  uint32_t Waiters(platform::CSsoArea& area) {
    if (!area.Lock()) return 0;
    uint32_t count = SsoLoad32(area.data());
    area.Unlock();
    return count;
  }

  testsupport::TempTree tree_;
  std::string prefix_, marker_;
  // Built from tree_, so it must stay declared after it: members are initialised in order of
  // declaration.
  std::string log_ = tree_.Path("calls.txt");
  void* module_ = nullptr;
};

TEST_F(WrapperSsoTest, TheServersOwnCallsGoThroughItsListenThread) {
  CWrapperPkcs11 w;
  ASSERT_TRUE(w.EnsureLoaded(true));
  ASSERT_TRUE(w.singleSignOn());
  ASSERT_TRUE(w.server());
  ASSERT_EQ(w.Initialize(nullptr, true), CKR_OK);
  EXPECT_EQ(w.clientCount(), 1u) << "its own area";
  CK_SLOT_ID slots[2] = {};
  CK_ULONG count = 0;
  EXPECT_EQ(w.GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
  EXPECT_EQ(count, 1u);
  count = 0;
  // A buffer with a stated room of 0 is too small for the one slot, and the call still writes the
  // needed count, 1, back.
  EXPECT_EQ(w.GetSlotList(CK_TRUE, slots, &count), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 1u);
  count = 2;
  EXPECT_EQ(w.GetSlotList(CK_TRUE, slots, &count), CKR_OK);
  EXPECT_EQ(slots[0], 7u);
  uint8_t handle[4] = {};
  for (uint32_t command : {1019u, 1065u, 4711u})
    EXPECT_EQ(w.SendCommand(command, handle, sizeof handle), CKR_FUNCTION_NOT_SUPPORTED) << command;
  // With the four-byte command word, 65533 bytes make 65537, one more than the 65536 bytes of the
  // shared FileMap object.
  std::vector<uint8_t> oversized(65533);
  EXPECT_EQ(w.SendCommand(kSsoGetSlotList, oversized.data(), oversized.size()), CKR_GENERAL_ERROR);
  EXPECT_EQ(w.Finalize(nullptr), CKR_OK);
  EXPECT_EQ(w.clientCount(), 0u);
  EXPECT_EQ(Count("C_Initialize"), 1u);
  EXPECT_EQ(Count("C_Finalize"), 1u);
  // The size query, the short buffer and the fitting one make three; the oversized request never
  // reached the module.
  EXPECT_EQ(Count("C_GetSlotList"), 3u);
}

TEST_F(WrapperSsoTest, ASessionCountAnswerIsRetriedOnceAfterClosingTheSlotsSessions) {
  CWrapperPkcs11 w;
  ASSERT_TRUE(w.EnsureLoaded(true));
  ASSERT_TRUE(w.server());
  ASSERT_EQ(w.Initialize(nullptr, true), CKR_OK);
  auto refuse = reinterpret_cast<void (*)(int)>(dlsym(module_, "FakeRefuseSessions"));
  refuse(1);
  // Drops the calls logged by Initialize, so the list below starts at the first open.
  std::filesystem::remove(log_);
  CK_SESSION_HANDLE session = 0;
  EXPECT_EQ(w.OpenSession(7, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
  EXPECT_EQ(session, 1u);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"C_OpenSession", "C_CloseAllSessions", "C_OpenSession"}));
  // With two refusals the first open and its retry both fail, and the caller gets the module's
  // answer.
  refuse(2);
  EXPECT_EQ(w.OpenSession(7, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_SESSION_COUNT) << "once only";
  EXPECT_EQ(w.Finalize(nullptr), CKR_OK);
}

TEST_F(WrapperSsoTest, OneSlotEventWakesEveryBlockingWaiterOfTheClient) {
  CWrapperPkcs11 w;
  ASSERT_TRUE(w.EnsureLoaded(true));
  ASSERT_TRUE(w.server());
  ASSERT_EQ(w.Initialize(nullptr, true), CKR_OK);
  CK_SLOT_ID slot = 0;
  EXPECT_EQ(w.WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
  platform::CSsoArea view;
  ASSERT_TRUE(view.Open(prefix_, platform::SsoNameKey(prefix_), getpid()));
  CK_SLOT_ID seen[2] = {};
  // Starts at a value other than CKR_OK, so a waiter that never stored its result cannot pass.
  CK_RV results[2] = {1, 1};
  std::vector<std::thread> waiters;
  // The index is captured by value because the loop goes on changing it; each thread writes only
  // its own array elements, so they need no lock.
  for (int i = 0; i < 2; ++i)
    waiters.emplace_back([&, i] { results[i] = w.WaitForSlotEvent(0, &seen[i], nullptr); });
  // Waits up to 1000 times 10 ms, about ten seconds, for both threads to be counted. An event
  // queued sooner could be gone before the second one waits.
  for (int i = 0; i < 1000 && Waiters(view) < 2; ++i) usleep(10000);
  ASSERT_EQ(Waiters(view), 2u);
  reinterpret_cast<void (*)(int)>(dlsym(module_, "FakeQueueEvents"))(1);
  for (auto& t : waiters) t.join();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(results[i], CKR_OK);
    EXPECT_EQ(seen[i], 7u);
  }
  EXPECT_EQ(Waiters(view), 0u);
  EXPECT_EQ(w.WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT) << "taken once by the waiters";
  // The event is counted once by the poller.
  uint32_t last = 0;
  EXPECT_FALSE(w.CheckSlotEvent(&last));
  EXPECT_EQ(w.Finalize(nullptr), CKR_OK);
}

}  // namespace
