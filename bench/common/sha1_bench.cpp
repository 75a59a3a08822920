// SHA-1 of kova-common against OpenSSL's EVP_sha1 (assembly, SHA extensions where the CPU has
// them) over a 1 MiB buffer and over 64-byte messages.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <vector>

#include "common/sha1.h"

namespace {

std::vector<unsigned char> Buffer(size_t n) {
  std::vector<unsigned char> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(i * 131 + 7);
  return b;
}

void BM_KovaSha1_1MiB(benchmark::State& state) {
  const auto data = Buffer(1 << 20);
  unsigned char out[20];
  kova::SHA1 sha;
  for (auto _ : state) {
    sha.reset();
    sha.input(data.data(), static_cast<int>(data.size()));
    sha.digest(out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_KovaSha1_1MiB);

void BM_OpensslSha1_1MiB(benchmark::State& state) {
  const auto data = Buffer(1 << 20);
  unsigned char out[20];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  for (auto _ : state) {
    EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
    EVP_DigestUpdate(ctx, data.data(), data.size());
    EVP_DigestFinal_ex(ctx, out, &len);
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_CTX_free(ctx);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_OpensslSha1_1MiB);

void BM_KovaSha1_64B(benchmark::State& state) {
  const auto data = Buffer(64);
  unsigned char out[20];
  kova::SHA1 sha;
  for (auto _ : state) {
    sha.reset();
    sha.input(data.data(), 64);
    sha.digest(out);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KovaSha1_64B);

void BM_OpensslEvpDigest_64B(benchmark::State& state) {
  const auto data = Buffer(64);
  unsigned char out[20];
  unsigned int len = 0;
  for (auto _ : state) {
    EVP_Digest(data.data(), 64, out, &len, EVP_sha1(), nullptr);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpensslEvpDigest_64B);

}  // namespace

BENCHMARK_MAIN();
