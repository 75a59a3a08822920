/*
 * Passes id conversions on to the tracing layer and lets tests replace the generator of new ids.
 * An installed source is wrapped in an adapter that the layer shares.
 */
#include "wft/otel_ids.h"

#include <memory>

#include "wft/trace/span_context.h"

namespace kova {
namespace wft {
namespace {

class SourceIdGenerator : public trace::IdGenerator {
 public:
  explicit SourceIdGenerator(OTelIdSource source) : source_(std::move(source)) {}
  // No lock is taken around the source, so its functions must cope with concurrent calls.
  trace::TraceId NewTraceId() override { return source_.trace_id(); }
  trace::SpanId NewSpanId() override { return source_.span_id(); }

 private:
  OTelIdSource source_;
};

}  // namespace

void OTelTraceIdToWords(const OTelTraceIdBytes& id, uint64_t* high, uint64_t* low) {
  *high = trace::TraceIdHigh(id);
  *low = trace::TraceIdLow(id);
}

OTelTraceIdBytes OTelTraceIdFromWords(uint64_t high, uint64_t low) { return trace::TraceIdFromWords(high, low); }

uint64_t OTelSpanIdToWord(const OTelSpanIdBytes& id) { return trace::SpanIdWord(id); }

OTelSpanIdBytes OTelSpanIdFromWord(uint64_t word) { return trace::SpanIdFromWord(word); }

void SetOTelIdSourceForTesting(OTelIdSource source) {
  // A source with one function missing counts as empty, since calling an unset std::function would
  // throw when a span starts.
  if (!source.trace_id || !source.span_id) {
    trace::SetDefaultIdGenerator(nullptr);
    return;
  }
  trace::SetDefaultIdGenerator(std::make_shared<SourceIdGenerator>(std::move(source)));
}

}  // namespace wft
}  // namespace kova
