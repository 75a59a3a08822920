/*
 * Isolates and steers the process-wide tracing state. InChild forks, so whatever the body changes
 * there dies with the child, and a pipe brings its output back. TracerHook and ManualRetryTimers
 * each install a hook in the constructor and set it to null in the destructor; they do not restore
 * an earlier hook, so two of one kind should not overlap.
 */
#include "testing/wft/facade_fixture.h"

#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include <boost/make_shared.hpp>

#include "testing/child_process.h"
#include "testing/child_test_body.h"
#include "wft/detail/facade_hooks.h"
#include "wft/otel_trace.h"
#include "wft/workflow_util.h"

namespace kova {
namespace wft {
namespace testing {

::testing::AssertionResult InChild(const std::function<void()>& body, int timeout_seconds) {
  int fds[2];
  if (pipe(fds) != 0) return ::testing::AssertionFailure() << "pipe failed";
  pid_t pid = fork();
  if (pid < 0) return ::testing::AssertionFailure() << "fork failed";
  if (pid == 0) {
    close(fds[0]);
    // Both output streams go into the pipe, so the parent can quote them when the child fails.
    dup2(fds[1], STDOUT_FILENO);
    dup2(fds[1], STDERR_FILENO);
    close(fds[1]);
    kova::testing::RunTestBodyAndExit(body);
  }
  // The parent must drop its write end before collecting; while it stays open, the pipe gives no
  // end of file even after the child is gone.
  close(fds[1]);
  kova::testing::ChildResult r = kova::testing::CollectChild(pid, fds[0], timeout_seconds, false);
  close(fds[0]);
  if (r.ExitedWith(0)) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure();
  if (r.exited) {
    failure << "child exited " << r.exit_code;
  } else if (r.signaled) {
    failure << "child killed by signal " << r.signal;
  } else {
    failure << "child did not end";
  }
  return failure << "; its output:\n" << r.output;
}

TracerHook::TracerHook(TestTracer::Make make) : make_(make) {
  // The hook captures this, so the object must outlive any tracer creation still running on
  // another thread.
  detail::SetCreateTracerHook(
      [this](const std::string& service, const TraceConfig& config) { return Create(service, config); });
}

TracerHook::~TracerHook() { detail::SetCreateTracerHook(nullptr); }

void TracerHook::set_make(TestTracer::Make make) {
  std::lock_guard<std::mutex> lock(mutex_);
  make_ = make;
}

void TracerHook::set_real(bool real) {
  std::lock_guard<std::mutex> lock(mutex_);
  real_ = real;
}

void TracerHook::set_throw(bool always) {
  // An empty function stands for never throwing; Create tests for it before the call.
  set_throw_when(always ? std::function<bool(const TraceConfig&)>([](const TraceConfig&) { return true; })
                        : std::function<bool(const TraceConfig&)>());
}

void TracerHook::set_throw_when(std::function<bool(const TraceConfig&)> when) {
  std::lock_guard<std::mutex> lock(mutex_);
  throw_when_ = std::move(when);
}

void TracerHook::set_throw_text(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  throw_text_ = text;
}

std::vector<TracerHook::Creation> TracerHook::Creations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return creations_;
}

size_t TracerHook::CreationCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return creations_.size();
}

WorkflowTrace* TracerHook::Create(const std::string& service, const TraceConfig& config) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Recorded before any throw, so failed attempts count too: two failures and a success make
  // CreationCount() 3.
  creations_.push_back({service, config});
  // The predicate runs with mutex_ held, so it must not call methods of this TracerHook, which
  // lock the same non-recursive mutex. A throw takes priority over real_, and real_ over make_.
  if (throw_when_ && throw_when_(config)) throw std::runtime_error(throw_text_);
  if (real_) return new OTelTrace(service, config);
  return new TestTracer(make_);
}

ManualRetryTimers::ManualRetryTimers() : timers_(boost::make_shared<kova::testing::ManualTimerFactory>()) {
  // The hook captures a shared pointer instead of this, so the factory lives as long as any copy
  // of the hook. Every dispatcher gets this same factory.
  boost::shared_ptr<kova::testing::ManualTimerFactory> timers = timers_;
  detail::SetRetryTimerFactoryHook([timers](AsioDispatcher&) -> boost::shared_ptr<TimerFactory> { return timers; });
}

ManualRetryTimers::~ManualRetryTimers() { detail::SetRetryTimerFactoryHook(nullptr); }

// The cast gives null both for no trace and for another type. The result is a plain pointer
// without ownership, usable only while something else keeps the trace alive.
TestTracer* CurrentTestTracer() { return dynamic_cast<TestTracer*>(WorkflowUtil::GetTrace().get()); }

}  // namespace testing
}  // namespace wft
}  // namespace kova
