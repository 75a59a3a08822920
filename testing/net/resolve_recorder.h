// Test helper: collects the answers of host-name resolvers (which arrive on dispatcher threads)
// and lets a test wait for them with a time-out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/optional.hpp>
#include <boost/system/error_code.hpp>

#include "net/host_name_resolver.h"

namespace kova {
namespace testing {

class ResolveRecorder {
 public:
  struct Answer {
    std::string tag;  // the tag given to Handler
    std::string name;
    boost::optional<net::HostNameResolver::AddressList> addresses;
    boost::system::error_code error;
    std::thread::id thread;
  };

  // A handler that records its answer under `tag`.
  net::HostNameResolver::ResolveHandler Handler(const std::string& tag);

  // Waits until at least `count` answers arrived; false on time-out.
  bool WaitFor(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  std::vector<Answer> Answers() const;
  size_t Count() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Answer> answers_;
};

}  // namespace testing
}  // namespace kova

namespace boost {
// Lets GoogleTest print resolver answers: "none" or "[addr, addr]".
void PrintTo(const optional<kova::net::HostNameResolver::AddressList>& addresses, std::ostream* os);
}  // namespace boost
