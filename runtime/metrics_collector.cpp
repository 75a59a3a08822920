/*
 * Receives metrics reports over RPC and hands them to exporters built from the configuration. Each
 * Report call gets a ReportCallObserver, whose reports go through impl::Deliver and impl::Next to
 * the exporters' Process. Observers hold the collector weakly, and Deliver and Close share mutex_,
 * so no report reaches an exporter after Close. Exporters are created before the server starts;
 * destruction withdraws the service, drops the server and then closes. A separate locked table of
 * registered entries is consulted before the built-in exporter keys.
 */
#include "runtime/metrics_collector.h"

#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/make_shared.hpp>
#include <boost/optional.hpp>
#include <boost/weak_ptr.hpp>

#include "metrics/log.h"
#include "net/connection_options.h"
#include "ostrim/kova/metrics.kova.pb.h"
#include "ostrim/kova/metrics.pb.h"
#include "rpc/call_api.h"
#include "rpc/channel_priority.h"
#include "rpc/connection_options.h"
#include "rpc/rpc_service_registry.h"
#include "rpc/server_builder.h"
#include "runtime/gulvane_exporter.h"
#include "runtime/metrics_collector_test_exporters.h"
#include "runtime/metrics_exporter.h"
#include "runtime/proto_exporter.h"
#include "runtime/text_exporter.h"
#include "runtime/rpc_publisher_options.h"

namespace kova {
namespace metrics {

namespace {

typedef ::ostrim::kova::metrics::MetricsReportMsg ReportMsg;

const char kExporterKey[] = "/kova/metrics/exporter";

struct TestExporterTable {
  std::mutex mutex;
  std::map<std::string, TestExporterEntry> entries;
};

TestExporterTable& TestExporters() {
  static TestExporterTable* table = new TestExporterTable();  // never destroyed: usable at exit
  return *table;
}

// Returns a copy made under the lock, so AddExporter can run the entry's check and create without
// holding it, even if the entry is replaced or removed meanwhile.
boost::optional<TestExporterEntry> FindTestExporter(const std::string& key) {
  TestExporterTable& table = TestExporters();
  std::lock_guard<std::mutex> lock(table.mutex);
  auto found = table.entries.find(key);
  if (found == table.entries.end()) return boost::none;
  return found->second;
}

}  // namespace

// The table is read only while a collector is being constructed, so a collector that already
// exists keeps the exporters it has.
void RegisterTestExporter(const std::string& key, const TestExporterEntry& entry) {
  TestExporterTable& table = TestExporters();
  std::lock_guard<std::mutex> lock(table.mutex);
  table.entries[key] = entry;
}

// Removing a key that is not in the table does nothing, and a built-in key hidden by the entry
// works again for collectors built later.
void UnregisterTestExporter(const std::string& key) {
  TestExporterTable& table = TestExporters();
  std::lock_guard<std::mutex> lock(table.mutex);
  table.entries.erase(key);
}

// Must be owned by a boost::shared_ptr, because Report derives a weak pointer from
// shared_from_this(). The RPC server gets a plain pointer to it, so the owner has to unregister it
// before releasing it.
class MetricsCollector::impl : public ::ostrim::kova::metrics::MetricsCollector::Service,
                               public rpc::CallObserver<ReportMsg>,
                               public boost::enable_shared_from_this<MetricsCollector::impl> {
 public:
  impl(AsioKovaProvider& provider, const boost::property_tree::ptree& config);
  ~impl() override = default;

  rpc::CallObserver<ReportMsg>* Report(
      rpc::CallContext* context, const boost::intrusive_ptr<rpc::CallHandle<::ostrim::kova::VoidMsg>>& handle) override;

  // Takes no lock itself: Deliver calls it with mutex_ held, which is what keeps exporters_ stable
  // during the loop.
  void Next(const ReportMsg& report) override;
  void RemoteStatus(const rpc::Status&) override {}
  void CallStatus(const rpc::Status&) override {}

  // Next, unless the collector is gone; false then.
  bool Deliver(const ReportMsg& report);
  // The collector is gone: no report reaches an exporter any more, and they are released.
  void Close();

  const kova::net::Endpoint& endpoint() const { return endpoint_; }
  AsioKovaProvider& provider() { return provider_; }

 private:
  void AddExporter(const std::string& key, const boost::property_tree::ptree& options, MetricKey& exporter_key);

  AsioKovaProvider& provider_;
  kova::net::Endpoint endpoint_;
  // Kept in configuration order, which is also the order in which each report is processed. Null
  // pointers are not added.
  std::vector<boost::shared_ptr<MetricsExporter>> exporters_;
  // Guards exporters_ and closed_: reports arrive on the user dispatcher while the collector may
  // go on another thread.
  std::mutex mutex_;
  // Set once by Close and not cleared again. It tells a closed collector from one without
  // exporters: the latter still accepts reports and discards them.
  bool closed_ = false;
};

namespace {

// One per Report call: forwards the call's reports while the collector lives; a report that
// finds it gone ends the call once with UNAVAILABLE. Deletes itself at the end of the call.
class ReportCallObserver : public rpc::CallObserver<ReportMsg> {
 public:
  ReportCallObserver(const boost::intrusive_ptr<rpc::CallHandle<::ostrim::kova::VoidMsg>>& handle,
                     const boost::weak_ptr<MetricsCollector::impl>& collector)
      : handle_(handle), collector_(collector) {}

