// One call on a stream, client or server side: turns the local user's operations and the
// stream's events into envelopes for the peer and deliveries to the call's MessageConsumer,
// and settles the final status, delivered exactly once. A state machine of nine stateless
// singleton states (rpc/detail/call_states.h); the call holds all per-call data.
// Public operations (Start, Send, Complete, Done, Cancel) only queue work on the channel,
// which runs the Do* steps later; failures show only in the final status.
// Threads: public operations and status() from any thread; the Do* steps, Accept, Receive and
// HandleChannelDown only on the dispatcher that runs the channel, one at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include <boost/function.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "common/array_view.h"
#include "common/buffer.h"
#include "common/ref_counted.h"
#include "rpc/call.h"
#include "rpc/call_api.h"
#include "rpc/context.h"
#include "rpc/rpc_method.h"
#include "rpc/status.h"

namespace kova {
namespace rpc {

namespace detail {
class CallChannel;
class RpcCallNotStarted;
class RpcCallActive;
class RpcCallLocalDone;
class RpcCallRemoteDone;
class RpcCallDone;
class RpcCallCancelled;
class RpcCallBaseError;
class RpcCallLocalError;
class RpcCallRemoteError;
class RpcCallError;
}  // namespace detail

class RpcCall : public RefCounted<RpcCall, Call>, private boost::noncopyable {
 public:
  using StatusCallback = boost::function<void(const Status&)>;

  class State : private boost::noncopyable {
   public:
    enum ID : int32_t {
      NOT_STARTED = 0,
      ACTIVE = 1,
      LOCAL_DONE = 2,
      REMOTE_DONE = 3,
      DONE = 4,
      CANCELLED = 5,
      LOCAL_ERROR = 6,
      REMOTE_ERROR = 7,
      ERROR = 8,
    };

    explicit State(int32_t id) : id(id) {}

    // The defaults: Enter logs, Exit does nothing, every other event is unhandled
    // (errorCode:RPC100, LOCAL_ERROR; the operations return code 12), HandleChannelDown
    // records code 53 and asks for LOCAL_ERROR.
    virtual void Enter(RpcCall* call);
    virtual void Exit(RpcCall* call);
    virtual void Start(RpcCall* call, const ClientContext& context, const boost::shared_ptr<MessageConsumer>& consumer);
    virtual void Accept(RpcCall* call, const KovaRpcMessage& first, const boost::shared_ptr<MessageConsumer>& consumer);
    virtual Status Cancel(RpcCall* call);
    virtual Status Send(RpcCall* call, const boost::intrusive_ptr<SharedBuffer>& payload);
    virtual Status Complete(RpcCall* call, const boost::intrusive_ptr<SharedBuffer>& payload, const Status& status);
    virtual Status Done(RpcCall* call, const Status& status);
    virtual void ReceivePayload(RpcCall* call, const cbyte_array_view& bytes);
    virtual void ReceiveStatus(RpcCall* call, const Status& status);
    virtual void ReceiveCancel(RpcCall* call);
    virtual void HandleChannelDown(RpcCall* call);
    virtual bool Terminal() const;
    virtual ~State() = default;

    // Delivers the final status to the consumer, then to the status callback (once).
    void NotifyCallStatus(RpcCall* call, const Status& status);
    // "NOT_STARTED" ... "ERROR"; "<RpcCall::State::INVALID>" for any other value.
    static const char* ToString(int32_t id);

    const int32_t id;

   protected:
    // For states outside the library's nine (tests of the machinery).
    static int32_t& next_state_of(RpcCall* call) { return call->next_state; }
  };

  RpcCall(CallSide side, CallType type, uint64_t call_id, const boost::shared_ptr<RpcChannel>& channel,
          const RpcMethod* method);
  ~RpcCall() override;

