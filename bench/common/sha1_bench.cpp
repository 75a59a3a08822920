// SHA-1 of kova-common against OpenSSL over a 1 MiB buffer and over 64-byte messages. The
// peers of a 64-byte message: an EVP_MD fetched once with a reused context (assembly, SHA
// extensions where the CPU has them); the same in a child process of this binary whose
// OpenSSL is told the CPU has no SHA extensions (its software path, as kova-common's code is);
// and, labelled as such, EVP_Digest with EVP_sha1(), which fetches the digest on every call.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <stdio.h>
#include <unistd.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench/detail/allocation_counter.h"
#include "common/sha1.h"

KOVA_BENCH_COUNT_ALLOCATIONS();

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
  kova::bench::AllocationScope allocations(state);
  for (auto _ : state) {
    sha.reset();
    sha.input(data.data(), 64);
    sha.digest(out);
    benchmark::DoNotOptimize(out);
  }
  allocations.Report();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KovaSha1_64B);

// `count` digests of 64 bytes through an EVP_MD fetched once and one reused context.
void FetchedOnceDigests(const unsigned char* data, int64_t count, unsigned char* out) {
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned int len = 0;
  for (int64_t i = 0; i < count; ++i) {
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, data, 64);
    EVP_DigestFinal_ex(ctx, out, &len);
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
}

void BM_OpensslSha1FetchedOnce_64B(benchmark::State& state) {
  const auto data = Buffer(64);
  unsigned char out[20];
  unsigned int len = 0;
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  kova::bench::AllocationScope allocations(state);
  for (auto _ : state) {
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, data.data(), 64);
    EVP_DigestFinal_ex(ctx, out, &len);
    benchmark::DoNotOptimize(out);
  }
  allocations.Report();
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpensslSha1FetchedOnce_64B);

constexpr const char* kChildFlag = "--sha1-software-child=";
constexpr int64_t kChildDigests = 1 << 20;

// Each iteration runs kChildDigests digests in a child whose OpenSSL sees no SHA extensions
// (OPENSSL_ia32cap is read at load time, so only a new process can have it); the time is the
// child's own loop, per digest. Allocations are not counted across the process boundary.
void BM_OpensslSha1Software_64B(benchmark::State& state) {
  const std::string command =
      "OPENSSL_ia32cap=':~0x20000000' /proc/" + std::to_string(getpid()) + "/exe " + kChildFlag +
      std::to_string(kChildDigests);
  for (auto _ : state) {
    FILE* child = popen(command.c_str(), "r");
    long long ns = -1;
    if (child == nullptr || fscanf(child, "%lld", &ns) != 1 || pclose(child) != 0 || ns <= 0) {
      state.SkipWithError("software-path child failed");
      return;
    }
    state.SetIterationTime(static_cast<double>(ns) / 1e9 / kChildDigests);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpensslSha1Software_64B)->UseManualTime()->Iterations(20);

// Labelled: not a fair peer, EVP_sha1() is fetched again by every EVP_Digest call.
void BM_OpensslEvpDigestPerCallFetch_64B(benchmark::State& state) {
  const auto data = Buffer(64);
  unsigned char out[20];
  unsigned int len = 0;
  kova::bench::AllocationScope allocations(state);
  for (auto _ : state) {
    EVP_Digest(data.data(), 64, out, &len, EVP_sha1(), nullptr);
    benchmark::DoNotOptimize(out);
  }
  allocations.Report();
  state.SetLabel("per-call fetch");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpensslEvpDigestPerCallFetch_64B);

}  // namespace

int main(int argc, char** argv) {
  // The software-path child: prints the nanoseconds its digests took.
  if (argc == 2 && strncmp(argv[1], kChildFlag, strlen(kChildFlag)) == 0) {
    const int64_t count = atoll(argv[1] + strlen(kChildFlag));
    const auto data = Buffer(64);
    unsigned char out[20];
    FetchedOnceDigests(data.data(), 1000, out);  // warm up
    const auto start = std::chrono::steady_clock::now();
    FetchedOnceDigests(data.data(), count, out);
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    printf("%lld\n", static_cast<long long>(ns));
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
