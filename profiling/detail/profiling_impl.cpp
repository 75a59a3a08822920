/*
 * Writes numbered CPU and heap profile files, feeds allocator statistics to two metrics and
 * returns free heap memory, with a separate repeating timer for each job. Start schedules static
 * trampolines, which go through RunHandler to a handler that works under mutex_. A CPU profile
 * stays open between ticks: a tick completes the file of the current counter, advances the counter
 * and opens the next. A heap profile is taken whole within one tick. Both are built under a
 * temporary name and renamed, and both ticks also remove old files of their own kind.
 */
#include "profiling/detail/profiling_impl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <system_error>

#include <boost/bind/bind.hpp>
#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>
#include <gperftools/malloc_extension.h>
#include <gperftools/profiler.h>

#include "common/string_format.h"
#include "common/timer.h"
#include "metrics/log.h"
#include "metrics/metric_registry.h"
#include "profiling/detail/sample_parameter.h"
#include "profiling/log.h"

namespace kova {
namespace profiling {
namespace detail {

ByteCounter::ByteCounter(const boost::intrusive_ptr<metrics::MetricKey>& key) : key_(key) {
  using Counter = metrics::UnitCounterT<uint64_t>;
  // The key may already hold a value made elsewhere, so the creator passed here does not settle
  // the type of what comes back.
  value_ = key_->get_or_create_value(metrics::detail::create1<Counter, std::string>("bytes"));
  // A differing type code or a failed cast both leave counter_ null and share the error path
  // below. counter_ is a plain pointer into value_, which must therefore be kept as long as it is
  // used.
  counter_ = value_->type_code() == Counter::kTypeCode ? dynamic_cast<Counter*>(value_.get()) : nullptr;
  if (counter_ == nullptr) {
    std::string message =
        string_format("Metric: wrong value type (%lu != %lu)", static_cast<unsigned long>(value_->type_code()),
                      static_cast<unsigned long>(Counter::kTypeCode));
    KOVA_METRICS_CLIENT_LOG(kova::log_level::kError).tag("errorCode:MXLIB200").put("%s", message.c_str());
    throw std::runtime_error(message);
  }
}

}  // namespace detail
}  // namespace profiling

namespace {

constexpr std::time_t kProfileLifetimeSeconds = 86400;
// These patterns build the file names and also select files for the clean-up. After a change,
// files written under the old pattern would no longer be matched and would stay.
const char kCpuPattern[] = "-cpu-profile";
const char kMemPattern[] = "-mem-profile";

// Called from the constructor's initialiser list, so a null registry throws before any directory
// is created.
boost::intrusive_ptr<metrics::MetricKey> KeyOf(metrics::MetricRegistry* registry, const char* path) {
  if (registry == nullptr) throw std::invalid_argument("Profiling: the metric registry is null");
  return registry->key(path);
}

// strerror's text without its shared buffer (the handlers run on timer threads).
std::string ErrnoText(int error) { return std::error_code(error, std::generic_category()).message(); }

std::time_t SystemNow() {
  return static_cast<std::time_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Writes all of `data` to `fd`; false with errno set on failure.
bool WriteAll(int fd, const std::string& data) {
  const char* at = data.data();
  size_t left = data.size();
  // write may take fewer bytes than offered: if 4,096 of 10,000 are taken, the next call offers
  // the remaining 5,904. Empty data succeeds without a call and leaves errno as it was.
  while (left > 0) {
    ssize_t n = ::write(fd, at, left);
    if (n < 0) {
      // Interrupted before any byte was taken, so the same range is offered again.
      if (errno == EINTR) continue;
      return false;
    }
    at += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

Profiling::impl::impl(const ProfilerConfig& config, metrics::MetricRegistry* registry)
    : profile_prefix_(config.profile_prefix),
      cpu_period_(config.cpu_profile_interval),
      heap_period_(config.heap_profile_interval),
      mem_stats_period_(config.mem_stats_interval),
      release_period_(config.mem_release_interval),
      used_memory_(KeyOf(registry, "/kova/proc/memory/used")),
      reserved_memory_(KeyOf(registry, "/kova/proc/memory/reserved")),
      clock_(&SystemNow) {
  // "/var/log/agent" splits into "/var/log" and "agent", and plain "agent" into "." and "agent". A
  // trailing separator leaves file_part_ empty, so the names then start with the pattern itself.
  const size_t separator = profile_prefix_.find_last_of("/\\");
  if (separator == std::string::npos) {
    directory_ = ".";
    file_part_ = profile_prefix_;
  } else {
    // "/agent" lives in "/", not in "".
    directory_ = separator == 0 ? profile_prefix_.substr(0, 1) : profile_prefix_.substr(0, separator);
    file_part_ = profile_prefix_.substr(separator + 1);
  }
  // Without a prefix both profile switches stay false. Statistics and forced release depend on
  // their periods alone and still run.
  if (profile_prefix_.empty()) return;
  cpu_on_ = cpu_period_ != 0;
  heap_on_ = heap_period_ != 0;
  if (!cpu_on_ && !heap_on_) return;
  boost::system::error_code ec;
  // An existing directory is not an error here; ec is set when the path cannot be made.
  boost::filesystem::create_directories(directory_, ec);
  if (ec) {
    KOVA_PROFILING_LOG(log_level::kWarning)
        .put("Failed to create directories(%s) for CPU/Memory profiling: %s", directory_.c_str(),
             ec.message().c_str());
    cpu_on_ = false;
    heap_on_ = false;
  }
}

Profiling::impl::~impl() = default;

// The name follows the counter at the moment of the call: prefix "/tmp/agent", process 1234 and
// counter 7 give "/tmp/agent-cpu-profile.1234.00007".
std::string Profiling::impl::PProfName() const {
  return profile_prefix_ + kCpuPattern + string_format(".%d.%05u", static_cast<int>(::getpid()), cpu_counter_);
}

std::string Profiling::impl::MProfName() const {
  return profile_prefix_ + kMemPattern + string_format(".%d.%05u", static_cast<int>(::getpid()), heap_counter_);
}

// Takes no lock, so call it while no handler can be reading clock_.
void Profiling::impl::SetClockForTest(Clock clock) { clock_ = std::move(clock); }

void Profiling::impl::Start(TimerFactory& timers) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The implementation owns its timers, so a strong pointer in their callbacks would form a cycle
  // and keep both alive. The object must already be owned by a shared_ptr; otherwise this pointer
  // is empty and every tick does nothing.
  const boost::weak_ptr<impl> self = weak_from_this();
  TimerOptions aligned;
  aligned.aligned = true;
  auto period = [](uint32_t seconds) { return std::chrono::nanoseconds(std::chrono::seconds(seconds)); };
  if (cpu_on_ && !cpu_started_) {
    KOVA_PROFILING_LOG(log_level::kInfo).put("Starting CPU profiler");
    KOVA_PROFILING_LOG(log_level::kDebug).put("Starting CPU Profile: %s", PProfName().c_str());
    // Opened now so that the first tick has a profile to complete. Because ticks are aligned to
    // the clock, this first file usually covers less than a full period.
    StartCpuProfileLocked();
    // Set even if no temporary could be created: the next tick then finds nothing to rename,
    // advances the counter and tries again.
    cpu_started_ = true;
    cpu_timer_ = timers.ScheduleRepeated(period(cpu_period_), boost::bind(&impl::DumpCPUProfile, self), aligned);
  }
  if (heap_on_ && !heap_started_) {
    // heap_on_ stays true when sampling was not requested, so a later Start reads the variable
    // again.
    if (!profiling::detail::HeapSamplingRequested(std::getenv("TCMALLOC_SAMPLE_PARAMETER"))) {
      KOVA_PROFILING_LOG(log_level::kInfo)
          .put("TCMALLOC_SAMPLE_PARAMETER environment variable not found. Not starting Memory profiler");
    } else {
      KOVA_PROFILING_LOG(log_level::kInfo).put("Starting Memory profiler");
      KOVA_PROFILING_LOG(log_level::kDebug).put("Starting Memory Profile: %s", MProfName().c_str());
      heap_started_ = true;
      heap_timer_ = timers.ScheduleRepeated(period(heap_period_), boost::bind(&impl::DumpMemProfile, self), aligned);
    }
  }
  if (mem_stats_period_ != 0 && !mem_stats_started_) {
    KOVA_PROFILING_LOG(log_level::kInfo).put("Starting Memory Stats Logger");
    mem_stats_started_ = true;
    mem_stats_timer_ =
        timers.ScheduleRepeated(period(mem_stats_period_), boost::bind(&impl::LogMemStats, self), aligned);
  }
  if (release_period_ != 0 && !release_started_) {
    KOVA_PROFILING_LOG(log_level::kInfo).put("Starting Memory Force Release every %u seconds", release_period_);
    release_started_ = true;
    release_timer_ =
        timers.ScheduleRepeated(period(release_period_), boost::bind(&impl::ReleaseFreeMemory, self), aligned);
  }
}

// Clearing the flags under the mutex makes a tick that is already waiting for it return without
// work.
void Profiling::impl::Stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (cpu_started_) {
    KOVA_PROFILING_LOG(log_level::kInfo).put("Stopping CPU profiler");
    CompleteCpuProfileLocked();
    cpu_started_ = false;
    // The flag is set before the timer is scheduled, so the pointer can still be empty if
    // scheduling threw.
    if (cpu_timer_) cpu_timer_->Cancel();
  }
  if (heap_started_) {
    KOVA_PROFILING_LOG(log_level::kInfo).put("Stopping Memory profiler");
    heap_started_ = false;
    if (heap_timer_) heap_timer_->Cancel();
  }
  if (mem_stats_started_) {
    KOVA_PROFILING_LOG(log_level::kInfo).put("Stopping Memory Stats Logger");
    mem_stats_started_ = false;
    if (mem_stats_timer_) mem_stats_timer_->Cancel();
  }
  if (release_started_) {
    KOVA_PROFILING_LOG(log_level::kInfo).put("Stopping Memory Release");
    release_started_ = false;
    if (release_timer_) release_timer_->Cancel();
  }
}

std::string Profiling::impl::CreateTemporary(const std::string& final_name, int* fd_out) const {
  // Same directory as the final name, so the rename stays on one file system. The clean-up
  // removes a day-old one too: a process that dies before completing it leaves it behind.
  const size_t separator = final_name.find_last_of("/\\");
  const size_t name_at = separator == std::string::npos ? 0 : separator + 1;
  // mkstemp needs the six trailing X characters and overwrites them in place.
  // "/tmp/agent-mem-profile.1234.00001" becomes "/tmp/.agent-mem-profile.1234.00001." plus six
  // characters.
  std::string temporary = final_name.substr(0, name_at) + "." + final_name.substr(name_at) + ".XXXXXX";
  int fd = ::mkstemp(&temporary[0]);
  if (fd < 0) return std::string();
  if (fd_out != nullptr) {
    *fd_out = fd;
  } else {
    ::close(fd);
  }
  return temporary;
}

void Profiling::impl::StartCpuProfileLocked() {
  const std::string name = PProfName();
  // No descriptor is requested because ProfilerStart opens the file by its path.
  cpu_temporary_ = CreateTemporary(name, nullptr);
  if (cpu_temporary_.empty()) {
    // Copied before logging, which may change errno.
    const int error = errno;
    KOVA_PROFILING_LOG(log_level::kWarning)
        .put("Cannot create CPU profile(%s): %s", name.c_str(), ErrnoText(error).c_str());
    return;
  }
  ProfilerStart(cpu_temporary_.c_str());
}

void Profiling::impl::CompleteCpuProfileLocked() {
  // Must come before the rename: stopping flushes the remaining samples and closes the file.
  ProfilerStop();
  if (cpu_temporary_.empty()) return;
  // rename replaces whatever sits at the final name (a link too) instead of writing through it.
  const std::string name = PProfName();
  // The name is recomputed from cpu_counter_, so the counter must not change between starting and
  // completing a profile.
  if (std::rename(cpu_temporary_.c_str(), name.c_str()) != 0) {
    const int error = errno;
    KOVA_PROFILING_LOG(log_level::kWarning)
        .put("Cannot complete CPU profile(%s): %s", name.c_str(), ErrnoText(error).c_str());
    ::unlink(cpu_temporary_.c_str());
  }
  // Cleared after success and failure alike, so a later call cannot rename a stale path.
  cpu_temporary_.clear();
}

void Profiling::impl::DumpCPUProfileHandler() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!cpu_started_) return;  // a tick that raced Stop
  KOVA_PROFILING_LOG(log_level::kDebug).put("Dumping CPU profile: %s", PProfName().c_str());
  CompleteCpuProfileLocked();
  // Advanced after completing and before starting, so the finished file keeps its number and the
  // next one gets a new name.
  ++cpu_counter_;
  CleanOldProfiles(kCpuPattern);
  KOVA_PROFILING_LOG(log_level::kDebug).put("Starting CPU profile: %s", PProfName().c_str());
  StartCpuProfileLocked();
}

void Profiling::impl::DumpMemProfileHandler() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!heap_started_) return;  // a tick that raced Stop
  KOVA_PROFILING_LOG(log_level::kDebug).put("Dumping Memory profile: %s", MProfName().c_str());
  // Advanced before the name is built, so the first heap file is numbered 00001, whereas the first
  // CPU file is 00000.
  ++heap_counter_;
  const std::string name = MProfName();
  int fd = -1;
  const std::string temporary = CreateTemporary(name, &fd);
  if (temporary.empty()) {
    const int error = errno;
    KOVA_PROFILING_LOG(log_level::kInfo)
        .put("Cannot open memory profile(%s): %s", name.c_str(), ErrnoText(error).c_str());
  } else {
    std::string sample;
    MallocExtension::instance()->GetHeapSample(&sample);
    bool written = WriteAll(fd, sample);
    // Saved before close can overwrite it; the value matters only if the write failed.
    int error = errno;
    // close runs in either case and can report a delayed write error, which counts only when
    // nothing failed earlier.
    if (::close(fd) != 0 && written) {
      written = false;
      error = errno;
    }
    if (written && std::rename(temporary.c_str(), name.c_str()) != 0) {
      written = false;
      error = errno;
    }
    if (!written) {
      KOVA_PROFILING_LOG(log_level::kInfo).put("Cannot open memory profile(%s): %s", name.c_str(), ErrnoText(error).c_str());
      ::unlink(temporary.c_str());
    }
  }
  // Runs even when this dump failed, so old files still go.
  CleanOldProfiles(kMemPattern);
}

