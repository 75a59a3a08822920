// The tracer configuration: defaults and copies, the validity check with the first failing
// check's line, the change test with its lines, and the printed type names.
#include "wft/trace_config.h"

#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "testing/log_capture.h"
#include "wft/log.h"

namespace kova {
namespace wft {
namespace {

using Change = std::function<void(TraceConfig&)>;

// Applies one change to a default configuration, so a table row states only what differs from the
// defaults.
TraceConfig Make(const Change& change) {
  TraceConfig config;
  change(config);
  return config;
}

// The rows of the tables below build on these values: type Local, a queue of 1000, and the
// constant sampler with param 1.
TEST(TraceConfigTest, Defaults) {
  const TraceConfig config;
  EXPECT_FALSE(config.enabled.load());
  EXPECT_EQ(config.tracer_type, 1u);
  EXPECT_EQ(config.jaeger_ip, 0u);
  EXPECT_EQ(config.max_queue_size, 1000u);
  EXPECT_EQ(config.sampler_type, 1u);
  EXPECT_EQ(config.sampler_param, 1.0);
  EXPECT_TRUE(config.granular.empty());
  EXPECT_EQ(TraceConfig::WORKFLOW_TN_TAG_LABEL, "TN");
}

TEST(TraceConfigTest, CopiesKeepEveryField) {
  // Each field gets a value other than its default, so one that a copy left out would show.
  const TraceConfig source = Make([](TraceConfig& c) {
    c.enabled = true;
    c.tracer_type = JAEGER;
    c.jaeger_ip = 0x0A010203;
    c.max_queue_size = 77;
    c.sampler_type = RATE_LIMITING;
    c.sampler_param = 2.5;
    c.granular = {{"PortAttachOp", true}, {"PortDetachOp", false}};
  });
  TraceConfig copied(source);
  // Starts with an entry the source lacks. An assignment that merged the maps would end up with
  // three entries instead of two.
  TraceConfig assigned = Make([](TraceConfig& c) { c.granular = {{"stale", true}}; });
  assigned = source;
  for (const TraceConfig* c : {&copied, &assigned}) {
    EXPECT_TRUE(c->enabled.load());
    EXPECT_EQ(c->tracer_type, 2u);
    EXPECT_EQ(c->jaeger_ip, 0x0A010203u);
    EXPECT_EQ(c->max_queue_size, 77u);
    EXPECT_EQ(c->sampler_type, 3u);
    EXPECT_EQ(c->sampler_param, 2.5);
    EXPECT_EQ(c->granular, source.granular) << "rebuilt from the source, nothing kept";
  }
  // Self-assignment must keep the two entries; clearing the map before copying from the source
  // would lose them.
  assigned = assigned;
  EXPECT_EQ(assigned.granular.size(), 2u);
  // Changing the copy must leave the source enabled, so the two share no state.
  copied.enabled = false;
  EXPECT_TRUE(source.enabled.load());
}

// The checks run in a fixed order: Jaeger address, queue size, sampler type, sampler param. Only
// the first failure is logged, and several rows break more than one rule to pin that order.
TEST(TraceConfigTest, ValidityReportsTheFirstFailingCheck) {
  // Comparisons with NaN are false, so a range test that only asks whether the param is too low or
  // too high would let it through. All three sampler types have to reject it.
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  // Rows that leave sampler_type alone run with the constant sampler, which accepts exactly 0 and
  // 1. Params appear in the messages with six decimals, so 0.5 becomes 0.500000.
  const struct {
    const char* what;
    Change change;
    const char* error;  // nullptr: valid
  } cases[] = {
      {"default", [](TraceConfig&) {}, nullptr},
      {"Jaeger without address", [](TraceConfig& c) { c.tracer_type = 2; }, "Invalid Jaeger IP address"},
      {"Jaeger without address comes first",
       [](TraceConfig& c) {
         // Address, queue and sampler type are all wrong here, yet only the address is reported.
         c.tracer_type = 2;
         c.max_queue_size = 0;
         c.sampler_type = 9;
       },
       "Invalid Jaeger IP address"},
      {"Jaeger with address", [](TraceConfig& c) { c.tracer_type = 2, c.jaeger_ip = 1; }, nullptr},
      {"Local without address", [](TraceConfig& c) { c.jaeger_ip = 0; }, nullptr},
      {"queue 0", [](TraceConfig& c) { c.max_queue_size = 0; }, "Invalid max queue size"},
      {"queue 0 before the sampler",
       [](TraceConfig& c) {
         // Both values are invalid, and the queue is checked ahead of the sampler.
         c.max_queue_size = 0;
         c.sampler_type = 0;
       },
       "Invalid max queue size"},
      {"sampler type 0", [](TraceConfig& c) { c.sampler_type = 0; }, "Invalid sampler type 0"},
      {"sampler type 4", [](TraceConfig& c) { c.sampler_type = 4; }, "Invalid sampler type 4"},
      {"sampler type 4 before its param",
       [](TraceConfig& c) {
         // Without a known type there is no range to hold the param against, so the type is
         // reported and the NaN is not.
         c.sampler_type = 4;
         c.sampler_param = nan;
       },
       "Invalid sampler type 4"},
      {"const 0.5", [](TraceConfig& c) { c.sampler_param = 0.5; }, "Invalid sampler param 0.500000 for type CONST"},
      {"const 0", [](TraceConfig& c) { c.sampler_param = 0.0; }, nullptr},
      {"const 1", [](TraceConfig& c) { c.sampler_param = 1.0; }, nullptr},
      {"const NaN", [](TraceConfig& c) { c.sampler_param = nan; }, "Invalid sampler param nan for type CONST"},
      {"probabilistic -0.1",
       [](TraceConfig& c) { c.sampler_type = 2, c.sampler_param = -0.1; },
       "Invalid sampler param -0.100000 for type PROBABILISTIC"},
      {"probabilistic 1.5",
       [](TraceConfig& c) { c.sampler_type = 2, c.sampler_param = 1.5; },
       "Invalid sampler param 1.500000 for type PROBABILISTIC"},
      {"probabilistic NaN",
       [](TraceConfig& c) { c.sampler_type = 2, c.sampler_param = nan; },
       "Invalid sampler param nan for type PROBABILISTIC"},
      {"probabilistic 0", [](TraceConfig& c) { c.sampler_type = 2, c.sampler_param = 0.0; }, nullptr},
      {"probabilistic 0.3", [](TraceConfig& c) { c.sampler_type = 2, c.sampler_param = 0.3; }, nullptr},
      {"probabilistic 1", [](TraceConfig& c) { c.sampler_type = 2, c.sampler_param = 1.0; }, nullptr},
      {"probabilistic 0.0005", [](TraceConfig& c) { c.sampler_type = 2, c.sampler_param = 0.0005; }, nullptr},
      {"rate -1",
       [](TraceConfig& c) { c.sampler_type = 3, c.sampler_param = -1.0; },
       "Invalid sampler param -1.000000 for type RATE_LIMITING"},
      {"rate NaN",
       [](TraceConfig& c) { c.sampler_type = 3, c.sampler_param = nan; },
       "Invalid sampler param nan for type RATE_LIMITING"},
      {"rate 0", [](TraceConfig& c) { c.sampler_type = 3, c.sampler_param = 0.0; }, nullptr},
      {"rate 2.5", [](TraceConfig& c) { c.sampler_type = 3, c.sampler_param = 2.5; }, nullptr},
      {"tracer type 7 is not checked here", [](TraceConfig& c) { c.tracer_type = 7; }, nullptr},
      {"enabled and granular are not checked",
       [](TraceConfig& c) {
         // Even an empty operation name in granular passes the check.
         c.enabled = true;
         c.granular[""] = false;
       },
       nullptr},
  };
  for (const auto& c : cases) {
    const TraceConfig config = Make(c.change);
    // The capture starts after the configuration is built and is new for each row, so it holds
    // only what this one check logs.
    kova::testing::LogCapture logs;
    EXPECT_EQ(config.IsValidConfig(), c.error == nullptr) << c.what;
    const auto messages = logs.Messages();
    if (c.error == nullptr) {
      EXPECT_TRUE(messages.empty()) << c.what;
      continue;
    }
    // An ASSERT, because the lines below index the first message. It also fails if a second line
    // was logged.
    ASSERT_EQ(messages.size(), 1u) << c.what;
    EXPECT_EQ(messages[0].text, c.error) << c.what;
    EXPECT_EQ(messages[0].level, log_level::kError) << c.what;
    EXPECT_EQ(messages[0].tag, "errorCode:WFTEC000") << c.what;
    EXPECT_EQ(messages[0].component, "wft") << c.what;
  }
}

// The configuration in force is asked about the next one, and a true result comes with exactly one
// line. Switching tracing on or off counts as a change, while differences in granular alone do
// not.
TEST(TraceConfigTest, ChangesThatNeedANewTracer) {
  // The address counts only for type Jaeger and has its own line, printed as a decimal number:
  // 0x0A010203 is 167838211. If other settings change along with it, the general line appears
  // alone, as in the row that prints new values.
  const struct {
    const char* what;
    Change in_force;
    Change next;
    const char* line;  // nullptr: unchanged
  } cases[] = {
      {"identical", [](TraceConfig&) {}, [](TraceConfig&) {}, nullptr},
      {"enabled", [](TraceConfig&) {}, [](TraceConfig& c) { c.enabled = true; },
       "Workflow tracing configuration changes to type Local, max_queue_size 1000, sampling type Const, "
       "sampling param 1.000000"},
      {"disabled", [](TraceConfig& c) { c.enabled = true; }, [](TraceConfig&) {},
       "Workflow tracing configuration changes to type Local, max_queue_size 1000, sampling type Const, "
       "sampling param 1.000000"},
      {"tracer type 4", [](TraceConfig&) {}, [](TraceConfig& c) { c.tracer_type = 4; },
       "Workflow tracing configuration changes to type Invalid, max_queue_size 1000, sampling type Const, "
       "sampling param 1.000000"},
      {"tracer type 3", [](TraceConfig&) {}, [](TraceConfig& c) { c.tracer_type = 3; },
       "Workflow tracing configuration changes to type Gulvane, max_queue_size 1000, sampling type Const, "
       "sampling param 1.000000"},
      {"queue size", [](TraceConfig&) {}, [](TraceConfig& c) { c.max_queue_size = 64; },
       "Workflow tracing configuration changes to type Local, max_queue_size 64, sampling type Const, "
       "sampling param 1.000000"},
      {"sampler type", [](TraceConfig&) {}, [](TraceConfig& c) { c.sampler_type = 3; },
       "Workflow tracing configuration changes to type Local, max_queue_size 1000, sampling type RateLimiting, "
       "sampling param 1.000000"},
      {"sampler param", [](TraceConfig&) {}, [](TraceConfig& c) { c.sampler_param = 0.0; },
       "Workflow tracing configuration changes to type Local, max_queue_size 1000, sampling type Const, "
       "sampling param 0.000000"},
      {"new values are printed", [](TraceConfig& c) { c.tracer_type = 2, c.jaeger_ip = 1; },
       [](TraceConfig& c) { c.tracer_type = 2, c.jaeger_ip = 9, c.sampler_type = 2, c.sampler_param = 0.3; },
       "Workflow tracing configuration changes to type Jaeger, max_queue_size 1000, sampling type Probabilistic, "
       "sampling param 0.300000"},
      {"granular only", [](TraceConfig& c) { c.granular["a"] = true; }, [](TraceConfig& c) { c.granular["a"] = false; },
       nullptr},
      {"address only, Local", [](TraceConfig& c) { c.jaeger_ip = 1; }, [](TraceConfig& c) { c.jaeger_ip = 2; },
       nullptr},
      {"address only, Jaeger", [](TraceConfig& c) { c.tracer_type = 2, c.jaeger_ip = 1; },
       [](TraceConfig& c) { c.tracer_type = 2, c.jaeger_ip = 0x0A010203; },
       "Workflow tracing configuration changes Jaeger IP to 167838211"},
      {"same address, Jaeger", [](TraceConfig& c) { c.tracer_type = 2, c.jaeger_ip = 5; },
       [](TraceConfig& c) { c.tracer_type = 2, c.jaeger_ip = 5, c.granular["x"] = true; }, nullptr},
  };
  for (const auto& c : cases) {
    const TraceConfig in_force = Make(c.in_force);
    const TraceConfig next = Make(c.next);
    kova::testing::LogCapture logs;
    // The direction matters: the line shows the values of next, not those being replaced.
    EXPECT_EQ(in_force.IsConfigChanged(next), c.line != nullptr) << c.what;
    const auto messages = logs.Messages();
    if (c.line == nullptr) {
      EXPECT_TRUE(messages.empty()) << c.what;
      continue;
    }
    // Exactly one line is expected, so a change of both address and sampler must not log twice.
    ASSERT_EQ(messages.size(), 1u) << c.what;
    EXPECT_EQ(messages[0].text, c.line) << c.what;
    EXPECT_EQ(messages[0].level, log_level::kInfo) << c.what;
    EXPECT_EQ(messages[0].component, "wft") << c.what;
  }
}

// 0 and 4 lie just outside the known range of 1 to 3 for both enumerations, and 7 lies well beyond
// it. All of them print as Invalid instead of failing.
TEST(TraceConfigTest, PrintedNames) {
  const struct {
    uint32_t value;
    const char* tracer;
    const char* sampler;
  } cases[] = {
      {0, "Invalid", "Invalid"}, {1, "Local", "Const"},   {2, "Jaeger", "Probabilistic"},
      {3, "Gulvane", "RateLimiting"}, {4, "Invalid", "Invalid"}, {7, "Invalid", "Invalid"},
  };
  for (const auto& c : cases) {
    // STREQ compares the text; comparing the pointers would depend on where the literals are
    // stored.
    EXPECT_STREQ(TracerTypeName(c.value), c.tracer) << c.value;
    EXPECT_STREQ(SamplerTypeName(c.value), c.sampler) << c.value;
  }
}

}  // namespace
}  // namespace wft
}  // namespace kova
