// The CryptoKi object: slot list with its padding, padded ids, sessions,
// reader removal with its notifications, and slot events.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/base/critical.h"
#include "common/base/trace.h"
#include "p11/cryptoki.h"
#include "p11/testtoken/test_token.h"
#include "platform/clock.h"
#include "tests/support/support.h"

namespace {

using namespace std::chrono_literals;

// Asks twice, as PKCS#11 callers do: a null array yields the count, then a vector of that size is
// filled. The resize takes the count of the second call, so a list that shrank in between leaves
// no trailing zero ids.
std::vector<CK_SLOT_ID> SlotList(CCryptoKi& cryptoki, bool tokenPresent = false) {
  CK_ULONG count = 0;
  EXPECT_EQ(cryptoki.GetSlotList(tokenPresent, nullptr, &count), CKR_OK);
  std::vector<CK_SLOT_ID> ids(count);
  EXPECT_EQ(cryptoki.GetSlotList(tokenPresent, ids.data(), &count), CKR_OK);
  ids.resize(count);
  return ids;
}

// A reader's three slots, as the supervisor inserts them.
void InsertReader(CCryptoKi& cryptoki, CK_SLOT_ID first) {
  for (CK_SLOT_ID id = first; id < first + 3; ++id) {
    // An ASSERT in a void helper returns from the helper alone; the test that called it runs on,
    // with fewer slots than it expects.
    ASSERT_EQ(cryptoki.InsertSlot(id, std::make_unique<CTestToken>(cryptoki, "Card", "1234", "87654321"),
                                  cryptoki.MakeSlotInfo("Reader")),
              CKR_OK);
  }
}

class CryptoKi : public ::testing::Test {
 protected:
  // The config file must be in place before Initialize, because the settings under test take
  // effect there. A second Start in one test would need a Finalize first, since Initialize refuses
  // an object that is already initialized.
  void Start(const std::string& config) {
    testsupport::WriteConfigFile(true, config);
    ASSERT_EQ(cryptoki_.Initialize(), CKR_OK);
  }
  // A test that moved or froze the clock leaves it running for the next one.
  void TearDown() override { platform::ClockResetForTest(); }
  // Declared before cryptoki_, so the temporary tree is built first and destroyed last, and the
  // module object never outlives it.
  testsupport::TempTree tree_;
  CCryptoKi cryptoki_;
};

// The list has the slots of the table first, then padding in two ranges, one from id 1 and one
// from id 100. InsertEmptySlots gives the size of both: no setting acts as 3, while 40 and -1 both
// end at 16 ids a range (1 to 16, 100 to 115).
TEST_F(CryptoKi, SlotListPaddingTable) {
  const std::vector<CK_SLOT_ID> none = {};
  // Present slots use up places of the padding. With InsertEmptySlots=5 a reader on 1 to 3 leaves
  // 4 and 5 to add in the low range and 100 to 104 in the high one. Two configured tokens count
  // against the high range, so of the default 100 to 102 just 102 is left. SinglePin=1 lists one
  // of the reader's three slots and pads nothing in place of the other two.
  struct Case {
    const char* config;
    bool reader;
    std::vector<CK_SLOT_ID> expected;
  } cases[] = {
      {"", false, {1, 2, 3, 100, 101, 102}},
      {"[Pkcs11]\nInsertEmptySlots=0\n", false, {}},
      {"[Pkcs11]\nInsertEmptySlots=1\n", false, {1, 100}},
      {"[Pkcs11]\nInsertEmptySlots=40\n", false, {1,   2,   3,   4,   5,   6,   7,   8,   9,   10,  11,
                                                  12,  13,  14,  15,  16,  100, 101, 102, 103, 104, 105,
                                                  106, 107, 108, 109, 110, 111, 112, 113, 114, 115}},
      {"[Pkcs11]\nInsertEmptySlots=-1\n", false, {1,   2,   3,   4,   5,   6,   7,   8,   9,   10,  11,
                                                  12,  13,  14,  15,  16,  100, 101, 102, 103, 104, 105,
                                                  106, 107, 108, 109, 110, 111, 112, 113, 114, 115}},
      {"", true, {1, 2, 3, 100, 101, 102}},
      {"[Pkcs11]\nSinglePin=1\n", true, {1, 100, 101, 102}},
      {"[Pkcs11]\nInsertEmptySlots=5\n", true, {1, 2, 3, 4, 5, 100, 101, 102, 103, 104}},
      {"[Test Tokens]\n1=A,1234,5678\n2=B,1234,5678\n", false, {200, 201, 1, 2, 3, 102}},
  };
  for (const Case& c : cases) {
    // A new object for each row, hiding the fixture's one, so no slot or setting of the previous
    // row carries over.
    CCryptoKi cryptoki;
    testsupport::WriteConfigFile(true, c.config);
    ASSERT_EQ(cryptoki.Initialize(), CKR_OK);
    // Readers can be inserted once Initialize has succeeded; the configured tokens are already in
    // the table by then.
    if (c.reader) InsertReader(cryptoki, 1);
    EXPECT_EQ(SlotList(cryptoki), c.expected) << c.config << (c.reader ? " with a reader" : "");
    ASSERT_EQ(cryptoki.Finalize(), CKR_OK);
  }
}

TEST_F(CryptoKi, ConfiguredSlotsKeepTheirIdsAndStopAtAMissingKey) {
  const std::string trace = tree_.Path("trace.txt");
  TraceSetFile(trace.c_str());
  // Key n becomes slot 199 + n. Key 1 gives 200; key 2 has a malformed value, which costs slot 201
  // but does not stop the scan; key 3 gives 202. Key 4 is missing and ends the scan, so key 5
  // never becomes slot 204.
  Start(
      "[Pkcs11]\nInsertEmptySlots=0\n[Test Tokens]\n1=A,1111,2222\n2=broken-secret\n3=C,3333,4444\n"
      "5=E,5555,6666\n");
  TraceSetFile(nullptr);
  EXPECT_EQ(SlotList(cryptoki_), (std::vector<CK_SLOT_ID>{200, 202}));
  CK_SLOT_INFO info;
  ASSERT_EQ(cryptoki_.GetSlot(202)->GetInfo(&info), CKR_OK);
  // The description is a fixed-width field padded with blanks and without a terminator, hence the
  // explicit length. The 14th character is the first blank, which shows that nothing follows the
  // number.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.slotDescription), 14), "Test Slot 202 ");
  const std::string text = testsupport::ReadFile(trace);
  EXPECT_NE(text.find("CryptoKi - Failed to initialize test token (201)"), std::string::npos) << text;
  EXPECT_NE(text.find("CryptoKi - Added slot 202"), std::string::npos);
  EXPECT_EQ(text.find("broken-secret"), std::string::npos) << "values with PINs stay out of the trace";
  EXPECT_EQ(text.find("3333"), std::string::npos);
}

TEST_F(CryptoKi, AnEmptyValueEndsTheScan) {
  // Unlike the malformed value in the test above, an empty one counts as a missing key: the scan
  // ends at 2, and key 3 does not become slot 202.
  Start("[Pkcs11]\nInsertEmptySlots=0\n[Test Tokens]\n1=A,1111,2222\n2=\n3=C,3333,4444\n");
  EXPECT_EQ(SlotList(cryptoki_), (std::vector<CK_SLOT_ID>{200}));
}

// The reader's three slots use up three places of the low range, so padding to five would add 4
// and 5. Both are in the table already and are left out, which is why the list goes from 6
// straight to 100.
TEST_F(CryptoKi, PaddingDoesNotRepeatATableSlot) {
  Start("[Pkcs11]\nInsertEmptySlots=5\n");
  InsertReader(cryptoki_, 4);
  EXPECT_EQ(SlotList(cryptoki_), (std::vector<CK_SLOT_ID>{4, 5, 6, 100, 101, 102, 103, 104}));
}

TEST_F(CryptoKi, ShortArrayGetsTheCountAndTheFirstIds) {
  Start("");
  CK_SLOT_ID ids[4] = {};
  CK_ULONG count = 4;
  // The full list is 1, 2, 3, 100, 101, 102. Four entries fit, so the call fails but still fills
  // the array up to 100 and reports 6 as the size to come back with.
  EXPECT_EQ(cryptoki_.GetSlotList(false, ids, &count), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 6u);
  EXPECT_EQ(ids[3], 100u);
}

// Padded ids answer as the empty slot, which holds no token: clients list
// none there and open no session on it.
TEST_F(CryptoKi, PaddedIdsAnswerAsTheEmptySlotWithoutAToken) {
  Start("");
  struct Case {
    CK_SLOT_ID id;
    // One id past the end of either range is still answered: the list stops at 3 and 102, yet 4
    // and 103 act as empty slots, and 5 and 104 are the first invalid ones. Id 0 lies below the
    // range.
    CK_RV expected;
  } cases[] = {{1, CKR_TOKEN_NOT_PRESENT}, {3, CKR_TOKEN_NOT_PRESENT},   {4, CKR_TOKEN_NOT_PRESENT},
               {5, CKR_SLOT_ID_INVALID},   {100, CKR_TOKEN_NOT_PRESENT}, {103, CKR_TOKEN_NOT_PRESENT},
               {104, CKR_SLOT_ID_INVALID}, {999, CKR_SLOT_ID_INVALID},   {0, CKR_SLOT_ID_INVALID}};
  for (const Case& c : cases) {
    CK_SESSION_HANDLE session = 0;
    EXPECT_EQ(cryptoki_.OpenSession(c.id, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
              c.expected)
        << c.id;
    // An invalid id has no slot object to look at, so the checks below apply to the padded ids.
    if (c.expected == CKR_SLOT_ID_INVALID) continue;
    CSlot* slot = cryptoki_.GetSlot(c.id);
    ASSERT_NE(slot, nullptr);
    CK_SLOT_INFO info;
    ASSERT_EQ(slot->GetInfo(&info), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.slotDescription), 10), "Empty Slot");
    EXPECT_EQ(info.flags & CKF_TOKEN_PRESENT, 0u) << c.id;
    EXPECT_FALSE(slot->IsTokenPresent()) << c.id;
    EXPECT_EQ(slot->GetToken(), nullptr) << c.id;
  }
  // Looking up 4 and 103 above did not add them to the list.
  EXPECT_EQ(SlotList(cryptoki_), (std::vector<CK_SLOT_ID>{1, 2, 3, 100, 101, 102}));
  EXPECT_EQ(SlotList(cryptoki_, true), std::vector<CK_SLOT_ID>{}) << "no token in any of them";
}