  void Next(const ReportMsg& report) override {
    // Only the first undeliverable report answers with an error; ended_ silences the later ones
    // that may still arrive before CallStatus.
    if (Deliver(report) || ended_) return;
    ended_ = true;
    if (handle_) handle_->writer()->Error(rpc::AppStatus::UNAVAILABLE);
  }
  void RemoteStatus(const rpc::Status& status) override {
    if (boost::shared_ptr<MetricsCollector::impl> collector = collector_.lock()) collector->RemoteStatus(status);
  }
  // The collector may be gone by now; it is not asked.
  void CallStatus(const rpc::Status&) override { delete this; }

 private:
  bool Deliver(const ReportMsg& report) {
    // The locked pointer keeps the collector alive until its Deliver returns, even if the owner
    // lets go of it meanwhile.
    boost::shared_ptr<MetricsCollector::impl> collector = collector_.lock();
    return collector && collector->Deliver(report);
  }

  boost::intrusive_ptr<rpc::CallHandle<::ostrim::kova::VoidMsg>> handle_;
  boost::weak_ptr<MetricsCollector::impl> collector_;
  bool ended_ = false;
};

}  // namespace

// The endpoint starts out empty, which means no server, and is replaced only by a non-empty
// setting. Nothing is started here; the MetricsCollector constructor looks at endpoint()
// afterwards.
MetricsCollector::impl::impl(AsioKovaProvider& provider, const boost::property_tree::ptree& config)
    : provider_(provider), endpoint_(std::string()) {
  KOVA_METRICS_LOG(kova::log_level::kInfo).put("MetricsCollector: created");
  boost::intrusive_ptr<MetricKey> exporter_key = provider_.metrics().key(kExporterKey);
  // The default applies only when "endpoint" is missing. An entry that is present but empty stays
  // empty and turns the server off.
  const std::string text = config.get<std::string>("endpoint", METRICS_COLLECTOR_ENDPOINT);
  if (text.empty()) {
    KOVA_METRICS_LOG(kova::log_level::kWarning).put("MetricsCollector: no endpoint set, won't start server");
  } else {
    endpoint_ = kova::net::Endpoint(text);
  }
  if (boost::optional<const boost::property_tree::ptree&> exporters = config.get_child_optional("exporters")) {
    // A property tree may repeat a key, so two "text" entries give two exporters.
    for (const auto& child : *exporters) {
      // Caught per entry, so one entry that throws does not cost the collector the exporters after
      // it.
      try {
        AddExporter(child.first, child.second, *exporter_key);
      } catch (const std::exception& e) {
        KOVA_METRICS_LOG(kova::log_level::kWarning)
            .put("MetricsCollector: failed to configuration for '%s': %s", child.first.c_str(), e.what());
      }
    }
  }
  if (exporters_.empty()) {
    KOVA_METRICS_LOG(kova::log_level::kWarning).put("MetricsCollector: no exporters configured");
  }
}

// Adds at most one exporter. Unsupported keys and invalid options are logged and skipped here;
// exceptions are left to the constructor's loop.
void MetricsCollector::impl::AddExporter(const std::string& key, const boost::property_tree::ptree& options,
                                         MetricKey& exporter_key) {
  // The tag holds only the entry's key, so two entries with the same key count into the same
  // exporter counters.
  const tags exporter_tags("type", key.c_str());
  // Looked up before the built-in names, so a registered entry for "text" is used in place of
  // TextExporter.
  boost::optional<TestExporterEntry> entry = FindTestExporter(key);
  if (!entry) {
    if (key == "text" || key == "proto") {
      const AsyncFileExporter::Options file_options(options);
      if (!file_options.valid()) {
        KOVA_METRICS_LOG(kova::log_level::kWarning)
            .put("MetricsCollector: skipping %s exporter - invalid configuration: %s", key.c_str(),
                 file_options.to_string().c_str());
        return;
      }
      if (key == "text") {
        exporters_.push_back(boost::make_shared<TextExporter>(file_options, provider_.dispatcher(), exporter_key, exporter_tags));
      } else {
        exporters_.push_back(boost::make_shared<ProtoExporter>(file_options, provider_.dispatcher(), exporter_key, exporter_tags));
      }
      return;
    }
    if (key == "gulvane") {
      const AsyncNetExporter::Options net_options(options);
      if (!net_options.valid()) {
        KOVA_METRICS_LOG(kova::log_level::kWarning)
            .put("MetricsCollector: skipping %s exporter - invalid configuration: %s", key.c_str(),
                 net_options.to_string().c_str());
        return;
      }
      boost::shared_ptr<GulvaneExporter> exporter = boost::make_shared<GulvaneExporter>(
          net_options, provider_.timers(), provider_.net(), exporter_key, exporter_tags);
      exporters_.push_back(exporter);
      exporter->Connect();
      return;
    }
    KOVA_METRICS_LOG(kova::log_level::kWarning)
        .put("MetricsCollector: unsupported exporter '%s' in configuration", key.c_str());
    return;
  }
  std::string text;
  // The check fills text even when it rejects the options, so the warning can show them.
  if (!entry->check(options, text)) {
    KOVA_METRICS_LOG(kova::log_level::kWarning)
        .put("MetricsCollector: skipping %s exporter - invalid configuration: %s", key.c_str(), text.c_str());
    return;
  }
  boost::shared_ptr<MetricsExporter> exporter = entry->create(options, provider_, exporter_key, exporter_tags);
  // A factory may return null; leaving it out lets Next call every element without a test.
  if (exporter) exporters_.push_back(exporter);
}

// Returns a bare pointer that nobody else has to delete: the observer deletes itself in
// CallStatus. It gets a weak pointer, so a long-running call does not prolong the collector's
// life.
rpc::CallObserver<ReportMsg>* MetricsCollector::impl::Report(
    rpc::CallContext*, const boost::intrusive_ptr<rpc::CallHandle<::ostrim::kova::VoidMsg>>& handle) {
  return new ReportCallObserver(handle, boost::weak_ptr<impl>(shared_from_this()));
}

// A report without a root or without tags is dropped with a debug line only, and the sender is not
// told: Deliver still returns true and the call goes on.
void MetricsCollector::impl::Next(const ReportMsg& report) {
  if (!report.has_root()) {
    KOVA_METRICS_LOG(kova::log_level::kDebug).put("MetricsCollector: ignoring report with missing root key");
    return;
  }
  if (report.tags_size() == 0) {
    KOVA_METRICS_LOG(kova::log_level::kDebug).put("MetricsCollector: ignoring report with missing tags");
    return;
  }
  for (const auto& exporter : exporters_) exporter->Process(report);
}

// Holds mutex_ through the whole of Next, so Close waits for a report in progress, and a slow
// Process delays both Close and the other calls' reports.
bool MetricsCollector::impl::Deliver(const ReportMsg& report) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return false;
  Next(report);
  return true;
}

void MetricsCollector::impl::Close() {
  // Takes over the exporters under the lock but is destroyed after the inner block, so their
  // destructors run without mutex_ held.
  std::vector<boost::shared_ptr<MetricsExporter>> released;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    released.swap(exporters_);
  }
}

