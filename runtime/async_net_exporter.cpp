/*
 * Turns reports into frames and pushes them through a single outgoing connection, driven by a
 * state machine guarded by mutex_. Process serializes and queues, and SendNext starts a write once
 * the state is Connected and no write is pending; the completion reaches WriteCallback, which
 * either calls SendNext again or enters Reconnect. A lost or refused connection goes through
 * ScheduleReconnectLocked to a timer whose handler calls Connect again. A boost::shared_ptr must
 * own the object before Connect or a write starts, because the callbacks are built from
 * shared_from_this.
 */
#include "runtime/async_net_exporter.h"

#include <chrono>

#include <boost/asio/error.hpp>
#include <boost/property_tree/ptree.hpp>

#include "common/string_format.h"
#include "metrics/log.h"
#include "ostrim/kova/metrics.pb.h"

namespace kova {
namespace metrics {

const char* AsyncNetExporterStateToCStr(AsyncNetExporter::State state) {
  switch (state) {
    case AsyncNetExporter::State::Init: return "Init";
    case AsyncNetExporter::State::Connecting: return "Connecting";
    case AsyncNetExporter::State::Connected: return "Connected";
    case AsyncNetExporter::State::Reconnecting: return "Reconnecting";
    case AsyncNetExporter::State::Inactive: return "Inactive";
  }
  // Reached by a value cast from outside the enum; with no default label, a compiler can warn when
  // a new state has no case.
  return "<AsyncNetExporter::State::INVALID>";
}

AsyncNetExporter::Options::Options() : endpoint(std::string()) { init(); }

// Delegating first fills in the defaults; the retry policy and conn_options are not read from the
// tree and keep theirs.
AsyncNetExporter::Options::Options(const boost::property_tree::ptree& tree) : Options() {
  endpoint = kova::net::Endpoint(tree.get<std::string>("endpoint", std::string()));
  // get_optional is empty for a missing and for an unconvertible number alike, so both leave the
  // default of 5.
  if (boost::optional<size_t> size = tree.get_optional<size_t>("max_report_queue_size")) max_report_queue_size = *size;
}

void AsyncNetExporter::Options::init() {
  retry_policy = kova::RetryPolicy(std::chrono::milliseconds(5000), std::chrono::milliseconds(60000), 2.0,
                                   kova::RetryPolicy::kUnlimited);
  max_report_queue_size = 5;
}

bool AsyncNetExporter::Options::valid() const { return !endpoint.uri.empty() && max_report_queue_size > 1; }

std::string AsyncNetExporter::Options::to_string() const {
  return string_format("{ endpoint:'%s', conn_options:%s, max_report_queue_size:%zu }", endpoint.uri.c_str(),
                       conn_options.to_string().c_str(), max_report_queue_size);
}

// Opens no connection: shared_from_this cannot work until a shared_ptr owns the object, so Connect
// is a separate call.
AsyncNetExporter::AsyncNetExporter(const std::string& name, const Options& options, kova::TimerFactory& timers,
                                   kova::net::NetProvider& net, MetricKey& key, const tags& tags)
    : timers_(timers),
      net_(net),
      name_(name),
      options_(options),
      stats_(key, tags),
      data_written_(key.key("data/written"), tags),
      connect_errors_(key.key("connection/connect/errors"), tags),
      write_errors_(key.key("connection/write/errors"), tags),
      write_ok_(key.key("connection/write/ok"), tags),
      queue_(ExporterQueueMetrics(*key.key("queue"), tags)),
      retry_(options.retry_policy) {
  KOVA_METRICS_LOG(kova::log_level::kInfo).put("%s configured with %s", name_.c_str(), options_.to_string().c_str());
}

AsyncNetExporter::~AsyncNetExporter() {
  KOVA_METRICS_LOG(kova::log_level::kDebug).put("%s destroyed", name_.c_str());
  // Declared outside the locked block, so both references are dropped after mutex_ is released.
  boost::shared_ptr<kova::Timer> timer;
  boost::shared_ptr<kova::net::Connection> connection;
  {
    boost::mutex::scoped_lock lock(mutex_);
    timer.swap(reconnect_timer_);
    connection.swap(connection_);
  }
  // Dropping the last reference stops a timer that has not fired yet.
}

AsyncNetExporter::State AsyncNetExporter::state() const {
  boost::mutex::scoped_lock lock(mutex_);
  return state_;
}

void AsyncNetExporter::Process(const ::ostrim::kova::metrics::MetricsReportMsg& report) {
  {
    // Saves the cost of serializing once the exporter has given up; a report skipped here changes
    // no counter.
    boost::mutex::scoped_lock lock(mutex_);
    if (state_ == State::Inactive) {
      KOVA_METRICS_LOG(kova::log_level::kDebug)
          .put("%s Send - skipping report in %s state", name_.c_str(), AsyncNetExporterStateToCStr(state_));
      return;
    }
  }
  KOVA_METRICS_LOG(kova::log_level::kDebug).put("%s processing report", name_.c_str());
  boost::intrusive_ptr<kova::SharedBuffer> buffer = serialize(report);
  // Null also covers a report that yields no output, as when GulvaneExporter finds no line to
  // write.
  if (!buffer) {
    ++*stats_.report_dropped;
    KOVA_METRICS_LOG(kova::log_level::kError).tag("errorCode:MXLIB301").put("%s failed to serialize report", name_.c_str());
    return;
  }
  // Counts a serialized report, not a delivered one; report_submitted follows in WriteCallback,
  // and a frame discarded from the queue never gets there.
  ++*stats_.report_processed;
  Send(buffer);
}

void AsyncNetExporter::Send(const boost::intrusive_ptr<kova::SharedBuffer>& buffer) {
  KOVA_METRICS_LOG(kova::log_level::kDebug).put("%s Send(%zu)", name_.c_str(), buffer->size());
  {
    boost::mutex::scoped_lock lock(mutex_);
    KOVA_METRICS_LOG(kova::log_level::kDebug).put("%s Send - pushing new frame into the queue", name_.c_str());
    queue_.push(buffer);
    // With a limit of 5, a sixth push makes the size 6 and one pop discards the oldest frame. A
    // frame being written has already left the queue and does not count towards the limit.
    while (queue_.size() > options_.max_report_queue_size) {
      KOVA_METRICS_LOG(kova::log_level::kDebug).put("%s Send - discarding frame from the queue", name_.c_str());
      boost::intrusive_ptr<kova::SharedBuffer> dropped;
      queue_.pop(dropped);
    }
  }
  SendNext();
}

// Called after a push, a finished write and a successful connect. Returning early loses nothing,
// because the frame stays queued until one of those events calls again.
void AsyncNetExporter::SendNext() {
  KOVA_METRICS_LOG(kova::log_level::kTrace).put("%s SendNext", name_.c_str());
  boost::intrusive_ptr<kova::SharedBuffer> frame;
  boost::shared_ptr<kova::net::Connection> connection;
  {
    boost::mutex::scoped_lock lock(mutex_);
    if (state_ != State::Connected) {
      KOVA_METRICS_LOG(kova::log_level::kDebug)
          .put("%s SendNext - skipping in %s state", name_.c_str(), AsyncNetExporterStateToCStr(state_));
      return;
    }
    if (!connection_) {
      KOVA_METRICS_LOG(kova::log_level::kDebug).put("%s SendNext - no connection", name_.c_str());
      return;
    }
    if (queue_.empty()) {
      KOVA_METRICS_LOG(kova::log_level::kDebug).put("%s SendNext - skipping - empty queue", name_.c_str());
      return;
    }
    if (write_pending_) {
      KOVA_METRICS_LOG(kova::log_level::kDebug).put("%s SendNext - skipping - waiting for write callback", name_.c_str());
      return;
    }
    KOVA_METRICS_LOG(kova::log_level::kDebug).put("%s SendNext - popping next frame out of the queue", name_.c_str());
    queue_.pop(frame);
    // Set under the same lock as the pop, so two threads cannot both start a write.
    write_pending_ = true;
    // The local copy keeps the connection alive for the Write below even if Reconnect clears
    // connection_ after the lock is released.
    connection = connection_;
  }
  KOVA_METRICS_LOG(kova::log_level::kDebug).put("%s SendNext - sending frame with %zu bytes", name_.c_str(), frame->size());
  // A strong reference, unlike in Connect: the exporter stays alive for as long as the write
  // callback is held.
  boost::shared_ptr<AsyncNetExporter> self = shared_from_this();
  connection->Write(boost::intrusive_ptr<const kova::SharedBuffer>(frame),
                    [self](const boost::system::error_code& ec, size_t bytes) { self->WriteCallback(ec, bytes); });
}

void AsyncNetExporter::WriteCallback(const boost::system::error_code& ec, size_t bytes_written) {
  KOVA_METRICS_LOG(kova::log_level::kDebug)
      .put("%s WriteCallback(status: %i-%s, bytes_written: %zu)", name_.c_str(), ec.value(), ec.message().c_str(),
           bytes_written);
  if (ec) {
    ++*write_errors_;
  } else {
    ++*stats_.report_submitted;
    ++*write_ok_;
    data_written_->update(bytes_written);
  }
  {
    // Cleared on failure too; otherwise SendNext would skip every frame on the next connection. It
    // must also come before the SendNext below.
    boost::mutex::scoped_lock lock(mutex_);
    write_pending_ = false;
  }
  if (ec) {
    // End of file means the peer closed the connection, so it is logged quietly, but it still
    // counts as a write error and leads to a reconnect.
    const bool eof = ec == boost::asio::error::eof;
    KOVA_METRICS_LOG(eof ? kova::log_level::kDebug : kova::log_level::kWarning)
        .put("%s WriteCallback - closing connection (error: %i-%s)", name_.c_str(), ec.value(), ec.message().c_str());
    // A write can only start after a successful connect, so the back-off begins again from its
    // first delay.
    Reconnect(true);
    return;
  }
  SendNext();
}

void AsyncNetExporter::Connect() {
  KOVA_METRICS_LOG(kova::log_level::kDebug).put("%s restarting", name_.c_str());
  // Made before the lock is taken; if the state check below fails, the new connection is simply
  // released on return.
  kova::result<boost::shared_ptr<kova::net::Connection>> made =
      net_.transport().NewConnection(options_.endpoint, options_.conn_options);
  boost::shared_ptr<kova::net::Connection> connection;
  {
    boost::mutex::scoped_lock lock(mutex_);
    // Checked first: only a connect that belongs here may arm the reconnect timer.
    if (state_ != State::Init && state_ != State::Reconnecting) {
      KOVA_METRICS_LOG(kova::log_level::kError)
          .tag("errorCode:MXLIB300")
          .put("%s Connect() must not be called in %s state", name_.c_str(), AsyncNetExporterStateToCStr(state_));
      return;
    }
    if (!made.has_value()) {
      KOVA_METRICS_LOG(kova::log_level::kError)
          .tag("errorCode:MXLIB702")
          .put("%s Couldn't get connection: %s", name_.c_str(), made.error_message().c_str());
      ++*connect_errors_;
      // Called directly because mutex_ is already held and Reconnect would lock it again;
      // Reconnect also rejects the Init and Reconnecting states that are possible here.
      ScheduleReconnectLocked();
      return;
    }
    connection = made.get_impl();
    // Set before the connect starts, so that ConnectHandler finds Connecting however soon it runs.
    state_ = State::Connecting;
    connection_ = connection;
  }
  // A weak reference, so a pending connect does not keep the exporter alive; the name is copied so
  // that ConnectHandler_ can still log it after destruction.
  boost::weak_ptr<AsyncNetExporter> self = shared_from_this();
  std::string name = name_;
  connection->Connect([self, name](const boost::system::error_code& ec) { ConnectHandler_(self, name, ec); });
}

void AsyncNetExporter::ConnectHandler_(const boost::weak_ptr<AsyncNetExporter>& self, const std::string& name,
                                       const boost::system::error_code& ec) {
  if (boost::shared_ptr<AsyncNetExporter> exporter = self.lock()) {
    exporter->ConnectHandler(ec);
  } else {
    KOVA_METRICS_LOG(kova::log_level::kDebug).put("%s ignoring ConnectHandler - already destroyed", name.c_str());
  }
}

void AsyncNetExporter::ReconnectHandler_(const boost::weak_ptr<AsyncNetExporter>& self, const std::string& name) {
  if (boost::shared_ptr<AsyncNetExporter> exporter = self.lock()) {
    exporter->ReconnectHandler();
  } else {
    KOVA_METRICS_LOG(kova::log_level::kDebug).put("%s ignoring ReconnectHandler - already destroyed", name.c_str());
  }
}

void AsyncNetExporter::ConnectHandler(const boost::system::error_code& ec) {
  KOVA_METRICS_LOG(kova::log_level::kDebug)
      .put("%s ConnectHandler(status: %i-%s)", name_.c_str(), ec.value(), ec.message().c_str());
  if (ec) {
    // Keeps the current retry_, so repeated connect failures move on through the back-off instead
    // of restarting it.
    Reconnect(false);
    return;
  }
  {
    boost::mutex::scoped_lock lock(mutex_);
    if (state_ != State::Connecting) {
      KOVA_METRICS_LOG(kova::log_level::kDebug)
          .put("%s ignoring ConnectHandler in %s state", name_.c_str(), AsyncNetExporterStateToCStr(state_));
      return;
    }
    state_ = State::Connected;
  }
  // Starts draining the frames that were queued while there was no connection.
  SendNext();
}

void AsyncNetExporter::Reconnect(bool reset) {
  KOVA_METRICS_LOG(kova::log_level::kDebug).put("%s reconnecting", name_.c_str());
  // Also reached after a failed write, which therefore raises both write_errors_ and
  // connect_errors_.
  ++*connect_errors_;
  // Declared before the lock, so it is destroyed after it: the old connection is let go with
  // mutex_ already released.
  boost::shared_ptr<kova::net::Connection> released;
  boost::mutex::scoped_lock lock(mutex_);
  released.swap(connection_);
  if (state_ == State::Connecting || state_ == State::Connected) {
    if (reset) retry_ = options_.retry_policy;
    ScheduleReconnectLocked();
    return;
  }
  KOVA_METRICS_LOG(kova::log_level::kError)
      .tag("errorCode:MXLIB300")
      .put("%s Reconnect() must not be called in %s state", name_.c_str(), AsyncNetExporterStateToCStr(state_));
}

void AsyncNetExporter::ScheduleReconnectLocked() {
  const std::chrono::milliseconds delay = retry_.NextDelay();
  // A negative delay means the policy allows no further attempt. Connect accepts only Init and
  // Reconnecting, so Inactive is final and the queued frames are dropped.
  if (delay.count() < 0) {
    KOVA_METRICS_LOG(kova::log_level::kDebug).put("%s won't reconnect due to reconnect policy", name_.c_str());
    state_ = State::Inactive;
    queue_.reset();
    return;
  }
  state_ = State::Reconnecting;
  boost::weak_ptr<AsyncNetExporter> self = shared_from_this();
  std::string name = name_;
  // The caller still holds mutex_, so a handler firing at once on the timer's thread waits until
  // reconnect_timer_ is assigned before it resets it.
  reconnect_timer_ = timers_.Schedule(std::chrono::duration_cast<std::chrono::nanoseconds>(delay),
                                      [self, name] { ReconnectHandler_(self, name); });
}

void AsyncNetExporter::ReconnectHandler() {
  {
    boost::mutex::scoped_lock lock(mutex_);
    reconnect_timer_.reset();
    if (state_ != State::Reconnecting) {
      KOVA_METRICS_LOG(kova::log_level::kDebug)
          .put("%s ignoring ReconnectHandler in %s state", name_.c_str(), AsyncNetExporterStateToCStr(state_));
      return;
    }
  }
  // Called outside the block because Connect locks mutex_ itself; the state is still Reconnecting,
  // which Connect accepts.
  Connect();
}

}  // namespace metrics
}  // namespace kova
