/*
 * Replaces the OpenTelemetry id source with two lambdas that replay the given ids, and puts an
 * empty source back on destruction. Both lambdas hold the same State through a shared_ptr, so a
 * copy of one that outlives this object still reads valid data.
 */
#include "testing/wft/fixed_ids.h"

namespace kova {
namespace testing {

ScopedOTelIds::ScopedOTelIds(std::vector<wft::OTelTraceIdBytes> trace_ids, std::vector<wft::OTelSpanIdBytes> span_ids)
    : state_(std::make_shared<State>()) {
  state_->trace_ids = std::move(trace_ids);
  state_->span_ids = std::move(span_ids);
  std::shared_ptr<State> state = state_;
  wft::OTelIdSource source;
  source.trace_id = [state] {
    std::lock_guard<std::mutex> lock(state->mutex);
    if (state->next_trace < state->trace_ids.size()) return state->trace_ids[state->next_trace++];
    // The counter is raised first and shared by both kinds of id: with empty lists, a trace id and
    // then a span id give 0x1001 and 0x1002.
    return wft::OTelTraceIdFromWords(0, 0x1000 + ++state->counter);
  };
  source.span_id = [state] {
    std::lock_guard<std::mutex> lock(state->mutex);
    if (state->next_span < state->span_ids.size()) return state->span_ids[state->next_span++];
    return wft::OTelSpanIdFromWord(0x1000 + ++state->counter);
  };
  wft::SetOTelIdSourceForTesting(std::move(source));
}

ScopedOTelIds::~ScopedOTelIds() { wft::SetOTelIdSourceForTesting({}); }

}  // namespace testing
}  // namespace kova
