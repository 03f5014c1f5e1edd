// The suite's random generator: the X9.17 construction with RC2 as the block
// cipher over a SHA-1 pool, one per loaded module. Besides the clock and the
// process id it is seeded from the kernel (getrandom), it is reseeded in the
// child after a fork, and a lock makes every draw unique across threads.
#pragma once

#include <cstddef>
#include <cstdint>

// Seeds the generator on first use and fills the buffer. 0, or -1 when the
// kernel gave no seed (nothing is written then).
int RandomGetBytes(void* buffer, size_t length);
// Mixes caller data into the pool. 0, or -1 as above.
int RandomSeed(const void* data, size_t length);

// For tests: replaces the generator's sources and puts it back into its load
// state (unseeded, pool zero). Null restores the real sources.
struct RandomSources {
  uint32_t (*time)();
  uint32_t (*processId)();
  uint32_t (*clock)();
  bool (*entropy)(void* buffer, size_t length);
};
void RandomSetSourcesForTest(const RandomSources* sources);
