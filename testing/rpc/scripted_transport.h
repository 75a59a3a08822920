// Test helper: a TransportInterface double for the stub factory, keepers and anything else that
// asks a transport for connections. Each GetConnection is recorded and answered with the next
// scripted reply (the default reply once the script is used up), posted to the given dispatcher;
// a reply marked held is kept until ReleaseHeld. Shut-down is reported on demand.
//   ScriptedTransport transport(dispatcher);
//   transport.Script({ErrorCode(ECONNREFUSED)});        // the first request fails
//   transport.SetDefault({{}, connection});             // every later one gets `connection`
// Threads: any thread; one mutex; callbacks run on the dispatcher without it.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "common/dispatcher.h"
#include "rpc/transport.h"

namespace kova {
namespace testing {

class ScriptedTransport : public rpc::TransportInterface {
 public:
  struct Reply {
    Reply() = default;
        Reply(const boost::system::error_code& e) : error(e) {}
    Reply(const boost::system::error_code& e, const boost::shared_ptr<rpc::Connection>& c, bool h = false)
        : error(e), connection(c), held(h) {}
    boost::system::error_code error;
    boost::shared_ptr<rpc::Connection> connection;
    bool held = false;  // kept until ReleaseHeld instead of answered
  };
  struct Request {
    net::Endpoint endpoint;
    net::ConnectionOptions net_options;
    rpc::RpcConnectionOptions options;
  };

  explicit ScriptedTransport(kova::Dispatcher& dispatcher);

  void Script(const Reply& reply);
  // Default: ENXIO, no connection.
  void SetDefault(const Reply& reply);
  void SetShutdown(bool shut_down);
  // Answers the held requests (oldest first) with `reply`, posted; the number answered.
  size_t ReleaseHeld(const Reply& reply);

  size_t request_count() const;
  std::vector<Request> requests() const;
  size_t held_count() const;
  std::vector<uint32_t> closed_ids() const;

  void CloseConnection(uint32_t id) override;
  void SetOnConnectionUp(const ConnectionEventHandler&) override {}
  void SetOnConnectionDown(const ConnectionEventHandler&) override {}
  size_t EnumerateConnections(const boost::function<void(const rpc::ConnectionInfo&)>&) override { return 0; }
  size_t EnumerateStreams(const boost::function<void(const rpc::RpcStreamInfo&)>&) override { return 0; }
  size_t EnumerateServices(const boost::function<void(const std::string&)>&) override { return 0; }
  bool IsShutdown() const override;

 protected:
  void GetConnectionImpl(const net::Endpoint& endpoint, const net::ConnectionOptions& net_options,
                         const rpc::RpcConnectionOptions& options, const ConnectionCallback& callback) override;
  void EnableForwardingImpl() override {}

 private:
  kova::Dispatcher& dispatcher_;
  mutable std::mutex mutex_;
  std::deque<Reply> script_;
  Reply default_;
  bool shut_down_ = false;
  std::vector<Request> requests_;
  std::deque<ConnectionCallback> held_;
  std::vector<uint32_t> closed_ids_;
};

// A generic-category error code.
boost::system::error_code ErrorCode(int value);

}  // namespace testing
}  // namespace kova
