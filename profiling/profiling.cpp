/*
 * Forwards construction, Start and Stop to an implementation held by a shared pointer, which lets
 * timer callbacks refer to it weakly.
 */
#include "profiling/profiling.h"

#include <boost/make_shared.hpp>

#include "profiling/detail/profiling_impl.h"

namespace kova {

Profiling::Profiling(const ProfilerConfig& config, metrics::MetricRegistry* registry)
    : impl_(boost::make_shared<impl>(config, registry)) {}

Profiling::~Profiling() = default;

void Profiling::Start(TimerFactory& timers) { impl_->Start(timers); }

void Profiling::Stop() { impl_->Stop(); }

}  // namespace kova
