// Many threads ending spans into one batch processor: every span is exported exactly once or
// counted as dropped.
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "wft/trace/batch_span_processor.h"
#include "wft/trace/tests/recording_exporter.h"
#include "wft/trace/tracer.h"

namespace kova {
namespace wft {
namespace trace {
namespace {

// Sixteen threads share one tracer and one processor, so span creation and the handover in End
// both run concurrently. Each thread ends a span before starting its next one.
TEST(BatchSpanProcessorThreadsTest, EverySpanExportedOnceOrCountedAsDropped) {
  constexpr int kThreads = 16;
  constexpr int kSpansPerThread = 3000;
  auto log = std::make_shared<ExportLog>();
  auto processor = std::make_shared<BatchSpanProcessor>(std::make_unique<RecordingExporter>(log),
                                                        BatchSpanProcessorOptions{1000, std::chrono::milliseconds(50), 100});
  auto provider = std::make_unique<TracerProvider>(processor, Resource::Create({}, ""));
  auto tracer = provider->GetTracer("t", "1", "");
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kSpansPerThread; ++i) tracer->StartSpan("s", {}, {}, {})->End();
    });
  }
  for (auto& t : threads) t.join();
  // The provider's destructor shuts the processor down, so this must come before the log is read.
  // The local processor pointer keeps the object alive for DroppedSpans below.
  provider.reset();
  std::set<SpanId> ids;
  for (const auto& span : log->spans) ids.insert(span.context.span_id);
  // A set keeps one copy of each id, so the sizes differ as soon as one span was exported twice.
  EXPECT_EQ(ids.size(), log->spans.size());
  // 16 threads times 3000 spans gives 48000, to be split exactly between exported and dropped.
  EXPECT_EQ(log->spans.size() + processor->DroppedSpans(), size_t{kThreads * kSpansPerThread});
  // Without this check, a run that dropped all 48000 spans would still satisfy the sum.
  EXPECT_GT(log->spans.size(), 0u);
}

}  // namespace
}  // namespace trace
}  // namespace wft
}  // namespace kova
