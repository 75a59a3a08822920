/*
 * Runs a call's events through a table of shared state objects and settles the status the call
 * ends with. Public operations log, serialize any message and pass the work to the channel, which
 * later enters through the matching Do* step. Those steps, like Accept, Receive and
 * HandleChannelDown, reach the current state through Dispatch. A state asks for a transition by
 * setting next_state, and ChangeState carries it out after the handler ends. Outcomes gather in
 * local_status and remote_status, from which UpdateStatus publishes one for status().
 */
#include "rpc/rpc_call.h"

#include <google/protobuf/message.h>

#include "common/string_format.h"
#include "rpc/detail/call_channel.h"
#include "rpc/detail/call_states.h"
#include "rpc/kova_rpc_message.h"
#include "rpc/log.h"
#include "rpc/rpc_channel.h"

namespace kova {
namespace rpc {

namespace {

const char* CallName(CallSide side, CallType type) {
  // The labels are the sums for type values 1, 2, 4 and 8: side 0 gives 1 to 8 and side 1 gives 9
  // to 16, so a server unary call is 1 + 8 * 1 = 9. Any other sum ends in INVALID.
  switch (type + 8 * side) {
    case 1:
      return "RpcCall:Client:Unary";
    case 2:
      return "RpcCall:Client:ClientStreaming";
    case 4:
      return "RpcCall:Client:ServerStreaming";
    case 8:
      return "RpcCall:Client:BidiStreaming";
    case 9:
      return "RpcCall:Server:Unary";
    case 10:
      return "RpcCall:Server:ServerStreaming";
    case 12:
      return "RpcCall:Server:ClientStreaming";
    case 16:
      return "RpcCall:Server:BidiStreaming";
  }
  return "RpcCall:INVALID";
}

const char* TypeName(const google::protobuf::Message* message) {
  return message ? message->GetDescriptor()->full_name().c_str() : "<null>";
}

boost::intrusive_ptr<SharedBuffer> SerializeOrEmpty(const google::protobuf::Message* message) {
  if (message) return serialize(*message);
  return boost::intrusive_ptr<SharedBuffer>(new SharedBuffer());
}

}  // namespace

Call::~Call() = default;

// A channel that is not a detail::CallChannel makes the cast null; public operations on the call
// are then logged but queue nothing.
RpcCall::RpcCall(CallSide side, CallType type, uint64_t call_id, const boost::shared_ptr<RpcChannel>& channel,
                 const RpcMethod* method)
    : side(side),
      type(type),
      name(CallName(side, type)),
      method(method),
      state(detail::call_states[State::NOT_STARTED]),
      call_channel_(dynamic_cast<detail::CallChannel*>(channel.get())) {
  this->call_id = call_id;
  this->channel = channel;
  KOVA_RPC_LOG(log_level::kDebug).put("%s Created", ToString(state.load()).c_str());
}

RpcCall::~RpcCall() {
  KOVA_RPC_LOG(log_level::kDebug).put("%s Is being destroyed", ToString(state.load()).c_str());
}

std::string RpcCall::ToString() const {
  return string_format("%s[%s, 0x%04lx]", name, method && method->full_name ? method->full_name : "",
                       static_cast<unsigned long>(call_id));
}

std::string RpcCall::ToString(int32_t state_id) const {
  return string_format("%s[%s, 0x%04lx, %s]", name, method && method->full_name ? method->full_name : "",
                       static_cast<unsigned long>(call_id), State::ToString(state_id));
}

detail::CallChannel* RpcCall::call_channel() const { return call_channel_; }

// Public operations: log, then queue on the channel.

void RpcCall::Start(const ClientContext& context, const boost::shared_ptr<MessageConsumer>& consumer) {
  KOVA_RPC_LOG(log_level::kDebug).put("%s Start", ToString(state.load()).c_str());
  if (detail::CallChannel* seam = call_channel()) seam->Start(this, context, consumer);
}

void RpcCall::Send(const google::protobuf::Message* message) {
  KOVA_RPC_LOG(log_level::kDebug).put("%s Send(%s)", ToString(state.load()).c_str(), TypeName(message));
  // Serialized on the caller's thread: only the buffer travels on, so the message may change or go
  // away once Send returns.
  boost::intrusive_ptr<SharedBuffer> buffer = SerializeOrEmpty(message);
  if (detail::CallChannel* seam = call_channel()) seam->Send(this, buffer);
}

void RpcCall::Complete(const google::protobuf::Message* message, const Status& status) {
  KOVA_RPC_LOG(log_level::kDebug)
      .put("%s Complete(%s, status=%s)", ToString(state.load()).c_str(), TypeName(message), status.ToString().c_str());
  boost::intrusive_ptr<SharedBuffer> buffer = SerializeOrEmpty(message);
  if (detail::CallChannel* seam = call_channel()) seam->Complete(this, buffer, status);
}

void RpcCall::Done(const Status& status) {
  KOVA_RPC_LOG(log_level::kDebug).put("%s Done(status=%s)", ToString(state.load()).c_str(), status.ToString().c_str());
  if (detail::CallChannel* seam = call_channel()) seam->Done(this, status);
}

void RpcCall::Cancel() {
  KOVA_RPC_LOG(log_level::kDebug).put("%s Cancel", ToString(state.load()).c_str());
  // Set before DoCancel is queued. The other way round, a DoCancel that ran at once would clear
  // the flag first, and Receive would then go on dropping messages.
  cancel_pending.store(true);
  if (detail::CallChannel* seam = call_channel()) seam->Cancel(this);
}

Status RpcCall::status() const {
  std::lock_guard<std::mutex> lock(mutex);
  return published_status;
}

// The dispatch frame.

template <class Handler>
auto RpcCall::Dispatch(const Handler& handler) -> decltype(handler(static_cast<State*>(nullptr))) {
  // A consumer callback may drop the last outside reference (a terminal state also unlinks
  // the call): the call outlives its own event.
  boost::intrusive_ptr<RpcCall> keep_alive(this);
  // Events must not nest: an inner Dispatch would reset next_state, and the outer one would
  // overwrite the state it stored.
  State* current = state.load();
  next_state = -1;
  bool finished = false;
  try {
    auto result = handler(current);
    // Set before FinishDispatch, so that an exception from there is not taken for one from the
    // handler and the transition is not run twice.
    finished = true;
    FinishDispatch(current);
    return result;
  } catch (...) {
    // The handler threw: the state it asked for is still applied and stored.
    if (!finished) FinishDispatch(current);
    throw;
  }
}

void RpcCall::FinishDispatch(State*& current) {
  try {
    if (next_state != -1) ChangeState(next_state, current);
  } catch (...) {
    // current is the state reached when the exception came: still the old one if Exit threw, the
    // new one if Enter did. The next event continues from there.
    state.store(current);
    throw;
  }
  state.store(current);
}

void RpcCall::ChangeState(int32_t id, State*& current) {
  if (id == current->id) {
    KOVA_RPC_LOG(log_level::kWarning).put("%s Already in %s state", ToString(current).c_str(), State::ToString(id));
    return;
  }
  if (id == -1) {
    next_state = -1;
    return;
  }
  // Enter may chain a further change through next_state. With id 6 from ACTIVE, ACTIVE exits and
  // LOCAL_ERROR enters; if that Enter asks for 8, LOCAL_ERROR exits and ERROR enters. The loop
  // ends when an Enter leaves -1 or names its own state.
  for (;;) {
    current->Exit(this);
    KOVA_RPC_LOG(log_level::kDebug).put("%s Changing to %s", ToString(current).c_str(), State::ToString(id));
    current = detail::call_states[id];
    // Cleared between Exit and Enter, so a request made in Exit is dropped.
    next_state = -1;
    current->Enter(this);
    id = next_state;
    if (id == -1 || id == current->id) {
      next_state = -1;
      return;
    }
  }
}

// Entry points for the channel.

void RpcCall::DoStart(const ClientContext& context, const boost::shared_ptr<MessageConsumer>& consumer) {
  Dispatch([&](State* current) {
    KOVA_RPC_LOG(log_level::kDebug).put("%s DoStart", ToString(current).c_str());
    current->Start(this, context, consumer);
    return 0;
  });
}

Status RpcCall::DoSend(const boost::intrusive_ptr<SharedBuffer>& payload) {
  return Dispatch([&](State* current) {
    KOVA_RPC_LOG(log_level::kDebug).put("%s DoSend(%zu)", ToString(current).c_str(), payload ? payload->size() : 0);
    return current->Send(this, payload);
  });
}

Status RpcCall::DoComplete(const boost::intrusive_ptr<SharedBuffer>& payload, const Status& status) {
  return Dispatch([&](State* current) {
    KOVA_RPC_LOG(log_level::kDebug)
        .put("%s DoComplete(%zu, status=%s)", ToString(current).c_str(), payload ? payload->size() : 0,
             status.ToString().c_str());
    return current->Complete(this, payload, status);
  });
}

Status RpcCall::DoDone(const Status& status) {
  return Dispatch([&](State* current) {
    KOVA_RPC_LOG(log_level::kDebug).put("%s DoDone(status=%s)", ToString(current).c_str(), status.ToString().c_str());
    return current->Done(this, status);
  });
}

Status RpcCall::DoCancel() {
  return Dispatch([&](State* current) {
    KOVA_RPC_LOG(log_level::kDebug).put("%s DoCancel", ToString(current).c_str());
    Status result = current->Cancel(this);
    // Cleared only after the state has handled the cancel; until then Receive drops what the peer
    // sends.
    cancel_pending.store(false);
    return result;
  });
}

void RpcCall::Accept(const KovaRpcMessage& first, const boost::shared_ptr<MessageConsumer>& consumer,
                     const ServerContext& context) {
  Dispatch([&](State* current) {
    KOVA_RPC_LOG(log_level::kDebug).put("%s Accept", ToString(current).c_str());
    server_context = context;
    current->Accept(this, first, consumer);
    return 0;
  });
}

void RpcCall::HandleChannelDown() {
  Dispatch([&](State* current) {
    KOVA_RPC_LOG(log_level::kDebug).put("%s HandleChannelDown()", ToString(current).c_str());
    // Set first: a transition below may call UnlinkFromChannel, which must then do nothing because
    // the channel is already releasing the call.
    channel_down = true;
    current->HandleChannelDown(this);
    return 0;
  });
}

// The caller must hold a reference throughout: a message with payload and status takes two
// Dispatch runs, and keep_alive covers only one at a time.
void RpcCall::Receive(const KovaRpcMessage& message) {
  KOVA_RPC_LOG(log_level::kDebug)
      .put("%s Receive(msg=%s)", ToString(state.load()).c_str(),
           Logger::logLevel.load() >= log_level::kTrace ? message.DebugString(true).c_str() : "...");
  if (cancel_pending.load()) {
    KOVA_RPC_LOG(log_level::kDebug).put("%s Cancel Pending, drop received message", ToString(state.load()).c_str());
    return;
  }
  if (message.cancel_call()) {
    Dispatch([&](State* current) {
      current->ReceiveCancel(this);
      return 0;
    });
    return;
  }
  const bool has_status = message.rpc_control().has_status();
  // A message that carries just a stream byte offset passes this test and matches neither branch
  // below, so it raises no event for the state.
  if (!message.has_stream_byte_offset() && !message.has_payload() && !has_status) {
    Dispatch([&](State* current) {
      KOVA_RPC_LOG(log_level::kError)
          .tag("errorCode:RPC100")
          .put("%s Unexpected message with no payload and no status and no window update", ToString(current).c_str());
      next_state = State::LOCAL_ERROR;
      return 0;
    });
    return;
  }
  const Status received = has_status ? MsgToStatus(message.rpc_control().status()) : Status();
  // Payload goes before status, as a separate event, so the status meets the state the payload
  // left behind. Payload with SUCCESS gives both events, payload with an error status only the
  // status, payload without a status only the payload.
  if (message.has_payload() && (received.code == Status::NOT_SET || received.code == Status::SUCCESS)) {
    const cbyte_array_view bytes = message.get_payload();
    Dispatch([&](State* current) {
      current->ReceivePayload(this, bytes);
      return 0;
    });
  }
  if (received.code != Status::NOT_SET) {
    Dispatch([&](State* current) {
      current->ReceiveStatus(this, received);
      return 0;
    });
  }
}

// Internal operations.

const Status& RpcCall::CurrentStatus() const {
  // A local error wins over anything remote, while a local SUCCESS yields to a remote status.
  // Local SUCCESS with a remote error gives the remote error; with no local status the remote one
  // is returned, set or not.
  if (local_status.code != Status::NOT_SET &&
      (local_status.code != Status::SUCCESS || remote_status.code == Status::NOT_SET)) {
    return local_status;
  }
  return remote_status;
}

void RpcCall::UpdateStatus() {
  std::lock_guard<std::mutex> lock(mutex);
  // Published once: a final call that still meets a stray event keeps the status it delivered.
  if (published_status.code == Status::NOT_SET) published_status = CurrentStatus();
}

void RpcCall::OnStatus(const Status& status) {
  if (status_callback) {
    // Moved out before the call, so the callback runs at most once even if it leads back here, and
    // its captures are freed on return.
    StatusCallback callback;
    callback.swap(status_callback);
    callback(status);
  }
}

void RpcCall::UnlinkFromChannel() {
  if (channel_down) return;
  if (detail::CallChannel* seam = call_channel()) seam->UnlinkCall(call_id);
}

// Without a CallChannel the result is COMMUNICATION_ERROR. A failure is logged and returned;
// changing state is left to the caller. state_id is passed in because state still holds the old
// value during a transition.
Status RpcCall::Send(KovaRpcMessage& message, const char* kind, int32_t state_id) {
  detail::CallChannel* seam = call_channel();
  Status result = seam ? seam->Send(message) : Status(Status::COMMUNICATION_ERROR);
  if (result.code != Status::SUCCESS) {
    KOVA_RPC_LOG(log_level::kError)
        .tag("errorCode:RPC105")
        .put("%s Couldn't send %s message: %s", ToString(state_id).c_str(), kind, result.ToString().c_str());
  }
  return result;
}

Status RpcCall::SendStatusMessage(const Status& status, int32_t state_id) {
  static const char* const kSideNames[] = {"Client", "Server"};
  KOVA_RPC_LOG(log_level::kDebug)
      .put("%s Sending status %s to the %s", ToString(state_id).c_str(), status.ToString().c_str(),
           kSideNames[side == CLIENT ? 1 : 0]);
  KovaRpcMessage message;
  message.set_call_id(call_id);
  if (!FillStatusMsg(status, message.mutable_rpc_control()->mutable_status())) {
    KOVA_RPC_LOG(log_level::kError)
        .tag("errorCode:RPC105")
        .put("%s Failed to report status %s - couldn't build StatusMsg", ToString(state_id).c_str(),
             status.ToString().c_str());
    return Status(Status::INTERNAL);
  }
  Status result = Send(message, "Status", state_id);
  if (result.code != Status::SUCCESS) {
    KOVA_RPC_LOG(log_level::kError)
        .tag("errorCode:RPC105")
        .put("%s Failed to report status %s", ToString(state_id).c_str(), status.ToString().c_str());
    return result;
  }
  // Recorded only after a successful send, so it holds what was actually sent towards the peer.
  reported_status = status;
  return Status(Status::SUCCESS);
}

}  // namespace rpc
}  // namespace kova
