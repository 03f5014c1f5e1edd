#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "p11/handlestore.h"
#include "p11/object.h"
#include "p11/session.h"

namespace {

// A store whose elements are counters: destroying one bumps its count.
class CCountingStore : public CHandleStore {
 public:
  ~CCountingStore() override { Clear(true); }

 protected:
  void DestroyElement(void* element) override { ++*static_cast<int*>(element); }
};

std::vector<CK_ULONG> AddAll(CHandleStore& store, std::vector<int>& elements) {
  std::vector<CK_ULONG> handles;
  for (int& e : elements) {
    CK_ULONG h = 0;
    if (store.Add(&e, &h) != CKR_OK) break;
    handles.push_back(h);
  }
  return handles;
}

TEST(HandleStore, HandsOutTheRangeThenRefusesAndReusesAFreedHandle) {
  std::vector<int> elements(4, 0);
  CCountingStore store;
  ASSERT_EQ(store.Init(1, 3), CKR_OK);
  EXPECT_EQ(AddAll(store, elements), (std::vector<CK_ULONG>{1, 2, 3}));
  store.RemoveHandle(2);
  EXPECT_EQ(elements[1], 1);
  CK_ULONG h = 0;
  ASSERT_EQ(store.Add(&elements[3], &h), CKR_OK);
  EXPECT_EQ(h, 2u);
  EXPECT_EQ(store.Add(&elements[3], &h), CKR_HOST_MEMORY);
}

TEST(HandleStore, AllocationIsRoundRobin) {
  int next = 0;
  std::vector<int> elements(3, 0);
  CCountingStore store;
  ASSERT_EQ(store.Init(1, 5), CKR_OK);
  AddAll(store, elements);
  store.RemoveHandle(1);
  CK_ULONG h = 0;
  ASSERT_EQ(store.Add(&next, &h), CKR_OK);
  EXPECT_EQ(h, 4u);
}

TEST(HandleStore, RemovedWhileHeldVanishesButLivesUntilRelease) {
  int a = 0, b = 0, c = 0;
  CCountingStore store;
  ASSERT_EQ(store.Init(1, 2), CKR_OK);
  CK_ULONG ha = 0, hb = 0;
  ASSERT_EQ(store.Add(&a, &ha), CKR_OK);
  void* got = nullptr;
  ASSERT_TRUE(store.Get(ha, &got));
  EXPECT_EQ(got, &a);
  EXPECT_EQ(store.RemoveElement(&a), CKR_OK);
  EXPECT_FALSE(store.IsValid(ha));
  EXPECT_FALSE(store.Get(ha, &got));
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(a, 0) << "destroyed while a call held it";
  // Its handle stays taken: the store of two has one left.
  ASSERT_EQ(store.Add(&b, &hb), CKR_OK);
  EXPECT_EQ(store.Add(&c, nullptr), CKR_HOST_MEMORY);
  store.Release(ha);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(store.Add(&c, nullptr), CKR_OK);
}

TEST(HandleStore, ReleaseNeverGoesBelowZeroAndRemoveTwiceFails) {
  int a = 0;
  CCountingStore store;
  ASSERT_EQ(store.Init(10, 12), CKR_OK);
  CK_ULONG h = 0;
  ASSERT_EQ(store.Add(&a, &h), CKR_OK);
  EXPECT_EQ(h, 10u);
  store.Release(h);
  store.Release(h);
  EXPECT_TRUE(store.IsValid(h));
  EXPECT_EQ(store.RemoveElement(&a), CKR_OK);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(store.RemoveElement(&a), CKR_OBJECT_HANDLE_INVALID);
  for (CK_ULONG outside : {0UL, 9UL, 13UL, CK_UNAVAILABLE_INFORMATION}) EXPECT_FALSE(store.IsValid(outside));
}

TEST(HandleStore, NextWalksLiveHandlesInOrder) {
  std::vector<int> elements(5, 0);
  CCountingStore store;
  ASSERT_EQ(store.Init(1, 6), CKR_OK);
  AddAll(store, elements);
  store.RemoveHandle(1);
  store.RemoveHandle(3);
  store.RemoveHandle(4);
  CK_ULONG cursor = 0;
  EXPECT_EQ(store.Next(&cursor), &elements[1]);
  EXPECT_EQ(cursor, 2u);
  EXPECT_EQ(store.Next(&cursor), &elements[4]);
  EXPECT_EQ(cursor, 5u);
  EXPECT_EQ(store.Next(&cursor), nullptr);
  EXPECT_EQ(cursor, 0u);
}

TEST(HandleStore, ClearSparesHeldElementsUnlessForced) {
  int a = 0, b = 0;
  {
    CCountingStore store;
    ASSERT_EQ(store.Init(1, 4), CKR_OK);
    CK_ULONG ha = 0;
    ASSERT_EQ(store.Add(&a, &ha), CKR_OK);
    ASSERT_EQ(store.Add(&b, nullptr), CKR_OK);
    ASSERT_TRUE(store.Get(ha, nullptr));
    store.Clear(false);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 1);
    EXPECT_FALSE(store.IsValid(ha));
  }
  EXPECT_EQ(a, 1) << "the forced clear of the destructor";
}

