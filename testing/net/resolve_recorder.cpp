/*
 * Turns resolver callbacks into a list that a test can wait on and read. Handlers append under the
 * mutex and signal the condition variable, WaitFor sleeps on it until the list is long enough, and
 * the accessors return copies taken under the same lock.
 */
#include "testing/net/resolve_recorder.h"

#include "net/resolver.h"

namespace kova {
namespace testing {

// The handler keeps a bare pointer to this recorder, which must therefore outlive every resolve
// still able to answer.
net::HostNameResolver::ResolveHandler ResolveRecorder::Handler(const std::string& tag) {
  return [this, tag](const std::string& name, const boost::optional<net::HostNameResolver::AddressList>& addresses,
                     const boost::system::error_code& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_.push_back(Answer{tag, name, addresses, error, std::this_thread::get_id()});
    arrived_.notify_all();
  };
}

bool ResolveRecorder::WaitFor(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The count is a total since construction: with 2 answers in, waiting for 2 returns at once and
  // one more needs 3.
  return arrived_.wait_for(lock, timeout, [&] { return answers_.size() >= count; });
}

std::vector<ResolveRecorder::Answer> ResolveRecorder::Answers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return answers_;
}

size_t ResolveRecorder::Count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return answers_.size();
}

}  // namespace testing
}  // namespace kova

namespace boost {
void PrintTo(const optional<kova::net::HostNameResolver::AddressList>& addresses, std::ostream* os) {
  *os << (addresses ? kova::value_to_string(*addresses) : std::string("none"));
}
}  // namespace boost
