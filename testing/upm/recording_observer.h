// Records every dispatch of UPMServiceImpl: which observer, full sync or not, and its updates.
// Threads: the callback may run on any thread; reads lock the same mutex.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <vector>

#include "upm/upm_service_impl.h"

namespace kova {
namespace upm {
namespace testing {

struct DispatchRecord {
  uint32_t observer = 0;
  bool full_sync = false;
  std::list<ProfileUpdate> updates;
};

class RecordingObserver {
 public:
  UPMServiceImpl::DispatchCallback Callback();
  std::vector<DispatchRecord> Records() const;
  // The records of one observer.
  std::vector<DispatchRecord> RecordsOf(uint32_t observer) const;
  void Reset();

 private:
  mutable std::mutex mutex_;
  std::vector<DispatchRecord> records_;
};

}  // namespace testing
}  // namespace upm
}  // namespace kova
