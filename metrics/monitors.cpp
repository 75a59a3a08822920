/*
 * Samples the operating system and writes the readings into metric counters. A monitor builds its
 * counters once, in its constructor, on keys below the parent key; its Update() then takes a fresh
 * reading and pushes it into them. The readings come from a procfs text file, from a file system's
 * space query and from sysinfo(2). The helpers in detail turn text, fixed-point loads and unit
 * counts into plain 64-bit integers, and report bad text by throwing, which
 * CurrentProcessMonitor::Update() catches.
 */
#include "metrics/monitors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <limits>
#include <utility>

#include <boost/lexical_cast.hpp>
#include <boost/system/error_code.hpp>

#include "common/filesystem/filesystem.h"
#include "metrics/detail/monitor_values.h"
#include "metrics/log.h"

namespace kova {

namespace {

// Sizes a stack buffer in ReadProcStatus, so raising it costs stack; a field that starts beyond it
// is not found.
constexpr size_t kProcStatusLimit = 2048;

// A fixed set that does not depend on the locale, and no cast is needed for negative chars, as
// std::isspace would require.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Works on the half-open range [begin, end); an all-blank range gives "". Inner blanks stay: "\t
// 1234 kB" becomes "1234 kB", which ParseProcStatusValue then splits.
std::string Trim(const char* begin, const char* end) {
  while (begin < end && IsSpace(*begin)) ++begin;
  while (end > begin && IsSpace(end[-1])) --end;
  return std::string(begin, end);
}

}  // namespace

namespace metrics {
namespace {
// strerror's buffer is shared by the whole process.
std::string ErrnoText(int error) {
  // The GNU call may return a static string instead of filling this buffer, so only its return
  // value is used; it is copied into the result before the buffer goes away.
  char buffer[256];
  return strerror_r(error, buffer, sizeof buffer);  // the GNU form returns the text
}
}  // namespace
}  // namespace metrics

bool ReadProcStatus(const char* path, boost::unordered_map<std::string, std::string>& fields) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[kProcStatusLimit];
  ssize_t n;
  // A signal can interrupt the read before any data arrives; that is no failure, so try again.
  do {
    n = ::read(fd, buffer, sizeof(buffer));
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  // An empty file counts as a failure, like a read error.
  if (n <= 0) return false;
  const char* end = buffer + n;
  // Without any newline in the full buffer, end falls back to its start: no line is parsed and the
  // fields stay as they were, yet the result is true.
  if (static_cast<size_t>(n) == sizeof(buffer) && end[-1] != '\n') {
    // The limit cut the last line: its value may be shortened, so the field counts as missing.
    while (end > buffer && end[-1] != '\n') --end;
  }
  for (const char* line = buffer; line < end;) {
    const char* line_end = static_cast<const char*>(std::memchr(line, '\n', static_cast<size_t>(end - line)));
    // Only a short read can end without a newline here, as a full buffer was cut back to one. So
    // line_end + 1 below never points further than one past the buffer.
    if (line_end == nullptr) line_end = end;
    const char* colon = static_cast<const char*>(std::memchr(line, ':', static_cast<size_t>(line_end - line)));
    if (colon != nullptr) {
      // find() rather than operator[], so that names nobody asked for are not added. The first
      // colon ends the name; later ones belong to the value. A repeated name keeps its last value.
      auto field = fields.find(Trim(line, colon));
      if (field != fields.end()) field->second = Trim(colon + 1, line_end);
    }
    line = line_end + 1;
  }
  return true;
}

namespace metrics {

namespace detail {

// The whole text must be one number: "" and "12 kB" both throw bad_lexical_cast. A field missing
// from the status file arrives here as "".
uint64_t ParseUnsigned(const std::string& text) {
  // lexical_cast takes "-1" for an unsigned type and wraps it.
  if (!text.empty() && text[0] == '-') throw boost::bad_lexical_cast(typeid(std::string), typeid(uint64_t));
  return boost::lexical_cast<uint64_t>(text);
}

// "1234 kB" splits at index 4 into 1234 and "kB" and gives 1234 * 1024 = 1263616. Text without a
// blank is taken as a plain number, and a unit not listed below leaves the scale at 1.
uint64_t ParseProcStatusValue(const std::string& text) {
  size_t blank = text.find(' ');
  if (blank == std::string::npos) return ParseUnsigned(text);
  uint64_t number = ParseUnsigned(text.substr(0, blank));
  const std::string unit = text.substr(blank + 1);
  uint64_t scale = 1;
  if (unit == "kB") {
    scale = 1ULL << 10;
  } else if (unit == "mB") {
    scale = 1ULL << 20;
  } else if (unit == "gB") {
    scale = 1ULL << 30;
  }
  // Dividing the limit keeps the test itself from overflowing. For kB the largest number accepted
  // is 2^54 - 1; a larger one throws like malformed text.
  if (number > std::numeric_limits<uint64_t>::max() / scale) {
    throw boost::bad_lexical_cast(typeid(std::string), typeid(uint64_t));
  }
  return number * scale;
}

// sysinfo loads have 16 fractional bits, so times 100 / 65536 is reduced to times 25 / 16384. A
// load of 1.5 is 98304; 98304 * 25 = 2457600, shifted right by 14 gives 150. The mask keeps the
// result equal to a 64-bit (load * 100) >> 16 even if the product wraps.
uint64_t LoadTimes100(uint64_t fixed_point_load) { return ((fixed_point_load * 25) >> 14) & ((1ULL << 48) - 1); }

uint64_t MemoryBytes(uint64_t count, uint64_t mem_unit) { return count * mem_unit; }

}  // namespace detail

MetricMonitor::~MetricMonitor() = default;

// --- process status ------------------------------------------------------------------------

CurrentProcessMonitor::Metrics::Metrics(const boost::intrusive_ptr<MetricKey>& key, const tags& tags)
    : uptime(key->key("uptime"), tags),
      vm_peak(key->key("vm/peak"), tags),
      vm_size(key->key("vm/size"), tags),
      vm_hwm(key->key("vm/hwm"), tags),
      vm_rss(key->key("vm/rss"), tags),
      vm_swap(key->key("vm/swap"), tags),
      threads(key->key("threads"), tags) {}

CurrentProcessMonitor::CurrentProcessMonitor(MetricKey& parent, const tags& tags)
    : CurrentProcessMonitor(parent, tags, "/proc/self/status") {}

CurrentProcessMonitor::CurrentProcessMonitor(MetricKey& parent, const tags& tags, std::string status_path)
    : path_(std::move(status_path)), metrics_(parent.key("/kova/proc/self/status"), tags) {}

CurrentProcessMonitor::~CurrentProcessMonitor() = default;

void CurrentProcessMonitor::Update() {
  boost::unordered_map<std::string, std::string> fields;
  // operator[] inserts each name with an empty value, which is how ReadProcStatus learns what to
  // look for.
  for (const char* name : {"VmPeak", "VmSize", "VmHWM", "VmRSS", "VmSwap", "Threads"}) fields[name];
  struct stat status;
  if (::stat(path_.c_str(), &status) != 0) {
    // Saved first, because the logging calls may change errno.
    int error = errno;
    KOVA_METRICS_LOG(kova::log_level::kDebug)
        .put("CurrentProcessMonitor: failed to get status of '%s': %i-%s", path_.c_str(), error,
             ErrnoText(error).c_str());
    return;
  }
  // A wall clock set back behind the change time gives 0, not a wrapped difference.
  std::time_t now = std::time(nullptr);
  metrics_.uptime->update(now > status.st_ctime ? static_cast<uint64_t>(now - status.st_ctime) : 0);
  if (!ReadProcStatus(path_.c_str(), fields)) {
    KOVA_METRICS_LOG(kova::log_level::kDebug)
        .put("CurrentProcessMonitor: failed to open and read '%s'!", path_.c_str());
    return;
  }
  // The updates run in order and the first bad field ends them. If VmRSS is missing, its empty
  // text throws: vm_rss, vm_swap and threads get no sample, while uptime and the earlier sizes
  // keep theirs.
  try {
    metrics_.vm_peak->update(detail::ParseProcStatusValue(fields["VmPeak"]));
    metrics_.vm_size->update(detail::ParseProcStatusValue(fields["VmSize"]));
    metrics_.vm_hwm->update(detail::ParseProcStatusValue(fields["VmHWM"]));
    metrics_.vm_rss->update(detail::ParseProcStatusValue(fields["VmRSS"]));
    metrics_.vm_swap->update(detail::ParseProcStatusValue(fields["VmSwap"]));
    metrics_.threads->update(detail::ParseUnsigned(fields["Threads"]));
  } catch (const std::exception& e) {
    KOVA_METRICS_LOG(kova::log_level::kDebug)
        .put("CurrentProcessMonitor: failed to parse '%s' - %s", path_.c_str(), e.what());
  }
}

// --- file systems --------------------------------------------------------------------------

FileSystemMonitor::Metrics::Metrics(const boost::intrusive_ptr<MetricKey>& key, const tags& tags)
    : capacity(key->key("capacity"), tags), free(key->key("free"), tags), available(key->key("available"), tags) {}

FileSystemMonitor::PathMonitor::PathMonitor(const std::string& path, MetricKey& monitor_key, const tags& tags)
    : path_(path), metrics_(monitor_key.key(path), tags) {}

// Errors come back in ec instead of as an exception, so a failing path is skipped and
// FileSystemMonitor::Update() goes on to the next one.
void FileSystemMonitor::PathMonitor::Update(filesystem::FileSystem& fs) {
  boost::system::error_code ec;
  boost::filesystem::space_info space = fs.Space(path_, ec);
  if (ec) {
    KOVA_METRICS_LOG(kova::log_level::kDebug)
        .put("FileSystemMonitor: failed to get space info for '%s': %i-%s", path_.c_str(), ec.value(),
             ec.message().c_str());
    return;
  }
  metrics_.capacity->update(space.capacity);
  metrics_.free->update(space.free);
  metrics_.available->update(space.available);
}

FileSystemMonitor::FileSystemMonitor(const std::vector<std::string>& paths, MetricKey& parent, const tags& tags)
    : fs_(filesystem::make_filesystem()) {
  boost::intrusive_ptr<MetricKey> key = parent.key("/kova/system/fs");
  for (const std::string& path : paths) paths_.push_back(new PathMonitor(path, *key, tags));
}

// Defined here because the header only declares FileSystem, and deleting it through fs_ needs the
// complete type.
FileSystemMonitor::~FileSystemMonitor() = default;

void FileSystemMonitor::Update() {
  for (PathMonitor& path : paths_) path.Update(*fs_);
}

// --- system information --------------------------------------------------------------------

SystemInfoMonitor::Metrics::Metrics(const boost::intrusive_ptr<MetricKey>& key, const tags& tags)
    : uptime(key->key("uptime"), tags),
      load_1m(key->key("load/1m-avg"), tags),
      load_5m(key->key("load/5m-avg"), tags),
      load_15m(key->key("load/15m-avg"), tags),
      memory_total(key->key("memory/total"), tags),
      memory_free(key->key("memory/free"), tags),
      memory_share(key->key("memory/share"), tags),
      memory_buffer(key->key("memory/buffer"), tags),
      swap_total(key->key("swap/total"), tags),
      swap_free(key->key("swap/free"), tags),
      procs(key->key("procs"), tags) {}

SystemInfoMonitor::SystemInfoMonitor(MetricKey& parent, const tags& tags)
    : metrics_(parent.key("/kova/system/info"), tags) {}

SystemInfoMonitor::~SystemInfoMonitor() = default;

// One sysinfo call supplies all the values, so they describe the same moment; if it fails, none of
// the counters is updated.
void SystemInfoMonitor::Update() {
  struct sysinfo info;
  if (::sysinfo(&info) != 0) {
    int error = errno;
    KOVA_METRICS_LOG(kova::log_level::kDebug)
        .put("SystemInfoMonitor: failed to get sysinfo: %i-%s", error, ErrnoText(error).c_str());
    return;
  }
  const uint64_t unit = info.mem_unit;
  // The kernel's field is signed; a negative value would turn into a huge unsigned one.
  metrics_.uptime->update(info.uptime > 0 ? static_cast<uint64_t>(info.uptime) : 0);
  metrics_.load_1m->update(detail::LoadTimes100(info.loads[0]));
  metrics_.load_5m->update(detail::LoadTimes100(info.loads[1]));
  metrics_.load_15m->update(detail::LoadTimes100(info.loads[2]));
  metrics_.memory_total->update(detail::MemoryBytes(info.totalram, unit));
  metrics_.memory_free->update(detail::MemoryBytes(info.freeram, unit));
  metrics_.memory_share->update(detail::MemoryBytes(info.sharedram, unit));
  metrics_.memory_buffer->update(detail::MemoryBytes(info.bufferram, unit));
  metrics_.swap_total->update(detail::MemoryBytes(info.totalswap, unit));
  metrics_.swap_free->update(detail::MemoryBytes(info.freeswap, unit));
  metrics_.procs->update(info.procs);
}

}  // namespace metrics
}  // namespace kova
