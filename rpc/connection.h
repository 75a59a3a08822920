// kova::rpc::Connection: the abstract RPC connection that channels send through and register
// with, that the transport keeps and keepers hand out; with a retain count whose last release
// arms a deferred close. Its one implementation is RpcConnection.
// Threads: every operation may be called from any thread.
#pragma once

#include <cstdint>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/lock_guard.hpp>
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
  Connection(uint32_t id, ConnectionPriority priority) : id_(id), priority_(priority) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  virtual Status Send(KovaRpcMessage& message, RpcStreamPriority priority) = 0;
  virtual bool RegisterChannel(const boost::shared_ptr<RpcChannel>& channel) = 0;
  virtual void UnregisterChannel(const boost::shared_ptr<RpcChannel>& channel) = 0;
  virtual void OnRxMsgQueued() {}
  virtual void OnRxMsgDequeued() {}
  virtual void OnRxMsgConsumed(const KovaRpcMessage&) {}
  virtual bool IsLocalFlowControlEnabled() const { return false; }
  virtual bool IsFlowControlGlobalFlagSet() const { return false; }
  virtual const net::Endpoint& GetRemoteEndpoint() const = 0;
  virtual net::PeerAuthentication GetRemoteAuthentication() const = 0;
  virtual ConnectionInfo GetInfo() const = 0;
  virtual void Close(CloseReason reason) = 0;
  virtual ~Connection() {
    boost::lock_guard<boost::mutex> guard(retain_mutex_);
    deferred_close_timer_.reset();
  }
  virtual bool RegisterOnClose(const boost::function<void(CloseReason)>& handler) = 0;
  virtual void SetRpcVersion(ostrim::kova::rpc::RpcVersion version) = 0;
  virtual boost::shared_ptr<kova::Timer> ScheduleClose() = 0;

  void Retain() {
    boost::lock_guard<boost::mutex> guard(retain_mutex_);
    if (retain_count_++ == 0) deferred_close_timer_.reset();
  }
  void Unretain() {
    boost::lock_guard<boost::mutex> guard(retain_mutex_);
    if (retain_count_-- == 1) deferred_close_timer_ = ScheduleClose();
  }

  uint32_t id() const { return id_; }
  ConnectionPriority priority() const { return priority_; }

 protected:
  uint32_t id_;
  ConnectionPriority priority_;

 private:
  boost::shared_ptr<kova::Timer> deferred_close_timer_;
  boost::mutex retain_mutex_;
  uint32_t retain_count_ = 0;
};

}  // namespace rpc
}  // namespace kova
