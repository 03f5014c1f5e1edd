#include "platform/clock.h"

#include <atomic>
#include <ctime>

namespace platform {
namespace {

std::atomic<int64_t> offsetMs{0};

int64_t ReadMs(clockid_t id) {
  timespec now{};
  clock_gettime(id, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000 +
         offsetMs.load(std::memory_order_relaxed);
}

}  // namespace

WallTime WallNow() {
  int64_t ms = ReadMs(CLOCK_REALTIME);
  return {ms / 1000, static_cast<int32_t>(ms % 1000)};
}

int64_t MonotonicMilliseconds() { return ReadMs(CLOCK_MONOTONIC); }

void ClockAdvanceForTest(int64_t milliseconds) { offsetMs.fetch_add(milliseconds); }

void ClockResetForTest() { offsetMs.store(0); }

}  // namespace platform
