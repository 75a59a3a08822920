/*
 * Sends every dispatcher a marker first; when all trackers read STARTED, the marker that completed
 * the set starts one worker thread. The worker then loops: it posts a probe to each dispatcher
 * without a pending one, waits, reports those that have not answered, and waits again. Tracker
 * states are shared with the dispatchers under state_mutex_, while wait_mutex_ covers stopping and
 * the worker handle. Posted tasks hold weak pointers, so a task waiting in a queue does not keep
 * the monitor alive.
 */
#include "common/dispatcher_monitor.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include <boost/weak_ptr.hpp>

#include "common/log.h"

namespace kova {

namespace {

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// trackers_ is sized from the member dispatchers_, because the parameter has been moved from by
// then. This relies on dispatchers_ being declared before trackers_ in the class.
DispatcherMonitor::DispatcherMonitor(std::vector<std::reference_wrapper<kova::Dispatcher>>&& dispatchers,
                                     StallCallback&& stall_callback, DispatcherMonitorOptions&& options)
    : dispatchers_(std::move(dispatchers)),
      stall_callback_(std::move(stall_callback)),
      options_(std::move(options)),
      trackers_(dispatchers_.size()) {
  // Refused here rather than failing later on the worker thread, before anything is posted.
  if (!stall_callback_) throw std::invalid_argument("DispatcherMonitor (empty stall callback)");
}

DispatcherMonitor::~DispatcherMonitor() { stop(); }

// Without a shared_ptr owner the weak pointer is empty and each marker only logs and returns. With
// an empty dispatcher list no marker is posted, so no worker is started from here.
void DispatcherMonitor::run() {
  KOVA_CORE_LOG(log_level::kInfo).put("DispatcherMonitor::run %p", static_cast<const void*>(this));
  const boost::weak_ptr<DispatcherMonitor> weak = weak_from_this();
  for (size_t i = 0; i < dispatchers_.size(); ++i) {
    const int index = static_cast<int>(i);
    dispatchers_[i].get().Post([weak, index] {
      boost::shared_ptr<DispatcherMonitor> self = weak.lock();
      if (!self) {
        KOVA_CORE_LOG(log_level::kWarning).put("DispatcherMonitor::run object already destroyed");
        return;
      }
      bool all_started;
      {
        std::lock_guard<std::mutex> lock(self->state_mutex_);
        self->trackers_[index].state = STARTED;
        // With three dispatchers the first two markers still find an INIT entry and the third gets
        // true. The result leaves the locked block in a local, so start() takes wait_mutex_ after
        // state_mutex_ is released.
        all_started = std::all_of(self->trackers_.begin(), self->trackers_.end(),
                                  [](const DispatcherTracker& t) { return t.state == STARTED; });
      }
      // The worker starts once, when the last dispatcher to begin running has run its marker.
      if (all_started) self->start();
    });
  }
}

void DispatcherMonitor::start() {
  std::lock_guard<std::mutex> lock(wait_mutex_);
  // A marker run again (a dispatcher that replays its queue) or one that comes after stop()
  // must not start a second worker: assigning over a running std::thread ends the process.
  if (stopped_ || worker_.joinable()) return;
  try {
    worker_ = std::thread(&DispatcherMonitor::workerThread, this);
  } catch (const std::exception& e) {
    KOVA_CORE_LOG(log_level::kWarning).put("DispatcherMonitor: Failed to start : %s", e.what());
  }
}

void DispatcherMonitor::stop() {
  // The handle moves to a local so that join() runs without wait_mutex_. The worker needs that
  // mutex in waitFor() to see stopped_, so joining under it would deadlock.
  std::thread worker;
  {
    std::lock_guard<std::mutex> lock(wait_mutex_);
    KOVA_CORE_LOG(log_level::kInfo).put("DispatcherMonitor terminate %p", static_cast<const void*>(this));
    stopped_ = true;
    worker = std::move(worker_);
  }
  wakeup_.notify_all();
  if (!worker.joinable()) return;
  try {
    worker.join();
    KOVA_CORE_LOG(log_level::kInfo).put("DispatcherMonitor stopped... %p", static_cast<const void*>(this));
  } catch (const std::exception& e) {
    KOVA_CORE_LOG(log_level::kWarning).put("DispatcherMonitor: Failed to join worker thread : %s", e.what());
    // Still running (stop() from the stall callback): a later stop() joins it.
    std::lock_guard<std::mutex> lock(wait_mutex_);
    // Without this the local would be destroyed while still joinable, which calls std::terminate.
    worker_ = std::move(worker);
  }
}

void DispatcherMonitor::setState(const int& index, DispatcherState state) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  trackers_[index].state = state;
}

DispatcherMonitor::DispatcherState DispatcherMonitor::getState(const int& index) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return trackers_[index].state;
}

