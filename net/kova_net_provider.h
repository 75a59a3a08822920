// kova::net::KovaNetProvider: networking for a program that runs it by itself. A user dispatcher
// runs the program's work; an internal dispatcher with one thread carries all socket, TLS and
// name-resolution I/O for a net provider. Optional stop on SIGINT/SIGTERM and run time-out.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/property_tree/ptree.hpp>

#include "common/dispatcher.h"
#include "common/timer.h"
#include "net/net_provider.h"

namespace kova {
namespace net {

class KovaNetProvider {
 public:
  struct Options {
    // Stop when the process gets SIGINT or SIGTERM while running. Default false.
    bool stop_on_signals = false;
  };

  // Each starts the internal dispatcher and the net provider; exceptions from that pass to the
  // caller. The tree form stops on signals. In a tree, "provider" / "stop_on_signals" ("1", "0",
  // "true" or "false", trailing blanks allowed) overrides the option; other texts are ignored.
  explicit KovaNetProvider(const Options& options);
  explicit KovaNetProvider(const boost::property_tree::ptree& config);
  KovaNetProvider(const Options& options, const boost::property_tree::ptree& config);
  // Stops a run, shuts the net provider down and stops the internal dispatcher.
  ~KovaNetProvider();
  KovaNetProvider(const KovaNetProvider&) = delete;
  KovaNetProvider& operator=(const KovaNetProvider&) = delete;

  // The program's dispatcher and its timers, and the networking services; valid for the
  // object's lifetime.
  kova::AsioDispatcher& dispatcher();
  kova::AsioTimerFactory& timers();
  NetProvider& net();

  // Runs the user dispatcher on `threads` threads (1: the caller's) until stopped. A run while
  // running is refused with an error line (NET200). Failing to install the signal handler throws
  // boost::system::system_error.
  void Run(size_t threads);
  // As Run, stopping after `timeout` (when positive).
  void RunFor(std::chrono::milliseconds timeout, size_t threads);
  // As Run, but returns at once.
  void RunAsync(size_t threads);
  // Ends a run: the user dispatcher drains its queued work and stops. The networking services
  // stay, so a new run may follow.
  void Stop();

  class impl;

 private:
  std::shared_ptr<impl> impl_;
};

}  // namespace net
}  // namespace kova
