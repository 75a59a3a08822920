// Test hook, not installed: replaces the timer factory a new MevPmClientImpl makes over its
// collection dispatcher, so tests drive collector ticks in virtual time. An empty maker restores
// the default (an AsioTimerFactory).
#pragma once

#include "mev/detail/timer_factory_hook.h"

namespace kova {
namespace mev {
namespace detail {

void SetClientTimerFactoryMaker(TimerFactoryMaker maker);

}  // namespace detail
}  // namespace mev
}  // namespace kova
