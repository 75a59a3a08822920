/*
 * Checks the text form, equality and copying of RpcChannelOptions. The optional internal record is
 * what the tests turn on: it adds a section to the text when present, has no say in equality, and
 * stays readable in a copy once the source is gone.
 */
#include "rpc/rpc_channel_options.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace kova {
namespace rpc {
namespace {

RpcChannelOptions::Internal WithVersion(ostrim::kova::rpc::RpcVersion version) {
  RpcChannelOptions::Internal internal;
  internal.rpc_version = version;
  return internal;
}

TEST(RpcChannelOptionsTest, Texts) {
  RpcChannelOptions high;
  high.priority = RPC_CHANNEL_PRIORITY_HIGH;
  high.flow_control.max_rx_window = 65536;
  RpcChannelOptions internal_empty;
  // An internal record that is present but has no field set, which prints as internal:{}; without
  // the record the section is left out.
  internal_empty.internal = RpcChannelOptions::Internal();
  RpcChannelOptions internal_v1;
  internal_v1.priority = RPC_CHANNEL_PRIORITY_LOW;
  internal_v1.internal = WithVersion(ostrim::kova::rpc::RPC_VERSION_1);
  // Version zero set on purpose is not the same as no version: it prints rpc_version:0 where the
  // case above prints empty braces.
  RpcChannelOptions internal_v0;
  internal_v0.internal = WithVersion(ostrim::kova::rpc::RPC_VERSION_NONE);
  RpcChannelOptions invalid;
  // A number outside the enumerators still has to give a text, the INVALID marker, with the rest
  // of the options printed as usual.
  invalid.priority = static_cast<RpcChannelPriority>(7);
  const struct {
    RpcChannelOptions options;
    const char* text;
  } cases[] = {
      {RpcChannelOptions(), "{priority:normal flow control:{max rx window:0}}"},
      {high, "{priority:high flow control:{max rx window:65536}}"},
      {internal_empty, "{priority:normal flow control:{max rx window:0} internal:{}}"},
      {internal_v1, "{priority:low flow control:{max rx window:0} internal:{rpc_version:1}}"},
      {internal_v0, "{priority:normal flow control:{max rx window:0} internal:{rpc_version:0}}"},
      {invalid, "{priority:<RpcChannelPriority::INVALID> flow control:{max rx window:0}}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.options.to_string(), c.text);
}

TEST(RpcChannelOptionsTest, EqualityIgnoresTheInternalRecord) {
  RpcChannelOptions plain;
  RpcChannelOptions with_internal;
  with_internal.internal = WithVersion(ostrim::kova::rpc::RPC_VERSION_2);
  EXPECT_TRUE(plain == with_internal);
  RpcChannelOptions other_window;
  other_window.flow_control.max_rx_window = 1;
  EXPECT_FALSE(plain == other_window);
  EXPECT_TRUE(plain != other_window);
  RpcChannelOptions other_priority;
  other_priority.priority = RPC_CHANNEL_PRIORITY_LOW;
  EXPECT_FALSE(plain == other_priority);
}

TEST(RpcChannelOptionsTest, CopyOutlivesItsSource) {
  RpcChannelOptions copy;
  {
    auto source = std::make_unique<RpcChannelOptions>();
    source->internal = WithVersion(ostrim::kova::rpc::RPC_VERSION_1);
    // The source dies at the end of this block, so the reads below hold only if the copy has its
    // own hold on the internal record.
    copy = *source;
  }
  ASSERT_TRUE(copy.internal);
  ASSERT_TRUE(copy.internal->rpc_version);
  EXPECT_EQ(*copy.internal->rpc_version, ostrim::kova::rpc::RPC_VERSION_1);
}

}  // namespace
}  // namespace rpc
}  // namespace kova
