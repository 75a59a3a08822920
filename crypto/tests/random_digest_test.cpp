/*
 * Exercises the random device with OpenSSL's working generator and with one forced to fail, then
 * the digest hex conversions in both directions. The failing generator replaces the process-wide
 * one for the length of a scope, so nothing else may draw random bytes meanwhile. The digest tests
 * cover round trips, malformed text and the limits of the digit ranges.
 */
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pemerr.h>
#include <openssl/rand.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "crypto/digest.h"
#include "crypto/openssl_error.h"
#include "crypto/random.h"

namespace kova {
namespace crypto {
namespace {

// A generator that always fails, installed through OpenSSL's (deprecated, still honoured)
// method hook for the default library context; `raise` says whether it queues its own error.
bool g_raise_own_error = false;
// Returning 0 makes RAND_bytes report failure; the flag decides whether last_error finds an error
// or has to use its fallback.
int FailingBytes(unsigned char*, int) {
  if (g_raise_own_error) ERR_raise(ERR_LIB_RAND, RAND_R_GENERATE_ERROR);
  return 0;
}
// Reports the generator as seeded, so the failure comes from the byte request alone.
int FailingStatus() { return 1; }

// OpenSSL keeps the pointer to method_, so the object must outlive its installation; the
// destructor restores the built-in method before the member goes away.
class FailingRandom {
 public:
  explicit FailingRandom(bool raise) {
    g_raise_own_error = raise;
    method_.bytes = FailingBytes;
    method_.pseudorand = FailingBytes;
    method_.status = FailingStatus;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    RAND_set_rand_method(&method_);
  }
  ~FailingRandom() { RAND_set_rand_method(RAND_OpenSSL()); }
#pragma GCC diagnostic pop

