// Test hooks of the event source (never reachable from the C interface or the environment):
// the timer factory a new source uses in place of its provider's, and the reporter factory its
// reporting manager gets.
// Threads: set before sources are created.
#pragma once

#include <functional>
#include <memory>

#include <boost/shared_ptr.hpp>

#include "common/timer.h"
#include "monitoring/reporter.h"
#include "runtime/asio_kova_provider.h"

namespace kova {
namespace monitoring {
namespace detail {

// Called with the new source's provider (whose dispatcher the timers' callbacks are meant to
// run on: tests post their Advance there). Empty maker, or a null result: the provider's timers.
using TimerFactoryMaker = std::function<std::unique_ptr<kova::TimerFactory>(kova::AsioKovaProvider&)>;
void SetTimerFactoryMakerForTest(TimerFactoryMaker maker);
std::unique_ptr<kova::TimerFactory> NewTimerFactoryForTest(kova::AsioKovaProvider& provider);

// Null: the default factory (syslog, SNMP and the provider slot's stand-in).
void SetReporterFactoryForTest(boost::shared_ptr<ReporterFactory> factory);
boost::shared_ptr<ReporterFactory> ReporterFactoryForSources();

}  // namespace detail
}  // namespace monitoring
}  // namespace kova