// A store of few elements over a wide range: the handles go on past the
// capacity, and a freed one comes back only once the range has wrapped.
TEST(HandleStore, WideRangeGivesEveryHandleOnceBeforeTheWrap) {
  std::vector<int> elements(4, 0);
  CCountingStore store;
  ASSERT_EQ(store.Init(10, 21, 3), CKR_OK);  // 12 handles, 3 elements at a time
  struct Step {
    const char* what;
    int add;          // the element added
    CK_ULONG remove;  // handle removed first, or 0
    CK_RV rv;         // of the add
    CK_ULONG handle;  // it gets
  } steps[] = {
      {"first", 0, 0, CKR_OK, 10},           {"second", 1, 0, CKR_OK, 11},
      {"third", 2, 0, CKR_OK, 12},           {"full", 3, 0, CKR_HOST_MEMORY, 0},
      {"after 11 freed", 3, 11, CKR_OK, 14},  // 13 maps to 10's entry, still held
      {"after 10 freed", 1, 10, CKR_OK, 16},  // 15 maps to 12's entry
      {"after 12 freed", 0, 12, CKR_OK, 18},  // 17 maps to 14's entry
      {"after 14 freed", 2, 14, CKR_OK, 20},  // 19 maps to 16's
      {"after 16 freed", 1, 16, CKR_OK, 10},  // 21 maps to 18's; the range wraps
  };
  std::set<CK_ULONG> freed;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.remove != 0) {
      ASSERT_TRUE(store.IsValid(step.remove));
      store.RemoveHandle(step.remove);
      freed.insert(step.remove);
    }
    CK_ULONG h = 0;
    ASSERT_EQ(store.Add(&elements[step.add], &h), step.rv);
    if (step.rv == CKR_OK) {
      EXPECT_EQ(h, step.handle);
      freed.erase(h);
    }
    // A freed handle answers "invalid" until it is given out again, and so
    // does every handle not given out yet.
    for (CK_ULONG stale : freed) EXPECT_FALSE(store.IsValid(stale)) << stale;
    for (CK_ULONG unused : {13UL, 15UL, 17UL, 19UL, 21UL}) EXPECT_FALSE(store.IsValid(unused)) << unused;
  }
  // Live: 18, 20, 10; Next walks them in handle order.
  std::vector<CK_ULONG> order;
  for (CK_ULONG cursor = 0; store.Next(&cursor) != nullptr;) order.push_back(cursor);
  EXPECT_EQ(order, (std::vector<CK_ULONG>{10, 18, 20}));
  for (CK_ULONG outside : {9UL, 22UL}) EXPECT_FALSE(store.IsValid(outside));
}

