/*
 * Keeps the senders' waiters by sequence number until Dequeue takes them out again. A matching
 * acknowledgement wakes the waiter but leaves its entry in the map, so only Dequeue makes room for
 * another sender. One mutex covers the map and its count, which change together.
 */
#include "mev/mev_pm_client_ack_pending_queue.h"

#include "mev/log.h"

namespace kova {
namespace mev {

MevPmClientAckPendingQueue::MevPmClientAckPendingQueue(uint32_t capacity) : capacity_(capacity) {
  KOVA_MEV_LOG(log_level::kInfo).put("MevPmClientAckPendingQueue::MevPmClientAckPendingQueue: map size %u", capacity_);
}

MevPmClientAckPendingQueue::~MevPmClientAckPendingQueue() {
  KOVA_MEV_LOG(log_level::kInfo).put("MevPmClientAckPendingQueue::~MevPmClientAckPendingQueue");
}

void MevPmClientAckPendingQueue::Enqueue(uint64_t seq, uint64_t ts,
                                         boost::shared_ptr<MevPmClientCallObserver> observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  KOVA_MEV_LOG(log_level::kDebug)
      .put("MevPmClientAckPendingQueue::Enqueue: count %u seq %lu", count_, static_cast<unsigned long>(seq));
  // With the default capacity of 100, the 101st waiter is dropped here. The caller is not told;
  // its later Dequeue finds nothing and only logs.
  if (count_ >= capacity_) {
    KOVA_MEV_LOG(log_level::kInfo)
        .put("MevPmClientAckPendingQueue::Enqueue: overwhelmed, ignore seq %lu", static_cast<unsigned long>(seq));
    return;
  }
  // emplace does not overwrite, so a sequence already pending keeps its first waiter. Counting
  // only real insertions keeps count_ equal to the map's size.
  if (map_.emplace(seq, std::make_pair(ts, std::move(observer))).second) ++count_;
}

void MevPmClientAckPendingQueue::Dequeue(uint64_t seq) {
  std::lock_guard<std::mutex> lock(mutex_);
  KOVA_MEV_LOG(log_level::kDebug)
      .put("MevPmClientAckPendingQueue::Dequeue: count %u seq %lu", count_, static_cast<unsigned long>(seq));
  if (map_.erase(seq) == 0) {
    KOVA_MEV_LOG(log_level::kInfo)
        .put("MevPmClientAckPendingQueue::Dequeue: seq %lu is not found", static_cast<unsigned long>(seq));
    return;
  }
  --count_;
}

MevPmClientRc MevPmClientAckPendingQueue::GetMsgAcked(uint64_t seq, uint64_t ts) {
  std::lock_guard<std::mutex> lock(mutex_);
  KOVA_MEV_LOG(log_level::kDebug)
      .put("MevPmClientAckPendingQueue::GetMsgAcked: seq %lu ts %lu", static_cast<unsigned long>(seq),
           static_cast<unsigned long>(ts));
  auto it = map_.find(seq);
  // A known sequence with a different time stamp counts as not found and wakes nobody.
  if (it == map_.end() || it->second.first != ts) {
    KOVA_MEV_LOG(log_level::kInfo)
        .put("MevPmClientAckPendingQueue::GetMsgAcked: seq %lu ts %lu not found", static_cast<unsigned long>(seq),
             static_cast<unsigned long>(ts));
    return AckNotMatched;
  }
  KOVA_MEV_LOG(log_level::kDebug)
      .put("MevPmClientAckPendingQueue::GetMsgAcked: seq %lu found", static_cast<unsigned long>(seq));
  // A repeated acknowledgement that arrives before Dequeue gets here again and also returns Ok;
  // the waiter keeps its first result.
  it->second.second->Wake(Ok);
  return Ok;
}

uint32_t MevPmClientAckPendingQueue::Count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}

}  // namespace mev
}  // namespace kova
