// The batch processor: the timed export of a lone span, early export at half the queue, the
// batch-size bound, drops past a full queue (counted and logged) and delivery at the provider's
// destruction.
#include "wft/trace/batch_span_processor.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "testing/log_capture.h"
#include "wft/log.h"
#include "wft/trace/tests/recording_exporter.h"
#include "wft/trace/tracer.h"

namespace kova {
namespace wft {
namespace trace {
namespace {

using namespace std::chrono_literals;

struct BatchPipeline {
  explicit BatchPipeline(const BatchSpanProcessorOptions& options)
      : processor(std::make_shared<BatchSpanProcessor>(std::make_unique<RecordingExporter>(log), options)),
        provider(std::make_unique<TracerProvider>(processor, Resource::Create({}, ""))),
        tracer(provider->GetTracer("t", "1", "")) {}

  void EndSpans(int n) {
    for (int i = 0; i < n; ++i) tracer->StartSpan("s", {}, {}, {})->End();
  }

  std::shared_ptr<ExportLog> log = std::make_shared<ExportLog>();
  std::shared_ptr<BatchSpanProcessor> processor;
  std::unique_ptr<TracerProvider> provider;
  std::shared_ptr<Tracer> tracer;
};

TEST(BatchSpanProcessorTest, LoneSpanIsExportedAfterTheScheduleDelay) {
  BatchPipeline p({1000, 5000ms, 1000});
  auto start = std::chrono::steady_clock::now();
  p.EndSpans(1);
  ASSERT_TRUE(p.log->WaitFor(8s, [&] { return !p.log->spans.empty(); }));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 4500ms);
  EXPECT_LE(took, 6500ms);
}

TEST(BatchSpanProcessorTest, HalfAQueueIsExportedEarlyInBatchesOfAtMostTheBatchSize) {
  const struct {
    size_t queue, batch;
    int spans;
  } cases[] = {{100, 100, 50}, {100, 10, 10}, {40, 8, 40}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "queue " << c.queue << " batch " << c.batch);
    BatchPipeline p({c.queue, 60000ms, c.batch});
    p.EndSpans(c.spans);
    ASSERT_TRUE(p.log->WaitFor(3s, [&] { return p.log->spans.size() >= std::min<size_t>(c.spans, c.queue / 2); }));
    p.provider.reset();
    std::lock_guard<std::mutex> lock(p.log->mutex);
    EXPECT_EQ(p.log->spans.size(), size_t(c.spans));
    EXPECT_LE(*std::max_element(p.log->batch_sizes.begin(), p.log->batch_sizes.end()), c.batch);
    EXPECT_EQ(p.processor->DroppedSpans(), 0u);
  }
}

TEST(BatchSpanProcessorTest, FullQueueDropsCountsAndLogsOnce) {
  testing::LogCapture capture;
  testing::ScopedLogLevel level(library_log_level, log_level::kDebug + 1);
  BatchPipeline p({10, 60000ms, 10});
  p.log->gate_closed = true;
  p.EndSpans(5);  // wakes the worker, which takes them and waits at the gate
  ASSERT_TRUE(p.log->WaitFor(3s, [&] { return p.log->exports_entered == 1; }));
  p.EndSpans(10 + 7);  // 10 fill the queue, 7 are dropped
  EXPECT_EQ(p.processor->DroppedSpans(), 7u);
  auto line = capture.FindText("Workflow trace queue full");
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->level, log_level::kWarning);
  EXPECT_EQ(line->component, "wft");
  EXPECT_EQ(line->text, "Workflow trace queue full, 1 spans dropped");
  EXPECT_EQ(capture.CountText("Workflow trace queue full"), 1u);  // at most once per 10 s
  p.log->OpenGate();
  p.provider.reset();
  EXPECT_EQ(p.log->SpanCount(), 15u);
  EXPECT_EQ(p.processor->DroppedSpans(), 7u);
}

TEST(BatchSpanProcessorTest, ProviderDestructionDeliversTheQueueAndStopsTheExporter) {
  BatchPipeline p({100, 60000ms, 100});
  p.EndSpans(10);
  EXPECT_EQ(p.log->SpanCount(), 0u);  // End only enqueued
  p.provider.reset();
  EXPECT_EQ(p.log->SpanCount(), 10u);
  EXPECT_TRUE(p.log->shut_down);
  p.tracer->StartSpan("after", {}, {}, {})->End();
  EXPECT_EQ(p.log->SpanCount(), 10u);
  EXPECT_EQ(p.processor->DroppedSpans(), 1u);
}

TEST(BatchSpanProcessorTest, ShutdownDropsWhatItCannotDeliverInTime) {
  BatchPipeline p({100, 60000ms, 5});
  p.log->gate_closed = true;
  p.EndSpans(20);  // the worker holds the first 5 at the gate
  ASSERT_TRUE(p.log->WaitFor(3s, [&] { return p.log->exports_entered == 1; }));
  std::thread opener([&] {
    std::this_thread::sleep_for(300ms);  // past the shutdown deadline below
    p.log->OpenGate();
  });
  p.processor->Shutdown(100ms);
  opener.join();
  EXPECT_EQ(p.log->SpanCount(), 5u);
  EXPECT_EQ(p.processor->DroppedSpans(), 15u);
}

}  // namespace
}  // namespace trace
}  // namespace wft
}  // namespace kova
