/*
 * Checks the conversion between byte counts and text in both directions, then the property tree
 * translator for sizes. The parse and format tests are driven by tables that concentrate on the
 * edges: unit boundaries, malformed text and the top of the 64-bit range. Parsing hands back a
 * value and an error code separately, so both are compared for each text.
 */
#include "common/units.h"

#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>

namespace kova {
namespace units {
namespace {

struct ParseCase {
  const char* text;
  uint64_t value;
  int error;  // generic category value, 0 for none
};

class SizeParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(SizeParseTest, ReadsNumberAndUnit) {
  const ParseCase& c = GetParam();
  // Must start clear, since `size_parse` leaves an error that is already set in place.
  boost::system::error_code error;
  EXPECT_EQ(size_parse(c.text, error), c.value) << c.text;
  EXPECT_EQ(error.value(), c.error) << c.text;
  // Checked only on failure: a default-constructed code belongs to the system category, not the
  // generic one.
  if (c.error != 0) {
    EXPECT_EQ(error.category(), boost::system::generic_category());
  }
}

constexpr uint64_t kPiB = uint64_t{1} << 50;

// Two kinds of failure differ in the value returned. Text with no leading number gives 0 and 22,
// while a good number with an unknown unit keeps the number, as in "3 xb" giving 3 and 84. A unit
// may run on past its short form ("kibibyte") but may not stop before it ("ki"). The limits are
// exact: 16383 * 2^50 still fits, 16384 * 2^50 is 2^64 and does not; likewise (2^54 - 1) * 1024 is
// 2^64 - 1024, the largest whole KiB count.
INSTANTIATE_TEST_SUITE_P(
    Texts, SizeParseTest,
    ::testing::Values(ParseCase{"512", 512, 0}, ParseCase{"1 kib", 1024, 0}, ParseCase{"1kib", 1024, 0},
                      ParseCase{"1 KiB", 1024, 0}, ParseCase{"1 KIB", 1024, 0}, ParseCase{"2 b", 2, 0},
                      ParseCase{"2 B", 2, 0}, ParseCase{"10 mib", 10485760, 0}, ParseCase{"1 gib", 1073741824, 0},
                      ParseCase{"3 tib", uint64_t{3} << 40, 0}, ParseCase{"  7 pib", 7 * kPiB, 0},
                      ParseCase{"1 kibibyte", 1024, 0}, ParseCase{"3 xb", 3, 84}, ParseCase{"3 ki", 3, 84},
                      ParseCase{"", 0, 22}, ParseCase{"   ", 0, 22}, ParseCase{"gib", 0, 22},
                      // Negative numbers would wrap through "%ju".
                      ParseCase{"-1 kib", 0, 22}, ParseCase{" -1", 0, 22},
                      // Nothing above 2^64 - 1, written plainly or with a unit: 84 and 0.
                      ParseCase{"16383 pib", 16383 * kPiB, 0}, ParseCase{"16384 pib", 0, 84},
                      ParseCase{"18014398509481983 kib", UINT64_MAX - 1023, 0},
                      ParseCase{"18014398509481984 kib", 0, 84}, ParseCase{"18446744073709551615", UINT64_MAX, 0},
                      ParseCase{"18446744073709551615 b", UINT64_MAX, 0}, ParseCase{"18446744073709551616", 0, 84},
                      ParseCase{"99999999999999999999 b", 0, 84}, ParseCase{"18446744073709551616 kib", 0, 84},
                      ParseCase{"1000000000000000000000000000000", 0, 84}));

// The value is still parsed with an error pending, so a caller that reuses one code over several
// calls learns that something failed, not which call.
TEST(SizeParseTest, NeverClearsAnEarlierError) {
  boost::system::error_code error = boost::system::errc::make_error_code(boost::system::errc::io_error);
  EXPECT_EQ(size_parse("4 kib", error), 4096u);
  EXPECT_EQ(error, boost::system::errc::io_error);
}

struct FormatCase {
  uint64_t bytes;
  const char* text;
};

class SizeFormatTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(SizeFormatTest, PrintsLargestFittingUnit) {
  EXPECT_EQ(size_format(GetParam().bytes), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Values, SizeFormatTest,
                         ::testing::Values(FormatCase{0, "0 B"}, FormatCase{1023, "1023 B"}, FormatCase{1024, "1.0 KiB"},
                                           FormatCase{1536, "1.5 KiB"}, FormatCase{1048575, "1024.0 KiB"},
                                           FormatCase{1048576, "1.0 MiB"}, FormatCase{104857600, "100.0 MiB"},
                                           FormatCase{1073741824, "1.0 GiB"}, FormatCase{kPiB - 1, "1024.0 TiB"},
                                           FormatCase{kPiB, "1 PiB"}, FormatCase{3 * kPiB + 1, "3 PiB"},
                                           FormatCase{UINT64_MAX, "16383 PiB"}));

TEST(SizeTranslatorTest, ReadsSizesAndKeepsDefaults) {
  boost::property_tree::ptree tree;
  tree.put("a", "10 mib");
  tree.put("bad", "10 xb");
  tree.put("empty", "");
  tree.put("negative", "-5");
  SizeTranslator tr;
  EXPECT_EQ(tree.get<uint64_t>("a", 7, tr), 10485760u);
  // The default replaces the whole value; the 10 in front of the unknown unit is not used.
  EXPECT_EQ(tree.get<uint64_t>("bad", 7, tr), 7u);
  EXPECT_EQ(tree.get<uint64_t>("empty", 7, tr), 7u);
  EXPECT_EQ(tree.get<uint64_t>("negative", 7, tr), 7u);
  EXPECT_EQ(tree.get<uint64_t>("missing", 7, tr), 7u);
  // Written as plain bytes, not as "1.0 MiB", so no digits are lost to rounding when the value is
  // read again.
  EXPECT_EQ(*tr.put_value(1048576), "1048576");
  tree.put("out", uint64_t{1048576}, tr);
  // Read without the translator to see the stored text itself.
  EXPECT_EQ(tree.get<std::string>("out"), "1048576");
}

}  // namespace
}  // namespace units
}  // namespace kova
