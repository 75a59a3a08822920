// Ends a dispatcher and the timer factory on its loop from any thread, one of the dispatcher's
// own included: there the dispatcher is stopped and its joining handed to a thread of its own
// (a thread cannot join itself), which lets the timers go first and then the dispatcher.
#pragma once

#include <memory>

#include <boost/shared_ptr.hpp>

#include "common/dispatcher.h"
#include "common/timer.h"

namespace kova {
namespace mev {
namespace detail {

// True on a thread running `dispatcher`'s loop.
bool OnDispatcherThread(AsioDispatcher& dispatcher);

// Drops `timers`, then destroys `dispatcher` (joining its threads). On one of the dispatcher's
// own threads both are released later by a detached thread, once the current callback is done.
void EndDispatcher(std::unique_ptr<AsioDispatcher> dispatcher, boost::shared_ptr<TimerFactory> timers);

// Teardowns handed off and not finished yet.
int DispatcherTeardownsInFlight();

}  // namespace detail
}  // namespace mev
}  // namespace kova
