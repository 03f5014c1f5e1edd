// A buffer that held a secret leaves only zeros behind, written after a pass
// of 0xFF, when it is destroyed and whenever it moves to a larger block.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "p11/buffer.h"

namespace {

// What the replaced operator delete[] saw in blocks that held the marker.
struct Freed {
  size_t blocks = 0;
  size_t withMarker = 0;
  size_t notZero = 0;
};
Freed g_freed;
bool g_watching = false;
const unsigned char kMarker[] = {'P', 'I', 'N', '-', '4', '7', '1', '1'};

struct Wipe {
  size_t n;
  bool allFf;
};
std::vector<Wipe>* g_wipes = nullptr;

void ObserveWipe(const unsigned char* data, size_t n) {
  if (g_wipes == nullptr) return;
  bool allFf = true;
  for (size_t i = 0; i < n; ++i) allFf = allFf && data[i] == 0xFF;
  g_wipes->push_back({n, allFf});
}

}  // namespace

// Blocks of array new carry their size in front (malloc_usable_size covers it).
void* operator new[](size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return std::malloc(n == 0 ? 1 : n); }

extern "C" size_t malloc_usable_size(void*);

void operator delete[](void* p) noexcept {
  if (p != nullptr && g_watching) {
    const size_t n = malloc_usable_size(p);
    const auto* bytes = static_cast<const unsigned char*>(p);
    ++g_freed.blocks;
    // Only the bytes a buffer used matter; count blocks that still hold the
    // secret and blocks that are not all zero in their first bytes.
    if (n >= sizeof(kMarker) && std::memcmp(bytes, kMarker, sizeof(kMarker)) == 0) ++g_freed.withMarker;
    for (size_t i = 0; i < sizeof(kMarker) && i < n; ++i) {
      if (bytes[i] != 0) {
        ++g_freed.notZero;
        break;
      }
    }
  }
  std::free(p);
}
void operator delete[](void* p, size_t) noexcept { operator delete[](p); }

namespace {

class BufferWipe : public ::testing::Test {
 protected:
  void SetUp() override {
    g_freed = {};
    g_wipes = &wipes_;
    SetWipeObserverForTest(ObserveWipe);
  }
  void TearDown() override {
    SetWipeObserverForTest(nullptr);
    g_wipes = nullptr;
    g_watching = false;
  }
  std::vector<Wipe> wipes_;
};

TEST_F(BufferWipe, DestroyedBufferLeavesZerosAfterFfPass) {
  {
    CBuffer pin;
    ASSERT_EQ(pin.Set(kMarker, sizeof(kMarker)), CKR_OK);
    g_watching = true;
  }
  g_watching = false;
  EXPECT_EQ(g_freed.blocks, 1u);
  EXPECT_EQ(g_freed.withMarker, 0u);
  EXPECT_EQ(g_freed.notZero, 0u);
  ASSERT_EQ(wipes_.size(), 1u);
  EXPECT_EQ(wipes_[0].n, sizeof(kMarker));
  EXPECT_TRUE(wipes_[0].allFf);
}

TEST_F(BufferWipe, GrowthWipesTheOldBlock) {
  CBuffer pin;
  ASSERT_EQ(pin.Set(kMarker, sizeof(kMarker)), CKR_OK);
  g_watching = true;
  ASSERT_EQ(pin.Append(kMarker, sizeof(kMarker)), CKR_OK);  // moves to a new block
  ASSERT_EQ(pin.Prepend(64, 0x00), CKR_OK);                 // and again
  g_watching = false;
  EXPECT_EQ(g_freed.blocks, 2u);
  EXPECT_EQ(g_freed.withMarker, 0u);
  EXPECT_EQ(g_freed.notZero, 0u);
  ASSERT_EQ(wipes_.size(), 2u);
  EXPECT_TRUE(wipes_[0].allFf && wipes_[1].allFf);
  EXPECT_EQ(wipes_[1].n, 2 * sizeof(kMarker));
}

TEST_F(BufferWipe, LoweredCapacityStillWipesTheWholeBlock) {
  {
    CBuffer key;
    ASSERT_EQ(key.Reserve(32), CKR_OK);
    ASSERT_EQ(key.Set(kMarker, sizeof(kMarker)), CKR_OK);
    ASSERT_EQ(key.SetCapacity(4), CKR_OK);
    g_watching = true;
  }
  g_watching = false;
  ASSERT_EQ(wipes_.size(), 1u);
  EXPECT_EQ(wipes_[0].n, 32u);
  EXPECT_EQ(g_freed.notZero, 0u);
}

TEST_F(BufferWipe, ReserveWipesWhatWasThere) {
  CBuffer pin;
  ASSERT_EQ(pin.Set(kMarker, sizeof(kMarker)), CKR_OK);
  g_watching = true;
  ASSERT_EQ(pin.Reserve(4), CKR_OK);
  g_watching = false;
  EXPECT_EQ(g_freed.blocks, 1u);
  EXPECT_EQ(g_freed.notZero, 0u);
}

}  // namespace
