// Throughput of the suite's own digests and ciphers on 1 MiB (the cipher
// cases chain blocks in CBC as the engines do, RC4 is a stream) and of the
// random generator. With libcrypto at hand (benchmarks only) the ciphers,
// digests and HMAC are also paired with it as bench_rsa pairs RSA: 1 MiB of
// ours and 1 MiB of libcrypto's in turn, the median ratio with its quartiles.
// RC4 is paired twice: alone on its CPU, and in the slow state of a core
// whose other thread is busy (a busy loop on the sibling thread, or on the
// same CPU where the core has none: see SlowStateCpu).
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto/des.h"
#include "common/crypto/hmac.h"
#include "common/crypto/md5.h"
#include "common/crypto/random.h"
#include "common/crypto/rc2.h"
#include "common/crypto/rc4.h"
#include "common/crypto/sha1.h"

#if defined(VRN_BENCH_OPENSSL)
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/provider.h>
#endif

namespace {

std::vector<uint8_t> Data(size_t length) {
  std::vector<uint8_t> data(length);
  for (size_t i = 0; i < length; ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
  return data;
}

template <typename Block>
void CbcEncrypt(std::vector<uint8_t>& data, Block block) {
  uint8_t chain[8] = {};
  for (size_t i = 0; i + 8 <= data.size(); i += 8) {
    for (int b = 0; b < 8; ++b) data[i + b] ^= chain[b];
    block(&data[i], &data[i]);
    std::memcpy(chain, &data[i], 8);
  }
}

const bool kPathShown = [] {
  benchmark::AddCustomContext("ours_sha1", Sha1AcceleratedAvailable() ? "SHA extensions" : "portable");
  return true;
}();

void Finish(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Sha1(benchmark::State& state) {
  const auto data = Data(static_cast<size_t>(state.range(0)));
  uint8_t digest[kSha1DigestLength];
  for (auto _ : state) {
    Sha1Context context;
    Sha1Init(&context);
    Sha1Update(&context, data.data(), data.size());
    Sha1Final(&context, digest);
    benchmark::DoNotOptimize(digest);
  }
  Finish(state);
}
BENCHMARK(BM_Sha1)->Arg(64)->Arg(8192)->Arg(1 << 20);

void BM_Sha1Portable(benchmark::State& state) {
  const auto data = Data(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    uint32_t words[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    Sha1BlocksPortable(words, data.data(), data.size() / kSha1BlockLength);
    benchmark::DoNotOptimize(words);
  }
  Finish(state);
}
BENCHMARK(BM_Sha1Portable)->Arg(1 << 20);

void BM_Md5(benchmark::State& state) {
  const auto data = Data(static_cast<size_t>(state.range(0)));
  uint8_t digest[kMd5DigestLength];
  for (auto _ : state) {
    Md5Context context;
    Md5Init(&context);
    Md5Update(&context, data.data(), data.size());
    Md5Final(&context, digest);
    benchmark::DoNotOptimize(digest);
  }
  Finish(state);
}
BENCHMARK(BM_Md5)->Arg(1 << 20);

void BM_Des(benchmark::State& state) {
  auto data = Data(static_cast<size_t>(state.range(0)));
  Des3Context context;
  Des3SetKey(&context, Data(8).data(), 8);
  for (auto _ : state) {
    CbcEncrypt(data, [&](uint8_t* out, const uint8_t* in) { DesEcbBlock(&context, kDesEncrypt, out, in); });
    benchmark::DoNotOptimize(data.data());
  }
  Finish(state);
}
BENCHMARK(BM_Des)->Arg(1 << 20);

void BM_Des3(benchmark::State& state) {
  auto data = Data(static_cast<size_t>(state.range(0)));
  Des3Context context;
  Des3SetKey(&context, Data(24).data(), 24);
  for (auto _ : state) {
    CbcEncrypt(data, [&](uint8_t* out, const uint8_t* in) { Des3EcbBlock(&context, kDesEncrypt, out, in); });
    benchmark::DoNotOptimize(data.data());
  }
  Finish(state);
}
BENCHMARK(BM_Des3)->Arg(1 << 20);

void BM_Rc2(benchmark::State& state) {
  auto data = Data(static_cast<size_t>(state.range(0)));
  Rc2KeySchedule schedule;
  schedule.effectiveBits = 0;
  Rc2ExpandKey(&schedule, Data(16).data(), 16);
  for (auto _ : state) {
    CbcEncrypt(data, [&](uint8_t* out, const uint8_t* in) { Rc2Crypt(&schedule, 0, out, in); });
    benchmark::DoNotOptimize(data.data());
  }
  Finish(state);
}
BENCHMARK(BM_Rc2)->Arg(1 << 20);

void BM_Rc4(benchmark::State& state) {
  auto data = Data(static_cast<size_t>(state.range(0)));
  Rc4State rc4;
  Rc4Init(&rc4, Data(16).data(), 16);
  for (auto _ : state) {
    Rc4Crypt(&rc4, data.data(), data.data(), data.size());
    benchmark::DoNotOptimize(data.data());
  }
  Finish(state);
}
BENCHMARK(BM_Rc4)->Arg(1 << 20);

void BM_RandomGetBytes(benchmark::State& state) {
  std::vector<uint8_t> out(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    RandomGetBytes(out.data(), out.size());
    benchmark::DoNotOptimize(out.data());
  }
  Finish(state);
}
BENCHMARK(BM_RandomGetBytes)->Arg(4096);

#if defined(VRN_BENCH_OPENSSL)

double Quantile(std::vector<double> values, double at) {
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(at * static_cast<double>(values.size() - 1) + 0.5)];
}

// The CPU for the slow state's busy loop, beside the CPU this thread runs
// on: the first other thread of its core that the topology lists, else
// that CPU itself (sibling false). On a CPU itself the two share it by time
// slices, which tests the figures under a second runnable task but not the
// shared execution units of a busy sibling thread.
struct SlowStateCpu {
  int own = -1;
  int busy = -1;
  bool sibling = false;
};

SlowStateCpu FindSlowStateCpu() {
  SlowStateCpu found;
  found.own = sched_getcpu();
  found.busy = found.own;
  if (found.own < 0) return found;
  const std::string path =
      "/sys/devices/system/cpu/cpu" + std::to_string(found.own) + "/topology/thread_siblings_list";
  FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return found;
  char list[256] = {};
  const bool read = std::fgets(list, sizeof(list), file) != nullptr;
  std::fclose(file);
  if (!read) return found;
  // "0,8", "0-1" or "3": the first CPU of the list other than ours.
  for (const char* p = list; *p != '\0';) {
    char* end = nullptr;
    const long first = std::strtol(p, &end, 10);
    if (end == p) break;
    long last = first;
    if (*end == '-') last = std::strtol(end + 1, &end, 10);
    for (long cpu = first; cpu <= last; cpu++) {
      if (cpu != found.own) {
        found.busy = static_cast<int>(cpu);
        found.sibling = true;
        return found;
      }
    }
    if (*end != ',') break;
    p = end + 1;
  }
  return found;
}

const bool kSlowStateShown = [] {
  const SlowStateCpu cpus = FindSlowStateCpu();
  const std::string text =
      cpus.sibling ? "busy loop on CPU " + std::to_string(cpus.busy) + ", the sibling thread of CPU " +
                         std::to_string(cpus.own) + "'s core"
                   : "busy loop on CPU " + std::to_string(cpus.own) +
                         " itself (its core lists no sibling thread): the two share it by time slices, "
                         "not execution units";
  benchmark::AddCustomContext("rc4_slow_state", text);
  return true;
}();

bool PinTo(pthread_t thread, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return pthread_setaffinity_np(thread, sizeof(set), &set) == 0;
}

// A thread of integer work on the slow state's CPU while it lives; the
// calling thread stays on its own CPU meanwhile.
class CBusyLoop {
 public:
  CBusyLoop() : cpus_(FindSlowStateCpu()) {
    if (cpus_.own < 0) return;
    pthread_getaffinity_np(pthread_self(), sizeof(saved_), &saved_);
    PinTo(pthread_self(), cpus_.own);
    thread_ = std::thread([this] {
      PinTo(pthread_self(), cpus_.busy);
      uint64_t x = 1;
      while (!stop_.load(std::memory_order_relaxed)) {
        for (int n = 0; n < 4096; n++) x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        benchmark::DoNotOptimize(x);
      }
    });
  }
  ~CBusyLoop() {
    stop_.store(true);
    if (thread_.joinable()) {
      thread_.join();
      pthread_setaffinity_np(pthread_self(), sizeof(saved_), &saved_);
    }
  }
  CBusyLoop(const CBusyLoop&) = delete;
  CBusyLoop& operator=(const CBusyLoop&) = delete;
  bool Running() const { return thread_.joinable(); }

 private:
  SlowStateCpu cpus_;
  cpu_set_t saved_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The time of the thread on the CPU where the figures would otherwise take
// in the time slices of another task (the slow state on one CPU); on a
// sibling thread, which runs alongside, the two are the same.
double ThreadSeconds() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// One iteration is 1 MiB of ours and 1 MiB of libcrypto's, the side that
// goes first taking turns.
template <typename Ours, typename Peer>
void PairedBytes(benchmark::State& state, Ours ours, Peer peer, bool threadTime = false) {
  using Clock = std::chrono::steady_clock;
  auto timed = [threadTime](auto run) {
    if (threadTime) {
      const double start = ThreadSeconds();
      run();
      return ThreadSeconds() - start;
    }
    const Clock::time_point start = Clock::now();
    run();
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  std::vector<double> oursTimes, peerTimes, ratios;
  bool oursFirst = true;
  for (auto _ : state) {
    double a, b;
    if (oursFirst) {
      a = timed(ours);
      b = timed(peer);
    } else {
      b = timed(peer);
      a = timed(ours);
    }
    oursFirst = !oursFirst;
    state.SetIterationTime(a + b);
    oursTimes.push_back(a);
    peerTimes.push_back(b);
    ratios.push_back(a / b);
  }
  if (ratios.empty()) return;
  const double megabytes = static_cast<double>(1 << 20) / 1e6;
  state.counters["ours_MBps"] = megabytes / Quantile(oursTimes, 0.5);
  state.counters["openssl_MBps"] = megabytes / Quantile(peerTimes, 0.5);
  state.counters["ratio"] = Quantile(ratios, 0.5);
  state.counters["ratio_lo"] = Quantile(ratios, 0.25);
  state.counters["ratio_hi"] = Quantile(ratios, 0.75);
}

// A libcrypto cipher in CBC (RC4 as a stream) over the buffer, its state
// carried on as ours is.
class CPeerCipher {
 public:
  CPeerCipher(const char* name, const std::vector<uint8_t>& key) {
    static OSSL_PROVIDER* const legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    static OSSL_PROVIDER* const fallback = OSSL_PROVIDER_load(nullptr, "default");
    (void)legacy;
    (void)fallback;
    cipher_ = EVP_CIPHER_fetch(nullptr, name, nullptr);
    context_ = EVP_CIPHER_CTX_new();
    const uint8_t iv[8] = {};
    ready_ = cipher_ != nullptr && context_ != nullptr &&
             EVP_EncryptInit_ex2(context_, cipher_, nullptr, nullptr, nullptr) > 0 &&
             EVP_CIPHER_CTX_set_key_length(context_, static_cast<int>(key.size())) > 0 &&
             EVP_EncryptInit_ex2(context_, nullptr, key.data(), iv, nullptr) > 0 &&
             EVP_CIPHER_CTX_set_padding(context_, 0) > 0;
  }
  ~CPeerCipher() {
    EVP_CIPHER_CTX_free(context_);
    EVP_CIPHER_free(cipher_);
  }
  CPeerCipher(const CPeerCipher&) = delete;
  CPeerCipher& operator=(const CPeerCipher&) = delete;
  bool Ready() const { return ready_; }
  void Run(std::vector<uint8_t>& data) {
    int length = 0;
    benchmark::DoNotOptimize(
        EVP_EncryptUpdate(context_, data.data(), &length, data.data(), static_cast<int>(data.size())));
  }

 private:
  EVP_CIPHER* cipher_ = nullptr;
  EVP_CIPHER_CTX* context_ = nullptr;
  bool ready_ = false;
};

template <typename Ours>
void PairedCipher(benchmark::State& state, const char* name, size_t keyLength, Ours ours,
                  bool threadTime = false) {
  std::vector<uint8_t> data = Data(1 << 20), peerData = Data(1 << 20);
  CPeerCipher peer(name, Data(keyLength));
  if (!peer.Ready()) {
    state.SkipWithError("libcrypto lacks the cipher");
    return;
  }
  PairedBytes(
      state, [&] { ours(data); }, [&] { peer.Run(peerData); }, threadTime);
}

void PairedRc4(benchmark::State& state, bool threadTime) {
  Rc4State rc4;
  Rc4Init(&rc4, Data(16).data(), 16);
  PairedCipher(
      state, "RC4", 16,
      [&](std::vector<uint8_t>& data) {
        Rc4Crypt(&rc4, data.data(), data.data(), data.size());
        benchmark::DoNotOptimize(data.data());
      },
      threadTime);
}

void BM_PairedRc4(benchmark::State& state) { PairedRc4(state, false); }

// The same beside the busy loop (the context's rc4_slow_state says where),
// timed by the thread's own time: where the loop shares the CPU that leaves
// out its time slices, which would otherwise fall on one side or the other.
void BM_PairedRc4SlowState(benchmark::State& state) {
  CBusyLoop busy;
  if (!busy.Running()) {
    state.SkipWithError("no CPU for the busy loop");
    return;
  }
  PairedRc4(state, true);
}

void BM_PairedDes(benchmark::State& state) {
  Des3Context context;
  Des3SetKey(&context, Data(8).data(), 8);
  PairedCipher(state, "DES-CBC", 8, [&](std::vector<uint8_t>& data) {
    CbcEncrypt(data, [&](uint8_t* out, const uint8_t* in) { DesEcbBlock(&context, kDesEncrypt, out, in); });
    benchmark::DoNotOptimize(data.data());
  });
}

void BM_PairedDes3(benchmark::State& state) {
  Des3Context context;
  Des3SetKey(&context, Data(24).data(), 24);
  PairedCipher(state, "DES-EDE3-CBC", 24, [&](std::vector<uint8_t>& data) {
    CbcEncrypt(data, [&](uint8_t* out, const uint8_t* in) { Des3EcbBlock(&context, kDesEncrypt, out, in); });
    benchmark::DoNotOptimize(data.data());
  });
}

void BM_PairedRc2(benchmark::State& state) {
  Rc2KeySchedule schedule;
  schedule.effectiveBits = 0;
  Rc2ExpandKey(&schedule, Data(16).data(), 16);
  PairedCipher(state, "RC2-CBC", 16, [&](std::vector<uint8_t>& data) {
    CbcEncrypt(data, [&](uint8_t* out, const uint8_t* in) { Rc2Crypt(&schedule, 0, out, in); });
    benchmark::DoNotOptimize(data.data());
  });
}

void BM_PairedSha1(benchmark::State& state) {
  const auto data = Data(1 << 20);
  uint8_t digest[kSha1DigestLength];
  unsigned char peerDigest[EVP_MAX_MD_SIZE];
  PairedBytes(
      state,
      [&] {
        Sha1Context context;
        Sha1Init(&context);
        Sha1Update(&context, data.data(), data.size());
        Sha1Final(&context, digest);
        benchmark::DoNotOptimize(digest);
      },
      [&] {
        benchmark::DoNotOptimize(
            EVP_Digest(data.data(), data.size(), peerDigest, nullptr, EVP_sha1(), nullptr));
      });
}

void BM_PairedMd5(benchmark::State& state) {
  const auto data = Data(1 << 20);
  uint8_t digest[kMd5DigestLength];
  unsigned char peerDigest[EVP_MAX_MD_SIZE];
  PairedBytes(
      state,
      [&] {
        Md5Context context;
        Md5Init(&context);
        Md5Update(&context, data.data(), data.size());
        Md5Final(&context, digest);
        benchmark::DoNotOptimize(digest);
      },
      [&] {
        benchmark::DoNotOptimize(
            EVP_Digest(data.data(), data.size(), peerDigest, nullptr, EVP_md5(), nullptr));
      });
}

void BM_PairedHmacSha1(benchmark::State& state) {
  const auto data = Data(1 << 20);
  const auto key = Data(20);
  uint8_t mac[kSha1DigestLength];
  unsigned char peerMac[EVP_MAX_MD_SIZE];
  PairedBytes(
      state,
      [&] { benchmark::DoNotOptimize(HmacSha1(data.data(), data.size(), key.data(), key.size(), mac)); },
      [&] {
        unsigned int length = 0;
        benchmark::DoNotOptimize(HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), data.data(),
                                      data.size(), peerMac, &length));
      });
}

// The reported time is that of one pair; the figures are the counters.
BENCHMARK(BM_PairedRc4)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PairedRc4SlowState)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PairedSha1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PairedMd5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PairedDes)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PairedDes3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PairedRc2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PairedHmacSha1)->UseManualTime()->Unit(benchmark::kMillisecond);

#endif

}  // namespace
