/*
 * Answers name lookups from per-name scripts and keeps a log of the calls it receives. A lookup is
 * either answered at once from the script or parked while its name is on hold; parked lookups are
 * answered by a release, an added address, a removal or shutdown. Handlers run only through the
 * dispatcher, never directly from these methods. One mutex guards the scripts, the parked lookups
 * and the log, and it is held while posting, so the dispatcher must not run a posted handler
 * inline if that handler calls back in here.
 */
#include "testing/net/fake_host_name_resolver.h"

#include <cerrno>
#include <utility>

#include <boost/asio/error.hpp>

#include "net/error.h"

namespace kova {
namespace testing {

FakeHostNameResolver::FakeHostNameResolver(kova::Dispatcher& dispatcher) : dispatcher_(dispatcher) {}

// Lookups still held at this point are dropped without their handlers being called.
FakeHostNameResolver::~FakeHostNameResolver() = default;

// Replaces any earlier script for the name. Requests already held stay held until something
// releases them.
void FakeHostNameResolver::SetAnswer(const std::string& name, const AddressList& addresses) {
  std::lock_guard<std::mutex> lock(mutex_);
  Script& s = scripts_[name];
  s.kind = Script::kAddresses;
  s.addresses = addresses;
  s.error = {};
}

void FakeHostNameResolver::SetError(const std::string& name, const boost::system::error_code& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  Script& s = scripts_[name];
  s.kind = Script::kError;
  s.addresses.clear();
  s.error = error;
}

void FakeHostNameResolver::SetEmptyAnswer(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  Script& s = scripts_[name];
  s.kind = Script::kEmpty;
  s.addresses.clear();
  s.error = {};
}

void FakeHostNameResolver::Hold(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  holding_.insert(name);
}

void FakeHostNameResolver::Release(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  holding_.erase(name);
  // The script is read now, so an answer set after Hold() is the one that held requests get.
  AnswerHeldLocked(name, ScriptedAnswerLocked(name));
}

void FakeHostNameResolver::Resolve(const std::string& name, const ResolveHandler& handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Logged before the shutdown and hold checks, so ResolveCount() includes refused and held
  // requests.
  calls_.push_back(Call{CallKind::kResolve, name, {}});
  if (shut_down_) {
    PostAnswer(handler, name, Answer{boost::none, net::error::make_error_code(net::error::ShutDown)});
    return;
  }
  if (holding_.count(name) != 0) {
    held_.emplace(name, handler);
    return;
  }
  PostAnswer(handler, name, ScriptedAnswerLocked(name));
}

void FakeHostNameResolver::Add(const std::string& name, const boost::asio::ip::address& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(Call{CallKind::kAddOne, name, AddressList{address}});
  // Only requests already waiting are answered. The script and the hold stay as they were, so a
  // later Resolve of a held name waits again.
  if (!shut_down_) AnswerHeldLocked(name, Answer{AddressList{address}, {}});
}

void FakeHostNameResolver::Add(const std::string& name, const AddressList& addresses) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(Call{CallKind::kAddList, name, addresses});
  if (!shut_down_) AnswerHeldLocked(name, Answer{addresses, {}});
}

void FakeHostNameResolver::Remove(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(Call{CallKind::kRemove, name, {}});
  AnswerHeldLocked(name, Answer{boost::none, boost::system::error_code(ECANCELED, boost::system::generic_category())});
}

void FakeHostNameResolver::Shutdown() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(Call{CallKind::kShutdown, "", {}});
  // Set under the same lock that empties held_, so no request can be parked afterwards and left
  // unanswered.
  shut_down_ = true;
  const Answer answer{boost::none, net::error::make_error_code(net::error::ShutDown)};
  for (const auto& held : held_) PostAnswer(held.second, held.first, answer);
  held_.clear();
}

std::vector<FakeHostNameResolver::Call> FakeHostNameResolver::Calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

size_t FakeHostNameResolver::ResolveCount(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t count = 0;
  for (const auto& c : calls_) {
    if (c.kind == CallKind::kResolve && c.name == name) ++count;
  }
  return count;
}

size_t FakeHostNameResolver::HeldCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_.size();
}

FakeHostNameResolver::Answer FakeHostNameResolver::ScriptedAnswerLocked(const std::string& name) const {
  auto it = scripts_.find(name);
  if (it == scripts_.end()) return Answer{boost::none, boost::asio::error::host_not_found};
  const Script& s = it->second;
  switch (s.kind) {
    case Script::kAddresses:
      return Answer{s.addresses, {}};
    case Script::kEmpty:
      // A present but empty list, unlike the boost::none that goes with an error.
      return Answer{AddressList{}, {}};
    case Script::kError:
      break;
  }
  return Answer{boost::none, s.error};
}

void FakeHostNameResolver::AnswerHeldLocked(const std::string& name, const Answer& answer) {
  auto range = held_.equal_range(name);
  for (auto it = range.first; it != range.second; ++it) PostAnswer(it->second, name, answer);
  held_.erase(range.first, range.second);
}

// The closure owns copies of the handler, name and answer, because AnswerHeldLocked erases the
// held entries right after posting. It does not refer to this object.
void FakeHostNameResolver::PostAnswer(const ResolveHandler& handler, const std::string& name, const Answer& answer) {
  dispatcher_.Post([handler, name, answer] { handler(name, answer.addresses, answer.error); });
}

}  // namespace testing
}  // namespace kova
