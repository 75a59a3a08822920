// Span stacks are per thread: threads nest scopes at once without seeing each other's frames,
// and a thread that exits with open frames releases their spans.
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/wft/test_tracer.h"
#include "wft/workflow_trace.h"

namespace kova {
namespace wft {
namespace {

using testing::TestTracer;

// Sets only the low trace word and the span id, which is enough to tell the threads' traces apart.
TraceInfo Context(uint64_t low, uint64_t span) {
  TraceInfo info;
  info.trace_id_low = low;
  info.span_id = span;
  return info;
}

TEST(SpanStackThreadsTest, SixteenThreadsKeepSeparateStacks) {
  constexpr int kThreads = 16;
  constexpr int kRounds = 200;
  constexpr int kDepth = 4;
  TestTracer tracer;
  // The threads count their failures here, and the main thread checks the sum once after joining
  // them.
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run. The rest
    // is shared by reference and lives until the joins.
    threads.emplace_back([&, t] {
      const uint64_t trace = 1000 + t;
      for (int round = 0; round < kRounds; ++round) {
        tracer.StartSpan(Context(trace, 1), "scope");
        // Starts at 1 because the scope above is already the first frame, so three children bring
        // the depth to 4.
        for (int d = 1; d < kDepth; ++d) tracer.StartChildSpan("nested");
        if (WorkflowTrace::ThreadStackDepth() != kDepth) ++mismatches;
        const auto current = tracer.GetCurSpan();
        // Children take over the trace of their scope, so a foreign trace id here would mean
        // another thread's frame.
        if (!current || current->info_.trace_id_low != trace) ++mismatches;
        if (tracer.GetCurSpan(Context(trace, 1)) != current) ++mismatches;
        for (int d = 0; d < kDepth; ++d) tracer.FinishSpan();
        if (WorkflowTrace::ThreadStackDepth() != 0) ++mismatches;
        if (!tracer.GetCurSpanList().empty()) ++mismatches;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
  const auto records = tracer.journal()->Records();
  // 16 threads, 200 rounds and 4 spans make 12800 records.
  ASSERT_EQ(records.size(), size_t{kThreads} * kRounds * kDepth);
  for (const auto& record : records) {
    ASSERT_EQ(record.end_count, 1) << record.span_id;
    ASSERT_TRUE(record.destroyed) << record.span_id;
  }
}

TEST(SpanStackThreadsTest, ThreadExitReleasesOpenFrames) {
  TestTracer tracer;
  tracer.StartRootSpan("main thread");
  std::thread([&] {
    tracer.StartRootSpan("left open");
    tracer.StartChildSpan("left open too");
    // A batch without parents pushes a frame but creates no span. The depth is therefore 3, while
    // the journal gains only two records from this thread.
    tracer.StartBatchSpan({}, "empty frame");
    EXPECT_EQ(WorkflowTrace::ThreadStackDepth(), 3u);
  }).join();

  const auto records = tracer.journal()->Records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_FALSE(records[0].destroyed) << "the main thread's span stays";
  // Records follow the order of creation: 0 belongs to the main thread, 1 and 2 to the thread that
  // has exited.
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_TRUE(records[i].destroyed) << records[i].name;
    EXPECT_EQ(records[i].end_count, 0) << "released, not ended";
  }
  EXPECT_EQ(WorkflowTrace::ThreadStackDepth(), 1u);
  // The main thread's frame is still open; it is cleared here so that it does not carry over into
  // later tests on this thread.
  testing::ClearThreadStack();
}

}  // namespace
}  // namespace wft
}  // namespace kova
