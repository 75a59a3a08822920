/*
 * Checks the text helpers: printf-style formatting into new or existing strings, hex output,
 * moving a string view to a copy of its text, and errno messages. Expected strings are written out
 * or built from their layout, so a change in spacing fails. The handler that ends the process runs
 * in a child, which keeps the test program alive.
 */
#include "common/string_format.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/child_process.h"

namespace kova {
namespace {

class StringFormatLengthTest : public ::testing::TestWithParam<size_t> {};

// Around the 1024-byte stack buffer and far beyond it, the text is complete.
TEST_P(StringFormatLengthTest, FormatsTheWholeText) {
  std::string argument(GetParam(), 'x');
  // Varied letters at every 97th position reveal text that is shifted or repeated, which a run of
  // equal characters would hide.
  for (size_t i = 0; i < argument.size(); i += 97) argument[i] = static_cast<char>('a' + i % 26);
  EXPECT_EQ(string_format("%s", argument.c_str()), argument);
  EXPECT_EQ(string_format("<%s|%d>", argument.c_str(), 42), "<" + argument + "|42>");
}

// With its terminating null, a text of 1023 characters fills the 1024-byte buffer exactly; 1024 is
// the first length that does not fit.
INSTANTIATE_TEST_SUITE_P(Lengths, StringFormatLengthTest, ::testing::Values(0, 1, 1022, 1023, 1024, 1025, 100000));

TEST(StringFormatTest, PrintfReplacesAndAppendAppends) {
  std::string target = "old text";
  EXPECT_EQ(&string_printf(target, "%s-%u", "new", 7u), &target);
  EXPECT_EQ(target, "new-7");
  EXPECT_EQ(&string_append(target, " and %s", "more"), &target);
  EXPECT_EQ(target, "new-7 and more");
  const std::string long_part(5000, 'y');
  string_append(target, "%s", long_part.c_str());
  EXPECT_EQ(target, "new-7 and more" + long_part);
}

// In the C locale a wide character above 0x7f has no multibyte form and vsnprintf fails; the
// call must end with an error instead of growing its buffer without bound.
TEST(StringFormatTest, UnconvertibleFormatThrowsLengthErrorAndLeavesTargetsSound) {
  const wchar_t wide[] = {L'a', static_cast<wchar_t>(0xe9), L'b', 0};
  EXPECT_THROW(string_format("%ls", wide), std::length_error);

  std::string appended = "kept";
  EXPECT_THROW(string_append(appended, "%ls", wide), std::length_error);
  // A failed append keeps the old text, whereas string_printf below has already emptied its target
  // when it throws.
  EXPECT_EQ(appended, "kept");

  std::string printed = "dropped";
  EXPECT_THROW(string_printf(printed, "%ls", wide), std::length_error);
  EXPECT_EQ(printed, "");
}

TEST(HexStringTest, TwoLowerCaseDigitsPerByte) {
  const uint8_t bytes[] = {0x00, 0xab, 0xff, 0x10, 0x09};
  EXPECT_EQ(hex_string(bytes, 3), "00abff");
  EXPECT_EQ(hex_string(bytes, 5), "00abff1009");
  EXPECT_EQ(hex_string(bytes, 0), "");
  // These bytes are negative where char is signed; without conversion to unsigned, 0x80 could
  // print as ffffff80.
  EXPECT_EQ(hex_string(std::string("\x80\xff\x7f", 3)), "80ff7f");
  EXPECT_EQ(hex_string(std::string()), "");
}

TEST(HexDumpTest, LayoutOfFullAndPartialLines) {
  EXPECT_EQ(hex_dump(nullptr, 0), "");

  const std::string letters = "ABCDEFGHIJKLMNOPQ";
  const auto* bytes = reinterpret_cast<const uint8_t*>(letters.data());
  const std::string first_line =
      "0000   41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50  ABCDEFGHIJKLMNOP\n";
  // Four offset digits, three spaces, 16 * 3 for the bytes, one space, 16 characters and the
  // newline make 73.
  ASSERT_EQ(first_line.size(), 73u);
  EXPECT_EQ(hex_dump(bytes, 16), first_line);
  // Each of the 15 missing bytes is replaced by three spaces, which keeps the text column aligned.
  EXPECT_EQ(hex_dump(bytes, 17), first_line + "0010   51 " + std::string(15 * 3, ' ') + " Q\n");
}

TEST(HexDumpTest, BytesOutsideThePrintableRangeBecomeDots) {
  const uint8_t bytes[] = {0x00, 0x1f, 0x7f, 0x80, 0xa9, 0xff, 0x20, 'a', '~'};
  EXPECT_EQ(hex_dump(bytes, sizeof bytes),
            "0000   00 1f 7f 80 a9 ff 20 61 7e " + std::string(7 * 3, ' ') + " ...... a~\n");
}

TEST(HexDumpTest, OffsetsGrowPastFourDigits) {
  // 65537 bytes fill 4096 lines and leave one byte at offset 0x10000, the first that needs five
  // digits.
  std::vector<uint8_t> bytes(65537, 'z');
  const std::string dump = hex_dump(bytes.data(), bytes.size());
  EXPECT_NE(dump.find("\nfff0   7a "), std::string::npos);
  const std::string last = "\n10000   7a " + std::string(15 * 3, ' ') + " z\n";
  ASSERT_GE(dump.size(), last.size());
  EXPECT_EQ(dump.substr(dump.size() - last.size()), last);
  // The newline at the start of last belongs to the line before it, hence the minus one.
  EXPECT_EQ(dump.size(), 4096 * 73 + last.size() - 1);
}

TEST(RemapTest, RebasesAViewToTheSameOffsetInTheCopy) {
  const std::string from = "hello world";
  const std::string to = "HELLO WORLD";
  const boost::string_ref view(from.data() + 6, 5);
  const boost::string_ref moved = remap(view, from, to);
  EXPECT_EQ(moved.data(), to.data() + 6);
  EXPECT_EQ(moved.size(), 5u);
  EXPECT_EQ(to_string(moved), "WORLD");

  // An empty view does not keep its offset: it comes back with a null pointer, so callers must not
  // use its data() as a position.
  const boost::string_ref empty = remap(boost::string_ref(from.data() + 3, 0), from, to);
  EXPECT_EQ(empty.data(), nullptr);
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_EQ(to_string(empty), "");
}

TEST(ErrnoExceptionTest, FormatAddsTheSystemTextOnlyForAnError) {
  EXPECT_EQ(errno_exception::format(2, "open"), "open: No such file or directory");
  // Error number 0 means no error, so the message stays without a suffix.
  EXPECT_EQ(errno_exception::format(0, "x"), "x");
  const errno_exception error(13, "unlink /tmp/f");
  EXPECT_STREQ(error.what(), "unlink /tmp/f: Permission denied");
  EXPECT_EQ(error.error(), 13);
}

TEST(TerminatingNewHandlerTest, EndsTheProcess) {
  auto child = kova::testing::RunInChild([] { terminating_new_handler(); });
  EXPECT_TRUE(child.KilledBy(SIGABRT));
}

}  // namespace
}  // namespace kova
