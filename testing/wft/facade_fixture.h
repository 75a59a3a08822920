// Test helpers for the tracing facade (WorkflowUtil), whose state is process-wide: a forked
// child per test (InChild), the CreateTracer hook with test tracers or real ones that can be
// made to throw (TracerHook), and the retry on a manual timer factory (ManualRetryTimers).
// Threads: TracerHook counts and builds under its own mutex, so the retry dispatcher's thread
// may create tracers while the test thread reads; the rest is for the test thread.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "testing/common/manual_timer_factory.h"
#include "testing/wft/test_tracer.h"
#include "wft/trace_config.h"

namespace kova {
namespace wft {
namespace testing {

// Runs body in a forked child: success when it returns without a GoogleTest failure; otherwise
// the failure carries the child's output.
::testing::AssertionResult InChild(const std::function<void()>& body, int timeout_seconds = 60);

// Installs the CreateTracer hook while it lives. Each creation is recorded with its service
// and configuration; it then throws std::runtime_error(throw_text) while throw_when holds for
// the configuration, else builds a TestTracer (make) or, with real set, the OTelTrace.
class TracerHook {
 public:
  explicit TracerHook(TestTracer::Make make = TestTracer::Make::kCounting);
  ~TracerHook();
  TracerHook(const TracerHook&) = delete;
  TracerHook& operator=(const TracerHook&) = delete;

  struct Creation {
    std::string service;
    TraceConfig config;
  };

  void set_make(TestTracer::Make make);
  void set_real(bool real);
  // Throws for every configuration (true) or none (false).
  void set_throw(bool always);
  void set_throw_when(std::function<bool(const TraceConfig&)> when);
  void set_throw_text(const std::string& text);
  std::vector<Creation> Creations() const;
  size_t CreationCount() const;

 private:
  WorkflowTrace* Create(const std::string& service, const TraceConfig& config);

  mutable std::mutex mutex_;
  TestTracer::Make make_;
  bool real_ = false;
  std::function<bool(const TraceConfig&)> throw_when_;
  std::string throw_text_ = "tracer transport down";
  std::vector<Creation> creations_;
};

// The facade's retry runs on this manual timer factory (its dispatcher is still created at the
// first failure). Install before the first failure of the process.
class ManualRetryTimers {
 public:
  ManualRetryTimers();
  ~ManualRetryTimers();
  ManualRetryTimers(const ManualRetryTimers&) = delete;
  ManualRetryTimers& operator=(const ManualRetryTimers&) = delete;

  kova::testing::ManualTimerFactory& timers() { return *timers_; }

 private:
  boost::shared_ptr<kova::testing::ManualTimerFactory> timers_;
};

// The test tracer in force, or null (tracing off or another tracer type).
TestTracer* CurrentTestTracer();

}  // namespace testing
}  // namespace wft
}  // namespace kova
