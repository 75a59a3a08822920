/*
 * Copies the counters with relaxed atomics, which keep each value whole but order nothing between
 * them.
 */
#include "wft/workflow_stats.h"

namespace kova {
namespace wft {

// The copy constructor comes through here too, so a counter missing from this list would be zero
// in a new copy.
WorkflowStats& WorkflowStats::operator=(const WorkflowStats& other) {
  constexpr auto relaxed = std::memory_order_relaxed;
  total_req_num.store(other.total_req_num.load(relaxed), relaxed);
  start_span_err_num.store(other.start_span_err_num.load(relaxed), relaxed);
  no_parent_err_num.store(other.no_parent_err_num.load(relaxed), relaxed);
  invalid_trace_ctx_err_num.store(other.invalid_trace_ctx_err_num.load(relaxed), relaxed);
  sample_out_num.store(other.sample_out_num.load(relaxed), relaxed);
  batch_span_num.store(other.batch_span_num.load(relaxed), relaxed);
  low_trace_lvl_num.store(other.low_trace_lvl_num.load(relaxed), relaxed);
  return *this;
}

}  // namespace wft
}  // namespace kova