void Profiling::impl::LogMemStatsHandler() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!mem_stats_started_) return;
  // One buffer for the process rather than an allocation per call (one Profiling per process).
  static char buffer[2048];
  MallocExtension* allocator = MallocExtension::instance();
  allocator->GetStats(buffer, sizeof buffer);
  // Passed as an argument, not as the format, since the text may contain percent signs.
  KOVA_PROFILING_LOG(log_level::kInfo).put("%s", buffer);
  size_t value = 0;
  // A property the allocator does not know returns false, and its metric is then not updated.
  if (allocator->GetNumericProperty("generic.current_allocated_bytes", &value)) used_memory_.update(value);
  if (allocator->GetNumericProperty("generic.heap_size", &value)) reserved_memory_.update(value);
}

void Profiling::impl::ReleaseFreeMemoryHandler() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!release_started_) return;
  // The mutex is held throughout, so Stop waits for a release in progress.
  MallocExtension::instance()->ReleaseFreeMemory();
}

void Profiling::impl::RemoveIfOld(const std::string& path, std::time_t now) {
  struct stat st;
  // lstat describes a link itself, which is not a regular file, so links are kept.
  if (::lstat(path.c_str(), &st) != 0) {
    const int error = errno;
    if (error == ENOENT) return;  // gone since the listing (another process cleaning up)
    KOVA_PROFILING_LOG(log_level::kWarning)
        .put("Failed to cleanup profile(%s) for CPU/Memory profiling: %s", path.c_str(), ErrnoText(error).c_str());
    return;
  }
  // With now at 200,000, a file written at 113,600 is exactly 86,400 seconds old and goes; one
  // written at 113,601 stays. A write time in the future gives a negative age and also stays.
  if (!S_ISREG(st.st_mode) || now - st.st_mtime < kProfileLifetimeSeconds) return;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    const int error = errno;
    KOVA_PROFILING_LOG(log_level::kWarning)
        .put("Failed to cleanup profile(%s) for CPU/Memory profiling: %s", path.c_str(), ErrnoText(error).c_str());
  }
}

