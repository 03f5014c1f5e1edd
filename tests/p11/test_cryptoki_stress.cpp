// Slot events under threads: readers arrive and leave while applications
// wait for events, open and close sessions, and change token contents, then
// the module is finalised under the blocked waiters.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "p11/cryptoki.h"
#include "p11/testtoken/test_token.h"
#include "tests/support/support.h"

namespace {

// The application pointer is a counter shared by many sessions. The callback may run on the thread
// that removes the slot while others are working, so the counter is atomic.
CK_RV CountSurrender(CK_SESSION_HANDLE, CK_NOTIFICATION, CK_VOID_PTR application) {
  ++*static_cast<std::atomic<int>*>(application);
  return CKR_OK;
}

TEST(CryptoKiThreads, WaitInsertRemoveAndFinalize) {
  testsupport::TempTree tree;
  testsupport::WriteConfigFile(true, "[Test Tokens]\n1=A,1234,87654321\n");
  CCryptoKi cryptoki;
  ASSERT_EQ(cryptoki.Initialize(), CKR_OK);
  constexpr int kRounds = 40;
  std::atomic<bool> stop{false};
  std::atomic<int> events{0}, surrendered{0}, opened{0};

  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      for (;;) {
        CK_SLOT_ID id = 0;
        const CK_RV rv = cryptoki.WaitForSlotEvent(0, &id);
        // The waiters do not look at the stop flag, since they spend their time blocked. Finalize
        // is what ends them, so they are joined after it, unlike the other threads.
        if (rv == CKR_CRYPTOKI_NOT_INITIALIZED) return;
        EXPECT_EQ(rv, CKR_OK) << "a blocking wait ends with an event";
        EXPECT_NE(id, 0u);
        ++events;
      }
    });
  }
  // Polls in competition with the blocked waiters. Either answer is right at any moment; what must
  // not appear is a third one.
  std::thread poller([&] {
    while (!stop) {
      CK_SLOT_ID id = 0;
      const CK_RV rv = cryptoki.WaitForSlotEvent(CKF_DONT_BLOCK, &id);
      EXPECT_TRUE(rv == CKR_OK || rv == CKR_NO_EVENT) << rv;
      std::this_thread::yield();
    }
  });
  std::thread sessions([&] {
    while (!stop) {
      CK_SESSION_HANDLE session = 0;
      // Slot 2 comes and goes with the rounds, so a failed open is expected and just not counted.
      if (cryptoki.OpenSession(2, CKF_SERIAL_SESSION, &surrendered, CountSurrender, &session) == CKR_OK) {
        ++opened;
        // The removal may close the session between the open and this lookup, which then returns
        // null; the close that follows may fail for the same reason.
        if (CSession* s = cryptoki.GetSession(session)) {
          CK_SESSION_INFO info;
          (void)s->GetInfo(&info);
          cryptoki.ReleaseSession(session);
        }
        (void)cryptoki.CloseSession(session);
      }
      CK_ULONG count = 0;
      EXPECT_EQ(cryptoki.GetSlotList(true, nullptr, &count), CKR_OK);
    }
  });
  // Token objects raise content events while other threads open sessions on
  // the same token: no lock order between them can meet.
  std::thread objects([&] {
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(cryptoki.OpenSession(200, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
              CKR_OK);
    CK_OBJECT_CLASS data = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE attributes[] = {{CKA_CLASS, &data, sizeof(data)}, {CKA_TOKEN, &yes, 1}};
    CAttributes list;
    ASSERT_EQ(list.SetTemplate(attributes, 2), CKR_OK);
    while (!stop) {
      CSession* s = cryptoki.GetSession(session);
      // Slot 200 is not removed during the test, so the session should last. If the lookup fails
      // all the same, the thread ends instead of using a null pointer.
      if (s == nullptr) return;
      CK_OBJECT_HANDLE object = 0;
      // Each object is destroyed straight away, so the token does not fill up however many turns
      // the loop takes.
      if (s->CreateObject(list, &object) == CKR_OK) (void)s->DestroyObject(object);
      cryptoki.ReleaseSession(session);
    }
  });
  std::thread opener([&] {
    while (!stop) {
      CK_SESSION_HANDLE session = 0;
      if (cryptoki.OpenSession(200, CKF_SERIAL_SESSION, nullptr, nullptr, &session) == CKR_OK) {
        (void)cryptoki.CloseSession(session);
      }
    }
  });

  for (int round = 0; round < kRounds; ++round) {
    for (CK_SLOT_ID id = 1; id <= 3; ++id) {
      ASSERT_EQ(cryptoki.InsertSlot(id, std::make_unique<CTestToken>(cryptoki, "Card", "1234", "87654321"),
                                    cryptoki.MakeSlotInfo("Reader")),
                CKR_OK);
      ASSERT_EQ(cryptoki.SlotEvent(id, true), CKR_OK);
    }
    // Leaves a short window in which the other threads can find the slots present before they are
    // removed again.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (CK_SLOT_ID id = 1; id <= 3; ++id) ASSERT_EQ(cryptoki.RemoveSlot(id), CKR_OK);
  }
  // These four threads must end before Finalize: the poller and the sessions thread would report
  // CKR_CRYPTOKI_NOT_INITIALIZED as a failure.
  stop = true;
  poller.join();
  sessions.join();
  objects.join();
  opener.join();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(cryptoki.Finalize(), CKR_OK);
  for (auto& waiter : waiters) waiter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  // No exact count is possible: events of one slot can merge, several waiters can see the same
  // one, and the poller takes some.
  EXPECT_GT(events.load(), 0);
  // A session is told of its surrender at most once, and one closed in time is not told, so the
  // callbacks cannot outnumber the opened sessions. Both counters are final here, as the threads
  // that change them have been joined.
  EXPECT_LE(surrendered.load(), opened.load());
}

}  // namespace
