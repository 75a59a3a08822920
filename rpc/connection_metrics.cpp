/*
 * Records queue and round-trip figures for a connection in a total, in an optional per-endpoint
 * set and, for queues, per stream priority. ConnectionMetrics holds the shared total and endpoint
 * sets and hands out one queue recorder per priority. A recorder passes each enqueue and dequeue
 * to the total, its own priority's stats and the endpoint if there is one.
 */
#include "rpc/connection_metrics.h"

#include <stdexcept>
#include <string>

#include "common/string_format.h"

namespace kova {
namespace rpc {
namespace {

metrics::tags PriorityTag(RpcStreamPriority priority) {
  return metrics::tags().add("priority", RpcStreamPriorityToCStr(priority));
}

metrics::tags EndpointTag(const net::Endpoint& endpoint) { return metrics::tags().add("ep", endpoint.uri); }

}  // namespace

ConnectionQueueStatsMetrics::ConnectionQueueStatsMetrics(metrics::MetricKey& key, const metrics::tags& tags)
    : QueueMetricsT(key, tags) {}

// The casts are done once here, so that each later update needs just a null test. A null result
// means another QueueMetrics implementation or, for the endpoint, possibly none at all. The
// recorder owns neither target, so both must outlive it.
ConnectionQueueMetrics::ConnectionQueueMetrics(metrics::MetricKey& key, RpcStreamPriority priority,
                                               queue::QueueMetrics& total, queue::QueueMetrics* endpoint)
    : stats(key, PriorityTag(priority)),
      total(total),
      endpoint(endpoint),
      total_stats_(dynamic_cast<queue::detail::QueueMetricsT<>*>(&total)),
      endpoint_stats_(dynamic_cast<queue::detail::QueueMetricsT<>*>(endpoint)) {}

// One clock reading serves all the targets that accept a time, which saves repeated reads and
// gives them the same millisecond. The others get the plain call.
void ConnectionQueueMetrics::enqueue() {
  uint64_t now = ConnectionQueueStatsMetrics::size_counter::now_ms();
  if (total_stats_ != nullptr) {
    total_stats_->enqueue_at(now);
  } else {
    total.enqueue();
  }
  stats.enqueue_at(now);
  // A null endpoint_stats_ does not prove that there is no endpoint, hence the second test.
  if (endpoint_stats_ != nullptr) {
    endpoint_stats_->enqueue_at(now);
  } else if (endpoint != nullptr) {
    endpoint->enqueue();
  }
}

// Picks its targets just as enqueue does, so an item counted in at one place is counted out there
// too.
void ConnectionQueueMetrics::dequeue(std::chrono::nanoseconds waited) {
  uint64_t now = ConnectionQueueStatsMetrics::size_counter::now_ms();
  if (total_stats_ != nullptr) {
    total_stats_->dequeue_at(waited, now);
  } else {
    total.dequeue(waited);
  }
  stats.dequeue_at(waited, now);
  if (endpoint_stats_ != nullptr) {
    endpoint_stats_->dequeue_at(waited, now);
  } else if (endpoint != nullptr) {
    endpoint->dequeue(waited);
  }
}

void ConnectionQueueMetrics::reset(std::size_t count) {
  total.reset(count);
  stats.reset(count);
  if (endpoint != nullptr) endpoint->reset(count);
}

ConnectionQueueMetricsPrioritySet::ConnectionQueueMetricsPrioritySet(metrics::MetricKey& key,
                                                                     queue::QueueMetrics& total,
                                                                     queue::QueueMetrics* endpoint)
    : low(key, RPC_STREAM_PRIORITY_LOW, total, endpoint),
      normal(key, RPC_STREAM_PRIORITY_NORMAL, total, endpoint),
      high(key, RPC_STREAM_PRIORITY_HIGH, total, endpoint),
      quillon(key, RPC_STREAM_PRIORITY_QUILLON, total, endpoint) {}

ConnectionQueueMetrics& ConnectionQueueMetricsPrioritySet::operator[](RpcStreamPriority priority) {
  switch (priority) {
    case RPC_STREAM_PRIORITY_LOW: return low;
    case RPC_STREAM_PRIORITY_NORMAL: return normal;
    case RPC_STREAM_PRIORITY_HIGH: return high;
    case RPC_STREAM_PRIORITY_QUILLON: return quillon;
  }
  // Reached when the value is none of the four enumerators, such as a number cast to the enum.
  throw std::out_of_range(string_format("Invalid RpcStreamPriority %i", static_cast<int>(priority)));
}

ConnectionAggregateMetrics::ConnectionAggregateMetrics(metrics::MetricKey& key, const metrics::tags& tags)
    : rtt(key.key("rtt"), tags) {}

// Zero and negative times are recorded as 0. Without the test, -5 would become
// 18446744073709551611 in the unsigned cast.
void ConnectionAggregateMetrics::report_rtt(const std::chrono::microseconds& value) {
  rtt->update(value.count() > 0 ? static_cast<uint64_t>(value.count()) : 0);
}

ConnectionTotalMetrics::ConnectionTotalMetrics(metrics::MetricKey& key)
    : ConnectionAggregateMetrics(key, metrics::tags()), queue(*key.key("queue"), metrics::tags()) {}

ConnectionEndpointMetrics::ConnectionEndpointMetrics(metrics::MetricKey& key, const net::Endpoint& endpoint)
    : ConnectionAggregateMetrics(key, EndpointTag(endpoint)), queue(*key.key("queue"), EndpointTag(endpoint)) {}

// total must not be null, as its queue is taken here, while endpoint may be. The queues refer into
// both objects, which the stored shared pointers keep alive.
ConnectionMetrics::ConnectionMetrics(metrics::MetricKey& key, const boost::shared_ptr<ConnectionTotalMetrics>& total,
                                     const boost::shared_ptr<ConnectionEndpointMetrics>& endpoint)
    : total(total), endpoint(endpoint), queues(*key.key("queue"), total->queue, endpoint ? &endpoint->queue : nullptr) {}

ConnectionQueueMetrics& ConnectionMetrics::GetStreamQueueMetrics(RpcStreamPriority priority) {
  return queues[priority];
}

void ConnectionMetrics::report_rtt(const std::chrono::microseconds& rtt) {
  total->report_rtt(rtt);
  if (endpoint) endpoint->report_rtt(rtt);
}

}  // namespace rpc
}  // namespace kova