TEST(HandleStore, ReleaseAndGetOnlyForTheHandleAnEntryHolds) {
  int a = 0, b = 0;
  CCountingStore store;
  ASSERT_EQ(store.Init(1, 100, 2), CKR_OK);
  CK_ULONG ha = 0, hb = 0;
  ASSERT_EQ(store.Add(&a, &ha), CKR_OK);
  ASSERT_TRUE(store.Get(ha, nullptr));
  store.RemoveHandle(ha);  // held: it lives on under its handle
  ASSERT_EQ(store.Add(&b, &hb), CKR_OK);
  EXPECT_EQ(hb, 2u);
  // 3 maps to a's entry, still taken; 4 to b's: the store is full.
  EXPECT_EQ(store.Add(&b, nullptr), CKR_HOST_MEMORY);
  // The handles of the range that share a's entry are not a's.
  for (CK_ULONG other : {3UL, 5UL, 99UL}) {
    store.Release(other);
    EXPECT_EQ(a, 0) << other;
    EXPECT_FALSE(store.Get(other, nullptr)) << other;
  }
  store.Release(ha);
  EXPECT_EQ(a, 1);
  CK_ULONG h = 0;
  ASSERT_EQ(store.Add(&a, &h), CKR_OK);
  EXPECT_EQ(h, 3u);
}

// A store that takes over from another (a reader's new card handler) goes
// on with its handles.
TEST(HandleStore, ContinueFromTheCursorOfAnother) {
  int a = 0;
  CCountingStore before, after;
  ASSERT_EQ(before.Init(0x10001, 0x7FFFFFFF, 129), CKR_OK);
  ASSERT_EQ(after.Init(0x10001, 0x7FFFFFFF, 129), CKR_OK);
  for (int i = 0; i < 200; ++i) {
    CK_ULONG h = 0;
    ASSERT_EQ(before.Add(&a, &h), CKR_OK);
    before.RemoveHandle(h);
  }
  EXPECT_EQ(before.NextHandle(), 0x10001u + 200);
  after.ContinueFrom(before.NextHandle());
  CK_ULONG h = 0;
  ASSERT_EQ(after.Add(&a, &h), CKR_OK);
  EXPECT_EQ(h, 0x10001u + 200);
  for (CK_ULONG outside : {0UL, 0x10000UL, 0x80000000UL}) {
    after.ContinueFrom(outside);
    EXPECT_EQ(after.NextHandle(), 0x10001u + 201) << "a cursor outside the range is refused";
  }
  EXPECT_EQ(CCountingStore().Init(1, CK_ULONG(-1)), CKR_HOST_MEMORY) << "no capacity over a range that big";
}

// ---- object store --------------------------------------------------------------

CObject* MakeData(const char* label, CK_BBOOL isPrivate, CK_ULONG access) {
  CK_OBJECT_CLASS cls = CKO_DATA;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof(cls)},
                      {CKA_LABEL, const_cast<char*>(label), static_cast<CK_ULONG>(strlen(label))},
                      {CKA_PRIVATE, &isPrivate, 1},
                      {CKA_X_ACCESS, &access, sizeof(access)}};
  CAttributes tmpl;
  EXPECT_EQ(tmpl.SetTemplate(t, 4), CKR_OK);
  auto* object = new CObject;
  EXPECT_EQ(object->CreateFromTemplate(tmpl), CKR_OK);
  return object;
}

