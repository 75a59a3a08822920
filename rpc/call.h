// The interface of one RPC call as handles, writers and generated code see it: send a message,
// complete with a last message and a status, finish with a status, cancel, and read the final
// status. Every operation only queues work on the call's channel and returns at once; the
// outcome shows only in the final status. RpcCall (rpc/rpc_call.h) is the implementation.
// Threads: every operation may be called from any thread; held by boost::intrusive_ptr.
#pragma once

#include <cstdint>

#include <boost/shared_ptr.hpp>

#include "common/ref_counted.h"
#include "rpc/status.h"

namespace google {
namespace protobuf {
class Message;
}  // namespace protobuf
}  // namespace google

namespace kova {
namespace rpc {

class KovaRpcMessage;
class RpcChannel;

class Call : public IRefCountable {
 public:
  ~Call() override;

  // One message of this side (serialized on the calling thread). A null message sends an
  // empty payload.
  virtual void Send(const google::protobuf::Message* message) = 0;
  // The last message of this side together with this side's status.
  virtual void Complete(const google::protobuf::Message* message, const Status& status) = 0;
  // This side ends with `status` and no further message.
  virtual void Done(const Status& status) = 0;
  virtual void Cancel() = 0;
  // One envelope of this call from the peer; on the dispatcher that runs the channel.
  virtual void Receive(const KovaRpcMessage& message) = 0;
  // The stream went down; on the dispatcher that runs the channel.
  virtual void HandleChannelDown() = 0;
  // Code -1 with empty text until the call has its final status, then that status.
  virtual Status status() const = 0;

  // The call's id on its stream and the stream; set once by the implementation's constructor.
  uint64_t call_id = 0;
  boost::shared_ptr<RpcChannel> channel;

 protected:
  Call() = default;
};

// boost::intrusive_ptr<Call> support; implementations derived from RefCounted bind closer.
inline void intrusive_ptr_add_ref(const Call* call) { call->AddRef(); }
inline void intrusive_ptr_release(const Call* call) { call->Release(); }

}  // namespace rpc
}  // namespace kova
