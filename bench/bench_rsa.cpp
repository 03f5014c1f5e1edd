// Raw RSA on one block (public and CRT private operations) and key-pair
// generation; the keys are made once by the suite's own generator. With
// libcrypto at hand (benchmarks only) the public and private cases are
// paired: ours and libcrypto's on the same key in one process, short batches
// taken in turn, reported as the median time of each and the median ratio
// with its quartiles (ratio_lo, ratio_hi), so that load on the machine
// falls on both sides alike.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/crypto/bignum_mont.h"
#include "common/crypto/rsa.h"

#if defined(VRN_BENCH_OPENSSL)
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#endif

namespace {

const unsigned char kExponent[] = {1, 0, 1};

// VRN_BENCH_MONT_PATHS=mulx (or portable) measures our other paths on a CPU
// that has more; OPENSSL_ia32cap=":~0x200000" takes libcrypto off IFMA too.
const bool kPathsChosen = [] {
  const char* paths = std::getenv("VRN_BENCH_MONT_PATHS");
  if (paths == nullptr) return false;
  const std::string name = paths;
  BigNumMontAllowPaths(name == "mulx"       ? kBigNumMontAdx
                       : name == "portable" ? 0u
                                            : kBigNumMontAdx | kBigNumMontIfma);
  return true;
}();

// The path ours takes, in the output's context.
const bool kPathShown = [] {
  unsigned paths = BigNumMontCpuPaths();
  const char* chosen = std::getenv("VRN_BENCH_MONT_PATHS");
  if (chosen != nullptr && std::string(chosen) == "mulx") paths &= kBigNumMontAdx;
  if (chosen != nullptr && std::string(chosen) == "portable") paths = 0;
  benchmark::AddCustomContext(
      "ours_montgomery", (paths & kBigNumMontIfma)  ? "ifma (52-bit limbs) for the exponentiations, else mulx"
                         : (paths & kBigNumMontAdx) ? "mulx (BMI2 and ADX)"
                                                    : "portable");
  const char* cap = std::getenv("OPENSSL_ia32cap");
  benchmark::AddCustomContext("openssl_ia32cap", cap != nullptr ? cap : "(as the CPU has)");
  return true;
}();

// The key with its Montgomery contexts, as libcrypto keeps its own with the
// key: the figures compare the operation, not its set-up.
struct BenchKey {
  RsaKeyAttributes record;
  CRsaKeyCache cache;
  BenchKey() { RsaKeyInit(&record); }
  ~BenchKey() { RsaKeyFree(&record); }
};

BenchKey& BenchKeyOf(unsigned bits) {
  static std::map<unsigned, std::unique_ptr<BenchKey>> keys;
  auto& key = keys[bits];
  if (!key) {
    key = std::make_unique<BenchKey>();
    if (RsaGenerateKeyPair(bits, kExponent, sizeof(kExponent), &key->record) != CKR_OK) {
      std::fprintf(stderr, "bench_rsa: no %u-bit key\n", bits);
      std::abort();
    }
  }
  return *key;
}

// A block below the modulus.
std::vector<unsigned char> Block(const RsaKeyAttributes& key) {
  std::vector<unsigned char> block(key.value[kRsaModulus].length);
  for (size_t i = 0; i < block.size(); i++) block[i] = static_cast<unsigned char>(i * 131 + 7);
  block[0] = 0;
  return block;
}

using Operation = CK_RV (*)(const RsaKeyAttributes*, unsigned char*, size_t, CRsaKeyCache*);

#if defined(VRN_BENCH_OPENSSL)

// The same key for libcrypto, raw (no padding) as ours.
class CPeerKey {
 public:
  explicit CPeerKey(const RsaKeyAttributes& key) {
    static const char* const kNames[kRsaValueCount] = {
        OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,           OSSL_PKEY_PARAM_RSA_D,
        OSSL_PKEY_PARAM_RSA_FACTOR1,   OSSL_PKEY_PARAM_RSA_FACTOR2,     OSSL_PKEY_PARAM_RSA_EXPONENT1,
        OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    std::vector<BIGNUM*> numbers;
    for (unsigned i = 0; i < kRsaValueCount; i++) {
      BIGNUM* number = BN_bin2bn(key.value[i].data, static_cast<int>(key.value[i].length), nullptr);
      numbers.push_back(number);
      OSSL_PARAM_BLD_push_BN(build, kNames[i], number);
    }
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
    EVP_PKEY_CTX* from = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    if (!from || EVP_PKEY_fromdata_init(from) <= 0 ||
        EVP_PKEY_fromdata(from, &pkey_, EVP_PKEY_KEYPAIR, params) <= 0) {
      std::fprintf(stderr, "bench_rsa: libcrypto refuses the key\n");
      std::abort();
    }
    EVP_PKEY_CTX_free(from);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    for (BIGNUM* number : numbers) BN_clear_free(number);
    publicCtx_ = EVP_PKEY_CTX_new(pkey_, nullptr);
    privateCtx_ = EVP_PKEY_CTX_new(pkey_, nullptr);
    if (EVP_PKEY_encrypt_init(publicCtx_) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(publicCtx_, RSA_NO_PADDING) <= 0 ||
        EVP_PKEY_decrypt_init(privateCtx_) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(privateCtx_, RSA_NO_PADDING) <= 0) {
      std::fprintf(stderr, "bench_rsa: libcrypto has no raw RSA\n");
      std::abort();
    }
  }
  ~CPeerKey() {
    EVP_PKEY_CTX_free(publicCtx_);
    EVP_PKEY_CTX_free(privateCtx_);
    EVP_PKEY_free(pkey_);
  }
  CPeerKey(const CPeerKey&) = delete;
  CPeerKey& operator=(const CPeerKey&) = delete;

  bool Run(bool isPrivate, unsigned char* out, const unsigned char* in, size_t length) {
    size_t outLength = length;
    return isPrivate ? EVP_PKEY_decrypt(privateCtx_, out, &outLength, in, length) > 0
                     : EVP_PKEY_encrypt(publicCtx_, out, &outLength, in, length) > 0;
  }

 private:
  EVP_PKEY* pkey_ = nullptr;
  EVP_PKEY_CTX* publicCtx_ = nullptr;
  EVP_PKEY_CTX* privateCtx_ = nullptr;
};

double Median(std::vector<double> values, double at = 0.5) {
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(at * static_cast<double>(values.size() - 1) + 0.5)];
}

// One iteration is a batch of ours and a batch of libcrypto's, in turn
// first, so that neither side always follows the other.
void Paired(benchmark::State& state, bool isPrivate, Operation ours) {
  const unsigned bits = static_cast<unsigned>(state.range(0));
  BenchKey& benchKey = BenchKeyOf(bits);
  const RsaKeyAttributes& key = benchKey.record;
  CRsaKeyCache* cache = &benchKey.cache;
  static std::map<unsigned, std::unique_ptr<CPeerKey>> peers;
  auto& peer = peers[bits];
  if (!peer) peer = std::make_unique<CPeerKey>(key);
  const std::vector<unsigned char> block = Block(key);
  std::vector<unsigned char> data(block.size()), peerData(block.size()), expected(block.size());
  // Both sides must give the same block, or the figures compare nothing.
  data = block;
  if (ours(&key, data.data(), data.size(), cache) != CKR_OK ||
      !peer->Run(isPrivate, expected.data(), block.data(), block.size()) || data != expected) {
    state.SkipWithError("ours and libcrypto differ");
    return;
  }
  const int batch = isPrivate ? (bits >= 4096 ? 2 : 8) : 32;
  using Clock = std::chrono::steady_clock;
  auto timeOurs = [&] {
    Clock::time_point start = Clock::now();
    for (int b = 0; b < batch; b++) {
      data = block;
      benchmark::DoNotOptimize(ours(&key, data.data(), data.size(), cache));
    }
    return std::chrono::duration<double>(Clock::now() - start).count() / batch;
  };
  auto timePeer = [&] {
    Clock::time_point start = Clock::now();
    for (int b = 0; b < batch; b++)
      benchmark::DoNotOptimize(peer->Run(isPrivate, peerData.data(), block.data(), block.size()));
    return std::chrono::duration<double>(Clock::now() - start).count() / batch;
  };
  std::vector<double> oursTimes, peerTimes, ratios;
  bool oursFirst = true;
  for (auto _ : state) {
    double a, b;
    if (oursFirst) {
      a = timeOurs();
      b = timePeer();
    } else {
      b = timePeer();
      a = timeOurs();
    }
    oursFirst = !oursFirst;
    // The whole iteration's time, both batches: the benchmark sizes its run
    // by it, so the run takes the time asked for.
    state.SetIterationTime((a + b) * batch);
    oursTimes.push_back(a);
    peerTimes.push_back(b);
    ratios.push_back(a / b);
  }
  if (ratios.empty()) return;
  state.counters["ours_us"] = Median(oursTimes) * 1e6;
  state.counters["openssl_us"] = Median(peerTimes) * 1e6;
  state.counters["ratio"] = Median(ratios);
  state.counters["ratio_lo"] = Median(ratios, 0.25);
  state.counters["ratio_hi"] = Median(ratios, 0.75);
  state.counters["pairs"] = static_cast<double>(ratios.size());
}

void BM_RsaPublic(benchmark::State& state) { Paired(state, false, RsaCrypt); }
void BM_RsaPrivate(benchmark::State& state) { Paired(state, true, RsaPrivateCrypt); }
// The reported time is that of one pair of batches; the figures are the
// counters (ours_us, openssl_us: medians per operation).
BENCHMARK(BM_RsaPublic)->Arg(1024)->Arg(2048)->Arg(4096)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RsaPrivate)->Arg(1024)->Arg(2048)->Arg(4096)->UseManualTime()->Unit(benchmark::kMicrosecond);

