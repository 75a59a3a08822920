/*
 * Turns each walk over the metrics into one protobuf report and sends it to the collector service
 * over a long-lived RPC call. RpcPublisher hands out impl as the reporter: Begin prepares the
 * message, pooled KeyReporters fill its key tree, and done_impl writes it to the call or queues
 * it. The message is built without a lock, so walks must not overlap; stub_, call_, queue_ and the
 * timers are shared with callbacks under mutex_. Those callbacks replace a lost stub or restart an
 * ended call after a delay.
 */
#include "runtime/rpc_publisher.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <boost/bind/bind.hpp>
#include <boost/thread/lock_guard.hpp>

#include "metrics/log.h"
#include "rpc/channel_priority.h"
#include "rpc/connection_keeper_builder.h"
#include "rpc/context.h"
#include "rpc/reconnect_policy.h"
#include "rpc/rpc_channel_options.h"
#include "runtime/rpc_publisher_impl.h"

namespace kova {
namespace metrics {

namespace {

using ::ostrim::kova::metrics::MetricKeyMsg;
using ::ostrim::kova::metrics::MetricTagMsg;
using ::ostrim::kova::metrics::MetricValueMsg;

const char kCollectorService[] = "service://ostrim.kova.metrics.MetricsCollector";
const char kClientName[] = "metrics-rpc-publisher";
const int64_t kStubTimeoutMs = 60000;

// Returned by value, so the stub factory, stub_retry_ and call_retry_ each get a policy of their
// own.
kova::RetryPolicy StubBackOff() {
  return kova::RetryPolicy(std::chrono::milliseconds(5000), std::chrono::milliseconds(60000), 2.0,
                           kova::RetryPolicy::kUnlimited);
}

// Falls back to "unknown" when the lookup fails or yields an empty name, so the result is never
// empty.
std::string HostName() {
  // Zero-filled and offered one byte short, so the text stays terminated even if a name fills the
  // other 255 bytes.
  char name[256] = {0};
  if (::gethostname(name, sizeof(name) - 1) != 0) {
    // Saved first, because the logging calls may change errno.
    const int error = errno;
    KOVA_METRICS_LOG(kova::log_level::kDebug)
        .put("Metrics: RpcPublisher - failed to get host name: %i-%s", error, std::strerror(error));
    name[0] = '\0';
  }
  std::string host(name);
  if (host.empty()) host = "unknown";
  return host;
}

}  // namespace

// Sets only the fields the data has; absent optionals and empty strings leave their fields unset.
// Tags are appended, so the message should be a fresh one.
void parseReportValue(const MetricData& data, MetricValueMsg& value) {
  value.set_type(data.type);
  if (data.epoch) value.set_timestamp(static_cast<uint64_t>(data.epoch->count()));
  if (!data.units.empty()) value.set_units(data.units);
  if (!data.str.empty()) value.set_text(data.str);
  if (!data.tags.empty()) {
    // For "host=a,x=1,role=" only the first item becomes a tag: "x" is a one-character key and
    // "role" has no value.
    size_t begin = 0;
    // After a trailing comma begin equals the size; that last empty item is dropped, and the next
    // begin is past the size and ends the loop.
    while (begin <= data.tags.size()) {
      size_t end = data.tags.find(',', begin);
      if (end == std::string::npos) end = data.tags.size();
      // The search can run on into a later item; the test against end rejects such a hit. Only the
      // first '=' splits, so "ab=c=d" gives the key "ab" and the value "c=d".
      const size_t equals = data.tags.find('=', begin);
      // An item is kept only with a key of two characters or more and a non-empty value.
      if (equals != std::string::npos && equals < end && equals - begin >= 2 && equals + 1 < end) {
        MetricTagMsg* tag = value.add_tags();
        tag->set_key(data.tags.substr(begin, equals - begin));
        tag->set_value(data.tags.substr(equals + 1, end - equals - 1));
      }
      begin = end + 1;
    }
  }
  if (data.value_last) value.set_value_last(static_cast<double>(*data.value_last));
  if (data.sample_last) value.set_sample_last(static_cast<double>(*data.sample_last));
  if (data.value_num) value.set_value_num(*data.value_num);
  if (data.value_min_max) {
    value.set_value_min(static_cast<double>(data.value_min_max->min));
    value.set_value_max(static_cast<double>(data.value_min_max->max));
  }
  if (data.value_sum) value.set_value_sum(*data.value_sum);
  if (data.value_avg) value.set_value_avg(*data.value_avg);
  if (data.sample_num) value.set_sample_num(*data.sample_num);
  if (data.sample_min_max) {
    value.set_sample_min(static_cast<double>(data.sample_min_max->min));
    value.set_sample_max(static_cast<double>(data.sample_min_max->max));
  }
  if (data.sample_sum) value.set_sample_sum(*data.sample_sum);
  if (data.sample_avg) value.set_sample_avg(*data.sample_avg);
  if (data.sample_rate) value.set_sample_rate(*data.sample_rate);
  if (data.sample_frequency) value.set_sample_freq(*data.sample_frequency);
  if (data.sample_time_weighted_avg) value.set_sample_twa(data.sample_time_weighted_avg->average);
  if (data.sample_data_p90) value.set_sample_p90(*data.sample_data_p90);
  if (data.sample_p95_data) value.set_sample_p95(*data.sample_p95_data);
  if (data.sample_data_p99) value.set_sample_p99(*data.sample_data_p99);
}

// ---------------------------------------------------------------------------------------------
// RpcPublisher

RpcPublisher::RpcPublisher(TimerFactory& timers, rpc::KovaRpcProvider& rpc, const RpcPublisherOptions& options)
    : Publisher("rpc"), impl_(boost::make_shared<impl>(timers, rpc, options)) {
  // Kept out of impl's constructor because Start calls shared_from_this(), which works only once a
  // shared pointer owns the object.
  impl_->Start();
}

// A callback that has already locked its weak pointer keeps impl alive until it returns; later
// ones find it gone and do nothing.
RpcPublisher::~RpcPublisher() { impl_.reset(); }

Reporter* RpcPublisher::ReportImpl() { return impl_->Begin(); }

// ---------------------------------------------------------------------------------------------
// KeyReporter

RpcPublisher::impl::KeyReporter::KeyReporter(KeyReporterPool* pool) : pool_(pool) {}

RpcPublisher::impl::KeyReporter::~KeyReporter() = default;

// Both pointers lead into the report being built, so they are valid only until done_impl clears or
// replaces that message.
void RpcPublisher::impl::KeyReporter::Reset(MetricKeyMsg* parent, MetricKeyMsg* own) {
  parent_ = parent;
  own_ = own;
  KOVA_METRICS_LOG(kova::log_level::kTrace)
      .put("Metrics: RpcPublisher - new KeyReporter '%s'", own_->name().c_str());
}

// all_ owns the reporters and free_ lists the idle ones. Growing all_ moves only the owning
// pointers, so reporters already handed out stay where they are.
RpcPublisher::impl::KeyReporter* RpcPublisher::impl::KeyReporterPool::Take(MetricKeyMsg* parent, MetricKeyMsg* own) {
  KeyReporter* reporter;
  if (free_.empty()) {
    all_.push_back(std::make_unique<KeyReporter>(this));
    // Gives free_ room for as many reporters as all_ can hold, so handing each of them back needs
    // no allocation.
    free_.reserve(all_.capacity());
    reporter = all_.back().get();
  } else {
    reporter = free_.back();
    free_.pop_back();
  }
  reporter->Reset(parent, own);
  return reporter;
}

// The child joins the message at once, so a key shows up in the report even if no value is set on
// it. Adding subkeys does not move existing ones, which keeps the pointers of other reporters
// valid.
Reporter* RpcPublisher::impl::KeyReporter::subkey_impl(const std::string& name) {
  KOVA_METRICS_LOG(kova::log_level::kTrace).put("Metrics: RpcPublisher - subkey '%s'", name.c_str());
  MetricKeyMsg* child = own_->add_subkeys();
  child->set_name(name);
  return pool_->Take(own_, child);
}

void RpcPublisher::impl::KeyReporter::set_impl(const std::string& path, const MetricKey&, const MetricData& data) {
  // An empty text form means there is nothing to report, even if numeric fields are present.
  if (data.str.empty()) {
    KOVA_METRICS_LOG(kova::log_level::kTrace).put("Metrics: RpcPublisher - ignoring empty '%s'", path.c_str());
    return;
  }
  if (!data.tags.empty()) {
    KOVA_METRICS_LOG(kova::log_level::kTrace)
        .put("Metrics: RpcPublisher - reporting '%s'[%s]", path.c_str(), data.tags.c_str());
    // A tagged value gets a message of its own beside own_, under the same name: "size" with two
    // tag sets yields two more "size" entries under the parent. At the root, parent_ and own_ are
    // the same message, so the entry becomes a child named "/".
    MetricKeyMsg* instance = parent_->add_subkeys();
    instance->set_name(own_->name());
    parseReportValue(data, *instance->mutable_value());
    return;
  }
  KOVA_METRICS_LOG(kova::log_level::kTrace).put("Metrics: RpcPublisher - reporting '%s'", path.c_str());
  parseReportValue(data, *own_->mutable_value());
}

void RpcPublisher::impl::KeyReporter::done_impl() {
  KOVA_METRICS_LOG(kova::log_level::kTrace).put("Metrics: RpcPublisher - done '%s'", own_->name().c_str());
  // The pool may hand this object out again from here on, so the caller must not use the reporter
  // after done.
  pool_->Give(this);
}

// ---------------------------------------------------------------------------------------------
// impl: report building (reporting thread, no lock)

RpcPublisher::impl::impl(TimerFactory& timers, rpc::KovaRpcProvider& rpc, const RpcPublisherOptions& options)
    : timers_(timers),
      rpc_(rpc),
      endpoint_(options.endpoint),
      retry_(options.retry),
      max_report_queue_size_(options.max_report_queue_size),
      report_flush_interval_(options.report_flush_interval),
      tags_(options.tags),
      flush_interval_(options.report_flush_interval),
      report_(new ReportMsg()),
      stub_retry_(StubBackOff()),
      call_retry_(StubBackOff()) {
  KOVA_METRICS_LOG(kova::log_level::kInfo)
      .put("Metrics: RpcPublisher - configured with %s", options.to_string().c_str());
}

// Takes no lock: callbacks bound to a weak pointer can no longer lock it. Timers go first, then
// the call and its stub, then the keeper, and the message goes after the reporter that points into
// it.
RpcPublisher::impl::~impl() {
  if (stub_retry_timer_) stub_retry_timer_->Cancel();
  if (restart_timer_) restart_timer_->Cancel();
  stub_retry_timer_.reset();
  restart_timer_.reset();
  call_.reset();
  // Closing the stub may still report a stream down; the handler without state takes it.
  if (stub_) stub_->SetOnStreamDown(&impl::OnStreamDownNoop);
  stub_.reset();
  keeper_.reset();
  queue_.clear();
  root_reporter_ = nullptr;
  report_.reset();
}

// Starts a walk by filling the report's tags and root. impl returns itself as the reporter and
// passes subkeys and values on to root_reporter_.
Reporter* RpcPublisher::impl::Begin() {
  KOVA_METRICS_LOG(kova::log_level::kDebug)
      .put("Metrics: RpcPublisher - starting report (reports since last flush:%d)", reports_since_flush_);
  for (const auto& pair : tags_) {
    MetricTagMsg* tag = report_->add_tags();
    tag->set_key(pair.first);
    // Only a "source" tag with an empty value is replaced by the host name, looked up anew for
    // each report; other empty tags are sent empty.
    if (pair.first != "source" || !pair.second.empty()) {
      tag->set_value(pair.second);
    } else {
      tag->set_value(HostName());
    }
  }
  MetricKeyMsg* root = report_->mutable_root();
  root->set_name("/");
  if (root_reporter_ != nullptr) key_reporters_.Give(root_reporter_);  // a walk that did not end
  // The root has no parent, so it stands in for its own; KeyReporter then needs no null test for
  // tagged values.
  root_reporter_ = key_reporters_.Take(root, root);
  return this;
}

Reporter* RpcPublisher::impl::subkey_impl(const std::string& name) { return root_reporter_->subkey(name); }

void RpcPublisher::impl::set_impl(const std::string& path, const MetricKey& key, const MetricData& data) {
  (*root_reporter_)(path, key, data);
}

// Ends the walk: the finished report goes to the running call, into the queue if there is no call,
// or nowhere if the queue size is 0. The message is then made ready for the next walk.
void RpcPublisher::impl::done_impl() {
  if (report_hook_) report_hook_(*report_);
  boost::intrusive_ptr<rpc::CallHandle<ReportMsg>> call;
  {
    boost::lock_guard<boost::mutex> lock(mutex_);
    if (call_) {
      // The copied handle keeps the call object alive after the lock is released, even if a
      // callback resets call_ before the report is written.
      call = call_;
    } else if (max_report_queue_size_ != 0) {
      KOVA_METRICS_LOG(kova::log_level::kDebug)
          .put("Metrics: RpcPublisher - queuing report (report size:%d, queue size:%lu)",
               static_cast<int>(report_->ByteSizeLong()), static_cast<unsigned long>(queue_.size()));
      // Queues a copy, since report_ is reused by the next walk. Over the limit the oldest go
      // first: with a limit of 3, a fourth report pushes out the first.
      queue_.emplace_back(new ReportMsg(*report_));
      while (queue_.size() > max_report_queue_size_) queue_.pop_front();
    }
  }
  if (call) {
    KOVA_METRICS_LOG(kova::log_level::kDebug)
        .put("Metrics: RpcPublisher - sending report (report size:%d)", static_cast<int>(report_->ByteSizeLong()));
    call->writer()->Next(*report_);
  }
  if (root_reporter_ != nullptr) key_reporters_.Give(root_reporter_);
  root_reporter_ = nullptr;
  ++reports_since_flush_;
  // Clear keeps the message's memory for reuse; a new message gives it back. With an interval of
  // 2, the first two reports are cleared and the third replaces the message and restarts the
  // count.
  if (reports_since_flush_ <= flush_interval_) {
    report_->Clear();
  } else {
    KOVA_METRICS_LOG(kova::log_level::kDebug).put("Metrics: RpcPublisher - flashing report");
    report_.reset(new ReportMsg());
    reports_since_flush_ = 0;
  }
}

// ---------------------------------------------------------------------------------------------
// impl: stub and call (mutex)

void RpcPublisher::impl::Start() {
  KOVA_METRICS_LOG(kova::log_level::kDebug).put("Metrics: RpcPublisher - Start");
  // Held until the stub has been requested, so a callback on another thread waits until Start is
  // through.
  boost::lock_guard<boost::mutex> lock(mutex_);
  // A connection is kept up here only for endpoints whose scheme is not "kova"; for that scheme
  // keeper_ stays empty and only the stub is requested.
  if (endpoint_.scheme != "kova") {
    rpc::ConnectionKeeperBuilder builder = rpc_.NewConnectionKeeperBuilder(endpoint_);
    builder.setRetryPolicy(retry_)
        .setReconnectPolicy(rpc::ReconnectPolicy(rpc::ReconnectPolicy::RECONNECT, retry_))
        .setConnectCallback(boost::bind(&impl::OnConnect_, boost::weak_ptr<impl>(shared_from_this()),
                                        boost::placeholders::_1));
    keeper_ = builder.build();
    keeper_->Connect();
  }
  GetStub();
}

// Needs mutex_ held. The handler is swapped before the release, so closing the old stub cannot
// trigger another retry. The call belongs to that stub and goes with it; until SetStub starts a
// new one, done_impl finds no call and queues.
void RpcPublisher::impl::DropStub(kova::LibraryLogLevel level, const char* where) {
  if (stub_) {
    KOVA_METRICS_LOG(level)
        .put("Metrics: RpcPublisher - destroying old stub (%s)", where);
    stub_->SetOnStreamDown(&impl::OnStreamDownNoop);
    stub_.reset();
  }
  call_.reset();
}

// Needs mutex_ held. Cancels a waiting retry and drops the current stub before asking, so this
// request takes the place of both. The answer arrives in SetStub_.
void RpcPublisher::impl::GetStub() {
  KOVA_METRICS_LOG(kova::log_level::kInfo).put("Metrics: RpcPublisher - requesting new stub (cookie:%d)", cookie_);
  if (stub_retry_timer_) stub_retry_timer_->Cancel();
  stub_retry_timer_.reset();
  DropStub(kova::log_level::kInfo, "GetStub");
  rpc::RpcChannelOptions channel;
  channel.priority = rpc::RPC_CHANNEL_PRIORITY_NORMAL;
  rpc_.stub_factory().CreateStub<Stub>(
      kClientName, kCollectorService, rpc::ClientContext(), StubBackOff(), kStubTimeoutMs, channel,
      boost::bind(&impl::SetStub_, boost::weak_ptr<impl>(shared_from_this()), cookie_, boost::placeholders::_1,
                  boost::placeholders::_2));
  // The callback has bound the old value, so the answer logs the same number as its request.
  ++cookie_;
}

void RpcPublisher::impl::SetStub_(const boost::weak_ptr<impl>& self, int32_t cookie,
                                  const boost::optional<Stub>& stub, rpc::StubCreationStatus status) {
  boost::shared_ptr<impl> publisher = self.lock();
  if (!publisher) {
    KOVA_METRICS_LOG(kova::log_level::kInfo).put("Metrics: RpcPublisher - ignoring SetStub - already destroyed");
    return;
  }
  publisher->SetStub(stub, status, cookie);
}

// Handles the answer to GetStub. Without a stub it schedules another request; with one it installs
// the stub, starts a call and sends what was queued while there was none.
void RpcPublisher::impl::SetStub(const boost::optional<Stub>& stub, rpc::StubCreationStatus status, int32_t cookie) {
  boost::lock_guard<boost::mutex> lock(mutex_);
  if (status == rpc::STUB_NOT_CREATED || !stub) {
    KOVA_METRICS_LOG(kova::log_level::kInfo).put("Metrics: RpcPublisher - couldn't get stub (cookie:%d)", cookie);
    RetryGetStub();
    return;
  }
  KOVA_METRICS_LOG(kova::log_level::kInfo).put("Metrics: RpcPublisher - got stub (cookie:%d)", cookie);
  if (stub_) {
    KOVA_METRICS_LOG(kova::log_level::kInfo).put("Metrics: RpcPublisher - destroying old stub (SetStub)");
    // Must come before stub_ is overwritten: a late stream down of the old stub would otherwise
    // reach OnStreamDown_ and drop the new one.
    stub_->SetOnStreamDown(&impl::OnStreamDownNoop);
  }
  stub_ = stub;
  stub_->SetOnStreamDown(
      boost::bind(&impl::OnStreamDown_, boost::weak_ptr<impl>(shared_from_this()), boost::placeholders::_1));
  KOVA_METRICS_LOG(kova::log_level::kInfo).put("Metrics: RpcPublisher - starting call");
  StartCall();
  // Sent oldest first with mutex_ held. A report finishing meanwhile waits for the lock in
  // done_impl, so it follows the queued ones.
  while (!queue_.empty()) {
    KOVA_METRICS_LOG(kova::log_level::kDebug).put("Metrics: RpcPublisher - sending queued report");
    if (call_) call_->writer()->Next(*queue_.front());
    queue_.pop_front();
  }
}

// Needs mutex_ held and a stub. This object is the observer of each call it starts, so calls of an
// old and a new stub report to the same methods.
void RpcPublisher::impl::StartCall() {
  call_ = stub_->Report(this);
  // Counts calls whose CallStatus is still to come. It can reach 2 when a new stub's call starts
  // before the old one has ended.
  if (call_) ++running_calls_;
}

// Needs mutex_ held. Drops the stub at once and asks for a new one after the next back-off delay;
// a retry already scheduled is replaced, so one timer is pending at most.
void RpcPublisher::impl::RetryGetStub() {
  DropStub(kova::log_level::kDebug, "RetryGetStub");
  const std::chrono::milliseconds delay = stub_retry_.NextDelay();
  KOVA_METRICS_LOG(kova::log_level::kInfo)
      .put("Metrics: RpcPublisher - retrying to get stub in %li ms", static_cast<long>(delay.count()));
  if (stub_retry_timer_) stub_retry_timer_->Cancel();
  stub_retry_timer_ = timers_.Schedule(delay, boost::bind(&impl::GetStub_, boost::weak_ptr<impl>(shared_from_this())));
}

void RpcPublisher::impl::GetStub_(const boost::weak_ptr<impl>& self) {
  boost::shared_ptr<impl> publisher = self.lock();
  if (!publisher) {
    KOVA_METRICS_LOG(kova::log_level::kDebug).put("Metrics: RpcPublisher - ignoring GetStub - already destroyed");
    return;
  }
  // Declared after publisher, so the mutex is unlocked before what may be the last reference to
  // its owner goes.
  boost::lock_guard<boost::mutex> lock(publisher->mutex_);
  publisher->GetStub();
}

void RpcPublisher::impl::OnConnect_(const boost::weak_ptr<impl>& self, const rpc::ConnectionInfo& info) {
  boost::shared_ptr<impl> publisher = self.lock();
  if (!publisher) return;
  KOVA_METRICS_LOG(kova::log_level::kInfo)
      .put("Metrics: RpcPublisher - connected to %s", info.net.peer_endpoint.uri.c_str());
  boost::lock_guard<boost::mutex> lock(publisher->mutex_);
  // A connection came up, so delays built up by earlier failures no longer count for the next stub
  // request.
  publisher->stub_retry_.Reset();
}

void RpcPublisher::impl::OnStreamDown_(const boost::weak_ptr<impl>& self, rpc::CloseReason reason) {
  boost::shared_ptr<impl> publisher = self.lock();
  if (!publisher) {
    KOVA_METRICS_LOG(kova::log_level::kDebug).put("Metrics: RpcPublisher - ignoring StreamDown - already destroyed");
    return;
  }
  KOVA_METRICS_LOG(kova::log_level::kInfo).put("Metrics: RpcPublisher - stream down (%s)", rpc::CloseReasonToCStr(reason));
  // These two reasons are deliberate ends, so no new stub is requested.
  if (reason == rpc::CLOSE_REASON_CLOSED_BY_USER || reason == rpc::CLOSE_REASON_SHUTDOWN) return;
  boost::lock_guard<boost::mutex> lock(publisher->mutex_);
  publisher->RetryGetStub();
}

// Static and bound to no object, so a discarded stub can call it at any time, even after the
// publisher is gone.
void RpcPublisher::impl::OnStreamDownNoop(rpc::CloseReason reason) {
  KOVA_METRICS_LOG(kova::log_level::kDebug)
      .put("Metrics: RpcPublisher - StreamDown (noop) %s", rpc::CloseReasonToCStr(reason));
}

void RpcPublisher::impl::Next(const ::ostrim::kova::VoidMsg&) {}

// The collector ended its side: the call completes only once this side ends too, and until then
// every report written on it would be lost, so this side ends at once and the call's end
// restarts it.
void RpcPublisher::impl::RemoteStatus(const rpc::Status& status) {
  boost::intrusive_ptr<rpc::CallHandle<ReportMsg>> call;
  {
    boost::lock_guard<boost::mutex> lock(mutex_);
    // The status does not say which call it belongs to. Only while a single call is running can
    // call_ be taken for the one that ended.
    if (running_calls_ == 1) call = call_;
  }
  KOVA_METRICS_LOG(kova::log_level::kDebug)
      .put("Metrics: RpcPublisher - RemoteStatus %s", status.ToString().c_str());
  // Called after the lock is released, so a CallStatus that follows can take mutex_.
  if (call) call->writer()->Done();
}

// If an old call ends while a new one runs, the count goes from 2 to 1 with call_ set, and nothing
// is restarted. When the new one ends too, the count is 0 and the call is restarted, provided
// there is still a stub.
void RpcPublisher::impl::CallStatus(const rpc::Status& status) {
  KOVA_METRICS_LOG(kova::log_level::kDebug).put("Metrics: RpcPublisher - CallStatus %s", status.ToString().c_str());
  boost::lock_guard<boost::mutex> lock(mutex_);
  if (running_calls_ > 0) --running_calls_;
  // The call of a replaced stub ended while its successor's runs on: nothing to restart.
  if (running_calls_ > 0 && call_) return;
  if (stub_) RestartCall(status);
}

// Needs mutex_ held. call_ is cleared in either case, so reports are queued until another call
// starts.
void RpcPublisher::impl::RestartCall(const rpc::Status& status) {
  call_.reset();
  // After a communication error no call is tried on this stub; the next one starts when SetStub
  // receives a new stub.
  if (status.code == rpc::Status::COMMUNICATION_ERROR) {
    KOVA_METRICS_LOG(kova::log_level::kInfo)
        .put("Metrics: RpcPublisher - not restarting call for status %s", status.ToString().c_str());
    return;
  }
  KOVA_METRICS_LOG(kova::log_level::kInfo)
      .put("Metrics: RpcPublisher - restarting call for status %s", status.ToString().c_str());
  const std::chrono::milliseconds delay = call_retry_.NextDelay();
  // Replaces a restart still pending, so one ended call does not lead to two new ones.
  if (restart_timer_) restart_timer_->Cancel();
  restart_timer_ = timers_.Schedule(delay, boost::bind(&impl::StartCall_, boost::weak_ptr<impl>(shared_from_this())));
}

// Runs when the restart delay is over. The state may have changed by then: the stub may be gone,
// or SetStub may have started a call already. In both cases it does nothing, which avoids a second
// call on the same stub.
void RpcPublisher::impl::StartCall_(const boost::weak_ptr<impl>& self) {
  boost::shared_ptr<impl> publisher = self.lock();
  if (!publisher) {
    KOVA_METRICS_LOG(kova::log_level::kDebug).put("Metrics: RpcPublisher - ignoring StartCall - already destroyed");
    return;
  }
  boost::lock_guard<boost::mutex> lock(publisher->mutex_);
  KOVA_METRICS_LOG(kova::log_level::kInfo).put("Metrics: RpcPublisher - StartCall requested");
  publisher->restart_timer_.reset();
  if (!publisher->stub_) {
    KOVA_METRICS_LOG(kova::log_level::kInfo).put("Metrics: RpcPublisher - ignoring StartCall - no stub");
  } else if (!publisher->call_) {
    publisher->StartCall();
  } else {
    KOVA_METRICS_LOG(kova::log_level::kInfo).put("Metrics: RpcPublisher - ignoring StartCall - already started");
  }
}

size_t RpcPublisher::impl::queued_reports() {
  boost::lock_guard<boost::mutex> lock(mutex_);
  return queue_.size();
}

// Returns a copy taken under the lock; it does not follow later replacements of stub_.
boost::optional<RpcPublisher::impl::Stub> RpcPublisher::impl::stub() {
  boost::lock_guard<boost::mutex> lock(mutex_);
  return stub_;
}

void RpcPublisher::impl::RequestStubForTest() {
  boost::lock_guard<boost::mutex> lock(mutex_);
  GetStub();
}

// False between the end of a call and its restart, and while a stub is awaited.
bool RpcPublisher::impl::has_call() {
  boost::lock_guard<boost::mutex> lock(mutex_);
  return static_cast<bool>(call_);
}

}  // namespace metrics
}  // namespace kova
