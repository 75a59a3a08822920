// The implementation of kova::AsioKovaProvider, shared with the provider's tests (not
// installed). Asynchronous callbacks hold it by weak reference only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/signal_set.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/weak_ptr.hpp>

#include "common/dispatcher_monitor.h"
#include "rpc/asio_kova_rpc_provider.h"
#include "runtime/asio_kova_provider.h"

namespace kova {

// The live-core store beside the node's cores.
constexpr const char kLiveCorePrefix[] = "live-";
constexpr uint64_t kLiveCoreMinFreeSpace = 15728640;  // 15 MiB
constexpr uint64_t kLiveCoreMaxSize = 52428800;       // 50 MiB
constexpr uint64_t kLiveCoreMaxFiles = 3;
// A dispatcher blocked at least this long gets a live core.
constexpr long kLiveCoreBlockedSeconds = 900;

class AsioKovaProvider::impl : public boost::enable_shared_from_this<AsioKovaProvider::impl> {
 public:
  impl(const Options& options, const boost::property_tree::ptree& config, const std::string& id);
  // Stops and joins everything; an exception on the way aborts the process.
  ~impl();

  void run(bool async, unsigned long threads, std::chrono::milliseconds timeout);
  void stop(bool force, bool wait);
  // stop with mutex_ held by the caller.
  void stop_locked(bool force, bool wait);

  static void signal_handler_(const boost::weak_ptr<impl>& self, const boost::system::error_code& error, int signal);
  static void timeout_(const boost::weak_ptr<impl>& self);
  void signal_handler(const boost::system::error_code& error, int signal);
  static void keepalive_handler_(const std::string& id);

  // The watchdog's stall callback: logs the report and writes at most one live core per blocked
  // episode (probe) and dispatcher. Never throws.
  void on_stall(const kova::Dispatcher& dispatcher, const std::chrono::seconds& since, const unsigned long& probe);

  // Adds one signal to the set; a seam for tests (throws boost::system::system_error "add: ...").
  static std::function<void(boost::asio::signal_set&, int)> add_signal;

  Options options_;
  std::vector<uint64_t> livecore_markers_;  // probe of the last live core: [0] internal, [1] user
  kova::AsioDispatcher user_dispatcher_;
  kova::AsioTimerFactory user_timers_;
  kova::AsioDispatcher internal_dispatcher_;
  kova::AsioTimerFactory internal_timers_;
  boost::shared_ptr<kova::Timer> keepalive_timer_;
  kova::metrics::MetricRegistry metrics_;
  std::shared_ptr<kova::net::NetProvider> net_;
  std::unique_ptr<kova::rpc::AsioKovaRpcProvider> rpc_;
  boost::shared_ptr<kova::DispatcherMonitor> watchdog_;
  boost::mutex mutex_;
  bool running_ = false;
  boost::shared_ptr<kova::Timer> timeout_timer_;
  std::unique_ptr<boost::asio::signal_set> signals_;
  const std::string id_;

  // Stops the user dispatcher and joins its threads (the first step of the destruction), so
  // that no callback running there holds the last reference; on a user thread it only stops it.
  void join_user_threads();

 private:
  // Shuts the parts down and stops the internal dispatcher (destruction and a failed build).
  void shutdown_parts();

  // Set while a thread joins the user dispatcher under the mutex: callbacks on that dispatcher
  // then give up their stop instead of waiting for the mutex (they would never get it).
  std::atomic<bool> joining_{false};
  // stop() of the signal handler and the run time-out, which run on a user-dispatcher thread.
  void stop_from_user_thread();
};

// Test access to the implementation.
struct AsioKovaProviderTestAccess {
  static AsioKovaProvider::impl& Impl(AsioKovaProvider& provider) { return *provider.impl_; }
  static boost::weak_ptr<AsioKovaProvider::impl> Weak(AsioKovaProvider& provider) { return provider.impl_; }
};

}  // namespace kova
