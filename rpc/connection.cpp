#include "rpc/connection.h"

#include <cassert>
#include <utility>

#include <boost/thread/lock_guard.hpp>

namespace kova {
namespace rpc {

Connection::Connection(uint32_t id, ConnectionPriority priority) : id_(id), priority_(priority), retain_count_(0) {}

Connection::~Connection() {
  boost::shared_ptr<kova::Timer> pending;
  {
    boost::lock_guard<boost::mutex> lock(retain_mutex_);
    pending.swap(deferred_close_timer_);
  }
}

// Timer handles are released after unlocking: a cancel must never wait for a deferred close
// that is itself on its way to Retain or Unretain.
void Connection::Retain() {
  boost::shared_ptr<kova::Timer> cancelled;
  boost::lock_guard<boost::mutex> lock(retain_mutex_);
  if (retain_count_++ == 0) cancelled.swap(deferred_close_timer_);
}

void Connection::Unretain() {
  boost::shared_ptr<kova::Timer> released;
  boost::lock_guard<boost::mutex> lock(retain_mutex_);
  assert(retain_count_ > 0 && "Unretain without a matching Retain");
  if (retain_count_-- == 1) {
    released = ScheduleClose();
    released.swap(deferred_close_timer_);
  }
}

uint32_t Connection::retain_count() const {
  boost::lock_guard<boost::mutex> lock(retain_mutex_);
  return retain_count_;
}

}  // namespace rpc
}  // namespace kova
