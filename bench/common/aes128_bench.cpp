// Single-block AES-128 encryption of kova-common against EVP_aes_128_ecb. OpenSSL reads its
// CPU capability mask once at start-up, so each masked measurement runs in a re-executed copy
// of this program with OPENSSL_ia32cap set: with AES-NI and SSSE3 masked OpenSSL falls back to
// its table code (the like-for-like comparison, run beside kova's), with AES-NI alone masked to
// its vector-permute code. The parent then measures OpenSSL with AES-NI for reference.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/aes128.h"

namespace {

// Bit 57 AES-NI, bit 41 SSSE3, bit 33 PCLMULQDQ of OpenSSL's first capability word.
constexpr const char* kTableOnlyMask = "~0x200020200000000";
constexpr const char* kNoAesNiMask = "~0x200000200000000";

const unsigned char kKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};

void BM_KovaAes128Block(benchmark::State& state) {
  kova::aes128 ctx;
  kova::aes128_schedule(&ctx, kKey);
  unsigned char block[16] = {0};
  for (auto _ : state) {
    kova::aes128_encrypt(&ctx, block, block);
    benchmark::DoNotOptimize(block);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_OpensslAes128EcbBlock(benchmark::State& state) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, kKey, nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  unsigned char block[16] = {0};
  int len = 0;
  for (auto _ : state) {
    EVP_EncryptUpdate(ctx, block, &len, block, 16);
    benchmark::DoNotOptimize(block);
  }
  EVP_CIPHER_CTX_free(ctx);
  const char* cap = std::getenv("OPENSSL_ia32cap");
  state.SetLabel(cap ? std::string("OPENSSL_ia32cap=") + cap : "AES-NI as detected");
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

// Runs this program again with OPENSSL_ia32cap=mask; true when it succeeded.
bool RunMasked(char** argv, const char* mask) {
  std::fflush(stdout);
  pid_t child = fork();
  if (child == 0) {
    setenv("OPENSSL_ia32cap", mask, 1);
    execv("/proc/self/exe", argv);
    std::perror("execv");
    _exit(127);
  }
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int main(int argc, char** argv) {
  const char* cap = std::getenv("OPENSSL_ia32cap");
  if (!cap) {
    if (!RunMasked(argv, kTableOnlyMask) || !RunMasked(argv, kNoAesNiMask)) {
      std::fprintf(stderr, "masked run failed\n");
      return 1;
    }
    benchmark::RegisterBenchmark("BM_OpensslAes128EcbBlock/aesni", BM_OpensslAes128EcbBlock);
  } else if (std::string(cap) == kTableOnlyMask) {
    benchmark::RegisterBenchmark("BM_KovaAes128Block", BM_KovaAes128Block);
    benchmark::RegisterBenchmark("BM_OpensslAes128EcbBlock/tables", BM_OpensslAes128EcbBlock);
  } else {
    benchmark::RegisterBenchmark("BM_OpensslAes128EcbBlock/vpaes", BM_OpensslAes128EcbBlock);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