void DispatcherMonitor::testDispatcherCallback(const int& index) { setState(index, RESPONDED); }

bool DispatcherMonitor::waitFor(uint32_t seconds) {
  std::unique_lock<std::mutex> lock(wait_mutex_);
  if (stopped_) return false;
  // The deadline is fixed once, so a spurious wakeup resumes the same wait and does not lengthen
  // it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  wakeup_.wait_until(lock, deadline, [this] { return stopped_; });
  return !stopped_;
}

void DispatcherMonitor::workerThread() {
  KOVA_CORE_LOG(log_level::kInfo)
      .put("DispatcherMonitor::workerThread %p %u %u", static_cast<const void*>(this), options_.probe_wait_seconds,
           options_.cycle_interval_seconds);
  const boost::weak_ptr<DispatcherMonitor> weak = weak_from_this();
  for (;;) {
    for (size_t i = 0; i < dispatchers_.size(); ++i) {
      const int index = static_cast<int>(i);
      // A dispatcher whose probe is still pending gets no second one.
      if (getState(index) == PENDING) continue;
      // PENDING must be set before the post. Otherwise a probe that ran at once would have its
      // RESPONDED overwritten, and as a PENDING dispatcher gets no further probe, it would be
      // reported in later cycles too.
      setState(index, PENDING);
      ++trackers_[i].probes_posted;
      trackers_[i].last_probe_time = SteadyNowNs();
      dispatchers_[i].get().Post([weak, index] {
        if (boost::shared_ptr<DispatcherMonitor> self = weak.lock()) {
          self->testDispatcherCallback(index);
        } else {
          KOVA_CORE_LOG(log_level::kWarning).put("DispatcherMonitor::workerThread object already destroyed");
        }
      });
    }
    if (!waitFor(options_.probe_wait_seconds)) break;
    for (size_t i = 0; i < dispatchers_.size(); ++i) {
      if (getState(static_cast<int>(i)) == RESPONDED) continue;
      // A dispatcher that stays blocked is reported in each cycle with a growing time: with both
      // waits at 30 seconds, roughly 30, 90 and 150, while its probe count stands still. The cast
      // drops fractions of a second.
      const std::chrono::seconds stalled = std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::nanoseconds(SteadyNowNs() - trackers_[i].last_probe_time));
      const unsigned long probes = static_cast<unsigned long>(trackers_[i].probes_posted);
      stall_callback_(dispatchers_[i].get(), stalled, probes);
    }
    if (!waitFor(options_.cycle_interval_seconds)) break;
  }
  KOVA_CORE_LOG(log_level::kInfo).put("DispatcherMonitor: Exiting workerThread %p", static_cast<const void*>(this));
}

boost::shared_ptr<DispatcherMonitor> DispatcherMonitorFactory::Create(
    std::vector<std::reference_wrapper<kova::Dispatcher>>&& dispatchers,
    DispatcherMonitor::StallCallback&& stall_callback, DispatcherMonitorOptions&& options) {
  try {
    // The shared_ptr must exist before run(), which takes a weak pointer from it. If run() throws
    // partway, the monitor is destroyed here and markers already posted find nothing to lock.
    boost::shared_ptr<DispatcherMonitor> monitor(
        new DispatcherMonitor(std::move(dispatchers), std::move(stall_callback), std::move(options)));
    monitor->run();
    return monitor;
  } catch (const std::exception& e) {
    KOVA_CORE_LOG(log_level::kWarning).put("DispatcherMonitorBuilder Failed to create %s", e.what());
    return boost::shared_ptr<DispatcherMonitor>();
  }
}

}  // namespace kova