// Creates impl with all its exporters before the server is started, so the first report already
// finds the full list.
MetricsCollector::MetricsCollector(AsioKovaProvider& provider, const boost::property_tree::ptree& config)
    : impl_(boost::make_shared<impl>(provider, config)) {
  if (!impl_->endpoint().uri.empty()) {
    KOVA_METRICS_LOG(kova::log_level::kInfo)
        .put("MetricsCollector: starting server on %s", impl_->endpoint().uri.c_str());
    rpc::RpcServiceOptions options;
    options.channel.priority = rpc::RPC_CHANNEL_PRIORITY_NORMAL;
    rpc::ServerBuilder builder = provider.rpc().NewServerBuilder();
    builder.AddListeningEndpoint(impl_->endpoint(), kova::net::ConnectionOptions(), rpc::RpcConnectionOptions())
        .RegisterService(impl_.get(), options);
    server_.reset(builder.BuildStarted());
    // Set only when a server was built; the destructor takes a null pointer to mean that there is
    // nothing to unregister.
    provider_rpc_ = &provider.rpc();
  } else {
    KOVA_METRICS_LOG(kova::log_level::kWarning).put("MetricsCollector: not starting server - no endpoint set");
  }
}

MetricsCollector::~MetricsCollector() {
  // The registry keeps a plain pointer to the service: withdraw it before it goes. A service
  // that the registry refused (another collector serves) is not there and is skipped.
  if (provider_rpc_ != nullptr) provider_rpc_->registry().UnregisterService(impl_.get());
  server_.reset();
  // Needed although impl_ is released next: an observer may have locked its weak pointer for a
  // report, and Close waits for that report and refuses any after it.
  impl_->Close();
  impl_.reset();
}

}  // namespace metrics
}  // namespace kova
