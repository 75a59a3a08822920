// Monitors: metric sources that sample the operating system when Update() is called: the
// process's status (/proc/self/status), the space of file systems and the kernel's sysinfo
// record. The registry updates its monitors at the start of each cycle; failures are only
// logged (level 5), and the counters concerned get no sample from that update.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/ptr_container/ptr_vector.hpp>
#include <boost/unordered_map.hpp>

#include "metrics/counters.h"
#include "metrics/metric.h"
#include "metrics/metric_key.h"
#include "metrics/tags.h"

namespace kova {

namespace filesystem {
class FileSystem;
}  // namespace filesystem

// Fills the values of the names that `fields` already holds from a file of "name: value"
// lines (both sides trimmed; lines without ":" are skipped). Reads at most 2048 bytes in one
// read; a last line cut by that limit is ignored. Returns false when the file cannot be opened
// or nothing was read.
bool ReadProcStatus(const char* path, boost::unordered_map<std::string, std::string>& fields);

namespace metrics {

class MetricMonitor {
 public:
  virtual void Update() = 0;
  virtual ~MetricMonitor();
};

// "/kova/proc/self/status" below the parent: uptime, vm/{peak,size,hwm,rss,swap}, threads.
class CurrentProcessMonitor : public MetricMonitor {
 public:
  CurrentProcessMonitor(MetricKey& parent, const tags& tags);
  // Reads `status_path`, a file in the format of /proc/self/status, instead (tests).
  CurrentProcessMonitor(MetricKey& parent, const tags& tags, std::string status_path);
  ~CurrentProcessMonitor() override;

  void Update() override;

  struct Metrics {
    Metrics(const boost::intrusive_ptr<MetricKey>& key, const tags& tags);
    Metric<SimpleUnitCounterT<uint64_t>> uptime;  // seconds since the status file's change time
    Metric<SimpleUnitCounterT<uint64_t>> vm_peak;  // bytes
    Metric<UnitCounterT<uint64_t>> vm_size;
    Metric<SimpleUnitCounterT<uint64_t>> vm_hwm;
    Metric<UnitCounterT<uint64_t>> vm_rss;
    Metric<SimpleUnitCounterT<uint64_t>> vm_swap;
    Metric<UnitCounterT<uint64_t>> threads;  // a count
  };

 private:
  std::string path_;
  Metrics metrics_;
};

// "/kova/system/fs" below the parent; each path's capacity, free and available bytes on the key
// that the path names below it ("/" the monitor's key itself, "/var/log" .../fs/var/log).
class FileSystemMonitor : public MetricMonitor {
 public:
  FileSystemMonitor(const std::vector<std::string>& paths, MetricKey& parent, const tags& tags);
  ~FileSystemMonitor() override;

  void Update() override;

  struct Metrics {
    Metrics(const boost::intrusive_ptr<MetricKey>& key, const tags& tags);
    Metric<SimpleUnitCounterT<uint64_t>> capacity;
    Metric<SimpleUnitCounterT<uint64_t>> free;
    Metric<SimpleUnitCounterT<uint64_t>> available;
  };

  class PathMonitor {
   public:
    PathMonitor(const std::string& path, MetricKey& monitor_key, const tags& tags);
    void Update(filesystem::FileSystem& fs);

   private:
    boost::filesystem::path path_;
    Metrics metrics_;
  };

 private:
  std::unique_ptr<filesystem::FileSystem> fs_;
  boost::ptr_vector<PathMonitor> paths_;
};

// "/kova/system/info" below the parent: uptime, load averages x 100, memory and swap in bytes,
// number of processes.
class SystemInfoMonitor : public MetricMonitor {
 public:
  SystemInfoMonitor(MetricKey& parent, const tags& tags);
  ~SystemInfoMonitor() override;

  void Update() override;

  struct Metrics {
    Metrics(const boost::intrusive_ptr<MetricKey>& key, const tags& tags);
    Metric<SimpleUnitCounterT<uint64_t>> uptime;
    Metric<SimpleUnitCounterT<uint64_t>> load_1m;
    Metric<SimpleUnitCounterT<uint64_t>> load_5m;
    Metric<SimpleUnitCounterT<uint64_t>> load_15m;
    Metric<SimpleUnitCounterT<uint64_t>> memory_total;
    Metric<SimpleUnitCounterT<uint64_t>> memory_free;
    Metric<SimpleUnitCounterT<uint64_t>> memory_share;
    Metric<SimpleUnitCounterT<uint64_t>> memory_buffer;
    Metric<SimpleUnitCounterT<uint64_t>> swap_total;
    Metric<SimpleUnitCounterT<uint64_t>> swap_free;
    Metric<SimpleUnitCounterT<uint64_t>> procs;
  };

 private:
  Metrics metrics_;
};

}  // namespace metrics
}  // namespace kova
