// SourceRuntime: the private runtime of one event source, a dispatcher run by one thread and
// the timer factory whose timers run on it. It stands where the daemon runtime provider goes;
// the event source uses only these four operations of it.
// Threads: RunAsync and StopAndWait from the owner; dispatcher() and timers() from any thread.
#pragma once

#include <cstddef>
#include <memory>

#include "common/dispatcher.h"
#include "common/timer.h"

namespace kova {
namespace monitoring {

class SourceRuntime {
 public:
  virtual ~SourceRuntime();
  virtual kova::Dispatcher& dispatcher() = 0;
  virtual kova::TimerFactory& timers() = 0;
  virtual void RunAsync(size_t threads) = 0;
  // After it returns no timer callback or posted function runs.
  virtual void StopAndWait(bool force) = 0;
};

// An AsioDispatcher with its own loop and timers on that loop; throws when it cannot be made.
std::unique_ptr<SourceRuntime> MakeSourceRuntime();

}  // namespace monitoring
}  // namespace kova
