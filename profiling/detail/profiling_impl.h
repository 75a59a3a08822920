// The implementation behind kova::Profiling. Timer callbacks hold only a weak pointer to it and
// do nothing once it is gone. One mutex serialises Start, Stop and the four handler bodies, so
// a running dump and Stop never drive the profiler at the same time. Tests and benchmarks make
// one directly to drive the handlers and to set the clean-up's clock.
// Threads: as kova::Profiling; CleanOldProfiles takes no lock (the handlers call it under theirs).
#pragma once

#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "metrics/counters.h"
#include "metrics/metric_key.h"
#include "metrics/metric_value.h"
#include "profiling/profiling.h"

namespace kova {

class Timer;

namespace profiling {
namespace detail {

// A unit counter of unit "bytes" on a key, with the key and its value kept alive.
class ByteCounter {
 public:
  // Throws std::runtime_error (logged by the metrics library with "errorCode:MXLIB200") when
  // the key already holds a value of another type.
  explicit ByteCounter(const boost::intrusive_ptr<metrics::MetricKey>& key);
  void update(uint64_t bytes) { counter_->update(bytes); }

 private:
  boost::intrusive_ptr<metrics::MetricKey> key_;
  boost::intrusive_ptr<metrics::MetricValue> value_;
  metrics::UnitCounterT<uint64_t>* counter_ = nullptr;
};

}  // namespace detail
}  // namespace profiling

class Profiling::impl : public boost::enable_shared_from_this<Profiling::impl> {
 public:
  // Seconds since 1970-01-01 (UTC).
  using Clock = boost::function<std::time_t()>;

  impl(const ProfilerConfig& config, metrics::MetricRegistry* registry);
  ~impl();
  impl(const impl&) = delete;
  impl& operator=(const impl&) = delete;

  void Start(TimerFactory& timers);
  void Stop();

  // <prefix>-cpu-profile.<pid>.<counter> and <prefix>-mem-profile.<pid>.<counter>, counter in
  // five digits.
  std::string PProfName() const;
  std::string MProfName() const;

  // Removes the regular files of the prefix's directory named <prefix's file-name part><pattern>...
  // or .<prefix's file-name part><pattern>... (unfinished temporaries) whose last write is at
  // least 86,400 s before the clock's now. Links are never followed;
  // every failure is a warning and the walk goes on where it can.
  void CleanOldProfiles(const std::string& pattern);

  // The handlers behind the timers; each does nothing unless its part is running.
  void DumpCPUProfileHandler();
  void DumpMemProfileHandler();
  void LogMemStatsHandler();
  void ReleaseFreeMemoryHandler();

  // Timer trampolines: run the handler while the implementation lives; an exception becomes a
  // warning.
  static void DumpCPUProfile(const boost::weak_ptr<impl>& self);
  static void DumpMemProfile(const boost::weak_ptr<impl>& self);
  static void LogMemStats(const boost::weak_ptr<impl>& self);
  static void ReleaseFreeMemory(const boost::weak_ptr<impl>& self);

  // Test hook: the clock of CleanOldProfiles (default: the system's).
  void SetClockForTest(Clock clock);

  // The directory the profiles go to ("." for a prefix without one).
  const std::string& directory() const { return directory_; }

 private:
  void StartCpuProfileLocked();
  void CompleteCpuProfileLocked();
  // Creates <prefix's directory>/.<final file name>.XXXXXX exclusively; "" with errno set when
  // that fails. Returns the open descriptor through *fd when fd is given, else closes it.
  std::string CreateTemporary(const std::string& final_name, int* fd) const;
  // Removes `path` when lstat shows a regular file last written at least a day before `now`.
  void RemoveIfOld(const std::string& path, std::time_t now);
  static void RunHandler(const boost::weak_ptr<impl>& self, void (impl::*handler)(), const char* name);

  std::mutex mutex_;
  std::string profile_prefix_;
  std::string directory_;  // the prefix up to its last separator
  std::string file_part_;  // the rest: the start of every profile's file name
  bool cpu_on_ = false;
  bool cpu_started_ = false;
  uint32_t cpu_period_ = 0;
  uint32_t cpu_counter_ = 0;
  boost::shared_ptr<Timer> cpu_timer_;
  std::string cpu_temporary_;  // the open CPU profile's name; "" when none is open
  bool heap_on_ = false;
  bool heap_started_ = false;
  uint32_t heap_period_ = 0;
  uint32_t heap_counter_ = 0;
  boost::shared_ptr<Timer> heap_timer_;
  uint32_t mem_stats_period_ = 0;
  boost::shared_ptr<Timer> mem_stats_timer_;
  bool mem_stats_started_ = false;
  uint32_t release_period_ = 0;
  boost::shared_ptr<Timer> release_timer_;
  bool release_started_ = false;
  profiling::detail::ByteCounter used_memory_;
  profiling::detail::ByteCounter reserved_memory_;
  Clock clock_;
};

}  // namespace kova
