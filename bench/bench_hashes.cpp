// Throughput of the suite's own digests and ciphers on 1 MiB (the cipher
// cases chain blocks in CBC as the engines do, RC4 is a stream) and of the
// random generator.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "common/crypto/des.h"
#include "common/crypto/md5.h"
#include "common/crypto/random.h"
#include "common/crypto/rc2.h"
#include "common/crypto/rc4.h"
#include "common/crypto/sha1.h"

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

}  // namespace