TEST(ObjectStore, FindMatchesAndRespectsAccess) {
  CObjectStore store;
  ASSERT_EQ(store.Init(0x10001, 0x10081), CKR_OK);
  CK_ULONG h1 = 0, h2 = 0, h3 = 0;
  ASSERT_EQ(store.Add(MakeData("a", CK_FALSE, 0), &h1), CKR_OK);
  ASSERT_EQ(store.Add(MakeData("b", CK_TRUE, 0x10001), &h2), CKR_OK);  // private, PIN 1
  ASSERT_EQ(store.Add(MakeData("a", CK_FALSE, 0x02), &h3), CKR_OK);    // PIN 2 only
  EXPECT_EQ(h1, 0x10001u);

  CAttributes all;
  ASSERT_EQ(all.Reset(0), CKR_OK);
  struct Case {
    unsigned char mask;
    bool loggedIn;
    std::vector<CK_OBJECT_HANDLE> expected;
  } cases[] = {
      {0x00, false, {h1, h3}},     // no PIN mask: everything that is not private
      {0x01, true, {h2}},          // PIN 1: only what PIN 1 may use
      {0x02, false, {h3}},         // PIN 2, not logged in
      {0xFF, false, {h1, h3}},     // every PIN, but not logged in
      {0xFF, true, {h1, h2, h3}},  // the internal view
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mask " << int(c.mask));
    CK_OBJECT_HANDLE found[8] = {};
    CK_ULONG count = 8;
    ASSERT_EQ(store.Find(all, found, &count, c.mask, c.loggedIn), CKR_OK);
    EXPECT_EQ(std::vector<CK_OBJECT_HANDLE>(found, found + count), c.expected);
  }

  CAttributes labelA;
  CK_ATTRIBUTE t[] = {{CKA_LABEL, const_cast<char*>("a"), 1}};
  ASSERT_EQ(labelA.SetTemplate(t, 1), CKR_OK);
  CK_OBJECT_HANDLE two[2] = {};
  EXPECT_EQ(store.FindExactly(labelA, two, 2, 0xFF, true), CKR_OK);
  CK_ATTRIBUTE tb[] = {{CKA_LABEL, const_cast<char*>("b"), 1}};
  CAttributes labelB;
  ASSERT_EQ(labelB.SetTemplate(tb, 1), CKR_OK);
  EXPECT_EQ(store.FindExactly(labelB, two, 2, 0xFF, true), CKR_DEVICE_ERROR);
  CK_OBJECT_HANDLE one = 0;
  EXPECT_TRUE(store.FindOne(labelB, &one));
  EXPECT_EQ(one, h2);

  ASSERT_EQ(store.RemoveWhere(CKA_PRIVATE, CK_TRUE), CKR_OK);
  EXPECT_FALSE(store.IsValid(h2));
  EXPECT_TRUE(store.IsValid(h1));
  EXPECT_TRUE(store.IsValid(h3));
}

// A search answers in handle order, also where the entries hold their
// handles in another order.
TEST(ObjectStore, FindAnswersInHandleOrder) {
  CObjectStore store;
  ASSERT_EQ(store.Init(0x10001, 0x7FFFFFFF, 3), CKR_OK);
  std::vector<CK_OBJECT_HANDLE> handles;
  for (const char* label : {"a", "b", "c"}) {
    CK_ULONG h = 0;
    ASSERT_EQ(store.Add(MakeData(label, CK_FALSE, 0), &h), CKR_OK);
    handles.push_back(h);
  }
  store.RemoveHandle(handles[0]);
  CK_ULONG d = 0;
  ASSERT_EQ(store.Add(MakeData("d", CK_FALSE, 0), &d), CKR_OK);
  EXPECT_EQ(d, 0x10004u) << "the first entry, the next handle";
  CAttributes all;
  ASSERT_EQ(all.Reset(0), CKR_OK);
  CK_OBJECT_HANDLE found[4] = {};
  CK_ULONG count = 4;
  ASSERT_EQ(store.Find(all, found, &count, 0xFF, true), CKR_OK);
  EXPECT_EQ(std::vector<CK_OBJECT_HANDLE>(found, found + count),
            (std::vector<CK_OBJECT_HANDLE>{handles[1], handles[2], d}));
  count = 1;
  ASSERT_EQ(store.Find(all, found, &count, 0xFF, true), CKR_OK);
  EXPECT_EQ(found[0], handles[1]) << "the lowest handle first";
}

