// The facade's configuration life cycle: changed and unchanged configurations, switching off,
// refused configurations and tracer types, the trace level, and the 5 s creation retry on the
// manual timer factory (armed once per failure, cancelled by Destroy, dropped by a newer
// configuration). Each test runs in a forked child; tracers come from the CreateTracer hook.
#include "wft/workflow_util.h"

#include <chrono>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "testing/log_capture.h"
#include "testing/wft/facade_fixture.h"
#include "wft/detail/facade_hooks.h"
#include "wft/log.h"

namespace kova {
namespace wft {
namespace {

using kova::testing::ManualTimerFactory;
using testing::CurrentTestTracer;
using testing::InChild;
using testing::ManualRetryTimers;
using testing::TracerHook;
using namespace std::chrono_literals;

// Calls with equal arguments give equal configurations, which is how the tests apply the same one
// twice. The queue size is the handle for making a different one, while a change in the granular
// settings alone does not count as a change.
TraceConfig Enabled(uint32_t queue = 1000, std::map<std::string, bool> granular = {}) {
  TraceConfig config;
  config.enabled = true;
  config.tracer_type = LOCAL;
  config.max_queue_size = queue;
  config.granular = std::move(granular);
  return config;
}

// Each test declares this before it calls the facade, because the messages it looks for are
// written during those calls.
struct Logs {
  kova::testing::LogCapture capture;
  kova::testing::ScopedLogLevel level{library_log_level, 6};
};

// Reports whether a scope with this root name starts a span. The depth is read while the scope is
// still alive, and the result is meaningful only when the thread has no other frame open.
bool Opens(const std::string& root_name) {
  WorkflowUtil scope(root_name, true);
  return WorkflowTrace::ThreadStackDepth() == 1;
}

TEST(FacadeConfigTest, SameConfigurationTwiceBuildsOneTracerAndTakesTheNewGranularSettings) {
  EXPECT_TRUE(InChild([] {
    Logs logs;
    TracerHook hook;
    WorkflowUtil::Init(Enabled(1000, {{"a.op", true}}), "svc");
    auto tracer = WorkflowUtil::GetTrace();
    ASSERT_TRUE(tracer);
    auto enabled = logs.capture.FindText(
        "Enable workflow tracing by config(type Local, Jaeger_IP 0, max_queue_size 1000, sampling type Const, "
        "sampling param 1.000000)");
    ASSERT_TRUE(enabled);
    EXPECT_EQ(enabled->level, log_level::kInfo);
    EXPECT_TRUE(Opens("a.op"));

    // Only the granular map differs from the first call, so the tracer is kept and the map is
    // replaced.
    WorkflowUtil::Init(Enabled(1000, {{"a.op", false}}), "svc");
    EXPECT_EQ(hook.CreationCount(), 1u);
    EXPECT_EQ(WorkflowUtil::GetTrace(), tracer);
    EXPECT_EQ(logs.capture.CountText("Workflow tracer configuration doesn't change, updating granular setting"), 1u);
    EXPECT_FALSE(Opens("a.op"));
    // A name missing from the granular map is not switched off: "b.op" opens, while "a.op" is held
    // back by its entry of false.
    EXPECT_TRUE(Opens("b.op"));
  }));
}

TEST(FacadeConfigTest, DisabledConfigurationSwitchesOffOnce) {
  EXPECT_TRUE(InChild([] {
    Logs logs;
    TracerHook hook;
    WorkflowUtil::Init(Enabled(), "svc");
    ASSERT_TRUE(WorkflowUtil::GetTrace());
    // Drops the messages of the first Init, so the count of 1 below belongs to the switch-off
    // alone.
    logs.capture.Clear();
    TraceConfig off = Enabled();
    off.enabled = false;
    WorkflowUtil::Init(off, "svc");
    EXPECT_FALSE(WorkflowUtil::GetTrace());
    EXPECT_EQ(logs.capture.CountText("Workflow tracing configuration changes to"), 1u);
    auto destroy = logs.capture.FindText("Destroy service svc workflow tracing");
    ASSERT_TRUE(destroy);
    EXPECT_EQ(destroy->level, log_level::kInfo);
    // The tracer had been made at once, so no retry was pending and there was no timer to delete.
    EXPECT_FALSE(logs.capture.FindText("Delete the timer to create global tracer"));

    logs.capture.Clear();
    // The disabled configuration is now the one in force. Applying it again compares as unchanged
    // and must not tear anything down a second time.
    WorkflowUtil::Init(off, "svc");
    EXPECT_FALSE(logs.capture.FindText("Workflow tracing configuration changes to"));
    EXPECT_FALSE(logs.capture.FindText("Destroy service"));
    EXPECT_TRUE(logs.capture.FindText("Workflow tracer configuration doesn't change"));
    // Switching on again compares against the kept configuration and builds a new tracer.
    WorkflowUtil::Init(Enabled(), "svc");
    EXPECT_TRUE(WorkflowUtil::GetTrace());
    EXPECT_EQ(hook.CreationCount(), 2u);
  }));
}

TEST(FacadeConfigTest, RefusedConfigurationsKeepTheTracerInForce) {
  EXPECT_TRUE(InChild([] {
    Logs logs;
    TracerHook hook;
    WorkflowUtil::Init(Enabled(), "svc");
    auto tracer = WorkflowUtil::GetTrace();
    ASSERT_TRUE(tracer);
    // Each case starts from the valid configuration and spoils one field, so the expected message
    // can come only from that field.
    struct Case {
      const char* what;
      TraceConfig config;
      const char* line;
    } cases[] = {
        {"no queue size", Enabled(0), "Invalid max queue size"},
        {"no sampler type", [] { auto c = Enabled(); c.sampler_type = 0; return c; }(), "Invalid sampler type 0"},
        {"tracer type 9", [] { auto c = Enabled(); c.tracer_type = 9; return c; }(), "9 Tracer config type error svc"},
        {"tracer type 0", [] { auto c = Enabled(); c.tracer_type = 0; return c; }(), "0 Tracer config type error svc"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      logs.capture.Clear();
      WorkflowUtil::Init(c.config, "svc");
      auto line = logs.capture.FindText(c.line);
      ASSERT_TRUE(line);
      EXPECT_EQ(line->level, log_level::kError);
      EXPECT_EQ(line->tag, kErrorTag);
      // A refusal must leave the running tracer alone. The same object is still in force, and the
      // creation count of 1 shows that no new tracer was even tried.
      EXPECT_EQ(WorkflowUtil::GetTrace(), tracer);
      EXPECT_EQ(hook.CreationCount(), 1u);
    }
    // The configuration in force did not move: applying it again changes nothing.
    logs.capture.Clear();
    WorkflowUtil::Init(Enabled(), "svc");
    EXPECT_TRUE(logs.capture.FindText("Workflow tracer configuration doesn't change"));
    EXPECT_EQ(hook.CreationCount(), 1u);
  }));
}

// A factory that returns null is handled differently from one that throws. The failure is logged
// and tracing stays off, but no retry timer is started.
TEST(FacadeConfigTest, TracerThatCannotBeMadeLeavesTracingOff) {
  EXPECT_TRUE(InChild([] {
    Logs logs;
    detail::SetCreateTracerHook([](const std::string&, const TraceConfig&) -> WorkflowTrace* { return nullptr; });
    WorkflowUtil::Init(Enabled(), "svc");
    EXPECT_FALSE(WorkflowUtil::GetTrace());
    auto line = logs.capture.FindText("svc Init tracer instance fault");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->tag, kErrorTag);
    EXPECT_FALSE(logs.capture.FindText("Start timer for exception"));
  }));
}

TEST(FacadeConfigTest, TraceLevel) {
  EXPECT_TRUE(InChild([] {
    Logs logs;
    EXPECT_EQ(WorkflowUtil::GetTraceLevel(), INFO);
    // The values are cast from int because they name no accepted level. A refused value is logged
    // and the level stays at INFO.
    for (int refused : {5, 7, 255}) {
      logs.capture.Clear();
      WorkflowUtil::SetTraceLevel(static_cast<TraceLevel>(refused));
      auto line = logs.capture.FindText("WorkflowTrace invalid trace level " + std::to_string(refused));
      ASSERT_TRUE(line) << refused;
      EXPECT_EQ(line->tag, kErrorTag);
      EXPECT_EQ(WorkflowUtil::GetTraceLevel(), INFO);
    }
    logs.capture.Clear();
    WorkflowUtil::SetTraceLevel(DEBUG);
    auto line = logs.capture.FindText("WorkflowTrace set trace level: INFO -> DEBUG");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->level, log_level::kInfo);
    EXPECT_EQ(WorkflowUtil::GetTraceLevel(), DEBUG);
    WorkflowUtil::SetTraceLevel(NONE);
    // The old level named in the message is DEBUG, so the previous call really took effect and was
    // not merely logged.
    EXPECT_TRUE(logs.capture.FindText("WorkflowTrace set trace level: DEBUG -> NONE"));
  }));
}

TEST(FacadeRetryTest, FailedCreationRetriesEveryFiveSecondsUntilItSucceeds) {
  EXPECT_TRUE(InChild([] {
    Logs logs;
    // Set up before Init, so the retry is scheduled on the manual timers and the test moves time
    // forward itself without waiting.
    ManualRetryTimers retry;
    ManualTimerFactory& timers = retry.timers();
    TracerHook hook;
    hook.set_throw(true);
    WorkflowUtil::Init(Enabled(), "svc");
    EXPECT_FALSE(WorkflowUtil::GetTrace());
    auto init = logs.capture.FindText("Do initialization for exception tracer transport down");
    ASSERT_TRUE(init);
    EXPECT_EQ(init->level, log_level::kInfo);
    EXPECT_EQ(logs.capture.CountText("Start timer for exception tracer transport down"), 1u);
    ASSERT_EQ(timers.Schedules().size(), 1u);
    EXPECT_EQ(timers.Schedules()[0].delay, std::chrono::nanoseconds(5s));

    // The first attempt was at 0 s, so the retry is due at 5000 ms. At 4999 ms the count is still
    // 1, and one more millisecond brings it to 2.
    timers.Advance(4999ms);
    EXPECT_EQ(hook.CreationCount(), 1u);
    timers.Advance(1ms);  // the retry fails again and arms the next one
    EXPECT_EQ(hook.CreationCount(), 2u);
    EXPECT_EQ(logs.capture.CountText("Start timer for exception"), 2u);
    // The set-up message stays at one while the timer message has reached two: the retry machinery
    // is prepared once and then armed again for each failure.
    EXPECT_EQ(logs.capture.CountText("Do initialization for exception"), 1u);
    EXPECT_EQ(timers.ArmedCount(), 1u);

    hook.set_throw(false);
    // Reaches 10 s, when the second retry is due. This third attempt succeeds, so no further timer
    // is armed, and another 30 s bring no new creation.
    timers.Advance(5s);
    EXPECT_EQ(hook.CreationCount(), 3u);
    EXPECT_TRUE(WorkflowUtil::GetTrace());
    EXPECT_EQ(hook.Creations().back().service, "svc");
    EXPECT_EQ(timers.ArmedCount(), 0u);
    timers.Advance(30s);
    EXPECT_EQ(hook.CreationCount(), 3u);
    // A later failure reuses the retry dispatcher.
    hook.set_throw(true);
    // The queue size of 77 makes this a changed configuration. With 1000 it would compare as
    // unchanged, and no creation would be attempted that could fail.
    WorkflowUtil::Init(Enabled(77), "svc");
    EXPECT_EQ(logs.capture.CountText("Do initialization for exception"), 1u);
    EXPECT_EQ(logs.capture.CountText("Start timer for exception"), 3u);
    EXPECT_TRUE(WorkflowUtil::GetTrace());  // the previous tracer stays in force
  }));
}

TEST(FacadeRetryTest, DestroyCancelsThePendingRetry) {
  EXPECT_TRUE(InChild([] {
    Logs logs;
    ManualRetryTimers retry;
    TracerHook hook;
    hook.set_throw(true);
    WorkflowUtil::Init(Enabled(), "svc");
    ASSERT_EQ(retry.timers().ArmedCount(), 1u);
    // Creation would succeed from now on, so a retry that survived Destroy would show up both in
    // the creation count and as a tracer.
    hook.set_throw(false);
    WorkflowUtil::Destroy("svc");
    auto line = logs.capture.FindText("Delete the timer to create global tracer");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->level, log_level::kInfo);
    EXPECT_FALSE(logs.capture.FindText("Destroy service"));  // tracing was not on
    EXPECT_EQ(retry.timers().ArmedCount(), 0u);
    retry.timers().Advance(20s);
    EXPECT_EQ(hook.CreationCount(), 1u);
    EXPECT_FALSE(WorkflowUtil::GetTrace());
  }));
}

TEST(FacadeRetryTest, NewerConfigurationDropsTheOlderRetry) {
  EXPECT_TRUE(InChild([] {
    Logs logs;
    ManualRetryTimers retry;
    TracerHook hook;
    // Only the configuration with queue size 7 fails, so its retry can be told apart from the
    // newer configuration with size 8, which succeeds at once.
    hook.set_throw_when([](const TraceConfig& config) { return config.max_queue_size == 7; });
    WorkflowUtil::Init(Enabled(7), "svc");
    ASSERT_EQ(retry.timers().ArmedCount(), 1u);
    WorkflowUtil::Init(Enabled(8), "svc");
    auto tracer = WorkflowUtil::GetTrace();
    ASSERT_TRUE(tracer);
    EXPECT_EQ(retry.timers().ArmedCount(), 0u);
    retry.timers().Advance(60s);
    // The two creations are the failed one for size 7 and the successful one for size 8. A retry
    // left over from the first would have added a third within the 60 s.
    ASSERT_EQ(hook.CreationCount(), 2u);
    EXPECT_EQ(hook.Creations()[1].config.max_queue_size, 8u);
    EXPECT_EQ(WorkflowUtil::GetTrace(), tracer);

    // Also an unchanged configuration is newer than a pending retry.
    WorkflowUtil::Init(Enabled(7), "svc");
    ASSERT_EQ(retry.timers().ArmedCount(), 1u);
    // The failed attempt with size 7 did not replace the configuration in force, which is still
    // the one with size 8. This call therefore changes nothing, yet it must drop the pending
    // retry.
    WorkflowUtil::Init(Enabled(8), "svc");
    EXPECT_TRUE(logs.capture.FindText("Workflow tracer configuration doesn't change"));
    retry.timers().Advance(60s);
    // The third creation is the second failure of size 7. The count would be higher if its retry
    // had still run after the newer call.
    EXPECT_EQ(hook.CreationCount(), 3u);
    EXPECT_EQ(WorkflowUtil::GetTrace(), tracer);
  }));
}

}  // namespace
}  // namespace wft
}  // namespace kova
