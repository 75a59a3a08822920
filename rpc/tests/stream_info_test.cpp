/*
 * Checks the record that describes one stream: how a wire number becomes a priority, how its enums
 * are named, when two records are equal and how one prints. Optional fields run through the
 * equality and printing tests, because an absent value and a present but empty one must stay
 * distinct in both. FullInfo supplies the filled record that the equality, printing and copy tests
 * start from.
 */
#include "rpc/stream_info.h"

#include <climits>
#include <string>

#include <boost/uuid/string_generator.hpp>
#include <gtest/gtest.h>

namespace kova {
namespace rpc {
namespace {

// Wire values between the named ones are sorted into bands: 127 exactly is the top priority, 64
// exactly is normal, anything below 64 is low and the rest is high. So 126 and 128 both give high,
// and a number above 127 does not reach the top.
TEST(StreamInfoTest, PriorityFromWire) {
  const struct {
    int wire;
    RpcStreamPriority expected;
  } cases[] = {
      {127, RPC_STREAM_PRIORITY_QUILLON}, {126, RPC_STREAM_PRIORITY_HIGH},
      {96, RPC_STREAM_PRIORITY_HIGH},     {65, RPC_STREAM_PRIORITY_HIGH},
      {64, RPC_STREAM_PRIORITY_NORMAL},   {63, RPC_STREAM_PRIORITY_LOW},
      {32, RPC_STREAM_PRIORITY_LOW},      {0, RPC_STREAM_PRIORITY_LOW},
      {-1, RPC_STREAM_PRIORITY_LOW},      {INT_MIN, RPC_STREAM_PRIORITY_LOW},
      {128, RPC_STREAM_PRIORITY_HIGH},    {INT_MAX, RPC_STREAM_PRIORITY_HIGH},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Priority_WireToStream(c.wire), c.expected) << c.wire;
  }
}

// One number is cast to all three enums, whose ranges overlap: 0 is no priority, yet it names the
// client side and the opening state. Values outside an enum must give its fallback text.
TEST(StreamInfoTest, Names) {
  const struct {
    int value;
    const char* priority;
    const char* side;
    const char* state;
  } cases[] = {
      {-1, "<RpcStreamPriority::INVALID>", "<RpcStreamSide::INVALID>", "<RpcStreamState::INVALID>"},
      {0, "<RpcStreamPriority::INVALID>", "client", "opening"},
      {1, "<RpcStreamPriority::INVALID>", "forwarder", "open"},
      {2, "<RpcStreamPriority::INVALID>", "service", "closed"},
      {3, "<RpcStreamPriority::INVALID>", "<RpcStreamSide::INVALID>", "<RpcStreamState::INVALID>"},
      {32, "low", "<RpcStreamSide::INVALID>", "<RpcStreamState::INVALID>"},
      {64, "normal", "<RpcStreamSide::INVALID>", "<RpcStreamState::INVALID>"},
      {96, "high", "<RpcStreamSide::INVALID>", "<RpcStreamState::INVALID>"},
      {127, "quillon", "<RpcStreamSide::INVALID>", "<RpcStreamState::INVALID>"},
      {128, "<RpcStreamPriority::INVALID>", "<RpcStreamSide::INVALID>", "<RpcStreamState::INVALID>"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(RpcStreamPriorityToCStr(static_cast<RpcStreamPriority>(c.value)), c.priority) << c.value;
    EXPECT_STREQ(RpcStreamSideToCStr(static_cast<RpcStreamSide>(c.value)), c.side) << c.value;
    EXPECT_STREQ(RpcStreamStateToCStr(static_cast<RpcStreamState>(c.value)), c.state) << c.value;
  }
}

// Sets each field to something other than what a new record holds, for example high rather than
// low and forwarder rather than client, so a field skipped by a comparison, a copy or the text
// shows up. Each call builds a fresh record.
RpcStreamInfo FullInfo() {
  RpcStreamInfo info;
  info.id = boost::uuids::string_generator()("0123abcd-4567-89ef-0123-456789abcdef");
  info.priority = RPC_STREAM_PRIORITY_HIGH;
  info.service = "svc.Echo";
  info.dst = "tcp://127.0.0.1:9000";
  info.src = "unix:/run/x";
  info.side = RPC_STREAM_SIDE_FORWARDER;
  info.state = RPC_STREAM_STATE_OPEN;
  info.conn_id = 7;
  info.target_conn_id = 9;
  return info;
}

TEST(StreamInfoTest, EqualityOverEveryField) {
  const RpcStreamInfo base = FullInfo();
  EXPECT_TRUE(base == FullInfo());
  EXPECT_FALSE(base != FullInfo());

  // Each row alters one field of a full record, so a failure names the field that equality
  // ignores. A field added to the record needs a row here and a value in FullInfo. The id row
  // flips the lowest bit of the last byte, 0xef to 0xee, so the comparison has to reach the end of
  // the id.
  const struct {
    const char* what;
    void (*change)(RpcStreamInfo&);
  } changes[] = {
      {"id", [](RpcStreamInfo& i) { i.id.data[15] ^= 1; }},
      {"priority", [](RpcStreamInfo& i) { i.priority = RPC_STREAM_PRIORITY_QUILLON; }},
      {"service", [](RpcStreamInfo& i) { i.service += "x"; }},
      {"dst text", [](RpcStreamInfo& i) { i.dst = "other"; }},
      {"dst absent", [](RpcStreamInfo& i) { i.dst.reset(); }},
      {"src text", [](RpcStreamInfo& i) { i.src = ""; }},
      {"src absent", [](RpcStreamInfo& i) { i.src.reset(); }},
      {"side", [](RpcStreamInfo& i) { i.side = RPC_STREAM_SIDE_SERVICE; }},
      {"state", [](RpcStreamInfo& i) { i.state = RPC_STREAM_STATE_CLOSED; }},
      {"conn_id", [](RpcStreamInfo& i) { i.conn_id = 8; }},
      {"target value", [](RpcStreamInfo& i) { i.target_conn_id = 0; }},
      {"target absent", [](RpcStreamInfo& i) { i.target_conn_id.reset(); }},
  };
  for (const auto& c : changes) {
    RpcStreamInfo changed = FullInfo();
    c.change(changed);
    EXPECT_FALSE(base == changed) << c.what;
    EXPECT_FALSE(changed == base) << c.what;
  }
}

TEST(StreamInfoTest, AbsentDiffersFromPresentEmpty) {
  RpcStreamInfo absent;
  RpcStreamInfo empty;
  EXPECT_TRUE(absent == empty);
  empty.dst = "";
  EXPECT_FALSE(absent == empty);
  // Starting again from a new record keeps the difference to a single field; otherwise the earlier
  // dst would already make the two unequal.
  empty = RpcStreamInfo();
  empty.src = "";
  EXPECT_FALSE(absent == empty);
  empty = RpcStreamInfo();
  empty.target_conn_id = 0u;
  EXPECT_FALSE(absent == empty);
}

TEST(StreamInfoTest, ToStringForms) {
  EXPECT_EQ(FullInfo().ToString(),
            "{id:0123abcd-4567-89ef-0123-456789abcdef priority:high service:svc.Echo "
            "dst:tcp://127.0.0.1:9000 src:unix:/run/x side:forwarder state:open conn-id:7 "
            "target-conn-id:9}");

  // Absent optional fields are left out together with their labels. The service is printed as it
  // is, braces and spaces included, so the text is not meant to be parsed back. The connection id
  // is the largest 32-bit value and must not print as -1.
  RpcStreamInfo bare;
  bare.service = "a b{}";
  bare.conn_id = 4294967295u;
  EXPECT_EQ(bare.ToString(),
            "{id:00000000-0000-0000-0000-000000000000 priority:low service:a b{} side:client "
            "state:opening conn-id:4294967295}");

  // A present but empty dst keeps its label with nothing after it, unlike the absent src. The
  // service label stays even when its text is empty.
  RpcStreamInfo empty_dst;
  empty_dst.dst = "";
  empty_dst.priority = static_cast<RpcStreamPriority>(5);
  EXPECT_EQ(empty_dst.ToString(),
            "{id:00000000-0000-0000-0000-000000000000 priority:<RpcStreamPriority::INVALID> "
            "service: dst: side:client state:opening conn-id:0}");
}

TEST(StreamInfoTest, CopiesOwnTheirStrings) {
  RpcStreamInfo copy;
  {
    RpcStreamInfo original = FullInfo();
    copy = original;
    // Overwrites the source's strings after the copy and then lets the source go out of scope, so
    // a copy that shared their storage would no longer match.
    original.service.assign(100, 'z');
    original.dst->assign(100, 'z');
  }
  EXPECT_TRUE(copy == FullInfo());
}

}  // namespace
}  // namespace rpc
}  // namespace kova
