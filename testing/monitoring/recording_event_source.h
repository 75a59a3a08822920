// Test and fuzz helper: an EventSourceInterface that records every UpdateConfig and ReportAll
// and hands out the timer factory it was given (a ManualTimerFactory in the tests, so the
// configuration manager's period is advanced tick by tick), with a node information made over
// the fixed paths under the path root set when it is constructed.
// Threads: the recorders may be called from any thread; the readers copy under the lock.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "common/timer.h"
#include "monitoring/config.h"
#include "monitoring/event_source_interface.h"
#include "monitoring/node_info_helper.h"

namespace kova {
namespace testing {

class RecordingEventSource : public kova::monitoring::EventSourceInterface {
 public:
  explicit RecordingEventSource(kova::TimerFactory& timers);

  void UpdateConfig(boost::shared_ptr<kova::monitoring::Config> config) override;
  void ReportAll() override;
  kova::TimerFactory& timers() override { return timers_; }
  kova::monitoring::NodeInfoHelper& GetNodeInfoHelper() override { return node_info_; }

  std::vector<boost::shared_ptr<kova::monitoring::Config>> Updates() const;
  size_t ReportAllCount() const;

 private:
  kova::TimerFactory& timers_;
  kova::monitoring::NodeInfoHelper node_info_;
  mutable std::mutex mutex_;
  std::vector<boost::shared_ptr<kova::monitoring::Config>> updates_;
  size_t report_all_ = 0;
};

}  // namespace testing
}  // namespace kova
