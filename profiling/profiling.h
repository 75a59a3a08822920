// In-process profiling and memory housekeeping of a daemon over the allocator and CPU profiler
// of gperftools: periodic CPU profile files, periodic heap profile files (when the allocator
// samples the heap), a periodic memory-statistics log line that also feeds the metrics
// "/kova/proc/memory/used" and "/kova/proc/memory/reserved" (bytes), and a periodic forced
// release of free allocator memory. Profile files older than a day are removed as new ones are
// completed. Each profile is written under a temporary name starting with "." in the same
// directory and renamed onto its final name once complete; a day-old temporary (left by a
// process that died first) is removed like a day-old profile.
//
// The CPU profiler and the statistics are process-wide: one Profiling per process. Heap
// profiles and the statistics describe the process's allocator only when tcmalloc is that
// allocator (link libtcmalloc ahead of the other libraries).
// Threads: Start and Stop from the owner, one call at a time; the timers' callbacks run on the
// timer factory's threads and never overlap Start, Stop or each other. Failures at run time are
// log lines; the constructor throws (below).
#pragma once

#include <boost/shared_ptr.hpp>

#include "profiling/profiler_config.h"

namespace kova {

class TimerFactory;

namespace metrics {
class MetricRegistry;
}  // namespace metrics

class Profiling {
 public:
  class impl;

  // Makes the two metrics in `registry` (not null: std::invalid_argument) and, when a profile is
  // enabled, the prefix's directory with its missing parents; when the directory cannot be made
  // both profiles are switched off with a warning. Throws std::runtime_error when a metric key
  // already holds a value of another type.
  Profiling(const ProfilerConfig& config, metrics::MetricRegistry* registry);
  // Releases the implementation without stopping it: call Stop first, or a running CPU profile
  // is never completed. Timers that are still due afterwards do nothing.
  ~Profiling();
  Profiling(const Profiling&) = delete;
  Profiling& operator=(const Profiling&) = delete;

  // Starts every enabled part that is not running, each on a repeating timer of `timers`
  // aligned to wall-clock multiples of its period. `timers` must outlive the timers it makes
  // (until Stop or destruction).
  void Start(TimerFactory& timers);
  // Completes the current CPU profile and cancels the timers of every running part. Writes no
  // heap profile and removes no old files.
  void Stop();

 private:
  boost::shared_ptr<impl> impl_;
};

}  // namespace kova