void Profiling::impl::CleanOldProfiles(const std::string& pattern) {
  namespace fs = boost::filesystem;
  // The process id is not part of the match, so files left by earlier processes with the same
  // prefix are removed too.
  const std::string start = file_part_ + pattern;
  const std::string unfinished = "." + start;  // CreateTemporary's names
  // Read once, so all files of this walk are judged against the same instant.
  const std::time_t now = clock_();
  boost::system::error_code ec;
  fs::directory_iterator it(directory_, ec);
  if (ec) {
    KOVA_PROFILING_LOG(log_level::kWarning)
        .put("Failed to cleanup directory(%s) for CPU/Memory profiling: %s", directory_.c_str(), ec.message().c_str());
    return;
  }
  for (const fs::directory_iterator end; it != end;) {
    // Names, not paths: a directory whose own name holds the pattern keeps its files.
    const fs::path path = it->path();
    const std::string name = path.filename().string();
    // With file part "agent", "agent-cpu-profile.99.00003" matches but
    // "agent2-cpu-profile.99.00003" does not.
    if (name.compare(0, start.size(), start) == 0 || name.compare(0, unfinished.size(), unfinished) == 0) {
      RemoveIfOld(path.string(), now);
    }
    it.increment(ec);
    if (ec) {
      KOVA_PROFILING_LOG(log_level::kWarning)
          .put("Failed to cleanup directory(%s) for CPU/Memory profiling: %s", directory_.c_str(),
               ec.message().c_str());
      return;
    }
  }
}

