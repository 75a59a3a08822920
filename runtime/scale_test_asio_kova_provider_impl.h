// The implementation of kova::ScaleTestAsioKovaProvider, shared with the provider's tests (not
// installed). The run time-out holds it by weak reference only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/weak_ptr.hpp>

#include "runtime/net_provider_group.h"
#include "runtime/scale_test_asio_kova_provider.h"

namespace kova {

class ScaleTestAsioKovaProvider::impl : public boost::enable_shared_from_this<ScaleTestAsioKovaProvider::impl> {
 public:
  // One user event dispatcher with its timers; no thread until the provider runs.
  struct UserEventDispatcher {
    UserEventDispatcher() : dispatcher(), timers(dispatcher.io_service()) {}
    kova::AsioDispatcher dispatcher;
    kova::AsioTimerFactory timers;
  };

  impl(const Options& options, const boost::property_tree::ptree& config);
  ~impl();

  void CreateDispatchers(unsigned long count, const boost::property_tree::ptree& config);
  RpcPackage CreateRpcPackage();
  void BindSecurityContext(const std::string& id, const boost::intrusive_ptr<kova::net::NetSecurityContext>& context);
  void run(bool async, unsigned long threads, std::chrono::milliseconds timeout);
  void stop(bool force, bool wait);
  // stop with mutex_ held by the caller.
  void stop_locked(bool force, bool wait);
  static void timeout_(const boost::weak_ptr<impl>& self);
  static void keepalive_handler_();

  boost::asio::io_context* io_context_;
  kova::AsioDispatcher main_dispatcher_;
  std::vector<boost::shared_ptr<UserEventDispatcher>> user_dispatchers_;
  uint32_t rotation_ = 0;
  kova::AsioTimerFactory main_timers_;
  kova::AsioDispatcher internal_dispatcher_;
  kova::AsioTimerFactory internal_timers_;
  boost::shared_ptr<kova::Timer> keepalive_timer_;
  kova::metrics::MetricRegistry metrics_;
  std::shared_ptr<kova::net::NetProvider> net_;
  std::vector<boost::shared_ptr<kova::rpc::AsioKovaRpcProvider>> rpc_providers_;
  std::vector<boost::shared_ptr<kova::NetProviderGroup>> groups_;
  boost::mutex mutex_;
  bool running_ = false;
  boost::shared_ptr<kova::Timer> timeout_timer_;

 private:
  void shutdown_parts();
  // Set while a thread joins the user dispatchers under the mutex (see the run time-out).
  std::atomic<bool> joining_{false};
};

// Test access to the implementation.
struct ScaleTestAsioKovaProviderTestAccess {
  static ScaleTestAsioKovaProvider::impl& Impl(ScaleTestAsioKovaProvider& provider) { return *provider.impl_; }
};

}  // namespace kova
