// Watchdog over dispatchers: from a thread of its own it posts a probe to every dispatcher,
// waits, and reports each dispatcher whose probe has not run yet to a stall callback. A daemon
// uses it to learn that one of its event loops has stopped running callbacks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include "common/dispatcher.h"

namespace kova {

struct DispatcherMonitorOptions {
  DispatcherMonitorOptions() = default;
  DispatcherMonitorOptions(uint32_t probe_wait, uint32_t cycle_interval)
      : probe_wait_seconds(probe_wait), cycle_interval_seconds(cycle_interval) {}

  // Seconds between posting a cycle of probes and checking them. Default 30.
  uint32_t probe_wait_seconds = 30;
  // Seconds between a check and the next cycle of probes. Default 30.
  uint32_t cycle_interval_seconds = 30;
};

// All waits and elapsed times are on the steady clock, so a step of the wall clock can neither
// fake a stall nor hide one.
class DispatcherMonitor : public boost::enable_shared_from_this<DispatcherMonitor> {
 public:
  // The stalled dispatcher, whole seconds since its pending probe was posted, and the number of
  // probes posted to it so far. Runs on the monitor's thread with no lock held; it must not drop
  // the last reference to the monitor.
  using StallCallback = std::function<void(const kova::Dispatcher&, const std::chrono::seconds&, const unsigned long&)>;

  enum DispatcherState : uint32_t { INIT = 0, STARTED = 1, PENDING = 2, RESPONDED = 3 };

  struct DispatcherTracker {
    uint64_t probes_posted = 0;  // since the monitor started
    DispatcherState state = INIT;
    int64_t last_probe_time = 0;  // steady-clock ns at which the last probe was posted
  };

  // Nothing runs yet (see run()). The dispatchers must outlive the monitor. Throws
  // std::invalid_argument for an empty stall callback.
  DispatcherMonitor(std::vector<std::reference_wrapper<kova::Dispatcher>>&& dispatchers, StallCallback&& stall_callback,
                    DispatcherMonitorOptions&& options);
  // stop(); must not run on the monitor's own thread.
  ~DispatcherMonitor();

  // Posts a start marker to every dispatcher; the last marker to run starts the worker thread.
  // The monitor must be held by a boost::shared_ptr.
  void run();
  // Starts the worker thread; a failure is only logged (the monitor then never reports).
  void start();
  // Stops and joins the worker thread; returns promptly also during a wait. May be repeated.
  void stop();

  void setState(const int& index, DispatcherState state);
  DispatcherState getState(const int& index);

 private:
  void testDispatcherCallback(const int& index);
  void workerThread();
  // Waits `seconds` on the steady clock; false once stop() was called.
  bool waitFor(uint32_t seconds);

  std::mutex wait_mutex_;   // guards stopped_ and the worker's waits
  std::mutex state_mutex_;  // guards the trackers' states
  std::condition_variable wakeup_;
  std::vector<std::reference_wrapper<kova::Dispatcher>> dispatchers_;
  StallCallback stall_callback_;
  DispatcherMonitorOptions options_;
  std::thread worker_;
  bool stopped_ = false;
  std::vector<DispatcherTracker> trackers_;
};

class DispatcherMonitorFactory {
 public:
  // Builds a monitor and calls run(). Any construction or run failure is logged as a warning
  // and gives an empty pointer.
  static boost::shared_ptr<DispatcherMonitor> Create(
      std::vector<std::reference_wrapper<kova::Dispatcher>>&& dispatchers,
      DispatcherMonitor::StallCallback&& stall_callback, DispatcherMonitorOptions&& options);
};

}  // namespace kova