 private:
  // Value-initialised, so the hooks the constructor does not set are null.
  RAND_METHOD method_{};
};

TEST(FipsRandomDeviceTest, IsAUniformBitGeneratorOverTheWhole32Bits) {
  static_assert(fips_random_device::min() == 0, "min");
  static_assert(fips_random_device::max() == 0xFFFFFFFFu, "max");
  fips_random_device device;
  std::uniform_int_distribution<int> dist(1, 6);
  // Seven slots let the face index directly; slot 0 stays unused.
  std::vector<int> seen(7, 0);
  for (int i = 0; i < 600; ++i) ++seen[dist(device)];
  // With 600 rolls about 100 fall on each face; the chance that a given face never appears is
  // (5/6)^600, below 10^-47.
  for (int face = 1; face <= 6; ++face) EXPECT_GT(seen[face], 0) << face;

  // Starts as a failure so that a successful draw has to clear it.
  boost::system::error_code ec = boost::system::errc::make_error_code(boost::system::errc::io_error);
  uint32_t a = device(ec);
  EXPECT_FALSE(ec);  // always assigned
  uint32_t b = device();
  uint32_t c = device();
  // Two equal draws can happen once in 2^32; three in a row, once in 2^64, point to a stuck
  // generator.
  EXPECT_FALSE(a == b && b == c);
}

TEST(FipsRandomDeviceTest, FillsALargeBuffer) {
  fips_random_device device;
  std::vector<uint8_t> buffer(1 << 20, 0);
  EXPECT_FALSE(device.generate(buffer.data(), buffer.size()));
  // 1 MiB of zeros from a working generator is not going to happen; a short fill would leave
  // a zero tail.
  EXPECT_TRUE(std::any_of(buffer.end() - 64, buffer.end(), [](uint8_t b) { return b != 0; }));
  // A zero size still passes once through the do loop, asks RAND_bytes for 0 bytes and succeeds.
  EXPECT_FALSE(device.generate(buffer.data(), 0));
}

TEST(FipsRandomDeviceTest, AFailureReportsItsOwnErrorNotAnEarlierOne) {
  struct Case {
    const char* name;
    bool raise;
    boost::system::error_code expected;
  } cases[] = {
      {"own error", true, openssl::error::make_error_code(ERR_PACK(ERR_LIB_RAND, 0, RAND_R_GENERATE_ERROR))},
      {"no error queued", false, boost::system::errc::make_error_code(boost::system::errc::invalid_argument)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // What a failed certificate load could leave behind on this thread.
    ERR_raise(ERR_LIB_PEM, PEM_R_NO_START_LINE);
    // Two leftovers are queued because the queue yields its oldest error first: without the
    // clearing in generate, the no-start-line error would be reported.
    ERR_raise(ERR_LIB_PEM, PEM_R_BAD_END_LINE);
    fips_random_device device;
    uint8_t buffer[16];
    boost::system::error_code ec;
    {
      // The inner scope ends the replacement before the final draw, which needs the real
      // generator.
      FailingRandom failing(c.raise);
      ec = device.generate(buffer, sizeof buffer);
    }
    EXPECT_EQ(ec, c.expected) << ec.message();
    // generate also clears the queue after a failure, so neither the leftovers nor its own error
    // remain.
    EXPECT_EQ(ERR_peek_error(), 0UL);
    EXPECT_FALSE(device.generate(buffer, sizeof buffer));  // the real generator is back
  }
}

TEST(DigestHexTest, ToHexAndBack) {
  boost::array<uint8_t, 32> zero{};
  EXPECT_EQ(DigestToHexString(zero), std::string(64, '0'));
  boost::array<uint8_t, 32> d32;
  boost::array<uint8_t, 64> d64;
  // The first bytes are 11, 48, 85 and 122, hence "0b30557a" below. From i = 7 the value wraps:
  // 270 becomes 14.
  for (size_t i = 0; i < d64.size(); ++i) d64[i] = static_cast<uint8_t>(i * 37 + 11);
  std::copy(d64.begin(), d64.begin() + 32, d32.begin());
  const std::string hex32 = DigestToHexString(d32);
  const std::string hex64 = DigestToHexString(d64);
  EXPECT_EQ(hex64.size(), 128u);
  EXPECT_EQ(hex32.substr(0, 8), "0b30557a");

  // Any mix of cases parses.
  std::string mixed = hex32;
  // Every third character is raised to upper case; decimal digits stay as they are.
  for (size_t i = 0; i < mixed.size(); i += 3) mixed[i] = static_cast<char>(toupper(mixed[i]));
  auto r32 = Sha256DigestFromHexString(mixed);
  ASSERT_TRUE(r32.has_value());
  EXPECT_EQ(r32.get_impl(), d32);
  auto r64 = Sha512DigestFromHexString(hex64);
  ASSERT_TRUE(r64.has_value());
  EXPECT_EQ(r64.get_impl(), d64);
  // The public template must agree with the named function for the same size.
  auto t64 = DigestFromHexString<boost::array<uint8_t, 64>>(hex64);
  ASSERT_TRUE(t64.has_value());
  EXPECT_EQ(t64.get_impl(), d64);
}

TEST(DigestHexTest, MalformedTextIsInvalidArgumentWithNoPartialDigest) {
  const std::string good(64, 'a');
  std::string non_ascii = good;
  non_ascii[10] = static_cast<char>(0x80);
  std::string last_g = good;
  last_g.back() = 'g';
  // The first three have the wrong length: 63, 65 and 0 characters. The "0x" text has the right 64
  // and fails on the x, last_g fails only on the final digit, and non_ascii holds a byte that is
  // negative where char is signed.
  const std::string cases[] = {good.substr(1), good + "a", "", "0x" + good.substr(2), last_g, non_ascii};
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    auto r = Sha256DigestFromHexString(text);
    ASSERT_TRUE(r.has_error_code());
    // 22 is EINVAL on Linux, the value of generic invalid_argument.
    EXPECT_EQ(r.error_code().value(), 22);
    EXPECT_EQ(&r.error_code().category(), &boost::system::generic_category());
  }
  EXPECT_TRUE(Sha512DigestFromHexString(std::string(128, 'F')).has_value());
  EXPECT_TRUE(Sha512DigestFromHexString(std::string(127, 'F')).has_error_code());
}

// The rejected characters include the direct neighbours of each range, such as '/' and ':' around
// the decimal digits, where an off-by-one comparison would show.
TEST(DigestHexTest, HexCharValuesAtTheEdgesOfTheDigitRanges) {
  const struct {
    char c;
    uint8_t value;
  } cases[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
               {'/', 255}, {':', 255}, {'@', 255}, {'`', 255}, {'G', 255}, {'g', 255}, {'\0', 255}};
  for (const auto& c : cases) EXPECT_EQ(detail::hex_char_to_uint8(c.c), c.value) << c.c;
  // These bytes are negative as signed char; the conversion to unsigned char keeps them above
  // every digit range.
  for (int byte = 128; byte < 256; ++byte) EXPECT_EQ(detail::hex_char_to_uint8(static_cast<char>(byte)), 255) << byte;
}

}  // namespace
}  // namespace crypto
}  // namespace kova