// ---- session store ---------------------------------------------------------------

int g_sessionsGone = 0;
class CCountedSession : public CSession {
 public:
  using CSession::CSession;
  ~CCountedSession() override { ++g_sessionsGone; }
};

TEST(SessionStore, RemoveSlotSessionsAndForcedClearAtTheEnd) {
  g_sessionsGone = 0;
  CK_ULONG held = 0;
  {
    CSessionStore store;
    ASSERT_EQ(store.Init(1, 256), CKR_OK);
    CK_ULONG h = 0;
    ASSERT_EQ(store.Add(new CCountedSession(1), &h), CKR_OK);
    ASSERT_EQ(store.Add(new CCountedSession(2), &held), CKR_OK);
    ASSERT_EQ(store.Add(new CCountedSession(1), &h), CKR_OK);
    ASSERT_EQ(store.RemoveSlotSessions(1), CKR_OK);
    EXPECT_EQ(g_sessionsGone, 2);
    CK_ULONG cursor = 0;
    CSession* session = nullptr;
    ASSERT_TRUE(store.Next(&cursor, &session));
    EXPECT_EQ(session->GetSlotId(), 2u);
    EXPECT_FALSE(store.Next(&cursor, &session));
    ASSERT_TRUE(store.Get(held, nullptr));  // held when the store goes
  }
  EXPECT_EQ(g_sessionsGone, 3);
}

// ---- list ------------------------------------------------------------------------

TEST(List, RemoveDuringIterationRestartsFromTheHead) {
  CList list;
  int a = 1, b = 2, c = 3;
  ASSERT_EQ(list.Append(&a), CKR_OK);
  ASSERT_EQ(list.Append(&b), CKR_OK);
  ASSERT_EQ(list.Append(&c), CKR_OK);
  list.Reset();
  EXPECT_EQ(list.Next(), &a);
  EXPECT_EQ(list.Next(), &b);
  ASSERT_EQ(list.Remove(&b), CKR_OK);
  EXPECT_EQ(list.Next(), &a);
  EXPECT_EQ(list.Next(), &c);
  EXPECT_EQ(list.Next(), nullptr);
  EXPECT_EQ(list.Remove(&b), CKR_DEVICE_ERROR);
  list.RemoveAll();
  EXPECT_EQ(list.Remove(&a), CKR_DEVICE_ERROR);
}

// DeleteAll frees every value, each as what it is, not only records.
TEST(List, DeleteAllFreesEveryValue) {
  static int destroyed = 0;
  struct Counted {
    ~Counted() { ++destroyed; }
    std::string text = std::string(100, 'x');  // a heap block of its own for ASan to watch
  };
  destroyed = 0;
  CList list;
  ASSERT_EQ(list.Append(new Counted), CKR_OK);
  ASSERT_EQ(list.AppendRecord(1, 2, 3, 4), CKR_OK);
  ASSERT_EQ(list.Append(new Counted), CKR_OK);
  list.DeleteAll();
  EXPECT_EQ(destroyed, 2);
  list.Reset();
  EXPECT_EQ(list.Next(), nullptr);
}

TEST(List, RecordsHoldTheirFourValues) {
  CList list;
  ASSERT_EQ(list.AppendRecord(CKM_RSA_PKCS, 512, 2048, CKF_SIGN), CKR_OK);
  list.Reset();
  auto* record = static_cast<CList::Record*>(list.Next());
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->a, CKM_RSA_PKCS);
  EXPECT_EQ(record->c, 2048u);
  EXPECT_EQ(record->d, CKF_SIGN);
  list.DeleteAll();
  list.Reset();
  EXPECT_EQ(list.Next(), nullptr);
}

}  // namespace
