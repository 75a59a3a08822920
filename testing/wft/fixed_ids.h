// Test helper: chooses the ids of the spans that OTelTrace tracers built while it lives start
// (through libkova-wft's id seam). The given trace ids and span ids are handed out in order;
// once a list is used up, ids count up from 0x1000 in their last bytes (never zero). Restores random
// ids on destruction.
// Threads: the ids may be drawn from any thread; one object at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "wft/otel_ids.h"

namespace kova {
namespace testing {

class ScopedOTelIds {
 public:
  ScopedOTelIds(std::vector<wft::OTelTraceIdBytes> trace_ids, std::vector<wft::OTelSpanIdBytes> span_ids);
  ~ScopedOTelIds();
  ScopedOTelIds(const ScopedOTelIds&) = delete;
  ScopedOTelIds& operator=(const ScopedOTelIds&) = delete;

 private:
  struct State {
    std::mutex mutex;
    std::vector<wft::OTelTraceIdBytes> trace_ids;
    std::vector<wft::OTelSpanIdBytes> span_ids;
    size_t next_trace = 0;
    size_t next_span = 0;
    uint64_t counter = 0;
  };
  std::shared_ptr<State> state_;
};

}  // namespace testing
}  // namespace kova