void Profiling::impl::RunHandler(const boost::weak_ptr<impl>& self, void (impl::*handler)(), const char* name) {
  // The strong pointer keeps the object and its mutex alive until the handler returns, even if the
  // owner lets go meanwhile.
  boost::shared_ptr<impl> locked = self.lock();
  if (!locked) return;
  try {
    ((*locked).*handler)();
  } catch (const std::exception& e) {
    KOVA_PROFILING_LOG(log_level::kWarning).put("Exception in %s: %s", name, e.what());
  } catch (...) {
    KOVA_PROFILING_LOG(log_level::kWarning).put("Exception in %s: %s", name, "unknown exception");
  }
}

// Static, with the weak pointer as an ordinary argument, because a bound member function would
// need a pointer it can call through.
void Profiling::impl::DumpCPUProfile(const boost::weak_ptr<impl>& self) {
  RunHandler(self, &impl::DumpCPUProfileHandler, "DumpCPUProfile");
}

void Profiling::impl::DumpMemProfile(const boost::weak_ptr<impl>& self) {
  RunHandler(self, &impl::DumpMemProfileHandler, "DumpMemProfile");
}

void Profiling::impl::LogMemStats(const boost::weak_ptr<impl>& self) {
  RunHandler(self, &impl::LogMemStatsHandler, "LogMemStats");
}

void Profiling::impl::ReleaseFreeMemory(const boost::weak_ptr<impl>& self) {
  RunHandler(self, &impl::ReleaseFreeMemoryHandler, "ReleaseFreeMemory");
}

}  // namespace kova
