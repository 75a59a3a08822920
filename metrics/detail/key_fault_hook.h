// Test seam: when set, ~MetricKey calls this first, inside its guarded section, so tests can
// make the destructor's failure path run. Never set outside tests.
#pragma once

namespace kova {
namespace metrics {
namespace detail {
extern void (*key_destructor_fault_hook)();
}  // namespace detail
}  // namespace metrics
}  // namespace kova
