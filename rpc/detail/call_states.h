// The nine states of the call state machine: stateless singletons built at load, each
// answering every event for the call it is handed. Only RpcCall and its tests include this.
// Threads: as RpcCall (the dispatcher that runs the call's channel); the states hold no data.
#pragma once

#include "rpc/rpc_call.h"

namespace kova {
namespace rpc {
namespace detail {

class RpcCallNotStarted : public RpcCall::State {
 public:
  RpcCallNotStarted() : State(NOT_STARTED) {}
  void Start(RpcCall* call, const ClientContext& context, const boost::shared_ptr<MessageConsumer>& consumer) override;
  void Accept(RpcCall* call, const KovaRpcMessage& first, const boost::shared_ptr<MessageConsumer>& consumer) override;
};

class RpcCallActive : public RpcCall::State {
 public:
  RpcCallActive() : State(ACTIVE) {}
  void Enter(RpcCall* call) override;
  Status Cancel(RpcCall* call) override;
  Status Send(RpcCall* call, const boost::intrusive_ptr<SharedBuffer>& payload) override;
  Status Complete(RpcCall* call, const boost::intrusive_ptr<SharedBuffer>& payload, const Status& status) override;
  Status Done(RpcCall* call, const Status& status) override;
  void ReceivePayload(RpcCall* call, const cbyte_array_view& bytes) override;
  void ReceiveStatus(RpcCall* call, const Status& status) override;
  void ReceiveCancel(RpcCall* call) override;
  // Builds and sends one envelope; `payload` may be null, `status` absent.
  Status SendMessage(RpcCall* call, const boost::intrusive_ptr<SharedBuffer>& payload, const Status* status);

 protected:
  explicit RpcCallActive(int32_t id) : State(id) {}
};

class RpcCallLocalDone : public RpcCallActive {
 public:
  RpcCallLocalDone() : RpcCallActive(LOCAL_DONE) {}
  void Enter(RpcCall* call) override;
};

class RpcCallRemoteDone : public RpcCallActive {
 public:
  RpcCallRemoteDone() : RpcCallActive(REMOTE_DONE) {}
  void Enter(RpcCall* call) override;
  Status Cancel(RpcCall* call) override;
};

class RpcCallDone : public RpcCall::State {
 public:
  RpcCallDone() : State(DONE) {}
  void Enter(RpcCall* call) override;
  Status Cancel(RpcCall* call) override;
  Status Send(RpcCall* call, const boost::intrusive_ptr<SharedBuffer>& payload) override;
  Status Complete(RpcCall* call, const boost::intrusive_ptr<SharedBuffer>& payload, const Status& status) override;
  Status Done(RpcCall* call, const Status& status) override;
  bool Terminal() const override { return true; }
};

class RpcCallCancelled : public RpcCall::State {
 public:
  RpcCallCancelled() : State(CANCELLED) {}
  void Enter(RpcCall* call) override;
  Status Cancel(RpcCall* call) override;
  Status Send(RpcCall* call, const boost::intrusive_ptr<SharedBuffer>& payload) override;
  Status Complete(RpcCall* call, const boost::intrusive_ptr<SharedBuffer>& payload, const Status& status) override;
  Status Done(RpcCall* call, const Status& status) override;
  bool Terminal() const override { return true; }
};

// The refusals shared by the three error states; no instance of its own.
class RpcCallBaseError : public RpcCall::State {
 public:
  Status Cancel(RpcCall* call) override;
  Status Send(RpcCall* call, const boost::intrusive_ptr<SharedBuffer>& payload) override;
  Status Complete(RpcCall* call, const boost::intrusive_ptr<SharedBuffer>& payload, const Status& status) override;
  Status Done(RpcCall* call, const Status& status) override;

 protected:
  explicit RpcCallBaseError(int32_t id) : State(id) {}
};

class RpcCallLocalError : public RpcCallBaseError {
 public:
  RpcCallLocalError() : RpcCallBaseError(LOCAL_ERROR) {}
  void Enter(RpcCall* call) override;
};

class RpcCallRemoteError : public RpcCallBaseError {
 public:
  RpcCallRemoteError() : RpcCallBaseError(REMOTE_ERROR) {}
  void Enter(RpcCall* call) override;
};

class RpcCallError : public RpcCallBaseError {
 public:
  RpcCallError() : RpcCallBaseError(ERROR) {}
  void Enter(RpcCall* call) override;
  void Start(RpcCall* call, const ClientContext& context, const boost::shared_ptr<MessageConsumer>& consumer) override;
  void ReceivePayload(RpcCall* call, const cbyte_array_view& bytes) override;
  void ReceiveStatus(RpcCall* call, const Status& status) override;
  void ReceiveCancel(RpcCall* call) override;
  bool Terminal() const override { return true; }
};

// The nine singletons indexed by ID. Entries may be swapped by tests of the machinery only.
extern RpcCall::State* call_states[9];

}  // namespace detail
}  // namespace rpc
}  // namespace kova
