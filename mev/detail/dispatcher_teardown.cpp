#include "mev/detail/dispatcher_teardown.h"

#include <atomic>
#include <exception>
#include <thread>

#include "mev/log.h"

namespace kova {
namespace mev {
namespace detail {
namespace {

std::atomic<int> g_teardowns{0};

}  // namespace

bool OnDispatcherThread(AsioDispatcher& dispatcher) {
  return dispatcher.io_service().get_executor().running_in_this_thread();
}

void EndDispatcher(std::unique_ptr<AsioDispatcher> dispatcher, boost::shared_ptr<TimerFactory> timers) {
  if (!dispatcher) return;
  if (!OnDispatcherThread(*dispatcher)) {
    timers.reset();
    dispatcher.reset();
    return;
  }
  // The loop stops once the callback on this thread returns; the thread below waits for that.
  dispatcher->Stop(true);
  g_teardowns.fetch_add(1);
  AsioDispatcher* raw = dispatcher.release();
  try {
    std::thread([raw, timers]() mutable {
      std::unique_ptr<AsioDispatcher> owned(raw);
      try {
        owned->StopAndWait(true);
      } catch (const std::exception& e) {
        KOVA_MEV_LOG(log_level::kError).put("EndDispatcher: %s", e.what());
      }
      timers.reset();
      owned.reset();
      KOVA_MEV_LOG(log_level::kInfo).put("EndDispatcher: handed-off teardown done");
      g_teardowns.fetch_sub(1);
    }).detach();
  } catch (const std::exception& e) {
    // No thread to hand it to: the stopped dispatcher is left to the end of the process.
    KOVA_MEV_LOG(log_level::kError).put("EndDispatcher: dispatcher left running: %s", e.what());
    g_teardowns.fetch_sub(1);
  }
}

int DispatcherTeardownsInFlight() { return g_teardowns.load(); }

}  // namespace detail
}  // namespace mev
}  // namespace kova
