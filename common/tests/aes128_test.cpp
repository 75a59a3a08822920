/*
 * Checks AES-128 block encryption against fixed vectors and against OpenSSL, used both as a
 * command-line program and as a library. Keys and blocks travel as 16-byte arrays; hex text serves
 * to write constants, to pass a key to the program and to print a mismatch. Every encryption first
 * expands its key into a context, which later calls read. The random inputs come from generators
 * with fixed seeds, so a failing key and block turn up again on the next run.
 */
#include "common/aes128.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/string_format.h"
#include "testing/temp_dir.h"

namespace kova {
namespace {

using Block = std::array<unsigned char, 16>;

// Reads two digits per byte, so "2b7e..." gives 0x2b and then 0x7e. Text shorter than 32 digits
// ends in an exception from substr or stoul; digits past the 32nd are ignored.
Block FromHex(const std::string& hex) {
  Block b{};
  for (size_t i = 0; i < 16; ++i) b[i] = static_cast<unsigned char>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  return b;
}

std::string ToHex(const unsigned char* p, size_t n) { return hex_string(p, n); }

// Takes one draw per byte and keeps its low eight bits. The order of calls on a shared generator
// therefore decides which values a test sees.
Block RandomBlock(std::mt19937& rng) {
  Block b;
  for (auto& c : b) c = static_cast<unsigned char>(rng());
  return b;
}

Block Encrypt(const Block& key, const Block& plain) {
  aes128 ctx;
  aes128_schedule(&ctx, key.data());
  Block out;
  aes128_encrypt(&ctx, plain.data(), out.data());
  return out;
}

// Initialising again with each key lets one context serve many calls. Exactly one whole block goes
// in with padding off, so the update step already yields all 16 bytes and no final call is needed.
Block OpensslEncrypt(EVP_CIPHER_CTX* ctx, const Block& key, const Block& plain) {
  Block out{};
  int len = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr), 1);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), 16), 1);
  EXPECT_EQ(len, 16);
  return out;
}

TEST(Aes128Test, KeyScheduleOfTheStandardExample) {
  aes128 ctx;
  // The temporary block lives until the end of this full expression, so its pointer stays valid
  // during the call.
  aes128_schedule(&ctx, FromHex("2b7e151628aed2a6abf7158809cf4f3c").data());
  // Key bytes 2b 7e 15 16 must form the word 0x2b7e1516, first byte highest.
  EXPECT_EQ(ctx.round_keys[0], 0x2b7e1516u);
  EXPECT_EQ(ctx.round_keys[4], 0xa0fafe17u);  // first word through RotWord, SubWord and Rcon
  // Words 40 to 43 are the last round key: four words for the key itself, then four for each of
  // ten rounds.
  EXPECT_EQ(ctx.round_keys[40], 0xd014f9a8u);
  EXPECT_EQ(ctx.round_keys[41], 0xc9ee2589u);
  EXPECT_EQ(ctx.round_keys[42], 0xe13f0cc8u);
  EXPECT_EQ(ctx.round_keys[43], 0xb6630ca6u);
}

TEST(Aes128Test, EncryptsTheStandardExampleAlsoInPlace) {
  const Block key = FromHex("000102030405060708090a0b0c0d0e0f");
  const Block plain = FromHex("00112233445566778899aabbccddeeff");
  const std::string expected = "69c4e0d86a7b0430d8cdb78070b4c55a";

  Block out = Encrypt(key, plain);
  EXPECT_EQ(ToHex(out.data(), 16), expected);

  aes128 ctx;
  aes128_schedule(&ctx, key.data());
  Block buffer = plain;
  // Input and output are the same array here, so the result is right only if no input byte is
  // overwritten before it has been read.
  aes128_encrypt(&ctx, buffer.data(), buffer.data());
  EXPECT_EQ(ToHex(buffer.data(), 16), expected);
}

// A few keys through the openssl program, four blocks per key (ECB encrypts each on its own).
TEST(Aes128Test, MatchesTheOpensslProgram) {
  testing::TempDir dir;
  std::mt19937 rng(4242);
  for (int k = 0; k < 4; ++k) {
    const Block key = RandomBlock(rng);
    std::vector<Block> blocks(4);
    for (auto& b : blocks) b = RandomBlock(rng);
    const std::string in = dir.File("in" + std::to_string(k));
    const std::string out = dir.File("out" + std::to_string(k));
    {
      // The inner scope closes the stream, which flushes the blocks to disk before the program
      // opens the file.
      std::ofstream f(in, std::ios::binary);
      for (const auto& b : blocks) f.write(reinterpret_cast<const char*>(b.data()), 16);
    }
    // Without -nopad the program would add a padding block, giving 80 bytes instead of 64.
    const std::string command = "openssl enc -aes-128-ecb -nopad -K " + ToHex(key.data(), 16) + " -in '" + in +
                                "' -out '" + out + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream f(out, std::ios::binary);
    std::string cipher((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Stops the test before the loop below could index past a short output.
    ASSERT_EQ(cipher.size(), 64u);
    for (size_t i = 0; i < blocks.size(); ++i) {
      Block mine = Encrypt(key, blocks[i]);
      EXPECT_EQ(ToHex(mine.data(), 16), ToHex(reinterpret_cast<const unsigned char*>(cipher.data()) + 16 * i, 16))
          << "key " << ToHex(key.data(), 16) << " block " << i;
    }
  }
}

TEST(Aes128Test, MatchesOpensslForManyRandomKeysAndBlocks) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ASSERT_NE(ctx, nullptr);
  std::mt19937 rng(777);
  for (int i = 0; i < 20000; ++i) {
    const Block key = RandomBlock(rng);
    const Block plain = RandomBlock(rng);
    const Block expected = OpensslEncrypt(ctx, key, plain);
    // Leaves at the first mismatch, so a broken cipher prints one key and block rather than
    // thousands.
    if (Encrypt(key, plain) != expected) {
      ADD_FAILURE() << "key " << ToHex(key.data(), 16) << " plain " << ToHex(plain.data(), 16);
      break;
    }
  }
  EVP_CIPHER_CTX_free(ctx);
}

// The expected blocks are computed on one thread first; the workers then only read the context and
// both vectors.
TEST(Aes128Test, OneScheduleServesEightThreadsAtOnce) {
  std::mt19937 rng(99);
  const Block key = RandomBlock(rng);
  aes128 ctx;
  aes128_schedule(&ctx, key.data());

  std::vector<Block> plain(2000), expected(plain.size());
  EVP_CIPHER_CTX* evp = EVP_CIPHER_CTX_new();
  ASSERT_NE(evp, nullptr);
  for (size_t i = 0; i < plain.size(); ++i) {
    plain[i] = RandomBlock(rng);
    expected[i] = OpensslEncrypt(evp, key, plain[i]);
  }
  EVP_CIPHER_CTX_free(evp);

  std::vector<int> mismatches(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop changes it; it selects the one
    // counter this worker writes, so the counters need no lock.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        for (size_t i = 0; i < plain.size(); ++i) {
          Block out;
          aes128_encrypt(&ctx, plain[i].data(), out.data());
          if (out != expected[i]) ++mismatches[t];
        }
      }
    });
  }
  // The counters may be read only after every worker has been joined.
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace kova
