// What one RPC connection counts under "/kova/rpc/connection": round-trip times ("rtt") and,
// for each of its four transmit queues, the queue statistics ("queue/..."). Every statistic
// exists for all connections (untagged), per stream priority (tag priority=low ... quillon,
// queues only) and, when enabled, per remote endpoint (tag ep=<uri>). Connections share the
// counters: handles on the same key and tags reach the same value.
// Threads: the objects are not changed after construction; their calls take only counter spin
// locks. Construction throws std::runtime_error (logged with MXLIB200) when a key holds a value
// of another class; GetStreamQueueMetrics throws std::out_of_range for an unknown priority.
#pragma once

#include <chrono>
#include <cstddef>

#include <boost/shared_ptr.hpp>

#include "common/queue/queue_metrics.h"
#include "metrics/metric.h"
#include "metrics/metric_key.h"
#include "metrics/tags.h"
#include "net/endpoint.h"
#include "rpc/queue_stats_metrics.h"
#include "rpc/rpc_counters.h"
#include "rpc/stream_info.h"

namespace kova {
namespace rpc {

// Queue statistics on a key with the given tags.
class ConnectionQueueStatsMetrics : public queue::detail::QueueMetricsT<> {
 public:
  ConnectionQueueStatsMetrics(metrics::MetricKey& key, const metrics::tags& tags);
};

// The statistics of one priority's queue of one connection: its priority instance, and the
// all-connections and (when not null) the endpoint statistics given.
class ConnectionQueueMetrics : public queue::QueueMetrics {
 public:
  ConnectionQueueMetrics(metrics::MetricKey& key, RpcStreamPriority priority, queue::QueueMetrics& total,
                         queue::QueueMetrics* endpoint);

  void enqueue() override;
  void dequeue(std::chrono::nanoseconds waited) override;
  void reset(std::size_t count) override;

  ConnectionQueueStatsMetrics stats;  // tagged priority=<name>
  queue::QueueMetrics& total;
  queue::QueueMetrics* endpoint;  // null when per-endpoint statistics are off

 private:
  // total and endpoint when they are queue statistics: the three levels then change at one
  // clock reading instead of three.
  queue::detail::QueueMetricsT<>* total_stats_;
  queue::detail::QueueMetricsT<>* endpoint_stats_;
};

// One ConnectionQueueMetrics per priority, over one key and one pair of total and endpoint
// statistics.
class ConnectionQueueMetricsPrioritySet {
 public:
  ConnectionQueueMetricsPrioritySet(metrics::MetricKey& key, queue::QueueMetrics& total,
                                    queue::QueueMetrics* endpoint);

  // Throws std::out_of_range "Invalid RpcStreamPriority <n>" for anything but 32, 64, 96, 127.
  ConnectionQueueMetrics& operator[](RpcStreamPriority priority);

  ConnectionQueueMetrics low;      // 32
  ConnectionQueueMetrics normal;   // 64
  ConnectionQueueMetrics high;     // 96
  ConnectionQueueMetrics quillon;  // 127
};

// Round-trip times on the key's child "rtt" with the given tags.
class ConnectionAggregateMetrics {
 public:
  ConnectionAggregateMetrics(metrics::MetricKey& key, const metrics::tags& tags);

  // One rtt sample of that many microseconds (negative counts as 0).
  void report_rtt(const std::chrono::microseconds& rtt);

  metrics::Metric<metrics::HistoricalLatencyCounterT> rtt;
};

// The all-connections statistics: untagged rtt and queue.
class ConnectionTotalMetrics : public ConnectionAggregateMetrics {
 public:
  explicit ConnectionTotalMetrics(metrics::MetricKey& key);

  ConnectionQueueStatsMetrics queue;
};

// The statistics of one remote endpoint: rtt and queue tagged ep=<uri>.
class ConnectionEndpointMetrics : public ConnectionAggregateMetrics {
 public:
  ConnectionEndpointMetrics(metrics::MetricKey& key, const net::Endpoint& endpoint);

  ConnectionQueueStatsMetrics queue;
};

// One connection's view: the shared totals, its endpoint's statistics (or null) and its four
// priority queues.
class ConnectionMetrics {
 public:
  ConnectionMetrics(metrics::MetricKey& key, const boost::shared_ptr<ConnectionTotalMetrics>& total,
                    const boost::shared_ptr<ConnectionEndpointMetrics>& endpoint);

  // The statistics the transmit queue of `priority` reports to; throws std::out_of_range
  // "Invalid RpcStreamPriority <n>" for anything but 32, 64, 96 and 127.
  ConnectionQueueMetrics& GetStreamQueueMetrics(RpcStreamPriority priority);
  // To the totals, then to the endpoint's statistics when there are any.
  void report_rtt(const std::chrono::microseconds& rtt);

  boost::shared_ptr<ConnectionTotalMetrics> total;
  boost::shared_ptr<ConnectionEndpointMetrics> endpoint;
  ConnectionQueueMetricsPrioritySet queues;
};

}  // namespace rpc
}  // namespace kova
