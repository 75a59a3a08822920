// kova::rpc::RpcStreamForwarder: one relayed stream of a gateway, joining the connection the
// stream was opened on and the one towards its destination. The RPC connections hand it every
// frame of the stream; it queues the same frame on the other connection.
// Threads: any thread; the implementation locks.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/uuid/uuid.hpp>

#include "rpc/rpc_frame.h"
#include "rpc/stream_info.h"

namespace kova {
namespace rpc {

class RpcConnection;

class RpcStreamForwarder {
 public:
  // Detaches both connections; tells each detached one other than `connection` to release it.
  virtual void Release(const boost::shared_ptr<RpcConnection>& connection) = 0;
  // True when the frame was sent or queued on the other leg.
  virtual bool Send(const boost::intrusive_ptr<RpcFrame>& frame, RpcConnection& from, bool open) = 0;
  virtual boost::uuids::uuid stream_id() const = 0;
  virtual RpcStreamPriority stream_priority() const = 0;
  virtual ~RpcStreamForwarder() = default;
};

}  // namespace rpc
}  // namespace kova
