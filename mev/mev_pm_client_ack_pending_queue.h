// The pending acknowledgements of one link: sequence -> (time stamp, waiter). Senders enqueue
// before writing and dequeue after waiting; the receiver thread wakes the matching waiter.
// Threads: every operation may be called from any thread (one mutex inside).
#pragma once

#include <cstdint>
#include <mutex>
#include <utility>

#include <boost/shared_ptr.hpp>
#include <boost/unordered_map.hpp>

#include "mev/mev_pm_client_call_observer.h"
#include "mev/mev_pm_client_rc.h"

namespace kova {
namespace mev {

class MevPmClientAckPendingQueue {
 public:
  explicit MevPmClientAckPendingQueue(uint32_t capacity = 100);
  ~MevPmClientAckPendingQueue();
  MevPmClientAckPendingQueue(const MevPmClientAckPendingQueue&) = delete;
  MevPmClientAckPendingQueue& operator=(const MevPmClientAckPendingQueue&) = delete;

  // Registers the waiter; at capacity it is not registered ("overwhelmed") and will time out.
  void Enqueue(uint64_t seq, uint64_t ts, boost::shared_ptr<MevPmClientCallObserver> observer);
  // Removes the entry of `seq` (a missing one is only logged).
  void Dequeue(uint64_t seq);
  // Wakes the waiter of (seq, ts) with Ok; AckNotMatched when there is none.
  MevPmClientRc GetMsgAcked(uint64_t seq, uint64_t ts);

  uint32_t Count() const;

 private:
  mutable std::mutex mutex_;
  uint32_t capacity_;
  uint32_t count_ = 0;
  boost::unordered_map<uint64_t, std::pair<uint64_t, boost::shared_ptr<MevPmClientCallObserver>>> map_;
};

}  // namespace mev
}  // namespace kova
