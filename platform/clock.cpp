/*
 * Serves wall and monotonic time through one read path, which adds a process-wide offset to either
 * the live system clock or the readings captured at a freeze.
 */
#include "platform/clock.h"

#include <atomic>
#include <ctime>

namespace platform {
namespace {

std::atomic<int64_t> offsetMs{0};
std::atomic<bool> frozen{false};
std::atomic<int64_t> frozenWallMs{0};
std::atomic<int64_t> frozenMonotonicMs{0};

int64_t SystemMs(clockid_t id) {
  timespec now{};
  clock_gettime(id, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int64_t ReadMs(clockid_t id) {
  int64_t base = 0;
  // Acquire pairs with the release store in ClockFreezeForTest, so a reader that sees true also
  // sees both captured readings.
  if (frozen.load(std::memory_order_acquire)) {
    base = (id == CLOCK_REALTIME ? frozenWallMs : frozenMonotonicMs).load(std::memory_order_relaxed);
  } else {
    base = SystemMs(id);
  }
  return base + offsetMs.load(std::memory_order_relaxed);
}

}  // namespace

WallTime WallNow() {
  int64_t ms = ReadMs(CLOCK_REALTIME);
  return {ms / 1000, static_cast<int32_t>(ms % 1000)};
}

int64_t MonotonicMilliseconds() { return ReadMs(CLOCK_MONOTONIC); }

void ClockAdvanceForTest(int64_t milliseconds) { offsetMs.fetch_add(milliseconds); }

void ClockFreezeForTest() {
  // The raw readings are stored without the offset because ReadMs adds it afterwards; an advance
  // therefore still moves a frozen clock.
  frozenWallMs.store(SystemMs(CLOCK_REALTIME), std::memory_order_relaxed);
  frozenMonotonicMs.store(SystemMs(CLOCK_MONOTONIC), std::memory_order_relaxed);
  frozen.store(true, std::memory_order_release);
}

void ClockResetForTest() {
  frozen.store(false, std::memory_order_release);
  offsetMs.store(0);
}

}  // namespace platform
