// kova::AsioKovaProvider: the runtime a daemon builds first and destroys last. It owns the user
// dispatcher (RPC channel work, service callbacks, signals, the run time-out; runs only while the
// provider runs) and the internal dispatcher (one thread from construction to destruction: all
// socket, TLS and name-resolution I/O, the registry's timers, the alive log), their timer
// factories, the metric registry, the net provider and the RPC provider.
// Configuration: "provider.stop_on_signals" and "provider.livecore_on_block" (booleans; absent or
// not a boolean: the options' value), "metrics" (the registry's tree); the whole tree also goes
// to the RPC provider and to RegistryPostInitConfigure.
// While running it stops on SIGINT or SIGTERM (with stop_on_signals; the handler is not renewed)
// or at the run time-out, and a watchdog reports dispatchers blocked for 20 s or more; with
// livecore_on_block one live core per blocked episode is written after 900 s.
// Threads: Run, Stop and destruction may come from any thread except a user-dispatcher thread
// for StopAndWait and for dropping the last reference (that aborts the process).
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/shared_ptr.hpp>

#include "common/dispatcher.h"
#include "common/timer.h"
#include "metrics/metric_registry.h"
#include "net/net_provider.h"
#include "rpc/kova_rpc_provider.h"

namespace kova {

class AsioKovaProvider {
 public:
  struct Options {
    bool stop_on_signals;                  // stop on SIGINT/SIGTERM while running
    bool livecore_on_block;                // live core of a dispatcher blocked 900 s
    boost::asio::io_context* io_context;   // the user dispatcher's loop; null: its own
  };
  class impl;

  // Each throws whatever building a part throws; nothing is left running then.
  AsioKovaProvider(const Options& options, const std::string& id);
  AsioKovaProvider(const Options& options, const boost::property_tree::ptree& config, const std::string& id);
  // Signals on, live cores off, the user dispatcher's own loop.
  AsioKovaProvider(const boost::property_tree::ptree& config, const std::string& id);
  ~AsioKovaProvider();
  AsioKovaProvider(const AsioKovaProvider&) = delete;
  AsioKovaProvider& operator=(const AsioKovaProvider&) = delete;

  kova::AsioDispatcher& dispatcher();
  kova::AsioTimerFactory& timers();
  kova::metrics::MetricRegistry& metrics();
  kova::net::NetProvider& net();
  kova::rpc::KovaRpcProvider& rpc();

  // Runs the user dispatcher on `threads` threads (1: the caller's) until it stops.
  void Run(unsigned long threads);
  // As Run; a time-out above 0 ms stops the provider (with force) when it expires.
  void RunFor(std::chrono::milliseconds timeout, unsigned long threads);
  // Starts `threads` threads on the user dispatcher and returns.
  void RunAsync(unsigned long threads);
  void Stop(bool force);
  // Stops with force and joins the user dispatcher's threads. Throws std::runtime_error on one
  // of those threads.
  void StopAndWait(bool force);

 private:
  friend struct AsioKovaProviderTestAccess;
  boost::shared_ptr<impl> impl_;
};

}  // namespace kova
