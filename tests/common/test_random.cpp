/*
 * Tests the random generator in two settings. RandomTest replaces time, process id, clock and
 * entropy with fixed functions, so the output is repeatable and can be compared with a Python
 * model, byte for byte. The tests outside the fixture switch back to the real sources and check
 * that streams differ between processes and between threads. The sources are global to the
 * process, so each test sets the ones it needs before drawing.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <thread>

#include "common/crypto/random.h"
#include "tests/common/crypto_oracle.h"

namespace {

// Global because the entropy source is a plain function and can't carry state of its own. SetUp
// resets both variables.
int entropyCalls = 0;
bool entropyWorks = true;

// This value and the two below are repeated as T, PID and CLK in kModel; a change on one side
// needs the same change on the other.
uint32_t FixedTime() { return 0x5F5E1000; }
uint32_t FixedPid() { return 4242; }
uint32_t FixedClock() { return 77; }
// Counts failed calls too. It writes 0, 1, 2 and so on, which for 32 bytes is the bytes(range(32))
// of the model.
bool CountingEntropy(void* buffer, size_t length) {
  ++entropyCalls;
  if (!entropyWorks) return false;
  for (size_t i = 0; i < length; ++i) static_cast<uint8_t*>(buffer)[i] = static_cast<uint8_t>(i);
  return true;
}

// Installs the fixed sources before each test and returns to the real ones afterwards. Some tests
// call SetUp again themselves to start the generator over, so it must work when repeated.
class RandomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    entropyCalls = 0;
    entropyWorks = true;
    const RandomSources fixed = {FixedTime, FixedPid, FixedClock, CountingEntropy};
    RandomSetSourcesForTest(&fixed);
  }
  void TearDown() override { RandomSetSourcesForTest(nullptr); }
};

// A model of the generator in Python (hashlib SHA-1, pycryptodome's RC2 with
// 1,024 effective bits) gives the exact bytes for fixed sources.
const char kModel[] = R"(
import hashlib, struct, sys
from Cryptodome.Cipher import ARC2
T, PID, CLK = 0x5F5E1000, 4242, 77
pool = bytearray(140)
def stamp(): return struct.pack('<4I', T, T, PID, CLK)
def mix(d):
    n = len(d)
    h = hashlib.sha1(bytes(pool) + stamp() + d).digest()
    pool[0:20] = h
    for k in range(6):
        prev, old = bytes(pool[20*k:20*k+20]), bytes(pool[20*k+20:20*k+40])
        pool[20*k+20:20*k+40] = hashlib.sha1(prev + old + d[k*n//10:k*n//10 + n//2]).digest()
    return h[:8]
def xor(a, b): return bytes(x ^ y for x, y in zip(a, b))
v = mix(stamp() + bytes(range(32)))
seed = sys.argv[1].encode()
if seed: v = mix(seed)
e = ARC2.new(bytes(pool[:128]), ARC2.MODE_ECB, effective_keylen=1024).encrypt
dt, out = [T, T], b''
while len(out) < int(sys.argv[2]):
    dt[1] += 1
    i = e(struct.pack('<2I', *dt)); v = xor(v, i); r = e(v); i = xor(i, r); v = e(i)
    out += r
print(out[:int(sys.argv[2])].hex())
)";

TEST_F(RandomTest, MatchesTheModelForFixedSources) {
  struct Case {
    std::string seed;
    size_t length;
  };
  // The model produces 8 bytes per round, so 13 ends inside the second round, 40 takes five whole
  // rounds and 8 exactly one.
  for (const Case& c : {Case{"", 13}, Case{"caller data of some length", 40}, Case{"x", 8}}) {
    // Starts over for each case; otherwise the stream would continue from the case before, while
    // the model always begins afresh.
    SetUp();
    if (!c.seed.empty()) {
      ASSERT_EQ(RandomSeed(c.seed.data(), c.seed.size()), 0);
    }
    std::string out(c.length, '\0');
    ASSERT_EQ(RandomGetBytes(out.data(), out.size()), 0);
    EXPECT_EQ(oracle::Hex(out),
              oracle::Run({"/usr/bin/python3", "-c", kModel, c.seed, std::to_string(c.length)})
                  .substr(0, 2 * c.length))
        << "seed '" << c.seed << "'";
  }
}

TEST_F(RandomTest, WritesExactlyTheLengthAsked) {
  uint8_t buffer[16];
  std::memset(buffer, 0xEE, sizeof(buffer));
  // 13 bytes need two rounds of 8, that is 16 bytes. The three left over must be dropped and not
  // written behind the requested end.
  ASSERT_EQ(RandomGetBytes(buffer, 13), 0);
  EXPECT_EQ(buffer[13], 0xEE);
  EXPECT_EQ(buffer[15], 0xEE);
  std::memset(buffer, 0xEE, sizeof(buffer));
  ASSERT_EQ(RandomGetBytes(buffer, 0), 0);
  EXPECT_EQ(buffer[0], 0xEE);
}

TEST_F(RandomTest, ZeroBytesStillSeedsOnce) {
  // A null buffer is accepted with length 0, and the call still collects the entropy. The later
  // draw therefore finds the generator seeded and the counter stays at 1.
  ASSERT_EQ(RandomGetBytes(nullptr, 0), 0);
  EXPECT_EQ(entropyCalls, 1);
  uint8_t buffer[8];
  ASSERT_EQ(RandomGetBytes(buffer, 8), 0);
  EXPECT_EQ(entropyCalls, 1);
}

TEST_F(RandomTest, NoKernelSeedNoBytes) {
  entropyWorks = false;
  uint8_t buffer[8];
  std::memset(buffer, 0xEE, sizeof(buffer));
  EXPECT_EQ(RandomGetBytes(buffer, 8), -1);
  // The caller's seed can't stand in for the kernel's: without entropy, seeding fails just as
  // drawing does.
  EXPECT_EQ(RandomSeed("x", 1), -1);
  EXPECT_EQ(buffer[0], 0xEE);
}

// From the same fixed state, the caller's seed decides the stream: the same
// seed gives the same bytes, a seed one bit apart (or none) other bytes.
TEST_F(RandomTest, SeedDecidesTheStream) {
  // Restarts the generator and returns its first 16 bytes; a null seed skips RandomSeed.
  auto stream = [this](const char* seed) {
    SetUp();
    if (seed != nullptr) {
      EXPECT_EQ(RandomSeed(seed, std::strlen(seed)), 0);
    }
    std::string out(16, '\0');
    EXPECT_EQ(RandomGetBytes(out.data(), out.size()), 0);
    return out;
  };
  const std::string seeded = stream("more");
  EXPECT_EQ(stream("more"), seeded);
  // The last letters, e (0x65) and d (0x64), differ only in the lowest bit.
  EXPECT_NE(stream("mord"), seeded);
  EXPECT_NE(stream(nullptr), seeded);
}

// With the real sources: parent and child must not share a stream after a
// fork, although they share the whole generator state at that moment.
TEST(Random, ParentAndChildDifferAfterFork) {
  RandomSetSourcesForTest(nullptr);
  uint8_t first[16];
  // Draws before the fork so that the generator is already seeded. Otherwise each process could
  // seed itself later and the streams would differ for that reason alone.
  ASSERT_EQ(RandomGetBytes(first, sizeof(first)), 0);
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child uses no gtest checks and reports through its exit code; returning from here would
  // run the remaining tests a second time.
  if (child == 0) {
    uint8_t mine[32];
    const bool ok = RandomGetBytes(mine, sizeof(mine)) == 0 && write(pipeFds[1], mine, sizeof(mine)) == 32;
    _exit(ok ? 0 : 1);
  }
  // Without this the read below would wait forever if the child ended without writing, since the
  // parent itself would hold the write end open.
  close(pipeFds[1]);
  uint8_t parent[32], fromChild[32];
  ASSERT_EQ(RandomGetBytes(parent, sizeof(parent)), 0);
  ASSERT_EQ(read(pipeFds[0], fromChild, sizeof(fromChild)), 32);
  close(pipeFds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(0, std::memcmp(parent, fromChild, sizeof(parent)));
}

TEST(Random, ThreadsNeverReceiveTheSameBytes) {
  RandomSetSourcesForTest(nullptr);
  constexpr int kThreads = 8, kDraws = 500;
  // Sized before the threads start, and each thread appends only to its own list, so no lock is
  // needed.
  std::vector<std::vector<std::string>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&drawn, t] {
      for (int i = 0; i < kDraws; ++i) {
        std::string s(16, '\0');
        if (RandomGetBytes(s.data(), s.size()) == 0) drawn[t].push_back(s);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> all;
  for (const auto& list : drawn) all.insert(list.begin(), list.end());
  // Expects 8 * 500 = 4000 distinct strings. A repeat within a thread or across threads lowers the
  // number, and so does a failed draw, which is not stored.
  EXPECT_EQ(all.size(), size_t{kThreads * kDraws});
}

}  // namespace