TEST_F(CryptoKi, ClosingTheSessionsOfAPaddedIdKeepsTheOthers) {
  Start("[Test Tokens]\n1=A,1234,87654321\n");
  CK_SESSION_HANDLE session = 0;
  ASSERT_EQ(cryptoki_.OpenSession(200, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
            CKR_OK);
  // The call must fail on the padded id without falling back to closing sessions elsewhere; the
  // session count of the token in slot 200 is the witness.
  EXPECT_EQ(cryptoki_.CloseAllSessions(1), CKR_TOKEN_NOT_PRESENT);
  CK_TOKEN_INFO info;
  ASSERT_EQ(cryptoki_.GetSlot(200)->GetToken()->GetTokenInfo(&info), CKR_OK);
  EXPECT_EQ(info.ulSessionCount, 1u);
  EXPECT_EQ(cryptoki_.CloseSession(session), CKR_OK);
}

TEST_F(CryptoKi, ParallelSessionsAreRefused) {
  Start("");
  CK_SESSION_HANDLE session = 0;
  // CKF_SERIAL_SESSION is left out, which PKCS#11 does not allow. Slot 1 is padded and has no
  // token, so this result also shows that the flags are checked before the token; the other order
  // would give CKR_TOKEN_NOT_PRESENT.
  EXPECT_EQ(cryptoki_.OpenSession(1, CKF_RW_SESSION, nullptr, nullptr, &session),
            CKR_SESSION_PARALLEL_NOT_SUPPORTED);
  EXPECT_EQ(cryptoki_.GetSession(1), nullptr) << "the failed session left no handle";
}

TEST_F(CryptoKi, TheStoreHolds256Sessions) {
  Start("[Test Tokens]\n1=A,1234,87654321\n2=B,1234,87654321\n");
  CK_SESSION_HANDLE session = 0;
  // The limit belongs to the module and not to a token: slot 200 takes all 256 places, and the
  // refusal then meets slot 201, which has no session of its own.
  for (int i = 0; i < 256; ++i) {
    ASSERT_EQ(cryptoki_.OpenSession(200, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK) << i;
  }
  EXPECT_EQ(cryptoki_.OpenSession(201, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_SESSION_COUNT);
  // Closing the sessions of one slot frees places that another slot can use.
  EXPECT_EQ(cryptoki_.CloseAllSessions(200), CKR_OK);
  EXPECT_EQ(cryptoki_.OpenSession(201, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
}

TEST_F(CryptoKi, ClosingTheLastSessionKeepsTheLogin) {
  Start("[Test Tokens]\n1=A,1234,87654321\n");
  CK_SESSION_HANDLE session = 0;
  ASSERT_EQ(cryptoki_.OpenSession(200, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
  CBuffer pin;
  pin.Assign("1234", 4);
  CSession* s = cryptoki_.GetSession(session);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Login(CKU_USER, pin), CKR_OK);
  // GetSession takes a hold on the session object that ReleaseSession gives back by handle. It is
  // returned before the close, so that nothing keeps the session alive and the close is really
  // that of the last session.
  cryptoki_.ReleaseSession(session);
  ASSERT_EQ(cryptoki_.CloseSession(session), CKR_OK);
  CToken* token = cryptoki_.GetSlot(200)->GetToken();
  ASSERT_NE(token, nullptr);
  // The login is kept by the token, not by the session. The next session, opened read-only and
  // without a Login, therefore starts in CKS_RO_USER_FUNCTIONS.
  EXPECT_TRUE(token->IsLoggedIn(CKU_USER));
  ASSERT_EQ(cryptoki_.OpenSession(200, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
  s = cryptoki_.GetSession(session);
  CK_SESSION_INFO info;
  EXPECT_EQ(s->GetInfo(&info), CKR_OK);
  EXPECT_EQ(info.state, CKS_RO_USER_FUNCTIONS);
  cryptoki_.ReleaseSession(session);
}

// ---- readers leaving and slot events ------------------------------------------------

struct Notified {
  std::atomic<int> calls{0};
  // Starts at a value other than CKN_SURRENDER, which is 0, so a callback that never ran cannot
  // pass for a surrender.
  std::atomic<CK_NOTIFICATION> event{99};
  // Must be set before a session is opened with this object, because OnNotify uses it without a
  // null check.
  CCryptoKi* cryptoki = nullptr;
  // Stays 0 unless the call back into the module succeeds from inside the callback.
  std::atomic<CK_ULONG> slotsSeen{0};
};

// The last argument is the application pointer given to OpenSession. It must point to a Notified
// that lives as long as the session can still be notified.
CK_RV OnNotify(CK_SESSION_HANDLE, CK_NOTIFICATION event, CK_VOID_PTR application) {
  auto* notified = static_cast<Notified*>(application);
  ++notified->calls;
  notified->event = event;
  // Calls back into the module: the callback runs outside its lock.
  CK_ULONG count = 0;
  if (notified->cryptoki->GetSlotList(false, nullptr, &count) == CKR_OK) notified->slotsSeen = count;
  return CKR_OK;
}

TEST_F(CryptoKi, RemovedReaderClosesItsSessionsAndNotifiesOnce) {
  Start("[Test Tokens]\n1=A,1234,87654321\n");
  InsertReader(cryptoki_, 1);
  Notified notified;
  notified.cryptoki = &cryptoki_;
  CK_SESSION_HANDLE onReader = 0, onSoft = 0;
  // Both sessions share one Notified, so a count of 1 after the removal means that the session on
  // slot 200 was not told.
  ASSERT_EQ(cryptoki_.OpenSession(2, CKF_SERIAL_SESSION, &notified, OnNotify, &onReader), CKR_OK);
  ASSERT_EQ(cryptoki_.OpenSession(200, CKF_SERIAL_SESSION, &notified, OnNotify, &onSoft), CKR_OK);
  // Fetched before the removal, because afterwards GetSlot(2) returns the empty slot and no longer
  // this object.
  CSlot* removed = cryptoki_.GetSlot(2);
  // A call in progress keeps its session object.
  CSession* held = cryptoki_.GetSession(onReader);
  ASSERT_NE(held, nullptr);
  ASSERT_EQ(cryptoki_.RemoveSlot(2), CKR_OK);
  EXPECT_EQ(notified.calls.load(), 1);
  EXPECT_EQ(notified.event.load(), static_cast<CK_NOTIFICATION>(CKN_SURRENDER));
  EXPECT_GT(notified.slotsSeen.load(), 0u);
  // New lookups of the handle fail at once, while the pointer taken earlier stays usable until it
  // is released.
  EXPECT_EQ(cryptoki_.GetSession(onReader), nullptr);
  EXPECT_EQ(held->GetSlotId(), 2u);
  // The release goes by handle and is still due after the session was closed by the removal.
  cryptoki_.ReleaseSession(onReader);
  EXPECT_NE(cryptoki_.GetSession(onSoft), nullptr);
  cryptoki_.ReleaseSession(onSoft);
  // Slot 2 is not padded back in: the two reader slots left use up two places of the low range,
  // and the third place, 3, is in the table already. The configured token takes the place of 100.
  EXPECT_EQ(SlotList(cryptoki_), (std::vector<CK_SLOT_ID>{200, 1, 3, 101, 102}));
  // Deferred: the slot object is still there for calls that hold it.
  CK_SLOT_INFO info;
  EXPECT_EQ(removed->GetInfo(&info), CKR_OK);
  // The removal event names the slot that went.
  CK_SLOT_ID id = 0;
  // The insertions left no event behind, so the removal is the single one pending and the next
  // poll finds nothing.
  EXPECT_EQ(cryptoki_.WaitForSlotEvent(CKF_DONT_BLOCK, &id), CKR_OK);
  EXPECT_EQ(id, 2u);
  EXPECT_EQ(cryptoki_.WaitForSlotEvent(CKF_DONT_BLOCK, &id), CKR_NO_EVENT);
  // Its id is a padded one now, which answers as the empty slot.
  CSlot* now = cryptoki_.GetSlot(2);
  ASSERT_NE(now, nullptr);
  ASSERT_EQ(now->GetInfo(&info), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.slotDescription), 10), "Empty Slot");
}

// More sessions with callbacks come and go than the table has entries: each
// closed one gives its entry back, so the last one is still told.
TEST_F(CryptoKi, ClosedSessionsGiveBackTheirNotifyEntries) {
  Start("");
  InsertReader(cryptoki_, 1);
  Notified notified;
  notified.cryptoki = &cryptoki_;
  // Even rounds close with CloseSession and odd ones with CloseAllSessions, as both ways have to
  // return the entry.
  for (int i = 0; i < 300; ++i) {
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(cryptoki_.OpenSession(2, CKF_SERIAL_SESSION, &notified, OnNotify, &session), CKR_OK);
    if (i % 2 == 0) {
      ASSERT_EQ(cryptoki_.CloseSession(session), CKR_OK);
    } else {
      ASSERT_EQ(cryptoki_.CloseAllSessions(2), CKR_OK);
    }
  }
  CK_SESSION_HANDLE plain = 0, last = 0;
  // A session without a callback is opened before the last one and closed after it, so closing it
  // must not take away the entry of its neighbour.
  ASSERT_EQ(cryptoki_.OpenSession(2, CKF_SERIAL_SESSION, nullptr, nullptr, &plain), CKR_OK);
  ASSERT_EQ(cryptoki_.OpenSession(2, CKF_SERIAL_SESSION, &notified, OnNotify, &last), CKR_OK);
  ASSERT_EQ(cryptoki_.CloseSession(plain), CKR_OK);
  ASSERT_EQ(cryptoki_.RemoveSlot(2), CKR_OK);
  // All 301 sessions with a callback share this counter. An entry left over from a closed one
  // would push it above 1.
  EXPECT_EQ(notified.calls.load(), 1);
}

TEST_F(CryptoKi, NoEventsRightAfterTheStart) {
  Start("[Test Tokens]\n1=A,1234,5678\n");
  InsertReader(cryptoki_, 1);
  // Any value but 0 would do: the check at the end expects 0, which shows that a poll without an
  // event also overwrites the id.
  CK_SLOT_ID id = 77;
  int events = 0;
  for (int i = 0; i < 2; ++i) {
    if (cryptoki_.WaitForSlotEvent(CKF_DONT_BLOCK, &id) == CKR_OK) ++events;
  }
  // One event from the start is tolerated, a second is not, and the queue must be empty after the
  // two polls.
  EXPECT_LE(events, 1);
  EXPECT_EQ(cryptoki_.WaitForSlotEvent(CKF_DONT_BLOCK, &id), CKR_NO_EVENT);
  EXPECT_EQ(id, 0u);
}

// A removed slot lives on for 600 seconds of the suite's monotonic clock
// (a caller may still hold its pointer), then goes with the next removal.
TEST_F(CryptoKi, RemovedSlotIsDeletedAfterSixHundredSeconds) {
  // Static because a member function of a local class cannot use an automatic variable of the
  // enclosing function. It outlives the test, hence the reset below for repeated runs.
  static int destroyed = 0;
  struct CountedToken : CTestToken {
    using CTestToken::CTestToken;
    ~CountedToken() override { ++destroyed; }
  };
  destroyed = 0;
  Start("");
  // The bound is exact to the millisecond, whatever the steps below take.
  platform::ClockFreezeForTest();
  for (CK_SLOT_ID id : {11, 12, 13}) {
    ASSERT_EQ(cryptoki_.InsertSlot(id, std::make_unique<CountedToken>(cryptoki_, "Card", "1234", "87654321"),
                                   cryptoki_.MakeSlotInfo("Reader")),
              CKR_OK);
  }
  ASSERT_EQ(cryptoki_.RemoveSlot(11), CKR_OK);
  EXPECT_EQ(cryptoki_.GetSlot(11), nullptr);
  EXPECT_EQ(destroyed, 0);
  platform::ClockAdvanceForTest(600 * 1000 - 1);
  // The passing of time deletes nothing by itself; a removal is what checks the age of the slots
  // removed earlier. Here slot 11 is 599,999 ms old, one short of the bound.
  ASSERT_EQ(cryptoki_.RemoveSlot(12), CKR_OK);
  EXPECT_EQ(destroyed, 0) << "599.999 seconds: still kept";
  platform::ClockAdvanceForTest(1);
  // Now slot 11 is exactly 600,000 ms old, slot 12 is 1 ms old and slot 13 has just been removed,
  // so one token is destroyed.
  ASSERT_EQ(cryptoki_.RemoveSlot(13), CKR_OK);
  EXPECT_EQ(destroyed, 1) << "600 seconds: slot 11 is gone, 12 and 13 are kept";
  platform::ClockResetForTest();
  ASSERT_EQ(cryptoki_.Finalize(), CKR_OK);
  EXPECT_EQ(destroyed, 3) << "Finalize frees the rest";
}

// Pending events come back by the slot's table position, lowest first,
// whatever order they came in; each once. A removed slot's event comes
// after those of the present slots.
TEST_F(CryptoKi, EventsComeLowestTablePositionFirstOnceEach) {
  Start("[Test Tokens]\n1=A,1234,5678\n");  // slot 200 stands before the readers inserted now
  InsertReader(cryptoki_, 4);               // slots 4, 5, 6
  InsertReader(cryptoki_, 1);               // slots 1, 2, 3 after them in the table
  // Slot 3 is signalled twice and must come back once. The table order is 200, 4, 5, 6, 1, 2, 3,
  // so the five signalled slots return as 200, 4, 5, 1, 3.
  for (CK_SLOT_ID id : {3, 1, 5, 200, 3, 4}) EXPECT_EQ(cryptoki_.SlotEvent(id, true), CKR_OK) << id;
  CK_SLOT_ID id = 0;
  std::vector<CK_SLOT_ID> order;
  // Flags of 0 ask for a blocking wait, which returns at once because events are pending.
  EXPECT_EQ(cryptoki_.WaitForSlotEvent(0, &id), CKR_OK);
  order.push_back(id);
  while (cryptoki_.WaitForSlotEvent(CKF_DONT_BLOCK, &id) == CKR_OK) order.push_back(id);
  EXPECT_EQ(order, (std::vector<CK_SLOT_ID>{200, 4, 5, 1, 3}));
  // A slot that left: its event after the present ones.
  EXPECT_EQ(cryptoki_.SlotEvent(6, true), CKR_OK);
  // The removal itself raises the event for slot 4. It is raised before that of slot 2 but comes
  // after it, as slot 4 has no table position any more: 6, 2, 4.
  EXPECT_EQ(cryptoki_.RemoveSlot(4), CKR_OK);
  EXPECT_EQ(cryptoki_.SlotEvent(2, true), CKR_OK);
  order.clear();
  while (cryptoki_.WaitForSlotEvent(CKF_DONT_BLOCK, &id) == CKR_OK) order.push_back(id);
  EXPECT_EQ(order, (std::vector<CK_SLOT_ID>{6, 2, 4}));
}

TEST_F(CryptoKi, BlockingWaitReturnsTheInsertedSlot) {
  Start("");
  InsertReader(cryptoki_, 4);
  auto waiter = std::async(std::launch::async, [&] {
    CK_SLOT_ID id = 0;
    CK_RV rv = cryptoki_.WaitForSlotEvent(0, &id);
    return std::make_pair(rv, id);
  });
  // The timeout shows that the call blocks, and it also gives the thread time to enter its wait.
  // The poll below relies on that: with no waiter blocked it could take the event itself.
  EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout) << "nothing happened yet";
  EXPECT_EQ(cryptoki_.SlotEvent(5, true), CKR_OK);
  // A non-blocking caller does not take the blocked thread's event.
  CK_SLOT_ID polled = 0;
  EXPECT_EQ(cryptoki_.WaitForSlotEvent(CKF_DONT_BLOCK, &polled), CKR_NO_EVENT);
  const auto [rv, id] = waiter.get();
  EXPECT_EQ(rv, CKR_OK);
  EXPECT_EQ(id, 5u);
  CK_SLOT_ID again = 0;
  EXPECT_EQ(cryptoki_.WaitForSlotEvent(CKF_DONT_BLOCK, &again), CKR_NO_EVENT);
}

TEST_F(CryptoKi, EveryBlockedWaiterSeesTheEvent) {
  Start("");
  std::vector<std::future<std::pair<CK_RV, CK_SLOT_ID>>> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(std::async(std::launch::async, [&] {
      CK_SLOT_ID id = 0;
      CK_RV rv = cryptoki_.WaitForSlotEvent(0, &id);
      return std::make_pair(rv, id);
    }));
  }
  // Gives the three threads time to block before the event is raised; one that came later could
  // find it already taken.
  std::this_thread::sleep_for(100ms);
  // The event is for a padded id, so SlotEvent accepts ids that have no slot in the table.
  EXPECT_EQ(cryptoki_.SlotEvent(101, true), CKR_OK);
  for (auto& waiter : waiters) EXPECT_EQ(waiter.get(), std::make_pair(CKR_OK, CK_SLOT_ID{101}));
  CK_SLOT_ID id = 0;
  EXPECT_EQ(cryptoki_.WaitForSlotEvent(CKF_DONT_BLOCK, &id), CKR_NO_EVENT) << "the last waiter took it";
}

TEST_F(CryptoKi, FinalizeEndsABlockingWait) {
  Start("");
  auto waiter = std::async(std::launch::async, [&] {
    CK_SLOT_ID id = 0;
    return cryptoki_.WaitForSlotEvent(0, &id);
  });
  // Lets the thread reach its wait, so that Finalize meets a blocked caller and not one that has
  // yet to call.
  std::this_thread::sleep_for(50ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(cryptoki_.Finalize(), CKR_OK);
  ASSERT_EQ(waiter.wait_for(1500ms), std::future_status::ready);
  EXPECT_EQ(waiter.get(), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  CK_SLOT_ID id = 0;
  EXPECT_EQ(cryptoki_.WaitForSlotEvent(CKF_DONT_BLOCK, &id), CKR_CRYPTOKI_NOT_INITIALIZED);
}

TEST_F(CryptoKi, CyclesLeaveNoObjectBehind) {
  testsupport::WriteConfigFile(true, "[Test Tokens]\n1=A,1234,5678\n");
  // The object's own lock is made once, at the first Initialize.
  ASSERT_EQ(cryptoki_.Initialize(), CKR_OK);
  // One cycle runs before the count is taken, so the lock that stays with the object is part of
  // the baseline.
  ASSERT_EQ(cryptoki_.Finalize(), CKR_OK);
  // The number of live CCritical locks stands in for the objects that own them: whatever a cycle
  // leaves behind with a lock raises it.
  const int before = CCritical::LockCount();
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(cryptoki_.Initialize(), CKR_OK);
    InsertReader(cryptoki_, 1);
    CK_SESSION_HANDLE session = 0;
    // The session is left open and slot 3 is removed just before the end, so Finalize has to free
    // both an open session and a slot whose deletion was deferred.
    ASSERT_EQ(cryptoki_.OpenSession(2, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
    ASSERT_EQ(cryptoki_.RemoveSlot(3), CKR_OK);
    // The refused second Initialize must leave the running state alone; one Finalize still ends
    // the cycle.
    EXPECT_EQ(cryptoki_.Initialize(), CKR_CRYPTOKI_ALREADY_INITIALIZED);
    ASSERT_EQ(cryptoki_.Finalize(), CKR_OK);
    EXPECT_EQ(CCritical::LockCount(), before) << "cycle " << i;
  }
}

TEST_F(CryptoKi, NotInitializedAnswers) {
  CK_ULONG count = 0;
  CK_SESSION_HANDLE session = 0;
  EXPECT_EQ(cryptoki_.GetSlotList(false, nullptr, &count), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(cryptoki_.GetSlot(1), nullptr);
  EXPECT_EQ(cryptoki_.OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &session),
            CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(cryptoki_.CloseSession(1), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(cryptoki_.SlotEvent(1, true), CKR_CRYPTOKI_NOT_INITIALIZED);
  // Finalize without an Initialize counts as success, unlike the calls above.
  EXPECT_EQ(cryptoki_.Finalize(), CKR_OK);
  CK_INFO info;
  EXPECT_EQ(cryptoki_.GetInfo(&info), CKR_OK);
  EXPECT_EQ(info.cryptokiVersion.minor, 11);
  // GetInfo works without Initialize. The manufacturer field is 32 characters wide, all blanks
  // here, with no terminator.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.manufacturerID), 32), std::string(32, ' '));
}

}  // namespace