#else

void Alone(benchmark::State& state, Operation ours) {
  BenchKey& benchKey = BenchKeyOf(static_cast<unsigned>(state.range(0)));
  const RsaKeyAttributes& key = benchKey.record;
  CRsaKeyCache* cache = &benchKey.cache;
  std::vector<unsigned char> block = Block(key);
  for (auto _ : state) {
    std::vector<unsigned char> data = block;
    benchmark::DoNotOptimize(ours(&key, data.data(), data.size(), cache));
  }
}

void BM_RsaPublic(benchmark::State& state) { Alone(state, RsaCrypt); }
void BM_RsaPrivate(benchmark::State& state) { Alone(state, RsaPrivateCrypt); }
BENCHMARK(BM_RsaPublic)->Arg(1024)->Arg(2048)->Arg(4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RsaPrivate)->Arg(1024)->Arg(2048)->Arg(4096)->Unit(benchmark::kMicrosecond);

#endif

void BM_RsaKeyGen(benchmark::State& state) {
  for (auto _ : state) {
    BenchKey key;
    CK_RV rv =
        RsaGenerateKeyPair(static_cast<unsigned>(state.range(0)), kExponent, sizeof(kExponent), &key.record);
    if (rv != CKR_OK) state.SkipWithError("key generation failed");
  }
}
BENCHMARK(BM_RsaKeyGen)->Arg(2048)->Unit(benchmark::kMillisecond);

}  // namespace
