// Many threads take, release and remove elements of one store at once; every
// element is destroyed exactly once and never while a thread holds it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "p11/handlestore.h"

namespace {

// Both counters are atomic because the threads and the store's destroy callback touch them without
// a common lock of their own.
struct Element {
  std::atomic<int> holders{0};
  std::atomic<int> destroyed{0};
};

std::atomic<int> g_destroyedWhileHeld{0};

class CStressStore : public CHandleStore {
 protected:
  // Catches a destroy that lands while a thread has its holder count raised. One that lands just
  // after Get, before the count goes up, is caught by the thread's own check of destroyed instead.
  void DestroyElement(void* element) override {
    auto* e = static_cast<Element*>(element);
    if (e->holders.load() != 0) ++g_destroyedWhileHeld;
    ++e->destroyed;
  }
};

TEST(HandleStoreStress, ConcurrentGetReleaseRemove) {
  constexpr int kElements = 64;
  constexpr int kThreads = 8;
  constexpr int kRounds = 4000;
  CStressStore store;
  ASSERT_EQ(store.Init(1, kElements), CKR_OK);
  std::vector<Element> elements(kElements);
  for (Element& e : elements) ASSERT_EQ(store.Add(&e, nullptr), CKR_OK);

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      unsigned seed = 17u * (t + 1);
      for (int i = 0; i < kRounds; ++i) {
        seed = seed * 1103515245u + 12345u;
        // The shift takes the handle from higher bits than the ones that choose the action below;
        // the result stays within 1 to 64.
        const CK_ULONG handle = 1 + (seed >> 8) % kElements;
        void* got = nullptr;
        if (store.Get(handle, &got)) {
          auto* e = static_cast<Element*>(got);
          ++e->holders;
          EXPECT_EQ(e->destroyed.load(), 0);
          --e->holders;
          store.Release(handle);
        }
        // The low byte is zero once in 256 rounds, so each thread removes 15 or 16 times,
        // sometimes a handle already gone.
        if ((seed & 0xFF) == 0) store.RemoveHandle(handle);
        if ((seed & 0x3FF) == 1) {
          CK_ULONG cursor = 0;
          while (store.Next(&cursor) != nullptr) {
          }
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  // After the joins nothing is held, so the unforced clear destroys whatever the threads left and
  // every count must end at one.
  store.Clear(false);
  EXPECT_EQ(g_destroyedWhileHeld.load(), 0);
  for (const Element& e : elements) EXPECT_EQ(e.destroyed.load(), 1);
}

}  // namespace
