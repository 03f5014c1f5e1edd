// Raw RSA on one block (public and CRT private operations) and key-pair
// generation; the keys are made once by the suite's own generator.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

#include "common/rsa.h"

namespace {

const unsigned char kExponent[] = {1, 0, 1};

struct BenchKey {
  RsaKeyAttributes record;
  BenchKey() { RsaKeyInit(&record); }
  ~BenchKey() { RsaKeyFree(&record); }
};

const RsaKeyAttributes& KeyOf(unsigned bits) {
  static std::map<unsigned, std::unique_ptr<BenchKey>> keys;
  auto& key = keys[bits];
  if (!key) {
    key = std::make_unique<BenchKey>();
    if (RsaGenerateKeyPair(bits, kExponent, sizeof(kExponent), &key->record) != CKR_OK) {
      std::fprintf(stderr, "bench_rsa: no %u-bit key\n", bits);
      std::abort();
    }
  }
  return key->record;
}

// A block below the modulus.
std::vector<unsigned char> Block(const RsaKeyAttributes& key) {
  std::vector<unsigned char> block(key.value[kRsaModulus].length);
  for (size_t i = 0; i < block.size(); i++) block[i] = static_cast<unsigned char>(i * 131 + 7);
  block[0] = 0;
  return block;
}

void BM_RsaPublic(benchmark::State& state) {
  const RsaKeyAttributes& key = KeyOf(static_cast<unsigned>(state.range(0)));
  std::vector<unsigned char> block = Block(key);
  for (auto _ : state) {
    std::vector<unsigned char> data = block;
    benchmark::DoNotOptimize(RsaCrypt(&key, data.data(), data.size()));
  }
}
BENCHMARK(BM_RsaPublic)->Arg(1024)->Arg(2048)->Arg(4096)->Unit(benchmark::kMicrosecond);

void BM_RsaPrivate(benchmark::State& state) {
  const RsaKeyAttributes& key = KeyOf(static_cast<unsigned>(state.range(0)));
  std::vector<unsigned char> block = Block(key);
  for (auto _ : state) {
    std::vector<unsigned char> data = block;
    benchmark::DoNotOptimize(RsaPrivateCrypt(&key, data.data(), data.size()));
  }
}
BENCHMARK(BM_RsaPrivate)->Arg(1024)->Arg(2048)->Arg(4096)->Unit(benchmark::kMicrosecond);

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
