/*
 * Polls a condition against a steady-clock deadline, which changes of the wall clock cannot move.
 */
#include "testing/wait_until.h"

#include <thread>

namespace kova {
namespace testing {

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // This last check catches a condition that came true during the final sleep, and runs done once
  // even with a zero timeout.
  return done();
}

}  // namespace testing
}  // namespace kova
