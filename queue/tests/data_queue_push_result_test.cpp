/*
 * Pins the exact one-line log text of a push result. A row fills the three fields in declaration
 * order and compares the whole string, so a change of wording, field order or number format fails
 * here.
 */
#include "queue/data_queue_push_result.h"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace kova {
namespace queue {
namespace {

TEST(DataQueuePushResultTest, TextNamesTheOutcomeAndBothSizes) {
  // Status 1 and status 2 both print "full": the text tells zero from non-zero and drops the
  // number itself.
  const struct {
    DataQueuePushResult result;
    std::string text;
  } cases[] = {
      {{0, 0, 0}, "{ok, length: 0, datasize: 0}"},
      {{0, 3, 120}, "{ok, length: 3, datasize: 120}"},
      {{1, 42, 4096}, "{full, length: 42, datasize: 4096}"},
      {{2, 1, 1}, "{full, length: 1, datasize: 1}"},
      // Every conversion reads its field's full width: no truncation to 32 bits, no sign.
      {{4294967295u, std::numeric_limits<size_t>::max(), std::numeric_limits<uint64_t>::max()},
       "{full, length: 18446744073709551615, datasize: 18446744073709551615}"},
      {{0, size_t{1} << 40, (uint64_t{1} << 63) + 5}, "{ok, length: 1099511627776, datasize: 9223372036854775813}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.result.ToString(), c.text);
  }
}

TEST(DataQueuePushResultTest, DefaultIsAnEmptySuccessfulPush) {
  EXPECT_EQ(DataQueuePushResult().ToString(), "{ok, length: 0, datasize: 0}");
}

}  // namespace
}  // namespace queue
}  // namespace kova
