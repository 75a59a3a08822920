// Outcome counters of the tracing scopes: one record counts root-span scopes, one all others.
// Threads: any thread increments a counter with fetch_add(1, std::memory_order_relaxed), no lock;
// a copy loads each counter on its own, so it is a snapshot of each, not of the seven together.
#pragma once

#include <atomic>
#include <cstdint>

namespace kova {
namespace wft {

struct WorkflowStats {
  WorkflowStats() = default;
  WorkflowStats(const WorkflowStats& other) { *this = other; }
  WorkflowStats& operator=(const WorkflowStats& other);

  std::atomic<uint64_t> total_req_num{0};
  std::atomic<uint64_t> start_span_err_num{0};
  std::atomic<uint64_t> no_parent_err_num{0};
  std::atomic<uint64_t> invalid_trace_ctx_err_num{0};
  std::atomic<uint64_t> sample_out_num{0};
  std::atomic<uint64_t> batch_span_num{0};
  std::atomic<uint64_t> low_trace_lvl_num{0};
};

}  // namespace wft
}  // namespace kova
