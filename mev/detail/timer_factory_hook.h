// Test hook, not installed: replaces the timer factory that a new MevPmClientConnection makes
// over its dispatcher (the link's connect timer and the heartbeat), so tests drive them in
// virtual time. An empty maker restores the default (an AsioTimerFactory).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "common/timer.h"

namespace kova {
namespace mev {
namespace detail {

using TimerFactoryMaker = boost::function<boost::shared_ptr<TimerFactory>(boost::asio::io_context&)>;

void SetConnectionTimerFactoryMaker(TimerFactoryMaker maker);

}  // namespace detail
}  // namespace mev
}  // namespace kova
