// kova::metrics::RpcPublisher: a publisher of the metric registry that turns every report into
// one MetricsReportMsg and streams it on a long-lived Report call to the metrics collector
// service. It keeps a connection to the collector's endpoint, asks for a collector stub by
// service name, restarts the call when it ends, asks for a new stub when the stream goes down
// and queues a few reports while no call is active. The runtime provider creates one per "rpc"
// entry through RegistryPostInitConfigure (registry_post_init_configure.h).
// Failure: nothing throws after construction; every RPC failure leads to a retry on a back-off.
// Threads: the registry builds reports on its reporting thread without a lock; RPC callbacks
// (user dispatcher) and timers (the given timer factory) take the publisher's mutex. Destroy it
// only once the user dispatcher no longer runs the publisher's call (the registry drops its
// publishers after the provider stopped it).
#pragma once

#include <boost/shared_ptr.hpp>

#include "common/timer.h"
#include "metrics/publisher.h"
#include "metrics/serializer.h"
#include "rpc/kova_rpc_provider.h"
#include "runtime/rpc_publisher_options.h"

namespace ostrim {
namespace kova {
namespace metrics {
class MetricValueMsg;
}  // namespace metrics
}  // namespace kova
}  // namespace ostrim

namespace kova {
namespace metrics {

class RpcPublisher : public Publisher {
 public:
  class impl;
  friend struct RpcPublisherTestAccess;

  // Named "rpc"; starts connecting and asking for a stub at once.
  RpcPublisher(TimerFactory& timers, rpc::KovaRpcProvider& rpc, const RpcPublisherOptions& options);
  ~RpcPublisher() override;

 private:
  Reporter* ReportImpl() override;

  boost::shared_ptr<impl> impl_;
};

// Copies one key's record into a report value: the type always, the epoch, units and text when
// present, the instance tags whose "=" stands at index 2 or later with something after it, and
// every aggregate the record holds (unsigned last, minimum and maximum as doubles).
void parseReportValue(const MetricData& data, ::ostrim::kova::metrics::MetricValueMsg& value);

}  // namespace metrics
}  // namespace kova
