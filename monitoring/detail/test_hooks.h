// Test hooks of the event source (never reachable from the C interface or the environment):
// the runtime a new source gets, and the reporter factory its reporting manager gets.
// Threads: set before sources are created.
#pragma once

#include <functional>
#include <memory>

#include <boost/shared_ptr.hpp>

#include "monitoring/reporter.h"
#include "monitoring/source_runtime.h"

namespace kova {
namespace monitoring {
namespace detail {

using SourceRuntimeMaker = std::function<std::unique_ptr<SourceRuntime>()>;
// Empty: the real runtime.
void SetSourceRuntimeMakerForTest(SourceRuntimeMaker maker);
std::unique_ptr<SourceRuntime> NewSourceRuntime();

// Null: the default factory (syslog, SNMP and the provider slot's stand-in).
void SetReporterFactoryForTest(boost::shared_ptr<ReporterFactory> factory);
boost::shared_ptr<ReporterFactory> ReporterFactoryForSources();

}  // namespace detail
}  // namespace monitoring
}  // namespace kova
