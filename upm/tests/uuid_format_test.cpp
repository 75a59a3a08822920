// Identifier texts: the all-zero text for nothing or garbage, and the byte order of the halves.
#include "upm/uuid_format.h"

#include <gtest/gtest.h>

#include "ostrim/kova/core.pb.h"

namespace {

using kova::upm::GetUUIDFormatString;

TEST(UuidFormatTest, EmptyAndUnparsableBytesGiveTheZeroText) {
  const std::string zero = "00000000-0000-0000-0000-000000000000";
  EXPECT_EQ(zero, GetUUIDFormatString(""));
  // A complete first half, then a truncated second field: the half read before the failure
  // does not leak into the text.
  ostrim::kova::UuidMsg half;
  half.set_high(0x1122334455667788ULL);
  std::string garbled = half.SerializeAsString() + "\x11\x01";
  EXPECT_EQ(zero, GetUUIDFormatString(garbled));
  EXPECT_EQ(zero, GetUUIDFormatString("\xff\xff\xff"));
}

TEST(UuidFormatTest, HalvesGiveBytesMostSignificantFirst) {
  ostrim::kova::UuidMsg msg;
  msg.set_high(0x0123456789abcdefULL);
  msg.set_low(0xfedcba9876543210ULL);
  EXPECT_EQ("01234567-89ab-cdef-fedc-ba9876543210", GetUUIDFormatString(msg.SerializeAsString()));
  ostrim::kova::UuidMsg low_only;
  low_only.set_low(1);
  EXPECT_EQ("00000000-0000-0000-0000-000000000001", GetUUIDFormatString(low_only.SerializeAsString()));
}

}  // namespace
