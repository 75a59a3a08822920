// Host-name resolution for outgoing TCP and TLS connections: HostNameResolver is what a
// connection asks for the addresses of its peer's host; NetNameResolver answers through the
// system resolver, one query per name in flight, nothing cached, every answer posted to the
// dispatcher it was made with.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/function.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "common/dispatcher.h"

namespace kova {
namespace net {

class HostNameResolver {
 public:
  typedef std::vector<boost::asio::ip::address> AddressList;
  // Called once per Resolve with the name, the addresses (none on failure) and the outcome.
  typedef boost::function<void(const std::string& name, const boost::optional<AddressList>& addresses,
                               const boost::system::error_code& error)>
      ResolveHandler;

  // The handler must not be empty.
  virtual void Resolve(const std::string& name, const ResolveHandler& handler) = 0;
  // Answers the requests waiting for `name` with the address(es).
  virtual void Add(const std::string& name, const boost::asio::ip::address& address) = 0;
  virtual void Add(const std::string& name, const AddressList& addresses) = 0;
  // Answers the requests waiting for `name` with no addresses and generic ECANCELED.
  virtual void Remove(const std::string& name) = 0;
  // Answers every waiting request, and every later one, with the "kova.net" error ShutDown.
  virtual void Shutdown() = 0;
  virtual ~HostNameResolver();
};

// Queries the system resolver (AI_ADDRCONFIG, stream sockets, TCP) on `io` and posts every
// answer to `dispatcher`; both must outlive the resolver. Failures reach the handlers as the
// system resolver's error (netdb or system category), or asio's no_data for a name without
// usable addresses. Destroying it with queries in flight drops their waiters uncalled.
class NetNameResolver : public HostNameResolver {
 public:
  NetNameResolver(uint32_t id, kova::Dispatcher& dispatcher, boost::asio::io_context& io);
  ~NetNameResolver() override;
  NetNameResolver(const NetNameResolver&) = delete;
  NetNameResolver& operator=(const NetNameResolver&) = delete;

  void Resolve(const std::string& name, const ResolveHandler& handler) override;
  void Add(const std::string& name, const boost::asio::ip::address& address) override;
  void Add(const std::string& name, const AddressList& addresses) override;
  void Remove(const std::string& name) override;
  // Cancels the queries in flight, then answers the waiting requests with ShutDown.
  void Shutdown() override;

 private:
  class impl;
  boost::shared_ptr<impl> impl_;
};

}  // namespace net
}  // namespace kova
