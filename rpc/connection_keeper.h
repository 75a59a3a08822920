// kova::rpc::ConnectionKeeper: keeps one wanted RPC connection to one endpoint up. Connect asks
// the transport for a connection, retries failed attempts on the connect back-off (the retry
// policy), holds the connection once up and, when the reconnect policy says RECONNECT, opens a
// new one after each close following the reconnect back-off, which restarts whenever a
// connection is established. Outcomes reach the owner only through three callbacks posted to
// the user dispatcher: each established connection (its ConnectionInfo), each close of a
// watched connection (endpoint and close reason), and giving up (a classified FailureReason).
// Keepers are made by ConnectionKeeperBuilder (connection_keeper_builder.h). A handle: copies
// share one keeper; when the last handle and the last pending step let go, a held connection
// is closed ("closed by user") on the internal dispatcher and a pending timer is cancelled.
// Threads: Connect from any thread; the keeper's steps run on the internal dispatcher and the
// timer factory's thread under the keeper's mutex; callbacks on the user dispatcher, never
// under the mutex. Lock order: a connection manager's mutex before a keeper's.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/weak_ptr.hpp>

#include "common/dispatcher.h"
#include "common/retry_policy.h"
#include "common/timer.h"
#include "net/connection_options.h"
#include "net/endpoint.h"
#include "rpc/close_reason.h"
#include "rpc/connection.h"
#include "rpc/connection_info.h"
#include "rpc/connection_options.h"
#include "rpc/reconnect_policy.h"
#include "rpc/transport.h"

namespace kova {
namespace rpc {

class ConnectionKeeper {
 public:
  // What a keeper uses of the RPC provider; every reference outlives every keeper.
  struct RpcInternals {
    kova::Dispatcher& user_dispatcher;      // user callbacks
    kova::Dispatcher& internal_dispatcher;  // the keeper's own steps
    kova::TimerFactory& timers;             // back-off timers
    TransportInterface& transport;          // GetConnection
  };

  enum FailureReason : uint32_t {
    TIMED_OUT = 1,                     // ETIMEDOUT
    CONNECTION_REFUSED = 2,            // ECONNREFUSED
    CERTIFICATE_REJECTED_BY_PEER = 3,  // TLS reason 1046: the peer refused our certificate
    CERTIFICATE_VERIFY_FAILED = 4,     // TLS reason 134: the peer's certificate failed verification
    HOST_UNREACHABLE = 5,              // EHOSTUNREACH
    TLS_ERROR = 6,                     // any other TLS error
    OTHER_ERROR = 7,                   // anything else, and a used-up reconnect back-off
  };

  enum State : uint32_t {
    IDLE = 0,
    CONNECTING = 1,  // one request to the transport outstanding
    WAITING = 2,     // a back-off timer runs
    CONNECTED = 3,   // a connection is held
    FAILED = 4,      // gave up; until the next Connect
  };

  typedef boost::function<void(const ConnectionInfo&)> ConnectCallback;
  typedef boost::function<void(kova::net::Endpoint, CloseReason)> CloseCallback;
  typedef boost::function<void(FailureReason)> FailureCallback;

  class impl;

  // What ConnectionKeeperBuilder::build calls; nothing is started.
  ConnectionKeeper(const kova::net::Endpoint& endpoint, const kova::RetryPolicy& retry_policy,
                   const ReconnectPolicy& reconnect_policy, const kova::net::ConnectionOptions& net_options,
                   const RpcConnectionOptions& rpc_options, const ConnectCallback& connect_callback,
                   const CloseCallback& close_callback, const FailureCallback& failure_callback,
                   const RpcInternals& internals);

  // Posts one attempt to the internal dispatcher (ignored, with a warning, while one is in
  // progress or a back-off runs; closes and replaces a held connection). Never blocks.
  void Connect();
  // "ConnectionKeeper[<id> <endpoint>]".
  std::string ToString() const;
  // The current state (a snapshot).
  State GetState() const;

  // The classification of a failed attempt's error.
  static FailureReason Classify(const boost::system::error_code& error);

 private:
  boost::shared_ptr<impl> impl_;
};

const char* FailureReasonToCStr(ConnectionKeeper::FailureReason reason);

}  // namespace rpc
}  // namespace kova
