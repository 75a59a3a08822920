// Test stand-in for the host-name resolver: answers each name from a script (an address list,
// an error, an empty list, or "hold until released"), always by posting to a dispatcher as the
// real one does, and records every call so tests can check what a connection asked for.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <vector>

#include <boost/optional.hpp>
#include <boost/system/error_code.hpp>

#include "common/dispatcher.h"
#include "net/host_name_resolver.h"

namespace kova {
namespace testing {

class FakeHostNameResolver : public net::HostNameResolver {
 public:
  enum class CallKind { kResolve, kAddOne, kAddList, kRemove, kShutdown };
  struct Call {
    CallKind kind;
    std::string name;       // empty for kShutdown
    AddressList addresses;  // for kAddOne and kAddList
  };

  // Answers are posted to `dispatcher`, which must outlive this object.
  explicit FakeHostNameResolver(kova::Dispatcher& dispatcher);
  ~FakeHostNameResolver() override;

  // Scripts the answer to later requests for `name` (and to requests held for it). A name
  // without a script is answered with netdb host_not_found.
  void SetAnswer(const std::string& name, const AddressList& addresses);
  void SetError(const std::string& name, const boost::system::error_code& error);
  // An empty address list with success, which the real resolver never gives.
  void SetEmptyAnswer(const std::string& name);
  // Requests for `name` wait until Release(name), Add, Remove or Shutdown.
  void Hold(const std::string& name);
  // Ends holding and answers the held requests from the script.
  void Release(const std::string& name);

  void Resolve(const std::string& name, const ResolveHandler& handler) override;
  // Add answers the held requests for `name` with the addresses; Remove with generic ECANCELED.
  void Add(const std::string& name, const boost::asio::ip::address& address) override;
  void Add(const std::string& name, const AddressList& addresses) override;
  void Remove(const std::string& name) override;
  // Answers every held request and every later one with the "kova.net" error ShutDown.
  void Shutdown() override;

  std::vector<Call> Calls() const;
  // How many Resolve calls named `name`.
  size_t ResolveCount(const std::string& name) const;
  // Requests currently held.
  size_t HeldCount() const;

 private:
  struct Script {
    enum Kind { kAddresses, kError, kEmpty } kind = kError;
    AddressList addresses;
    boost::system::error_code error;
  };
  struct Answer {
    boost::optional<AddressList> addresses;
    boost::system::error_code error;
  };

  Answer ScriptedAnswerLocked(const std::string& name) const;
  // Posts the answer to every request held for `name` and forgets them.
  void AnswerHeldLocked(const std::string& name, const Answer& answer);
  void PostAnswer(const ResolveHandler& handler, const std::string& name, const Answer& answer);

  kova::Dispatcher& dispatcher_;
  mutable std::mutex mutex_;
  std::map<std::string, Script> scripts_;
  std::set<std::string> holding_;
  std::multimap<std::string, ResolveHandler> held_;
  std::vector<Call> calls_;
  bool shut_down_ = false;
};

}  // namespace testing
}  // namespace kova
