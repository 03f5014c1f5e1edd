// The one clock of the suite: UTC wall time and a monotonic clock. Tests move
// both by an offset instead of sleeping.
#pragma once

#include <cstdint>

namespace platform {

struct WallTime {
  int64_t seconds;       // since 1970
  int32_t milliseconds;  // 0 to 999
};

WallTime WallNow();
int64_t MonotonicMilliseconds();

// Moves both clocks forward (or back, when negative) for the whole process.
void ClockAdvanceForTest(int64_t milliseconds);
// Stops both clocks where they stand, so a test can step exactly to a bound
// however long its own steps take; ClockResetForTest lets them run again.
void ClockFreezeForTest();
void ClockResetForTest();

}  // namespace platform
