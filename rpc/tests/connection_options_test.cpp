/*
 * Pins down the text form, the defaults and the copying of the connection options. A table of
 * cases applies one change to freshly constructed options and compares the entire string, so the
 * order, spacing and omission of items are all fixed. The expected strings are assembled from
 * shared pieces that stand for the default text. Two plain tests then check the default of each
 * record and that copies do not share the nested internal record with their source.
 */
#include "rpc/connection_options.h"

#include <functional>
#include <memory>
#include <string>

#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

namespace kova {
namespace rpc {
namespace {

const std::string kKeepalive = "keepalive:{ enabled:true max_idle_time:60 probe_rsp_timeout:60 probe_max_retry:2}";
const std::string kPing = "ping:{ enabled:false frequency:60}";
// The default text is split where optional items such as flow_control are inserted. This part
// carries the opening brace and kTail the closing one, and neither has a space at the seam, so
// each case adds its own. The gateway item comes before everything else, so its cases drop the
// brace with substr(1) and write their own. It must stay below the two strings it uses, since
// globals in one file are initialised in order of definition.
const std::string kHead = "{negotiation_timeout:60 " + kKeepalive + " " + kPing;
const std::string kTail = "log_cooldown_timeout:60 rpc_trace_logging:true trace_latency_threshold:3}";

// One row: a change made to default options and the complete text expected afterwards.
struct TextCase {
  const char* name;
  std::function<void(RpcConnectionOptions&)> change;
  std::string text;
};

class ConnectionOptionsTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(ConnectionOptionsTextTest, PrintsExactly) {
  RpcConnectionOptions options;
  // The options are new for each case, so whatever the change does not touch prints its default.
  GetParam().change(options);
  EXPECT_EQ(options.to_string(), GetParam().text);
}

// Passing boost::none leaves the version unset, and it is then missing from the text instead of
// appearing as 0.
RpcConnectionOptions::Internal MakeInternal(bool legacy, boost::optional<uint32_t> version) {
  RpcConnectionOptions::Internal internal;
  internal.force_legacy_format = legacy;
  internal.rpc_version = version;
  return internal;
}

// The rows show when an item appears. An optional record is left out while unset but prints empty
// braces once set with nothing in it, as in gw:{} and internal:{}. A zero log_cooldown_timeout or
// trace_latency_threshold drops its item, as do the default zero windows, while rpc_trace_logging
// is printed even when false. The largest rx_window must print as an unsigned number,
// 18446744073709551615.
INSTANTIATE_TEST_SUITE_P(
    Items, ConnectionOptionsTextTest,
    ::testing::Values(
        TextCase{"defaults", [](RpcConnectionOptions&) {},
                 "{negotiation_timeout:60 keepalive:{ enabled:true max_idle_time:60 probe_rsp_timeout:60 "
                 "probe_max_retry:2} ping:{ enabled:false frequency:60} log_cooldown_timeout:60 "
                 "rpc_trace_logging:true trace_latency_threshold:3}"},
        TextCase{"gateway_both", [](RpcConnectionOptions& o) { o.gateway = RpcConnectionOptions::Gateway(true, true); },
                 "{gw:{endpoint service} " + kHead.substr(1) + " " + kTail},
        TextCase{"gateway_endpoint",
                 [](RpcConnectionOptions& o) { o.gateway = RpcConnectionOptions::Gateway(true, false); },
                 "{gw:{endpoint} " + kHead.substr(1) + " " + kTail},
        TextCase{"gateway_service",
                 [](RpcConnectionOptions& o) { o.gateway = RpcConnectionOptions::Gateway(false, true); },
                 "{gw:{service} " + kHead.substr(1) + " " + kTail},
        TextCase{"gateway_none",
                 [](RpcConnectionOptions& o) { o.gateway = RpcConnectionOptions::Gateway(false, false); },
                 "{gw:{} " + kHead.substr(1) + " " + kTail},
        TextCase{"register_remote", [](RpcConnectionOptions& o) { o.register_remote_net_endpoint_id = true; },
                 kHead + " register_remote_net_endpoint_id:true " + kTail},
        TextCase{"rx_window_1", [](RpcConnectionOptions& o) { o.rx_window = 1; },
                 kHead + " flow_control:{rx_window:1} " + kTail},
        TextCase{"rx_window_max", [](RpcConnectionOptions& o) { o.rx_window = UINT64_MAX; },
                 kHead + " flow_control:{rx_window:18446744073709551615} " + kTail},
        TextCase{"internal_empty", [](RpcConnectionOptions& o) { o.internal = MakeInternal(false, boost::none); },
                 kHead + " internal:{} " + kTail},
        TextCase{"internal_legacy", [](RpcConnectionOptions& o) { o.internal = MakeInternal(true, boost::none); },
                 kHead + " internal:{force_legacy_format:true} " + kTail},
        TextCase{"internal_version", [](RpcConnectionOptions& o) { o.internal = MakeInternal(false, 1u); },
                 kHead + " internal:{rpc_version:1} " + kTail},
        TextCase{"internal_both", [](RpcConnectionOptions& o) { o.internal = MakeInternal(true, 2u); },
                 kHead + " internal:{force_legacy_format:true rpc_version:2} " + kTail},
        TextCase{"max_receive_window", [](RpcConnectionOptions& o) { o.max_receive_window = 2000; },
                 kHead + " max_receive_window:2000 " + kTail},
        TextCase{"log_cooldown_0", [](RpcConnectionOptions& o) { o.log_cooldown_timeout = 0; },
                 kHead + " rpc_trace_logging:true trace_latency_threshold:3}"},
        TextCase{"trace_threshold_0", [](RpcConnectionOptions& o) { o.trace_latency_threshold = 0; },
                 kHead + " log_cooldown_timeout:60 rpc_trace_logging:true}"},
        TextCase{"trace_logging_off", [](RpcConnectionOptions& o) { o.rpc_trace_logging = false; },
                 kHead + " log_cooldown_timeout:60 rpc_trace_logging:false trace_latency_threshold:3}"},
        TextCase{"negative_times_as_given",
                 [](RpcConnectionOptions& o) {
                   // Times are signed and are neither clamped nor dropped: -1, -5 and -7 appear as
                   // they are. The two keepalive fields not set here keep their defaults of 60 and
                   // 2 in the same record.
                   o.negotiation_timeout = -1;
                   o.keepalive.max_idle_time = -5;
                   o.ping.frequency = -7;
                   o.ping.enabled = true;
                   o.keepalive.enabled = false;
                 },
                 "{negotiation_timeout:-1 keepalive:{ enabled:false max_idle_time:-5 probe_rsp_timeout:60 "
                 "probe_max_retry:2} ping:{ enabled:true frequency:-7} " + kTail},
        TextCase{"everything",
                 [](RpcConnectionOptions& o) {
                   // With all optional items present at once, this row fixes their order relative
                   // to each other, which the single-item rows cannot show.
                   o.gateway = RpcConnectionOptions::Gateway(true, false);
                   // Zero is still printed here, unlike a zero log_cooldown_timeout, which removes
                   // its item.
                   o.negotiation_timeout = 0;
                   o.register_remote_net_endpoint_id = true;
                   // This and max_receive_window are independent settings: the first prints inside
                   // flow_control and the second as an item of its own.
                   o.rx_window = 65536;
                   o.internal = MakeInternal(true, 3u);
                   o.max_receive_window = 10;
                   o.log_cooldown_timeout = 5;
                   o.rpc_trace_logging = false;
                   o.trace_latency_threshold = 9;
                 },
                 "{gw:{endpoint} negotiation_timeout:0 " + kKeepalive + " " + kPing +
                     " register_remote_net_endpoint_id:true flow_control:{rx_window:65536} "
                     "internal:{force_legacy_format:true rpc_version:3} max_receive_window:10 log_cooldown_timeout:5 "
                     "rpc_trace_logging:false trace_latency_threshold:9}"}),
    [](const ::testing::TestParamInfo<TextCase>& info) { return std::string(info.param.name); });

// Checks the defaults field by field. The text cases build on them, so a changed default shows up
// here under its own name and not just as a string mismatch.
TEST(ConnectionOptionsTest, NestedRecordDefaults) {
  RpcKeepaliveOptions keepalive;
  EXPECT_TRUE(keepalive.enabled);
  EXPECT_EQ(keepalive.max_idle_time, 60);
  EXPECT_EQ(keepalive.probe_rsp_timeout, 60);
  EXPECT_EQ(keepalive.probe_max_retry, 2u);
  // The keepalive and ping records print a space after the opening brace, while the internal
  // record prints none; the exact comparisons keep that difference.
  EXPECT_EQ(keepalive.to_string(), "{ enabled:true max_idle_time:60 probe_rsp_timeout:60 probe_max_retry:2}");

  RpcPingOptions ping;
  EXPECT_FALSE(ping.enabled);
  EXPECT_EQ(ping.frequency, 60);
  EXPECT_EQ(ping.to_string(), "{ enabled:false frequency:60}");

  RpcConnectionOptions::Internal internal;
  EXPECT_FALSE(internal.force_legacy_format);
  // An unset version is distinct from version 0, so the test is on presence and not on a number.
  EXPECT_FALSE(internal.rpc_version);
  EXPECT_EQ(internal.to_string(), "{}");

  RpcConnectionOptions options;
  EXPECT_FALSE(options.gateway);
  EXPECT_FALSE(options.internal);
  EXPECT_EQ(options.negotiation_timeout, 60);
  EXPECT_FALSE(options.register_remote_net_endpoint_id);
  // Zero is the default of both windows, and it is also what keeps their items out of the default
  // text.
  EXPECT_EQ(options.rx_window, 0u);
  EXPECT_EQ(options.max_receive_window, 0u);
  EXPECT_TRUE(options.rpc_trace_logging);
  EXPECT_EQ(options.trace_latency_threshold, 3u);
  EXPECT_EQ(options.log_cooldown_timeout, 60u);
  EXPECT_TRUE(options.keepalive.enabled);
  EXPECT_FALSE(options.ping.enabled);
}

TEST(ConnectionOptionsTest, CopyKeepsItsInternalRecordAfterTheSourceIsGone) {
  auto source = std::make_unique<RpcConnectionOptions>();
  source->internal = MakeInternal(true, 2u);
  // Copy construction and assignment are separate operations, so each gets its own object and both
  // go through the same checks.
  RpcConnectionOptions copy(*source);
  RpcConnectionOptions assigned;
  assigned = *source;
  // The source changes from 2 to 1 before it is destroyed. A copy sharing the record would then
  // read 1, and one merely pointing into the source would be left dangling after the reset.
  source->internal->rpc_version = 1u;  // a later change of the source does not reach the copies
  source.reset();
  for (const RpcConnectionOptions* options : {&copy, &assigned}) {
    ASSERT_TRUE(options->internal);
    EXPECT_TRUE(options->internal->force_legacy_format);
    EXPECT_EQ(options->internal->rpc_version, 2u);
    // The spaces at both ends of the searched text make sure that the whole item is matched, with
    // nothing else inside its braces.
    EXPECT_NE(options->to_string().find(" internal:{force_legacy_format:true rpc_version:2} "), std::string::npos);
  }
}

}  // namespace
}  // namespace rpc
}  // namespace kova
