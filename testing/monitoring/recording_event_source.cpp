/*
 * Stands in for an event source by storing configuration updates and counting report requests
 * under one mutex, for a test to read back.
 */
#include "testing/monitoring/recording_event_source.h"

#include "monitoring/detail/path_root.h"

namespace kova {
namespace testing {

// Both paths are resolved here, so the path root must be set before construction.
RecordingEventSource::RecordingEventSource(kova::TimerFactory& timers)
    : timers_(timers),
      node_info_(kova::monitoring::detail::RootedPath("/etc/ostrim/kova/host-cfg.xml"),
                 kova::monitoring::detail::RootedPath("/etc/kova_issue")) {}

void RecordingEventSource::UpdateConfig(boost::shared_ptr<kova::monitoring::Config> config) {
  std::lock_guard<std::mutex> lock(mutex_);
  updates_.push_back(config);
}

void RecordingEventSource::ReportAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++report_all_;
}

std::vector<boost::shared_ptr<kova::monitoring::Config>> RecordingEventSource::Updates() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Copies the list but shares the Config objects, in order of arrival.
  return updates_;
}

size_t RecordingEventSource::ReportAllCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return report_all_;
}

}  // namespace testing
}  // namespace kova
