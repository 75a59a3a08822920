/*
 * Counts the users of a connection and arms or cancels its deferred close as the count leaves or
 * reaches 0. Changes that stay above 0 are made by compare-and-swap alone; the others go through
 * retain_mutex_, which keeps the count and the timer in step.
 */
#include "rpc/connection.h"

#include <cassert>
#include <utility>

#include <boost/thread/lock_guard.hpp>

namespace kova {
namespace rpc {

Connection::Connection(uint32_t id, ConnectionPriority priority) : id_(id), priority_(priority), retain_count_(0) {}

Connection::~Connection() {
  // Declared outside the locked block, so the timer handle is released after the mutex.
  boost::shared_ptr<kova::Timer> pending;
  {
    boost::lock_guard<boost::mutex> lock(retain_mutex_);
    pending.swap(deferred_close_timer_);
  }
}

// Timer handles are released after unlocking: a cancel must never wait for a deferred close
// that is itself on its way to Retain or Unretain.
void Connection::Retain() {
  uint32_t count = retain_count_.load(std::memory_order_relaxed);
  while (count != 0) {
    if (retain_count_.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel)) return;
  }
  boost::shared_ptr<kova::Timer> cancelled;
  boost::lock_guard<boost::mutex> lock(retain_mutex_);
  // Another thread may have raised the count from 0 before this one got the mutex, so only the
  // call that really saw 0 takes the timer.
  if (retain_count_.fetch_add(1, std::memory_order_acq_rel) == 0) cancelled.swap(deferred_close_timer_);
}

void Connection::Unretain() {
  uint32_t count = retain_count_.load(std::memory_order_relaxed);
  // A count of 3 drops to 2 here; a count of 1 leaves the loop, because reaching 0 must arm the
  // timer under the mutex.
  while (count > 1) {
    if (retain_count_.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel)) return;
  }
  boost::shared_ptr<kova::Timer> released;
  boost::lock_guard<boost::mutex> lock(retain_mutex_);
  const uint32_t before = retain_count_.fetch_sub(1, std::memory_order_acq_rel);
  assert(before > 0 && "Unretain without a matching Retain");
  if (before == 1) {
    released = ScheduleClose();
    // The new timer goes into the field, and any older handle leaves through the local.
    released.swap(deferred_close_timer_);
  }
}

uint32_t Connection::retain_count() const {
  boost::lock_guard<boost::mutex> lock(retain_mutex_);
  return retain_count_.load(std::memory_order_acquire);
}

}  // namespace rpc
}  // namespace kova
