/*
 * Answers connection requests with prepared replies instead of connecting. GetConnectionImpl
 * records a request, takes the next scripted reply or the default, then posts the callback to the
 * dispatcher or parks it until ReleaseHeld. One mutex guards the state, and callbacks are posted
 * after it is released.
 */
#include "testing/rpc/scripted_transport.h"

#include <cerrno>

namespace kova {
namespace testing {

boost::system::error_code ErrorCode(int value) {
  return boost::system::error_code(value, boost::system::generic_category());
}

ScriptedTransport::ScriptedTransport(kova::Dispatcher& dispatcher) : dispatcher_(dispatcher) {
  // Until SetDefault is called, a request with no scripted reply left fails with ENXIO.
  default_.error = ErrorCode(ENXIO);
}

void ScriptedTransport::Script(const Reply& reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_.push_back(reply);
}

void ScriptedTransport::SetDefault(const Reply& reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  default_ = reply;
}

// Changes what IsShutdown reports; requests are still answered.
void ScriptedTransport::SetShutdown(bool shut_down) {
  std::lock_guard<std::mutex> lock(mutex_);
  shut_down_ = shut_down;
}

size_t ScriptedTransport::ReleaseHeld(const Reply& reply) {
  std::deque<ConnectionCallback> held;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The swap empties held_ in one step, so a request parked during the posting waits for the
    // next release.
    held.swap(held_);
  }
  for (auto& callback : held) {
    dispatcher_.Post([callback, reply] { callback(reply.error, reply.connection); });
  }
  return held.size();
}

size_t ScriptedTransport::request_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_.size();
}

std::vector<ScriptedTransport::Request> ScriptedTransport::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

size_t ScriptedTransport::held_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_.size();
}

std::vector<uint32_t> ScriptedTransport::closed_ids() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_ids_;
}

// Records the id and touches no connection; a repeated id is listed twice.
void ScriptedTransport::CloseConnection(uint32_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ids_.push_back(id);
}

bool ScriptedTransport::IsShutdown() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return shut_down_;
}

void ScriptedTransport::GetConnectionImpl(const net::Endpoint& endpoint, const net::ConnectionOptions& net_options,
                                          const rpc::RpcConnectionOptions& options,
                                          const ConnectionCallback& callback) {
  Reply reply;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(Request{endpoint, net_options, options});
    // With replies A and B scripted, three requests get A, B and then the default, which is not
    // used up.
    if (!script_.empty()) {
      reply = script_.front();
      script_.pop_front();
    } else {
      reply = default_;
    }
    if (reply.held) {
      held_.push_back(callback);
      return;
    }
  }
  // Outside the lock, so a callback that makes another request does not deadlock on mutex_, even
  // if run inline.
  dispatcher_.Post([callback, reply] { callback(reply.error, reply.connection); });
}

}  // namespace testing
}  // namespace kova
