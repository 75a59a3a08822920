/*
 * Checks the 16-byte identifier through its text, its raw bytes and its pair of 64-bit numbers.
 * Fixed cases pin the accepted form and the byte order with one known value. Random cases then
 * hold the parser against a separate plain check of the form, and the comparison against the order
 * of the printed texts. The generators have fixed seeds, so a failure repeats on the next run.
 */
#include "common/uuid.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>

namespace kova {
namespace {

// All sixteen bytes differ, so a swapped or repeated byte changes the result.
const char kText[] = "0123abcd-4567-89ef-fedc-ba9876543210";

TEST(UUIDTest, TextRoundTripPrintsLowerCase) {
  UUID u;
  EXPECT_EQ(u.string(), "00000000-0000-0000-0000-000000000000");
  ASSERT_TRUE(u.from_string("0123ABCD-4567-89EF-FEDC-BA9876543210"));
  EXPECT_EQ(u.string(), kText);
  EXPECT_EQ(u.ToString(), kText);
  EXPECT_EQ(u.data()[0], 0x01);
  EXPECT_EQ(u.data()[15], 0x10);
  std::ostringstream os;
  os << u;
  EXPECT_EQ(os.str(), kText);
  UUID copy = u;
  EXPECT_EQ(copy.compare_3way(u), 0);
}

TEST(UUIDTest, IntegersAreTheTwoHalvesOfTheText) {
  UUID u;
  ASSERT_TRUE(u.from_string(kText));
  uint64_t n[2];
  u.integers(n);
  EXPECT_EQ(n[0], 0x0123abcd456789efu);
  EXPECT_EQ(n[1], 0xfedcba9876543210u);
  UUID back;
  EXPECT_TRUE(back.from_integers(n));
  EXPECT_EQ(back.string(), kText);
}

TEST(UUIDTest, RejectsEverythingButTheExactForm) {
  const std::string good = kText;
  std::string moved = good;
  std::swap(moved[8], moved[9]);  // hyphen one position later
  // The last two cases hold bytes above 0x7f, which are negative where char is signed and must not
  // become negative table indexes.
  const std::string cases[] = {
      "",
      "{" + good + "}",
      "urn:uuid:" + good,
      good.substr(0, 35),
      good + "0",
      good + " ",
      " " + good,
      moved,
      "0123abcd4567-89ef-fedc-ba9876543210-",
      "0123abcg-4567-89ef-fedc-ba9876543210",
      std::string("0123abc\xe9-4567-89ef-fedc-ba9876543210"),
      std::string("0123abc\xff-4567-89ef-fedc-ba9876543210"),
  };
  for (const std::string& text : cases) {
    UUID u;
    // Starts from a filled value, so the zero check below proves that a refused text clears the
    // old bytes.
    ASSERT_TRUE(u.from_string(kText));
    EXPECT_FALSE(u.from_string(text.c_str())) << text;
    EXPECT_EQ(u.string(), "00000000-0000-0000-0000-000000000000") << text;
  }
  UUID u;
  EXPECT_FALSE(u.from_string(nullptr));
}

// Reads exactly 36 characters and ignores the terminator, so the caller must supply at least that
// many.
bool IsCanonical(const char* s) {
  for (int i = 0; i < 36; ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

TEST(UUIDTest, RandomTextsNeverAbortAndAreAcceptedExactlyWhenCanonical) {
  std::mt19937_64 rng(12345);
  const char kAlphabet[] = "0123456789abcdefABCDEF-";
  int accepted = 0;
  for (int i = 0; i < 100000; ++i) {
    char text[37];
    // Half of the texts use every byte value, half stay close to the form so both answers occur.
    const bool near = i % 2 == 0;
    for (int j = 0; j < 36; ++j) {
      uint8_t b = static_cast<uint8_t>(rng());
      if (near) {
        // A hyphen position gets its hyphen about 49 times in 50, and the sizeof less one keeps
        // the terminating NUL out of the draw.
        b = (j == 8 || j == 13 || j == 18 || j == 23) && rng() % 50 != 0 ? '-'
                                                                         : kAlphabet[rng() % (sizeof kAlphabet - 1)];
      } else if (b == 0) {
        b = 1;  // keep the length at 36
      }
      text[j] = static_cast<char>(b);
    }
    text[36] = '\0';
    UUID u;
    const bool ok = u.from_string(text);
    ASSERT_EQ(ok, IsCanonical(text)) << text;
    accepted += ok;
    if (ok) {
      std::string lower(text);
      for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
      ASSERT_EQ(u.string(), lower);
    }
  }
  // About 22% of the 50000 near texts should parse, some 11000, so this bound only catches a
  // generator that stopped producing valid texts.
  EXPECT_GT(accepted, 1000);
}

TEST(UUIDTest, CompareAgreesWithTextOrder) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 2000; ++i) {
    uint64_t a[2] = {rng(), rng()};
    uint64_t b[2] = {rng(), rng()};
    if (i % 3 == 0) b[0] = a[0];  // differ only in the second half
    UUID x, y;
    x.from_integers(a);
    y.from_integers(b);
    const int text = x.string().compare(y.string());
    // string::compare promises only a sign, so it is reduced to -1, 0 or 1. Text order equals byte
    // order because the hyphens line up and '0'-'9' sort before 'a'-'f'.
    const int expected = text < 0 ? -1 : (text > 0 ? 1 : 0);
    ASSERT_EQ(x.compare_3way(y), expected);
    ASSERT_EQ(y.compare_3way(x), -expected);
  }
}

}  // namespace
}  // namespace kova
