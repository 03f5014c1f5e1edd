/*
 * Produces random bytes from one process-wide Generator, whose lock each public function holds
 * throughout. A request first passes EnsureSeeded, which gathers clock, process and kernel input
 * when there is no seed yet or the process has forked. Mix then stirs that input into the pool and
 * derives both the chaining value v and the RC2 key from it. Draw encrypts with that key and
 * advances v for each 8-byte block.
 */
#include "common/crypto/random.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "common/crypto/rc2.h"
#include "common/crypto/sha1.h"

namespace {

constexpr size_t kFirstSeedEntropy = 32;
// Must not exceed kFirstSeedEntropy, which sizes the seed buffer in EnsureSeeded for both cases.
constexpr size_t kForkSeedEntropy = 16;

uint32_t RealTime() { return static_cast<uint32_t>(time(nullptr)); }
uint32_t RealProcessId() { return static_cast<uint32_t>(getpid()); }
uint32_t RealClock() { return static_cast<uint32_t>(clock()); }

// True only if the whole length was read; short reads continue, while end of file or an error
// other than EINTR gives up.
bool ReadUrandom(uint8_t* out, size_t length) {
  const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  while (length > 0) {
    const ssize_t n = read(fd, out, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out += n;
    length -= static_cast<size_t>(n);
  }
  close(fd);
  return length == 0;
}

bool RealEntropy(void* buffer, size_t length) {
  auto out = static_cast<uint8_t*>(buffer);
  while (length > 0) {
    const ssize_t n = getrandom(out, length, 0);
    if (n < 0 && errno == EINTR) continue;
    // The fallback is only for kernels without getrandom, and fills just the part still missing.
    if (n < 0) return errno == ENOSYS && ReadUrandom(out, length);
    out += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

constexpr RandomSources kRealSources = {RealTime, RealProcessId, RealClock, RealEntropy};

struct Generator {
  std::mutex lock;
  RandomSources sources = kRealSources;
  bool seeded = false;
  bool forked = false;
  uint8_t v[8] = {};
  uint8_t pool[140] = {};  // H, then P1 to P6
  Rc2KeySchedule schedule = {};

  // Taking the lock before the fork keeps the child from inheriting a half-updated pool. Parent
  // and child each release their own copy, and the child only sets a flag, leaving the reseeding
  // to its next request.
  Generator() {
    pthread_atfork([] { Instance().lock.lock(); }, [] { Instance().lock.unlock(); },
                   [] {
                     Generator& g = Instance();
                     g.forked = true;
                     g.lock.unlock();
                   });
  }

  static Generator& Instance() {
    static Generator generator;
    return generator;
  }

  void Stamp(uint32_t out[4]) const {
    out[0] = sources.time();
    out[1] = sources.time();
    out[2] = sources.processId();
    out[3] = sources.clock();
  }

  // The caller holds the lock. H hashes the whole old pool, a fresh stamp and all of d, and is
  // overwritten only once the pool has been read.
  void Mix(const uint8_t* d, size_t n) {
    uint32_t s[4];
    Stamp(s);
    uint8_t* h = pool;
    Sha1Context context;
    Sha1Init(&context);
    Sha1Update(&context, pool, sizeof(pool));
    Sha1Update(&context, s, sizeof(s));
    Sha1Update(&context, d, n);
    Sha1Final(&context, h);
    std::memcpy(v, h, sizeof(v));
    for (size_t k = 0; k < 6; ++k) {
      uint8_t* block = pool + 20 * (k + 1);
      Sha1Init(&context);
      Sha1Update(&context, block - 20, 20);
      Sha1Update(&context, block, 20);
      // Each block takes half of d from a sliding offset: for n = 48, 24 bytes from 0, 4, 9, 14,
      // 19 and 24, so the last window ends exactly at n. The preceding block, already renewed,
      // carries H's change down the chain.
      Sha1Update(&context, d + k * n / 10, n / 2);
      Sha1Final(&context, block);
    }
    // Zero makes Rc2ExpandKey use the full 1024 bits of the 128-byte key, which spans H, P1 to P5
    // and 8 bytes of P6.
    schedule.effectiveBits = 0;
    Rc2ExpandKey(&schedule, pool, 128);
  }

  // The first seed and the seed after a fork add kernel entropy to the
  // clock and process id, which alone an attacker could guess.
  bool EnsureSeeded() {
    if (seeded && !forked) return true;
    const size_t extra = seeded ? kForkSeedEntropy : kFirstSeedEntropy;
    uint8_t d[16 + kFirstSeedEntropy];
    uint32_t stamp[4];
    Stamp(stamp);
    std::memcpy(d, stamp, sizeof(stamp));
    const bool ok = sources.entropy(d + 16, extra);
    // On failure the flags stay as they were, so the next request tries again.
    if (ok) {
      Mix(d, 16 + extra);
      seeded = true;
      forked = false;
    }
    explicit_bzero(d, sizeof(d));
    return ok;
  }

  void Encrypt(uint8_t out[8], const uint8_t in[8]) const { Rc2Crypt(&schedule, 0, out, in); }

  // For n = 20 this runs three rounds and drops the last 4 bytes of the third r. Needs a seeded
  // generator and the lock.
  void Draw(uint8_t* out, size_t n) {
    uint32_t dt[2] = {sources.time(), sources.time()};
    uint8_t i[8], r[8], dtBytes[8];
    while (n > 0) {
      // Keeps the encrypted input changing from block to block although the clock is read once per
      // call.
      ++dt[1];
      std::memcpy(dtBytes, dt, sizeof(dt));
      Encrypt(i, dtBytes);
      for (int b = 0; b < 8; ++b) v[b] ^= i[b];
      Encrypt(r, v);
      for (int b = 0; b < 8; ++b) i[b] ^= r[b];
      // The next v comes from r ^ i, after r has been taken from the old v.
      Encrypt(v, i);
      const size_t take = n < 8 ? n : 8;
      std::memcpy(out, r, take);
      out += take;
      n -= take;
    }
    explicit_bzero(i, sizeof(i));
    explicit_bzero(r, sizeof(r));
  }

  void Reset(const RandomSources& with) {
    sources = with;
    seeded = forked = false;
    explicit_bzero(v, sizeof(v));
    explicit_bzero(pool, sizeof(pool));
    explicit_bzero(&schedule, sizeof(schedule));
  }
};

}  // namespace

int RandomGetBytes(void* buffer, size_t length) {
  Generator& g = Generator::Instance();
  std::lock_guard<std::mutex> hold(g.lock);
  if (!g.EnsureSeeded()) return -1;
  g.Draw(static_cast<uint8_t*>(buffer), length);
  return 0;
}

int RandomSeed(const void* data, size_t length) {
  Generator& g = Generator::Instance();
  std::lock_guard<std::mutex> hold(g.lock);
  // Seeding first means caller data is added to kernel entropy and never stands in for it.
  if (!g.EnsureSeeded()) return -1;
  g.Mix(static_cast<const uint8_t*>(data), length);
  return 0;
}

void RandomSetSourcesForTest(const RandomSources* sources) {
  Generator& g = Generator::Instance();
  std::lock_guard<std::mutex> hold(g.lock);
  g.Reset(sources ? *sources : kRealSources);
}
