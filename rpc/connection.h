// kova::rpc::Connection: the abstract RPC connection that channels send through and register
// with, that the transport keeps and that connection keepers and stub creators hand out. Its
// only implementation is RpcConnection. The base holds the id and the priority and a retain
// count: when the last Retain is matched by Unretain the connection arms a deferred close
// (ScheduleClose) that the next Retain cancels, so a connection nobody uses closes itself later.
// Threads: every operation may be called from any thread; the object stays valid while a
// boost::shared_ptr to it is held. Send reports refusal through its Status and never blocks on
// the network; Close is idempotent. The order of the virtual members is part of the interface
// between libraries: new members go at the end.
#pragma once

#include <atomic>
#include <cstdint>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include "common/timer.h"
#include "net/endpoint.h"
#include "net/x509_certificate.h"
#include "ostrim/kova/rpc.pb.h"
#include "rpc/close_reason.h"
#include "rpc/connection_info.h"
#include "rpc/kova_rpc_message.h"
#include "rpc/status.h"
#include "rpc/stream_info.h"

namespace kova {
namespace rpc {

class RpcChannel;

class Connection {
 public:
  Connection(uint32_t id, ConnectionPriority priority);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Frames the message and queues it at `priority`.
  virtual Status Send(KovaRpcMessage& message, RpcStreamPriority priority) = 0;
  // False (and the channel closed) when the connection is already closed.
  virtual bool RegisterChannel(const boost::shared_ptr<RpcChannel>& channel) = 0;
  virtual void UnregisterChannel(const boost::shared_ptr<RpcChannel>& channel) = 0;
  // Receive accounting of the channels; the base does nothing.
  virtual void OnRxMsgQueued() {}
  virtual void OnRxMsgDequeued() {}
  virtual void OnRxMsgConsumed(const KovaRpcMessage& message) { (void)message; }
  // Connection flow control; the base answers false to both.
  virtual bool IsLocalFlowControlEnabled() const { return false; }
  virtual bool IsFlowControlGlobalFlagSet() const { return false; }
  virtual const kova::net::Endpoint& GetRemoteEndpoint() const = 0;
  // Empty when the peer presented no certificate.
  virtual kova::net::PeerAuthentication GetRemoteAuthentication() const = 0;
  virtual ConnectionInfo GetInfo() const = 0;
  // Closes the connection, its channels and forwarders; later calls do nothing.
  virtual void Close(CloseReason reason) = 0;
  // Drops a pending deferred close; closes nothing.
  virtual ~Connection();
  // Sets the one close handler.
  virtual bool RegisterOnClose(const boost::function<void(CloseReason)>& handler) = 0;
  virtual void SetRpcVersion(ostrim::kova::rpc::RpcVersion version) = 0;
  // Arms the deferred close and returns its timer (dropping it cancels the close), or an empty
  // handle when the connection is already closed. Runs with the retain mutex held: it must not
  // call Retain or Unretain of this connection.
  virtual boost::shared_ptr<kova::Timer> ScheduleClose() = 0;

  // Keeps the connection open; the first Retain after the count fell to 0 cancels the pending
  // deferred close.
  void Retain();
  // Matches one Retain (an Unretain at count 0 is a caller error: it asserts in debug builds).
  // The last one arms the deferred close through ScheduleClose().
  void Unretain();

  uint32_t id() const { return id_; }
  ConnectionPriority priority() const { return priority_; }

 protected:
  // The number of Retain calls not yet matched, read under the retain mutex.
  uint32_t retain_count() const;

 private:
  const uint32_t id_;
  const ConnectionPriority priority_;
  boost::shared_ptr<kova::Timer> deferred_close_timer_;  // only while retain_count_ is 0
  mutable boost::mutex retain_mutex_;                    // guards the timer and every move to or from 0
  // Changes that stay above 0 need no timer and skip the mutex; those to or from 0 take it.
  std::atomic<uint32_t> retain_count_;
};

}  // namespace rpc
}  // namespace kova
