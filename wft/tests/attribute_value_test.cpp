// The attribute variant: which alternative each kind of argument lands in, so a tag set from a
// literal, a std::string or an array reaches a span as the type the exporter expects.
#include "wft/trace/attribute_value.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

namespace kova {
namespace wft {
namespace {

// Both names have to be one type. A second variant with the same alternatives in the same order
// would fail here, though the index checks below could still pass.
static_assert(std::is_same<AttributeValue, trace::AttributeValue>::value, "re-exported, not redefined");

// index() is a position in the variant, so the table pins the order of the alternatives along with
// the conversions. A literal must land in 6 and not in 0, although a pointer converts to bool.
TEST(AttributeValueTest, EachArgumentSelectsItsAlternative) {
  // The table's string_view and array values point into these locals, so they have to outlive it.
  const std::string text = "owned";
  const bool bools[] = {true, false};
  const int32_t i32s[] = {-1, 2};
  const int64_t i64s[] = {-3};
  const uint32_t u32s[] = {4};
  const std::vector<uint64_t> u64s = {5, 6};
  const double doubles[] = {0.5};
  const std::string_view views[] = {"a", "b"};
  struct Case {
    const char* what;
    AttributeValue value;
    size_t index;
  };
  const Case cases[] = {
      {"bool", true, 0},
      {"int32", int32_t{-7}, 1},
      {"int literal", 7, 1},
      {"int64", int64_t{-1099511627776}, 2},
      {"uint32", uint32_t{7}, 3},
      {"uint64", UINT64_MAX, 4},
      {"double", 0.25, 5},
      {"string literal", "literal", 6},
      {"std::string", text, 7},
      {"string_view", std::string_view("view"), 7},
      {"bool array", AttributeArray<bool>(bools), 8},
      {"int32 array", AttributeArray<int32_t>(i32s), 9},
      {"int64 array", AttributeArray<int64_t>(i64s), 10},
      {"uint32 array", AttributeArray<uint32_t>(u32s), 11},
      {"uint64 array from a vector", AttributeArray<uint64_t>(u64s), 12},
      {"double array", AttributeArray<double>(doubles), 13},
      {"string_view array", AttributeArray<std::string_view>(views), 14},
  };
  // EXPECT lets the remaining rows run after a failure, and the label names the row that failed.
  for (const auto& c : cases) EXPECT_EQ(c.value.index(), c.index) << c.what;
}

// Equal addresses show that nothing was copied, so whoever builds such a value must keep the
// string or vector alive and unmoved while the value is in use.
TEST(AttributeValueTest, StringValuesPointIntoTheCallersMemory) {
  std::string text = "before";
  AttributeValue value = text;
  EXPECT_EQ(std::get<std::string_view>(value).data(), text.data());
  const std::vector<uint64_t> numbers = {1, 2, 3};
  AttributeValue array = AttributeArray<uint64_t>(numbers);
  EXPECT_EQ(std::get<AttributeArray<uint64_t>>(array).data(), numbers.data());
  EXPECT_EQ(std::get<AttributeArray<uint64_t>>(array).size(), 3u);
}

}  // namespace
}  // namespace wft
}  // namespace kova
