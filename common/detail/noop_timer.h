// The timer behind NoopTimerFactory: keeps its callback and never calls it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "common/timer.h"

namespace kova {
namespace impl {

class NoopTimer : public Timer {
 public:
  NoopTimer(const boost::function<void()>& callback, const TimerOptions& options, std::chrono::nanoseconds duration);
  ~NoopTimer() override;

  // Last id handed out; the first timer gets 1.
  static std::atomic<uint64_t> id;

 private:
  void CancelImpl() override;

  const uint64_t id_;
  const std::chrono::nanoseconds duration_;
};

}  // namespace impl
}  // namespace kova
