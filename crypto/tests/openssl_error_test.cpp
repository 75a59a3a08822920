/*
 * Checks that OpenSSL error numbers keep their value, sign, category and text as boost error
 * codes, and that a failure with an empty queue still reads as one. The installed openssl command
 * supplies the reference text for the code 0x0A0000B9, which several tests reuse.
 */
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "crypto/openssl_error.h"

namespace kova {
namespace crypto {
namespace {

namespace oe = openssl::error;

// Trailing line ends are stripped so the output compares equal to a message. If the command cannot
// be started the result is empty.
std::string CommandOutput(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(OpenSslErrorCategoryTest, NameMessageAndSingleInstance) {
  EXPECT_STREQ(oe::get_category().name(), "kova.net.openssl");
  EXPECT_EQ(oe::category, &oe::get_category());
  const std::string expected = CommandOutput("openssl errstr 0A0000B9");
  // Pins the command's own text first, so a differing tool is told apart from a wrong category
  // message.
  ASSERT_EQ(expected, "error:0A0000B9:SSL routines::no cipher match");
  EXPECT_EQ(oe::get_category().message(0x0A0000B9), expected);

  boost::system::error_code ec = oe::make_error_code(0x0A0000B9);
  // 0x0A0000B9 is library 20 shifted left by 23 bits, 167772160, plus reason 185.
  EXPECT_EQ(ec.value(), 167772345);
  EXPECT_EQ(&ec.category(), oe::category);
  EXPECT_TRUE(ec);
  EXPECT_FALSE(oe::make_error_code(0));
}

TEST(OpenSslErrorCategoryTest, SystemErrorsKeepTheirNegativeValue) {
  // OpenSSL marks system errors with bit 31: as an int the value is negative.
  boost::system::error_code ec = oe::make_error_code(0x80000002UL);
  // 0x80000002 is 2147483650; less 2^32 that is -2147483646. message() sign-extends it, which
  // keeps bit 31 set, so OpenSSL still reads the rest as system error 2.
  EXPECT_EQ(ec.value(), -2147483646);
  EXPECT_NE(ec.message().find("No such file or directory"), std::string::npos) << ec.message();
}

TEST(OpenSslErrorCategoryTest, MessagesFromManyThreadsAtOnce) {
  // Both reference texts are made before any thread starts, which also completes the one-time
  // loading of the strings.
  const std::string expected = oe::get_category().message(0x0A0000B9);
  const std::string other = oe::get_category().message(0x0A0C0103);  // another reason
  ASSERT_NE(expected, other);
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, so the counters need no lock and are read after the
  // joins.
  std::vector<int> mismatches(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // At the same i, neighbouring threads ask for different messages, so a shared buffer would
        // show up as mixed text.
        bool odd = (i + t) % 2;
        std::string m = oe::get_category().message(odd ? 0x0A0000B9 : 0x0A0C0103);
        if (m != (odd ? expected : other)) ++mismatches[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

TEST(OpenSslErrorCategoryTest, LastErrorTakesTheQueueOrTheFallback) {
  ERR_clear_error();
  ERR_raise(ERR_LIB_SSL, SSL_R_NO_CIPHER_MATCH);
  boost::system::error_code ec = oe::last_error();
  EXPECT_EQ(ec.value(), 0x0A0000B9);
  EXPECT_EQ(&ec.category(), oe::category);
  // last_error removed the single queued error, which is why the next calls use the fallback.
  EXPECT_EQ(ERR_peek_error(), 0UL);

  // An empty queue after a failed call must still read as a failure.
  EXPECT_EQ(oe::last_error(), boost::system::errc::make_error_code(boost::system::errc::invalid_argument));
  EXPECT_EQ(oe::last_error(boost::system::errc::not_supported),
            boost::system::errc::make_error_code(boost::system::errc::not_supported));
}

TEST(OpenSslErrorCategoryTest, ExceptionTextNamesCategoryValueAndMessage) {
  EXPECT_NO_THROW(throw_on_error(boost::system::error_code()));
  try {
    throw_on_error(oe::make_error_code(0x0A0000B9));
    FAIL() << "no exception";
  } catch (const exception& e) {
    // The value is printed in decimal, while OpenSSL's text shows the same code in hex.
    EXPECT_STREQ(e.what(), "kova.net.openssl: 167772345-error:0A0000B9:SSL routines::no cipher match");
  }
}

}  // namespace
}  // namespace crypto
}  // namespace kova
