// The side of a channel that a call hands its work to: the queueing operations the channel runs
// later on its dispatcher (each calls back the call's Do* step), unlinking, the stream's send
// path and the negotiated short-name flag. A channel implementation derives from RpcChannel
// and from this; a call reaches it from its `channel` field.
// Threads: the queueing operations from any thread; UnlinkCall and Send on the dispatcher.
#pragma once

#include <cstdint>

#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>

#include "common/buffer.h"
#include "rpc/status.h"

namespace kova {
namespace rpc {

class ClientContext;
class KovaRpcMessage;
class MessageConsumer;
class RpcCall;

namespace detail {

class CallChannel {
 public:
  // Queued; run later as RpcCall::DoStart / DoSend / DoComplete / DoDone / DoCancel. Each
  // queued operation keeps its own references and copies.
  virtual void Start(const boost::intrusive_ptr<RpcCall>& call, const ClientContext& context,
                     const boost::shared_ptr<MessageConsumer>& consumer) = 0;
  virtual void Send(const boost::intrusive_ptr<RpcCall>& call, const boost::intrusive_ptr<SharedBuffer>& buffer) = 0;
  virtual void Complete(const boost::intrusive_ptr<RpcCall>& call, const boost::intrusive_ptr<SharedBuffer>& buffer,
                        const Status& status) = 0;
  virtual void Done(const boost::intrusive_ptr<RpcCall>& call, const Status& status) = 0;
  virtual void Cancel(const boost::intrusive_ptr<RpcCall>& call) = 0;
  // Queued: enters the call into the channel's call table.
  virtual void LinkCall(const boost::intrusive_ptr<RpcCall>& call) = 0;
  // Direct: removes the call table's reference.
  virtual void UnlinkCall(uint64_t call_id) = 0;
  // The stream's send path; a status other than code 0 when the message was not sent.
  virtual Status Send(KovaRpcMessage& message) = 0;
  virtual bool ShortMethodNamesEnabled() const = 0;

 protected:
  virtual ~CallChannel() = default;
};

}  // namespace detail
}  // namespace rpc
}  // namespace kova