  // Client: starts the call with a copy of `context` and the consumer (queued).
  void Start(const ClientContext& context, const boost::shared_ptr<MessageConsumer>& consumer);
  void Send(const google::protobuf::Message* message) override;
  void Complete(const google::protobuf::Message* message, const Status& status) override;
  void Done(const Status& status) override;
  void Cancel() override;
  Status status() const override;
  // Called once with the final status; set it before the call starts (no lock).
  void SetStatusCallback(const StatusCallback& callback) { status_callback = callback; }

  // "<name>[<method full name>, 0x<call id>]", and with the state's name added.
  std::string ToString() const;
  std::string ToString(int32_t state_id) const;
  std::string ToString(const State* state) const { return ToString(state->id); }

  // Entry points for the channel, on its dispatcher.
  void DoStart(const ClientContext& context, const boost::shared_ptr<MessageConsumer>& consumer);
  Status DoSend(const boost::intrusive_ptr<SharedBuffer>& payload);
  Status DoComplete(const boost::intrusive_ptr<SharedBuffer>& payload, const Status& status);
  Status DoDone(const Status& status);
  Status DoCancel();
  // Server: the first envelope of a new call, with the consumer and the connection's context.
  void Accept(const KovaRpcMessage& first, const boost::shared_ptr<MessageConsumer>& consumer,
              const ServerContext& context);
  void Receive(const KovaRpcMessage& message) override;
  void HandleChannelDown() override;

  CallSide call_side() const { return side; }
  CallType call_type() const { return type; }
  const RpcMethod* call_method() const { return method; }
  const char* call_name() const { return name; }
  // The current state's id (for tests and introspection).
  int32_t state_id() const { return state.load()->id; }

 protected:
  void ChangeState(int32_t id, State*& current);
  void CopyContext(const ClientContext& context) { client_context = context; }
  bool UpdateServerContext(const KovaRpcMessage& message) { return server_context.UnpackFrom(message); }
  const Status& CurrentStatus() const;
  void UpdateStatus();
  void OnStatus(const Status& status);
  void UnlinkFromChannel();
  Status Send(KovaRpcMessage& message, const char* kind, int32_t state_id);
  Status SendStatusMessage(const Status& status, int32_t state_id);

 private:
  friend class State;
  friend class detail::RpcCallNotStarted;
  friend class detail::RpcCallActive;
  friend class detail::RpcCallLocalDone;
  friend class detail::RpcCallRemoteDone;
  friend class detail::RpcCallDone;
  friend class detail::RpcCallCancelled;
  friend class detail::RpcCallBaseError;
  friend class detail::RpcCallLocalError;
  friend class detail::RpcCallRemoteError;
  friend class detail::RpcCallError;

  detail::CallChannel* call_channel() const;
  // Runs one event on the current state and applies the state it asks for, also when the
  // handler throws.
  template <class Handler>
  auto Dispatch(const Handler& handler) -> decltype(handler(static_cast<State*>(nullptr)));
  void FinishDispatch(State*& current);
  void DispatchReceive(const KovaRpcMessage& message);

  mutable std::mutex mutex;
  const CallSide side;
  const CallType type;
  const char* const name;
  const RpcMethod* const method;
  ClientContext client_context;
  ServerContext server_context;
  boost::shared_ptr<MessageConsumer> consumer;
  bool originated = false;
  bool local_payload_done = false;
  bool local_done = false;
  bool remote_payload_done = false;
  bool remote_done = false;
  // Written by Cancel() on any thread, read by Receive on the dispatcher.
  std::atomic<bool> cancel_pending{false};
  bool channel_down = false;
  StatusCallback status_callback;
  Status local_status;
  Status remote_status;
  Status reported_status;
  Status published_status;
  int32_t next_state = -1;
  std::atomic<State*> state;
  // A final status went to a consumer: a later Start in ERROR delivers no second one.
  bool status_delivered = false;
  // The channel's call side, found once from `channel` (null for a channel without one).
  detail::CallChannel* const call_channel_;
};

}  // namespace rpc
}  // namespace kova
