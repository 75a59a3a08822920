// Tracer provider, tracer and span of the tracing layer. A provider owns one span processor and
// a resource and is never installed process-wide; its tracers start spans, every one recorded
// and sampled (there is no sampler). A span without a valid explicit parent starts a new trace.
// Ending a span hands its record to the processor; a span shares the ownership of that
// processor, so a span still open when its provider goes stays valid and, ended later, is
// counted as dropped by the (then shut down) processor.
// Threads: providers and tracers may be used from any number of threads at once. A span is
// used by one thread at a time. Destroying the provider shuts its processor down, waiting at
// most 5 s for queued spans to be exported.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wft/trace/attribute_value.h"
#include "wft/trace/span_context.h"
#include "wft/trace/span_data.h"
#include "wft/trace/span_processor.h"

#pragma GCC visibility push(hidden)

namespace kova {
namespace wft {
namespace trace {

using AttributeInit = std::vector<std::pair<std::string_view, AttributeValue>>;

struct StartSpanOptions {
  // The span's parent; without one (or with an invalid one) the span starts a new trace.
  std::optional<SpanContext> parent;
};

class Span {
  struct Key {};  // only Tracer makes spans

 public:
  Span(Key, std::shared_ptr<SpanProcessor> processor, std::unique_ptr<SpanData> data);
  ~Span();  // ends the span when it is still open
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  // Sets key to value (a copy); a key set again keeps its place and takes the new value.
  void SetAttribute(std::string_view key, const AttributeValue& value);
  void AddEvent(std::string_view name, std::chrono::system_clock::time_point time, const AttributeInit& attributes);
  // Ends the span now and hands its record to the processor; later calls do nothing, and
  // changes after the end are ignored.
  void End();
  const SpanContext& GetContext() const { return context_; }

 private:
  friend class Tracer;

  std::shared_ptr<SpanProcessor> processor_;
  std::unique_ptr<SpanData> data_;  // null once ended
  SpanContext context_;
  std::chrono::steady_clock::time_point steady_start_;
};

class Tracer {
 public:
  Tracer(std::shared_ptr<SpanProcessor> processor, std::shared_ptr<const InstrumentationScope> scope,
         std::shared_ptr<IdGenerator> ids);

  // Never null.
  std::shared_ptr<Span> StartSpan(std::string_view name, const AttributeInit& attributes,
                                  const std::vector<SpanContext>& links, const StartSpanOptions& options);

 private:
  std::shared_ptr<SpanProcessor> processor_;
  std::shared_ptr<const InstrumentationScope> scope_;
  std::shared_ptr<IdGenerator> ids_;
};

class TracerProvider {
 public:
  // processor must not be null; ids defaults to DefaultIdGenerator().
  TracerProvider(std::shared_ptr<SpanProcessor> processor, std::shared_ptr<const Resource> resource,
                 std::shared_ptr<IdGenerator> ids = nullptr);
  ~TracerProvider();  // processor Shutdown(5 s)
  TracerProvider(const TracerProvider&) = delete;
  TracerProvider& operator=(const TracerProvider&) = delete;

  std::shared_ptr<Tracer> GetTracer(const std::string& name, const std::string& version,
                                    const std::string& schema_url);
  const std::shared_ptr<SpanProcessor>& processor() const { return processor_; }

 private:
  std::shared_ptr<SpanProcessor> processor_;
  std::shared_ptr<const Resource> resource_;
  std::shared_ptr<IdGenerator> ids_;
};

}  // namespace trace
}  // namespace wft
}  // namespace kova

#pragma GCC visibility pop
