// Test helper: a bounded wait for a condition that another thread (an event loop, a child
// process, the kernel) makes true. The condition is polled, so it needs no notification.
#pragma once

#include <chrono>
#include <functional>

namespace kova {
namespace testing {

// Polls `done` every millisecond for at most `timeout`; returns its last value. Never use it
// to let time pass: wait for the event itself.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace testing
}  // namespace kova
