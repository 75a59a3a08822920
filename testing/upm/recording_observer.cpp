/*
 * Appends a copy of each dispatch to one vector under a mutex and hands out copies, so a test can
 * inspect the records while other threads still dispatch.
 */
#include "testing/upm/recording_observer.h"

namespace kova {
namespace upm {
namespace testing {

UPMServiceImpl::DispatchCallback RecordingObserver::Callback() {
  // The lambda captures this, so the recorder must outlive every holder of the callback.
  return [this](const std::list<ProfileUpdate>& updates, bool full_sync, uint32_t observer) {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back(DispatchRecord{observer, full_sync, updates});
  };
}

std::vector<DispatchRecord> RecordingObserver::Records() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_;
}

std::vector<DispatchRecord> RecordingObserver::RecordsOf(uint32_t observer) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<DispatchRecord> out;
  for (const auto& record : records_) {
    if (record.observer == observer) out.push_back(record);
  }
  return out;
}

void RecordingObserver::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  records_.clear();
}

}  // namespace testing
}  // namespace upm
}  // namespace kova
