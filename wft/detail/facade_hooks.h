// Test seams of the tracing facade (WorkflowUtil): what CreateTracer builds, and the timer
// factory that the creation retry uses. Never set outside tests; not installed.
// Threads: setting and reading are serialised by a mutex of their own; a hook runs on the
// thread that needs it (CreateTracer's caller; the first failed tracer creation, with the
// facade's lock held exclusively).
#pragma once

#include <functional>
#include <string>

#include <boost/shared_ptr.hpp>

#include "common/dispatcher.h"
#include "common/timer.h"
#include "wft/trace_config.h"
#include "wft/workflow_trace.h"

namespace kova {
namespace wft {
namespace detail {

// Stands in for `new OTelTrace(service, config)`: returns a tracer owned by the caller, or
// null, or throws. An empty function restores the real creation.
using CreateTracerHook = std::function<WorkflowTrace*(const std::string& service, const TraceConfig& config)>;
void SetCreateTracerHook(CreateTracerHook hook);
// The hook in force (empty when none).
CreateTracerHook GetCreateTracerHook();

// Builds the retry's timer factory at the first failed tracer creation, in place of an
// AsioTimerFactory over the retry dispatcher's loop (which is still created and run). An empty
// function restores the real factory.
using RetryTimerFactoryHook = std::function<boost::shared_ptr<TimerFactory>(AsioDispatcher& dispatcher)>;
void SetRetryTimerFactoryHook(RetryTimerFactoryHook hook);
RetryTimerFactoryHook GetRetryTimerFactoryHook();

}  // namespace detail
}  // namespace wft
}  // namespace kova
