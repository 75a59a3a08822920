// The implementation of kova::metrics::RpcPublisher, shared with its tests and benchmarks (not
// installed). Asynchronous callbacks hold it by weak reference only; it is also the observer of
// its own Report call.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/weak_ptr.hpp>

#include "common/retry_policy.h"
#include "common/timer.h"
#include "metrics/publisher.h"
#include "ostrim/kova/metrics.kova.pb.h"
#include "ostrim/kova/metrics.pb.h"
#include "rpc/call_api.h"
#include "rpc/close_reason.h"
#include "rpc/connection_info.h"
#include "rpc/connection_keeper.h"
#include "rpc/kova_rpc_provider.h"
#include "rpc/stub_factory.h"
#include "runtime/rpc_publisher.h"

namespace kova {
namespace metrics {

class RpcPublisher::impl : public Reporter,
                           public rpc::CallObserver<::ostrim::kova::VoidMsg>,
                           public boost::enable_shared_from_this<RpcPublisher::impl> {
 public:
  typedef ::ostrim::kova::metrics::MetricsCollector::Stub Stub;
  typedef ::ostrim::kova::metrics::MetricsReportMsg ReportMsg;

  class KeyReporterPool;

  // One key of the report being built (its name is the name of its message); goes back to its
  // pool in done().
  class KeyReporter : public Reporter {
   public:
    explicit KeyReporter(KeyReporterPool* pool);
    ~KeyReporter() override;
    // Starts on the key message `own` below `parent`, `own` already named.
    void Reset(::ostrim::kova::metrics::MetricKeyMsg* parent, ::ostrim::kova::metrics::MetricKeyMsg* own);

   private:
    Reporter* subkey_impl(const std::string& name) override;
    void set_impl(const std::string& path, const MetricKey& key, const MetricData& data) override;
    void done_impl() override;

    KeyReporterPool* const pool_;
    ::ostrim::kova::metrics::MetricKeyMsg* parent_ = nullptr;  // not owned; part of the report
    ::ostrim::kova::metrics::MetricKeyMsg* own_ = nullptr;     // not owned; part of the report
  };

  // The key reporters of one publisher, reused from key to key and from report to report (a
  // walk holds one per level of its depth at a time).
  class KeyReporterPool {
   public:
    KeyReporter* Take(::ostrim::kova::metrics::MetricKeyMsg* parent, ::ostrim::kova::metrics::MetricKeyMsg* own);
    void Give(KeyReporter* reporter) { free_.push_back(reporter); }

   private:
    std::vector<std::unique_ptr<KeyReporter>> all_;
    std::vector<KeyReporter*> free_;
  };

  impl(TimerFactory& timers, rpc::KovaRpcProvider& rpc, const RpcPublisherOptions& options);
  ~impl() override;

  void Start();
  // The reporter of the next report (this object).
  Reporter* Begin();

  // Called with each finished report before it is sent or queued (reporting thread; tests and
  // benchmarks only).
  void set_report_hook(std::function<void(const ReportMsg&)> hook) { report_hook_ = std::move(hook); }

  // Snapshots for tests (take the mutex).
  size_t queued_reports();
  boost::optional<Stub> stub();
  bool has_call();
  // Asks for a new stub now, as the stub retry timer does (tests only).
  void RequestStubForTest();

 private:
  Reporter* subkey_impl(const std::string& name) override;
  void set_impl(const std::string& path, const MetricKey& key, const MetricData& data) override;
  void done_impl() override;

  void Next(const ::ostrim::kova::VoidMsg& message) override;
  void RemoteStatus(const rpc::Status& status) override;
  void CallStatus(const rpc::Status& status) override;

  // Every operation below runs with mutex_ held.
  void GetStub();
  void SetStub(const boost::optional<Stub>& stub, rpc::StubCreationStatus status, int32_t cookie);
  void RetryGetStub();
  void RestartCall(const rpc::Status& status);
  void DropStub(kova::LibraryLogLevel level, const char* where);
  void StartCall();

  static void SetStub_(const boost::weak_ptr<impl>& self, int32_t cookie, const boost::optional<Stub>& stub,
                       rpc::StubCreationStatus status);
  static void GetStub_(const boost::weak_ptr<impl>& self);
  static void StartCall_(const boost::weak_ptr<impl>& self);
  static void OnStreamDown_(const boost::weak_ptr<impl>& self, rpc::CloseReason reason);
  static void OnStreamDownNoop(rpc::CloseReason reason);
  static void OnConnect_(const boost::weak_ptr<impl>& self, const rpc::ConnectionInfo& info);

  TimerFactory& timers_;
  rpc::KovaRpcProvider& rpc_;
  const kova::net::Endpoint endpoint_;
  const kova::RetryPolicy retry_;
  const size_t max_report_queue_size_;
  const int32_t report_flush_interval_;
  const RpcPublisherOptions::Tags tags_;

  boost::mutex mutex_;
  int32_t reports_since_flush_ = 0;
  int32_t flush_interval_;
  // Touched only by the reporting thread.
  std::unique_ptr<ReportMsg> report_;
  KeyReporterPool key_reporters_;
  KeyReporter* root_reporter_ = nullptr;  // from key_reporters_, during a report
  std::function<void(const ReportMsg&)> report_hook_;

  std::deque<std::unique_ptr<ReportMsg>> queue_;
  boost::optional<rpc::ConnectionKeeper> keeper_;
  boost::optional<Stub> stub_;
  kova::RetryPolicy stub_retry_;
  boost::shared_ptr<kova::Timer> stub_retry_timer_;
  int32_t cookie_ = 0;
  boost::intrusive_ptr<rpc::CallHandle<ReportMsg>> call_;
  // Calls started and not yet ended: the end of a call that a new stub's call replaced must
  // not drop the new one.
  int running_calls_ = 0;
  kova::RetryPolicy call_retry_;
  boost::shared_ptr<kova::Timer> restart_timer_;
};

// Reaches a publisher's implementation (tests and benchmarks).
struct RpcPublisherTestAccess {
  static RpcPublisher::impl& Impl(RpcPublisher& publisher) { return *publisher.impl_; }
};

}  // namespace metrics
}  // namespace kova
