// Digest throughput over an 8 MiB buffer, ours beside OpenSSL's.
#include <openssl/evp.h>

#include <string>

#include <benchmark/benchmark.h>

#include "base/digest.h"

namespace qov::base {
namespace {

const std::string& buffer() {
  static const std::string data = [] {
    std::string s(8 << 20, '\0');
    uint32_t x = 2463534242u;
    for (char& c : s) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      c = char(x);
    }
    return s;
  }();
  return data;
}

void BM_Sha256(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Sha256(buffer()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buffer().size()));
}

void BM_Sha1(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Sha1(buffer()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buffer().size()));
}

void openSsl(benchmark::State& state, const EVP_MD* md) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  for (auto _ : state) {
    EVP_Digest(buffer().data(), buffer().size(), out, &size, md, nullptr);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buffer().size()));
}

void BM_OpenSslSha256(benchmark::State& state) { openSsl(state, EVP_sha256()); }
void BM_OpenSslSha1(benchmark::State& state) { openSsl(state, EVP_sha1()); }

BENCHMARK(BM_Sha256);
BENCHMARK(BM_OpenSslSha256);
BENCHMARK(BM_Sha1);
BENCHMARK(BM_OpenSslSha1);

}  // namespace
}  // namespace qov::base
