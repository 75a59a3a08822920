// The tracer-creation retry on its real one-thread dispatcher and the 5 s timer: a failed
// creation is retried until it succeeds, and Destroy cancels a pending retry.
#include "wft/workflow_util.h"

#include <chrono>

#include <gtest/gtest.h>

#include "testing/log_capture.h"
#include "testing/wait_until.h"
#include "testing/wft/facade_fixture.h"
#include "wft/log.h"

namespace kova {
namespace wft {
namespace {

using kova::testing::WaitUntil;
using testing::InChild;
using testing::TracerHook;
using namespace std::chrono_literals;

TraceConfig Enabled() {
  TraceConfig config;
  config.enabled = true;
  return config;
}

TEST(FacadeRetrySlowTest, RetryFiveSecondsLaterSucceedsOnTheRetryThread) {
  EXPECT_TRUE(InChild([] {
    kova::testing::LogCapture capture;
    kova::testing::ScopedLogLevel level(library_log_level, 6);
    TracerHook hook;
    hook.set_throw(true);
    const auto failed_at = std::chrono::steady_clock::now();
    WorkflowUtil::Init(Enabled(), "svc");
    EXPECT_EQ(capture.CountText("Do initialization for exception tracer transport down"), 1u);
    EXPECT_EQ(capture.CountText("Start timer for exception tracer transport down"), 1u);
    hook.set_throw(false);
    ASSERT_TRUE(WaitUntil([] { return static_cast<bool>(WorkflowUtil::GetTrace()); }, 10s));
    EXPECT_GE(std::chrono::steady_clock::now() - failed_at, 5s);
    EXPECT_EQ(hook.CreationCount(), 2u);

    // A pending retry cancelled by Destroy never runs.
    hook.set_throw(true);
    WorkflowUtil::Init([] { auto c = Enabled(); c.max_queue_size = 10; return c; }(), "svc");
    EXPECT_EQ(capture.CountText("Do initialization for exception"), 1u);
    EXPECT_EQ(capture.CountText("Start timer for exception"), 2u);
    WorkflowUtil::Destroy("svc");
    EXPECT_TRUE(capture.FindText("Delete the timer to create global tracer"));
    hook.set_throw(false);
    // Nothing to wait for but time itself: the cancelled retry would have come after 5 s.
    EXPECT_FALSE(WaitUntil([&] { return hook.CreationCount() > 3; }, 7s));
    EXPECT_FALSE(WorkflowUtil::GetTrace());
  }, 60));
}

}  // namespace
}  // namespace wft
}  // namespace kova
