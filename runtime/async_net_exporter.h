// kova::metrics::AsyncNetExporter: the base of exporters that stream serialized reports over
// one outgoing connection. It keeps the newest max_report_queue_size frames while the
// connection is down or busy, sends them oldest first with one write in flight, and reconnects
// with exponential back-off (5 s doubling to 60 s by default) after a failed connect or write.
// Failure: a frame whose write failed is lost; a limited retry policy that runs out makes the
// exporter Inactive for good. Threads: Process on the collector's thread, completions on the
// net provider's dispatcher, the reconnect timer on the timer factory's; one mutex guards the
// state and is never held while serializing, connecting or writing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/property_tree/ptree_fwd.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/weak_ptr.hpp>

#include "common/retry_policy.h"
#include "common/timer.h"
#include "net/connection.h"
#include "net/connection_options.h"
#include "net/endpoint.h"
#include "net/net_provider.h"
#include "runtime/exporter_queue.h"
#include "runtime/metrics_exporter.h"

namespace kova {
namespace metrics {

class AsyncNetExporter : public MetricsExporter, public boost::enable_shared_from_this<AsyncNetExporter> {
 public:
  struct Options {
    Options();
    // "endpoint" and "max_report_queue_size" of the exporter's subtree over the defaults.
    explicit Options(const boost::property_tree::ptree& tree);
    // Default retry policy (5000 ms to 60000 ms, x2, unlimited) and queue size 5.
    void init();

    bool valid() const;  // an endpoint text and max_report_queue_size > 1
    std::string to_string() const;  // "{ endpoint:'...', conn_options:..., max_report_queue_size:5 }"

    kova::net::Endpoint endpoint;
    kova::net::ConnectionOptions conn_options;
    kova::RetryPolicy retry_policy;
    size_t max_report_queue_size = 5;
  };

  enum class State : uint32_t { Init = 0, Connecting = 1, Connected = 2, Reconnecting = 3, Inactive = 4 };

  AsyncNetExporter(const std::string& name, const Options& options, kova::TimerFactory& timers,
                   kova::net::NetProvider& net, MetricKey& key, const tags& tags);
  ~AsyncNetExporter() override;

  // Starts a connection attempt; the collector calls it once after creation.
  void Connect();
  void Process(const ::ostrim::kova::metrics::MetricsReportMsg& report) override;

  State state() const;

 protected:
  const std::string& name() const { return name_; }
  MetricsExporterStats& stats() { return stats_; }

 private:
  void Send(const boost::intrusive_ptr<kova::SharedBuffer>& buffer);
  void SendNext();
  void WriteCallback(const boost::system::error_code& ec, size_t bytes_written);
  static void ConnectHandler_(const boost::weak_ptr<AsyncNetExporter>& self, const std::string& name,
                              const boost::system::error_code& ec);
  static void ReconnectHandler_(const boost::weak_ptr<AsyncNetExporter>& self, const std::string& name);
  void ConnectHandler(const boost::system::error_code& ec);
  void Reconnect(bool reset);
  void ReconnectHandler();
  // With mutex_ held: the next delay from retry_, arming the timer or going Inactive.
  void ScheduleReconnectLocked();

  kova::TimerFactory& timers_;
  kova::net::NetProvider& net_;
  const std::string name_;
  const Options options_;
  MetricsExporterStats stats_;
  Metric<CumulativeSizeCounterT<uint64_t>> data_written_;
  Metric<UnitCounterT<uint64_t>> connect_errors_;
  Metric<UnitCounterT<uint64_t>> write_errors_;
  Metric<UnitCounterT<uint64_t>> write_ok_;
  mutable boost::mutex mutex_;
  State state_ = State::Init;
  bool write_pending_ = false;
  ExporterQueue queue_;
  kova::RetryPolicy retry_;
  boost::shared_ptr<kova::Timer> reconnect_timer_;
  boost::shared_ptr<kova::net::Connection> connection_;
};

// "Init", "Connecting", "Connected", "Reconnecting", "Inactive"; "<AsyncNetExporter::State::INVALID>".
const char* AsyncNetExporterStateToCStr(AsyncNetExporter::State state);

}  // namespace metrics
}  // namespace kova
