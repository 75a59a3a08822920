// A stopwatch value over the steady clock. It is passed by value, so a callee measures from the
// caller's start; while stopped it reports exactly the time accumulated so far.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>

namespace kova {

class Stopwatch {
 public:
  // Stopped, with nothing accumulated.
  Stopwatch() = default;

  // A running stopwatch started now.
  static Stopwatch StartNew() {
    Stopwatch stopwatch;
    stopwatch.Start();
    return stopwatch;
  }

  bool IsRunning() const { return start_ns_ != kNotRunning; }

  // Starts a new interval; nothing when already running.
  void Start() {
    if (!IsRunning()) start_ns_ = now_ns();
  }
  // Adds the running interval to the accumulated time; nothing when stopped.
  void Stop() {
    if (!IsRunning()) return;
    accumulated_ns_ += now_ns() - start_ns_;
    start_ns_ = kNotRunning;
  }
  // Stopped, with nothing accumulated.
  void Reset() {
    accumulated_ns_ = 0;
    start_ns_ = kNotRunning;
  }

  // The accumulated time plus, while running, the time since the running interval started.
  std::chrono::nanoseconds Elapsed() const {
    int64_t total = accumulated_ns_;
    if (IsRunning()) total += now_ns() - start_ns_;
    return std::chrono::nanoseconds(total);
  }

 private:
  static constexpr int64_t kNotRunning = std::numeric_limits<int64_t>::min();

  static int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  int64_t accumulated_ns_ = 0;
  int64_t start_ns_ = kNotRunning;
};

}  // namespace kova
