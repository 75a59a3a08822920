// kova::ScaleTestAsioKovaProvider: a runtime for processes that drive many RPC stacks at once
// (scale tests playing many peers). Beside a main and an internal dispatcher it creates user
// event dispatchers on request, each paired with a NetProviderGroup, and builds RPC providers on
// these pairs in rotation. No signal handler, watchdog or live core; it reads no "provider" keys
// and builds no RPC provider of its own.
// Threads: all operations are serialised by one mutex; StopAndWait and dropping the last
// reference must not happen on a thread of the main or of a user event dispatcher.
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/shared_ptr.hpp>

#include "common/dispatcher.h"
#include "common/timer.h"
#include "metrics/metric_registry.h"
#include "net/net_provider.h"
#include "net/security_context.h"
#include "rpc/asio_kova_rpc_provider.h"

namespace kova {

class ScaleTestAsioKovaProvider {
 public:
  struct Options {
    boost::asio::io_context* io_context;  // the main dispatcher's loop; null: its own
  };
  // One RPC stack; every member is owned by the provider and valid for its life.
  struct RpcPackage {
    kova::AsioDispatcher& dispatcher;
    kova::AsioTimerFactory& timers;
    kova::rpc::AsioKovaRpcProvider& rpc;
  };
  class impl;

  explicit ScaleTestAsioKovaProvider(const Options& options);
  ScaleTestAsioKovaProvider(const Options& options, const boost::property_tree::ptree& config);
  explicit ScaleTestAsioKovaProvider(const boost::property_tree::ptree& config);
  ~ScaleTestAsioKovaProvider();
  ScaleTestAsioKovaProvider(const ScaleTestAsioKovaProvider&) = delete;
  ScaleTestAsioKovaProvider& operator=(const ScaleTestAsioKovaProvider&) = delete;

  kova::AsioDispatcher& dispatcher();
  kova::AsioTimerFactory& timers();
  kova::metrics::MetricRegistry& metrics();
  kova::net::NetProvider& net();

  // Adds `count` user event dispatchers, each with a group built from `config`. While running,
  // the new ones start at the next run.
  void CreateDispatchers(unsigned long count, const boost::property_tree::ptree& config);
  // An RPC provider on the next user event dispatcher in rotation. Throws std::logic_error when
  // there is none (nothing changes then).
  RpcPackage CreateRpcPackage();
  // `context` becomes the client context `id` of every existing group's net provider.
  void BindSecurityContext(const std::string& id, boost::intrusive_ptr<kova::net::NetSecurityContext> context);

  // As AsioKovaProvider's, over the main dispatcher and every user event dispatcher.
  void Run(unsigned long threads);
  void RunFor(std::chrono::milliseconds timeout, unsigned long threads);
  void RunAsync(unsigned long threads);
  void Stop(bool force);
  void StopAndWait(bool force);

 private:
  boost::shared_ptr<impl> impl_;
};

}  // namespace kova
