// Seeding and drawing from many threads at once: every draw is unique and
// ThreadSanitizer finds no race on the generator state.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto/random.h"

TEST(RandomStress, ConcurrentSeedAndDraw) {
  constexpr int kThreads = 6, kDraws = 300;
  std::vector<std::vector<std::string>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&drawn, t] {
      for (int i = 0; i < kDraws; ++i) {
        if (i % 50 == t) RandomSeed(&i, sizeof(i));
        std::string s(24, '\0');
        if (RandomGetBytes(s.data(), s.size()) == 0) drawn[t].push_back(s);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> all;
  size_t count = 0;
  for (const auto& list : drawn) {
    all.insert(list.begin(), list.end());
    count += list.size();
  }
  EXPECT_EQ(count, size_t{kThreads * kDraws});
  EXPECT_EQ(all.size(), count);
}
