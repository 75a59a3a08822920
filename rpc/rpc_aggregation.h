// Aggregation kinds that only the RPC connection statistics use: the time-weighted average of a
// queue level and the 95th and 99th percentiles of queue waiting times, with the aggregator sets
// of the RPC counters (rpc_counters.h). Their standard traits hooks do nothing; the counters
// drive them with the extra steps below, because those need the counter's clock or reservoir.
// Threads: data only; the counters call these under their spin lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>

#include "metrics/aggregation.h"

namespace kova {
namespace metrics {
namespace aggregation {

// Level x time of a queue: the level holds from one change to the next; the window's
// average adds the time since the last change, so a level held all window long counts.
template <>
struct aggregate_traits<sample_time_weighted_avg> {
  template <class Slot>
  static void record(sample_time_weighted_avg&, Slot&, uint64_t) {}
  template <class Slot>
  static void derive(sample_time_weighted_avg&, const Slot&, uint64_t) {}
  // The level carries into the new window; restart() sets its time and clears the sums.
  static void open(sample_time_weighted_avg& fresh, const sample_time_weighted_avg& closed) {
    fresh = closed;
    fresh.accumulated = 0.0;
    fresh.average = 0.0;
  }
  static void reset(sample_time_weighted_avg& d) {
    d.accumulated = 0.0;
    d.average = 0.0;
  }
  static void text(std::ostream& os, const sample_time_weighted_avg& d) { os << "s~twa: " << d.average; }

  // The level becomes `level` at `now_ms`.
  static void change(sample_time_weighted_avg& d, uint64_t level, uint64_t now_ms) {
    d.accumulated += static_cast<double>(d.last_value) * static_cast<double>(elapsed(d, now_ms));
    d.last_change_ms = now_ms;
    d.last_value = level;
  }
  // A window that starts at `now_ms` with `level`.
  static void restart(sample_time_weighted_avg& d, uint64_t level, uint64_t now_ms) {
    d.last_value = level;
    d.last_change_ms = now_ms;
    d.accumulated = 0.0;
    d.average = 0.0;
  }
  // The average over a window of `window_ms` ending at `now_ms`; 0.0 for a window of length 0.
  static void derive_at(sample_time_weighted_avg& d, uint64_t now_ms, uint64_t window_ms) {
    if (window_ms == 0) {
      d.average = 0.0;
      return;
    }
    double held = static_cast<double>(d.last_value) * static_cast<double>(elapsed(d, now_ms));
    d.average = (d.accumulated + held) / static_cast<double>(window_ms);
  }

 private:
  static uint64_t elapsed(const sample_time_weighted_avg& d, uint64_t now_ms) {
    return now_ms > d.last_change_ms ? now_ms - d.last_change_ms : 0;
  }
};

namespace detail {

// The p-th percentile of m ascending samples, interpolated between neighbours; 0.0 when m is 0.
inline double percentile(const uint64_t* sorted, size_t m, double p) {
  if (m == 0) return 0.0;
  double r = static_cast<double>(m + 1) * p;
  size_t k = static_cast<size_t>(r);
  if (k == 0) return static_cast<double>(sorted[0]);
  if (k < m) {
    double low = static_cast<double>(sorted[k - 1]);
    return low + (r - static_cast<double>(k)) * (static_cast<double>(sorted[k]) - low);
  }
  return static_cast<double>(sorted[m - 1]);
}

}  // namespace detail

template <>
struct aggregate_traits<sample_p95_data> : detail::no_derive, detail::per_window<sample_p95_data> {
  template <class Slot>
  static void record(sample_p95_data&, Slot&, uint64_t) {}
  static void derive_from(sample_p95_data& d, const uint64_t* sorted, size_t m) {
    d.percentile = detail::percentile(sorted, m, 0.95);
  }
  static void text(std::ostream& os, const sample_p95_data& d) { os << "s~p95: " << d.percentile; }
};

template <>
struct aggregate_traits<sample_data_p99> : detail::no_derive, detail::per_window<sample_data_p99> {
  template <class Slot>
  static void record(sample_data_p99&, Slot&, uint64_t) {}
  static void derive_from(sample_data_p99& d, const uint64_t* sorted, size_t m) {
    d.percentile = detail::percentile(sorted, m, 0.99);
  }
  static void text(std::ostream& os, const sample_data_p99& d) { os << "s~p99: " << d.percentile; }
};

}  // namespace aggregation

// Round-trip times: per-window samples and values since the counter was created.
struct historical_latency_aggregators
    : aggregation::set<aggregation::sample_num, aggregation::sample_min_max, aggregation::sample_sum,
                       aggregation::sample_avg, aggregation::value_num, aggregation::value_min_max,
                       aggregation::value_sum, aggregation::value_avg> {};

}  // namespace metrics

namespace queue {
namespace detail {

// A queue level: every change is one value; plus its time-weighted average.
struct queue_size_agg
    : metrics::aggregation::set<metrics::aggregation::value_num, metrics::aggregation::value_min_max,
                                metrics::aggregation::sample_num, metrics::aggregation::sample_min_max,
                                metrics::aggregation::sample_time_weighted_avg> {};

// Queue waiting times with their 95th and 99th percentiles.
struct queue_latency_stats_aggregators
    : metrics::aggregation::set<metrics::aggregation::value_num, metrics::aggregation::value_min_max,
                                metrics::aggregation::sample_num, metrics::aggregation::sample_min_max,
                                metrics::aggregation::sample_sum, metrics::aggregation::sample_avg,
                                metrics::aggregation::sample_p95_data, metrics::aggregation::sample_data_p99> {};

}  // namespace detail
}  // namespace queue
}  // namespace kova
