/*
 * Runs one call as a state machine: a handler gets an event together with the call, updates the
 * call's fields and names the following state in next_state. The state objects are shared between
 * calls, so whatever must outlast a handler is kept on the call. Enter may set next_state again,
 * so one event can lead through several states, as LOCAL_ERROR always leads on to ERROR.
 * LOCAL_DONE and REMOTE_DONE meet in DONE once both sides have ended. DONE, CANCELLED and ERROR
 * settle the final status, hand it to the consumer if there is one, and then release that
 * consumer.
 */
#include "rpc/detail/call_states.h"

#include "rpc/detail/call_channel.h"
#include "rpc/kova_rpc_message.h"
#include "rpc/log.h"

namespace kova {
namespace rpc {

namespace {

// Index 0 is the client, 1 the server. OwnName and PeerName pick opposite entries: for a client
// call they give "Client" and "Server".
const char* const kSideNames[] = {"Client", "Server"};

const char* OwnName(const RpcCall* call) { return kSideNames[call->call_side() == CLIENT ? 0 : 1]; }
const char* PeerName(const RpcCall* call) { return kSideNames[call->call_side() == CLIENT ? 1 : 0]; }

// A call may have no method; the log then shows an empty name.
std::string MethodText(const RpcMethod* method) { return method ? method->ToString() : std::string(); }

}  // namespace

namespace detail {

namespace {
// One instance of each state serves all calls, so a handler must not keep anything about a call in
// the state object.
RpcCallNotStarted not_started_state;
RpcCallActive active_state;
RpcCallLocalDone local_done_state;
RpcCallRemoteDone remote_done_state;
RpcCallDone done_state;
RpcCallCancelled cancelled_state;
RpcCallLocalError local_error_state;
RpcCallRemoteError remote_error_state;
RpcCallError error_state;
}  // namespace

// The entries stand in the same order as the cases of ToString below. A new state needs a place in
// both.
RpcCall::State* call_states[9] = {&not_started_state, &active_state,       &local_done_state,
                                  &remote_done_state, &done_state,         &cancelled_state,
                                  &local_error_state, &remote_error_state, &error_state};

}  // namespace detail

// Base handlers.

const char* RpcCall::State::ToString(int32_t id) {
  switch (id) {
    case NOT_STARTED:
      return "NOT_STARTED";
    case ACTIVE:
      return "ACTIVE";
    case LOCAL_DONE:
      return "LOCAL_DONE";
    case REMOTE_DONE:
      return "REMOTE_DONE";
    case DONE:
      return "DONE";
    case CANCELLED:
      return "CANCELLED";
    case LOCAL_ERROR:
      return "LOCAL_ERROR";
    case REMOTE_ERROR:
      return "REMOTE_ERROR";
    case ERROR:
      return "ERROR";
  }
  // An id outside the known states still gives printable text, so logging a bad id does no harm.
  return "<RpcCall::State::INVALID>";
}

// The default only traces. The overrides below do not call it, so each of them writes its own log
// line.
void RpcCall::State::Enter(RpcCall* call) {
  KOVA_RPC_LOG(log_level::kTrace).put("%s Enter", call->ToString(this).c_str());
}

void RpcCall::State::Exit(RpcCall*) {}

namespace {
// Fallback for an event that a state does not override: the call itself fails, not just the
// operation. local_status is left alone here; RpcCallLocalError::Enter turns NOT_SET or SUCCESS
// into INTERNAL and keeps an error that was recorded earlier.
void Unhandled(RpcCall* call, const RpcCall::State* state, const char* event, int32_t& next_state) {
  KOVA_RPC_LOG(log_level::kError)
      .tag("errorCode:RPC100")
      .put("%s %s is not handled", call->ToString(state).c_str(), event);
  next_state = RpcCall::State::LOCAL_ERROR;
}
}  // namespace

void RpcCall::State::Start(RpcCall* call, const ClientContext&, const boost::shared_ptr<MessageConsumer>&) {
  Unhandled(call, this, "Start", call->next_state);
}

void RpcCall::State::Accept(RpcCall* call, const KovaRpcMessage&, const boost::shared_ptr<MessageConsumer>&) {
  Unhandled(call, this, "Accept", call->next_state);
}

// The operations that return a Status report the refusal twice: INTERNAL goes to whoever invoked
// the handler, and next_state takes the call to its end.
Status RpcCall::State::Cancel(RpcCall* call) {
  Unhandled(call, this, "Cancel", call->next_state);
  return Status(Status::INTERNAL);
}

Status RpcCall::State::Send(RpcCall* call, const boost::intrusive_ptr<SharedBuffer>&) {
  Unhandled(call, this, "Send", call->next_state);
  return Status(Status::INTERNAL);
}

Status RpcCall::State::Complete(RpcCall* call, const boost::intrusive_ptr<SharedBuffer>&, const Status&) {
  Unhandled(call, this, "Complete", call->next_state);
  return Status(Status::INTERNAL);
}

Status RpcCall::State::Done(RpcCall* call, const Status&) {
  Unhandled(call, this, "Done", call->next_state);
  return Status(Status::INTERNAL);
}

// Events from the peer have no result to return, so next_state alone carries the failure.
void RpcCall::State::ReceivePayload(RpcCall* call, const cbyte_array_view&) {
  Unhandled(call, this, "ReceivePayload", call->next_state);
}

void RpcCall::State::ReceiveStatus(RpcCall* call, const Status&) {
  Unhandled(call, this, "ReceiveStatus", call->next_state);
}

void RpcCall::State::ReceiveCancel(RpcCall* call) { Unhandled(call, this, "ReceiveCancel", call->next_state); }

// The COMMUNICATION_ERROR code matters beyond the final status: RpcCallLocalError::Enter checks
// for it and then does not try to send a status to the peer.
void RpcCall::State::HandleChannelDown(RpcCall* call) {
  KOVA_RPC_LOG(log_level::kError).tag("errorCode:RPC102").put("%s RpcChannel is down", call->ToString(this).c_str());
  call->local_status = Status(Status::COMMUNICATION_ERROR);
  call->next_state = LOCAL_ERROR;
}

bool RpcCall::State::Terminal() const { return false; }

// Shared by the states that end a call. OnStatus runs even without a consumer, and after the
// consumer has been told. A bad answer from the consumer is only logged, because the call is
// already over and its status stands.
void RpcCall::State::NotifyCallStatus(RpcCall* call, const Status& status) {
  KOVA_RPC_LOG(log_level::kDebug).put("%s Delivering status %s", call->ToString(this).c_str(), status.ToString().c_str());
  Status answer(Status::SUCCESS);
  if (call->consumer) {
    // Set before the callback, so that the call already counts as delivered while the consumer
    // runs. RpcCallError::Start reads it to avoid a second delivery.
    call->status_delivered = true;
    answer = call->consumer->CallStatus(status);
  }
  call->OnStatus(status);
  if (answer.code != Status::SUCCESS) {
    KOVA_RPC_LOG(log_level::kError)
        .tag("errorCode:RPC101")
        .put("%s Failed to deliver call status '%s': %s", call->ToString(this).c_str(), status.ToString().c_str(),
             answer.ToString().c_str());
  }
}

namespace detail {

// NOT_STARTED

void RpcCallNotStarted::Start(RpcCall* call, const ClientContext& context,
                              const boost::shared_ptr<MessageConsumer>& consumer) {
  // The consumer is only stored here; it is first called by RpcCallActive::Enter through Prepare.
  call->consumer = consumer;
  call->CopyContext(context);
  call->next_state = ACTIVE;
}

void RpcCallNotStarted::Accept(RpcCall* call, const KovaRpcMessage& first,
                               const boost::shared_ptr<MessageConsumer>& consumer) {
  // Stored before the context is read, so that a first message with an unusable context still
  // leaves a consumer for ERROR to notify. That consumer gets CallStatus without a Prepare before
  // it.
  call->consumer = consumer;
  call->next_state = call->UpdateServerContext(first) ? ACTIVE : LOCAL_ERROR;
}

// ACTIVE, LOCAL_DONE, REMOTE_DONE

void RpcCallActive::Enter(RpcCall* call) {
  // A call without a consumer cannot become active; it is treated like a consumer that answered
  // INTERNAL.
  const Status answer = call->consumer ? call->consumer->Prepare(call->server_context) : Status(Status::INTERNAL);
  if (answer.code != Status::SUCCESS) {
    KOVA_RPC_LOG(log_level::kError)
        .tag("errorCode:RPC100")
        .put("%s %s is not ready to handle %s", call->ToString(this).c_str(), OwnName(call),
             MethodText(call->method).c_str());
    call->local_status = answer;
    // A consumer that refused Prepare must hear nothing more. With the pointer cleared,
    // RpcCallError::Enter skips the delivery.
    call->consumer.reset();
    call->next_state = LOCAL_ERROR;
  }
}

// Builds and sends one envelope with a payload, a status or both; a null argument means that part
// is absent. It never sets next_state: Send and Complete turn a result other than SUCCESS into
// LOCAL_ERROR. The checks come first, so a refused message leaves no trace on the stream.
Status RpcCallActive::SendMessage(RpcCall* call, const boost::intrusive_ptr<SharedBuffer>& payload,
                                  const Status* status) {
  if (payload && call->local_payload_done) {
    KOVA_RPC_LOG(log_level::kError)
        .tag("errorCode:RPC100")
        .put("%s %s is done sending payload and can't send any more messages", call->ToString(this).c_str(),
             OwnName(call));
    return Status(Status::INTERNAL);
  }
  // Separate from the payload check because the two ends can differ: a message needs
  // local_payload_done to be false, a closing status needs local_done to be false. Complete with a
  // message must pass both.
  if (status && call->local_done) {
    KOVA_RPC_LOG(log_level::kError)
        .tag("errorCode:RPC100")
        .put("%s %s is done and can't send any more messages or complete the call", call->ToString(this).c_str(),
             OwnName(call));
    return Status(Status::INTERNAL);
  }
  // A server that owes exactly one response must send it in one envelope with its status.
  // Send(payload) alone is refused, and so is Done(SUCCESS), which would end the call without a
  // response. Done with an error status passes, since an error needs no response.
  if (call->side == SERVER && SendsOneMessage(call->type)) {
    if (!status) {
      KOVA_RPC_LOG(log_level::kError)
          .tag("errorCode:RPC100")
          .put("%s %s is Unary but missing status", call->ToString(this).c_str(), OwnName(call));
      return Status(Status::INTERNAL);
    }
    if (!payload && status->code == Status::SUCCESS) {
      KOVA_RPC_LOG(log_level::kError)
          .tag("errorCode:RPC100")
          .put("%s %s is Unary but missing message", call->ToString(this).c_str(), OwnName(call));
      return Status(Status::INTERNAL);
    }
  }
  KovaRpcMessage message;
  message.set_call_id(call->call_id);
  // The first envelope of a client opens the call at the peer, so it alone carries the method name
  // and the packed context. This holds whether that envelope comes from Send, Complete or Done.
  if (call->side == CLIENT && !call->originated) {
    CallChannel* seam = call->call_channel();
    const bool short_names = seam && seam->ShortMethodNamesEnabled();
    const char* method_name = call->method ? (short_names ? call->method->short_name : call->method->full_name) : "";
    // Without a method, or with a null name, the field is set to an empty string, never built from
    // a null pointer.
    message.set_method_name(method_name ? method_name : "");
    if (!call->client_context.PackTo(message)) return Status(Status::INTERNAL);
    KOVA_RPC_LOG(log_level::kDebug).put("Originate new call %s", message.rpc_control().ShortDebugString().c_str());
  }
  if (payload) message.set_payload(payload);
  if (status && !FillStatusMsg(*status, message.mutable_rpc_control()->mutable_status())) {
    KOVA_RPC_LOG(log_level::kError)
        .tag("errorCode:RPC100")
        .put("%s Failed to add status %s", call->ToString(this).c_str(), status->ToString().c_str());
    return Status(Status::INTERNAL);
  }
  // The temporary strings behind c_str() live until the end of the whole statement, so the
  // pointers stay valid during put. The full message text is built only at trace level; otherwise
  // "..." stands in for it.
  KOVA_RPC_LOG(log_level::kDebug)
      .put("%s Sending message of size %zu %s%s %s", call->ToString(this).c_str(),
           payload ? payload->size() : static_cast<size_t>(0), payload && status ? " with " : "",
           status ? ("status " + status->ToString()).c_str() : "",
           Logger::logLevel.load() >= log_level::kTrace ? message.DebugString(false).c_str() : "...");
  Status sent = call->Send(message, payload ? "Message" : "Status", id);
  if (sent.code != Status::SUCCESS) return sent;
  // Both fields change only after a successful send. After a failed first send the next envelope
  // must still carry the method name, and reported_status must stay NOT_SET so that
  // RpcCallLocalError::Enter knows the peer has not been told.
  if (call->side == CLIENT) call->originated = true;
  if (status) call->reported_status = *status;
  return Status(Status::SUCCESS);
}

Status RpcCallActive::Send(RpcCall* call, const boost::intrusive_ptr<SharedBuffer>& payload) {
  Status result = SendMessage(call, payload, nullptr);
  if (result.code != Status::SUCCESS) {
    call->local_status = result;
    call->next_state = LOCAL_ERROR;
    return result;
  }
  // A side that streams stays in its state and may send again.
  if (!SendsOneMessage(call->type)) return Status(Status::SUCCESS);
  call->local_payload_done = true;
  // The single request of a client also ends its side, without a status on the wire. local_status
  // becomes SUCCESS while reported_status stays NOT_SET, so a later local error can still be
  // reported to the peer.
  if (call->side == CLIENT) {
    call->local_done = true;
    call->local_status = Status(Status::SUCCESS);
    call->next_state = LOCAL_DONE;
  }
  return Status(Status::SUCCESS);
}

// Sends the last envelope and ends this side. With SUCCESS the call goes to LOCAL_DONE and waits
// for the peer, unless the peer has already ended. With an error it goes to LOCAL_ERROR, where
// reported_status, set by SendMessage, prevents a second report. If the send is refused, the
// refusal replaces the caller's status as local_status.
Status RpcCallActive::Complete(RpcCall* call, const boost::intrusive_ptr<SharedBuffer>& payload,
                               const Status& status) {
  Status result = SendMessage(call, payload, &status);
  if (result.code != Status::SUCCESS) {
    call->local_status = result;
    call->next_state = LOCAL_ERROR;
    return result;
  }
  call->local_status = status;
  call->local_payload_done = true;
  call->local_done = true;
  call->next_state = status.code != Status::SUCCESS ? LOCAL_ERROR : LOCAL_DONE;
  return Status(Status::SUCCESS);
}

Status RpcCallActive::Done(RpcCall* call, const Status& status) {
  // A null payload makes this an envelope with a status only, under the same checks as Complete.
  return Complete(call, boost::intrusive_ptr<SharedBuffer>(), status);
}

Status RpcCallActive::Cancel(RpcCall* call) {
  // Once the peer has ended its side there is nothing left to cancel there. The request is ignored
  // and still answered with SUCCESS, and the call runs on to its normal end.
  if (call->remote_done) {
    KOVA_RPC_LOG(log_level::kInfo)
        .put("%s %s is already done - can't cancel the call", call->ToString(this).c_str(), PeerName(call));
    return Status(Status::SUCCESS);
  }
  call->local_status = Status(Status::CANCELED);
  call->next_state = CANCELLED;
  return Status(Status::SUCCESS);
}

void RpcCallActive::ReceivePayload(RpcCall* call, const cbyte_array_view& bytes) {
  if (call->remote_payload_done) {
    KOVA_RPC_LOG(log_level::kError)
        .tag("errorCode:RPC100")
        .put("%s Unexpected message with payload - %s is already done with transmission", call->ToString(this).c_str(),
             PeerName(call));
    // No status is recorded here, so RpcCallLocalError::Enter supplies INTERNAL when there is none
    // or only SUCCESS.
    call->next_state = LOCAL_ERROR;
    return;
  }
  KOVA_RPC_LOG(log_level::kDebug).put("%s Delivering message (%zu bytes)", call->ToString(this).c_str(), bytes.size());
  // A client that expects one response now only refuses further payloads and keeps waiting for the
  // status. For a server the single request ends the peer's side at once. REMOTE_DONE is chosen
  // before the consumer runs, so that a failing Next below can overwrite it with LOCAL_ERROR.
  if (ReceivesOneMessage(call->type)) {
    call->remote_payload_done = true;
    if (call->side == SERVER) call->next_state = REMOTE_DONE;
  }
  const Status answer = call->consumer ? call->consumer->Next(bytes) : Status(Status::INTERNAL);
  if (answer.code != Status::SUCCESS) {
    KOVA_RPC_LOG(log_level::kError)
        .tag("errorCode:RPC101")
        .put("%s Failed to deliver message: %s", call->ToString(this).c_str(), answer.ToString().c_str());
    call->local_status = answer;
    call->next_state = LOCAL_ERROR;
  }
}

void RpcCallActive::ReceiveStatus(RpcCall* call, const Status& status) {
  call->remote_done = true;
  call->remote_status = status;
  KOVA_RPC_LOG(log_level::kDebug)
      .put("%s %s reported status: %s", call->ToString(this).c_str(), PeerName(call), status.ToString().c_str());
  // An error from the peer ends the call even if this side is still sending; SUCCESS closes only
  // the peer's direction.
  call->next_state = status.code != Status::SUCCESS ? REMOTE_ERROR : REMOTE_DONE;
}

void RpcCallActive::ReceiveCancel(RpcCall* call) {
  // Kept in remote_status, not local_status, which is how RpcCallCancelled::Enter can log that the
  // cancellation came from the other side.
  call->remote_status = Status(Status::CANCELED);
  call->next_state = CANCELLED;
}

// Sets the flags again because not every way into this state is through Complete. If the peer
// ended first, the call goes straight on: REMOTE_DONE, then LOCAL_DONE after the last send, then
// DONE.
void RpcCallLocalDone::Enter(RpcCall* call) {
  KOVA_RPC_LOG(log_level::kDebug)
      .put("%s %s is done (status: %s)", call->ToString(this).c_str(), OwnName(call), call->local_status.ToString().c_str());
  call->local_payload_done = true;
  call->local_done = true;
  if (call->remote_done) call->next_state = DONE;
}

void RpcCallRemoteDone::Enter(RpcCall* call) {
  call->remote_payload_done = true;
  call->remote_done = true;
  // Here the request payload itself ended the peer's side, so there is no peer status to pass on
  // and the consumer gets no RemoteStatus.
  if (call->side == SERVER && ReceivesOneMessage(call->type)) {
    KOVA_RPC_LOG(log_level::kDebug).put("%s %s is already done", call->ToString(this).c_str(), PeerName(call));
  } else {
    KOVA_RPC_LOG(log_level::kDebug)
        .put("%s %s is done (status: %s). Notifying consumer.", call->ToString(this).c_str(), PeerName(call),
             call->remote_status.ToString().c_str());
    // Unlike in RpcCallActive::Enter, a missing consumer is no error here: there is just nobody to
    // tell.
    const Status answer =
        call->consumer ? call->consumer->RemoteStatus(call->remote_status) : Status(Status::SUCCESS);
    if (answer.code != Status::SUCCESS) {
      KOVA_RPC_LOG(log_level::kError)
          .tag("errorCode:RPC101")
          .put("%s Failed to deliver remote status '%s': %s", call->ToString(this).c_str(),
               call->remote_status.ToString().c_str(), answer.ToString().c_str());
      call->local_status = answer;
      call->next_state = LOCAL_ERROR;
      // Leaves before the check below, which would replace LOCAL_ERROR with DONE when this side
      // has already ended.
      return;
    }
  }
  // The counterpart of the check in RpcCallLocalDone::Enter; whichever side ends second brings the
  // call to DONE.
  if (call->local_done) call->next_state = DONE;
}

Status RpcCallRemoteDone::Cancel(RpcCall* call) {
  KOVA_RPC_LOG(log_level::kInfo)
      .put("%s %s is already done - can't cancel the call", call->ToString(this).c_str(), PeerName(call));
  return Status(Status::SUCCESS);
}

// DONE

void RpcCallDone::Enter(RpcCall* call) {
  // The final status is settled first and copied, so the consumer and the log line get the same
  // value. The consumer is released last, after its CallStatus has returned.
  call->UpdateStatus();
  const Status final_status = call->CurrentStatus();
  NotifyCallStatus(call, final_status);
  KOVA_RPC_LOG(log_level::kDebug)
      .put("%s Is completed (status: %s)", call->ToString(this).c_str(), final_status.ToString().c_str());
  call->UnlinkFromChannel();
  call->consumer.reset();
}

namespace {
// Answers an operation that comes too late. Unlike Unhandled it leaves next_state alone, so a
// finished call keeps its state and status. Both branches pass two arguments, so a format may hold
// one or two %s but no more; with a null status the second prints as empty text.
Status Refuse(RpcCall* call, const RpcCall::State* state, const char* format, const Status* status, Status result) {
  if (status) {
    KOVA_RPC_LOG(log_level::kError).tag("errorCode:RPC104").put(format, call->ToString(state).c_str(), status->ToString().c_str());
  } else {
    KOVA_RPC_LOG(log_level::kError).tag("errorCode:RPC104").put(format, call->ToString(state).c_str(), "");
  }
  return result;
}
}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-extra-args"

Status RpcCallDone::Cancel(RpcCall* call) {
  // Operations on a completed call answer INTERNAL even if the call ended with SUCCESS. The answer
  // is about the late operation, not about the call.
  return Refuse(call, this, "%s Can't cancel already completed call", nullptr, Status(Status::INTERNAL));
}
Status RpcCallDone::Send(RpcCall* call, const boost::intrusive_ptr<SharedBuffer>&) {
  return Refuse(call, this, "%s Can't send a message on already completed call", nullptr, Status(Status::INTERNAL));
}
Status RpcCallDone::Complete(RpcCall* call, const boost::intrusive_ptr<SharedBuffer>&, const Status& status) {
  return Refuse(call, this, "%s Can't send a message and complete already completed call", &status,
                Status(Status::INTERNAL));
}
Status RpcCallDone::Done(RpcCall* call, const Status& status) {
  return Refuse(call, this, "%s Can't complete already completed call", &status, Status(Status::INTERNAL));
}

// CANCELLED

void RpcCallCancelled::Enter(RpcCall* call) {
  call->UpdateStatus();
  KOVA_RPC_LOG(log_level::kWarning)
      .put("%s Is cancelled%s", call->ToString(this).c_str(),
           call->remote_status.code == Status::CANCELED ? " remotely" : "");
  // The call leaves the channel before the peer and the consumer are told; DONE does it the other
  // way round.
  call->UnlinkFromChannel();
  // Only a client sends a cancellation envelope; a server ends its call without one. The result of
  // the send is not used, because the call ends as cancelled either way.
  if (call->side == CLIENT) {
    KOVA_RPC_LOG(log_level::kDebug).put("%s Notifying remote", call->ToString(this).c_str());
    KovaRpcMessage message;
    message.set_call_id(call->call_id);
    message.set_cancel_call(true);
    call->Send(message, "Cancellation", CANCELLED);
  }
  NotifyCallStatus(call, call->CurrentStatus());
  call->consumer.reset();
}

Status RpcCallCancelled::Cancel(RpcCall* call) {
  // Late operations on a cancelled call answer CANCELED, so the caller learns why they had no
  // effect.
  return Refuse(call, this, "%s Can't cancel already cancelled call", nullptr, Status(Status::CANCELED));
}
Status RpcCallCancelled::Send(RpcCall* call, const boost::intrusive_ptr<SharedBuffer>&) {
  return Refuse(call, this, "%s Can't send a message in cancelled state", nullptr, Status(Status::CANCELED));
}
Status RpcCallCancelled::Complete(RpcCall* call, const boost::intrusive_ptr<SharedBuffer>&, const Status& status) {
  return Refuse(call, this, "%s Can't send a message and complete the call (with status %s) in cancelled state",
                &status, Status(Status::CANCELED));
}
Status RpcCallCancelled::Done(RpcCall* call, const Status& status) {
  return Refuse(call, this, "%s Can't complete the call (with status %s) in cancelled state", &status,
                Status(Status::CANCELED));
}

// Error states

Status RpcCallBaseError::Cancel(RpcCall* call) {
  // The error states answer with the call's current status, which tells the caller what went wrong
  // instead of giving a general code.
  return Refuse(call, this, "%s Can't cancel a call in error state", nullptr, call->CurrentStatus());
}
Status RpcCallBaseError::Send(RpcCall* call, const boost::intrusive_ptr<SharedBuffer>&) {
  return Refuse(call, this, "%s Can't send a message in error state", nullptr, call->CurrentStatus());
}
Status RpcCallBaseError::Complete(RpcCall* call, const boost::intrusive_ptr<SharedBuffer>&, const Status& status) {
  return Refuse(call, this, "%s Can't send a message and complete the call (with status %s) in error state", &status,
                call->CurrentStatus());
}
Status RpcCallBaseError::Done(RpcCall* call, const Status& status) {
  return Refuse(call, this, "%s Can't complete the call (with status %s) in error state", &status,
                call->CurrentStatus());
}

#pragma GCC diagnostic pop

// Local failures gather here before ERROR. This step fixes the local status and tells the peer at
// most once; the delivery to the consumer is left to RpcCallError::Enter.
void RpcCallLocalError::Enter(RpcCall* call) {
  // A local error with no status of its own is INTERNAL; so is one after a client's single
  // message already recorded SUCCESS, which would otherwise end an error as a success.
  if (call->local_status.code == Status::NOT_SET || call->local_status.code == Status::SUCCESS) {
    call->local_status = Status(Status::INTERNAL);
  }
  // A client that sends one message and already has the peer's whole payload has no further use
  // for the peer, so no error is reported to it.
  const bool single_message_client_done =
      call->side == CLIENT && SendsOneMessage(call->type) && call->remote_payload_done;
  // A call that already ended (a Start or Accept reaching a finished call) tells the peer nothing more.
  const bool already_final = call->status().code != Status::NOT_SET;
  if (call->reported_status.code == Status::NOT_SET && !single_message_client_done && !already_final) {
    // Codes up to APPLICATION_ERROR go to the peer as they are; a higher one is sent as UNKNOWN
    // while local_status keeps the real code for this side. After a COMMUNICATION_ERROR nothing is
    // sent at all.
    Status report(Status::UNKNOWN);
    if (call->local_status.code != Status::COMMUNICATION_ERROR) {
      if (call->local_status.code <= Status::APPLICATION_ERROR) report = call->local_status;
      call->SendStatusMessage(report, LOCAL_ERROR);
    }
  }
  // Read after the attempt above, so the log tells what the peer was really told. The reported
  // status is added to the text only if its code differs from the local one, as when UNKNOWN was
  // sent in its place.
  const bool reported = call->reported_status.code != Status::NOT_SET;
  const std::string reported_text = reported && call->reported_status.code != call->local_status.code
                                        ? " " + call->reported_status.ToString()
                                        : std::string();
  KOVA_RPC_LOG(log_level::kError)
      .tag("errorCode:RPC103")
      .put("%s Is in error state (%s, status%s is %sreported to the %s)", call->ToString(this).c_str(),
           call->local_status.ToString().c_str(), reported_text.c_str(), reported ? "" : "not ", PeerName(call));
  call->next_state = ERROR;
}

// The error came from the peer, so nothing is sent back.
void RpcCallRemoteError::Enter(RpcCall* call) {
  KOVA_RPC_LOG(log_level::kError)
      .tag("errorCode:RPC103")
      .put("%s Is in error state (%s reported by %s)", call->ToString(this).c_str(),
           call->remote_status.ToString().c_str(), PeerName(call));
  call->next_state = ERROR;
}

void RpcCallError::Enter(RpcCall* call) {
  call->UpdateStatus();
  call->UnlinkFromChannel();
  // The consumer is missing if the call failed before it was started or if Prepare refused. In
  // that case OnStatus is not called here either.
  if (call->consumer) {
    NotifyCallStatus(call, call->CurrentStatus());
    call->consumer.reset();
  }
}

// Lets a caller whose call failed before Start still get its final status: the consumer is stored,
// told once and released, with no Prepare before. next_state is untouched, so the call stays in
// ERROR.
void RpcCallError::Start(RpcCall* call, const ClientContext&, const boost::shared_ptr<MessageConsumer>& consumer) {
  KOVA_RPC_LOG(log_level::kError)
      .tag("errorCode:RPC103")
      .put("%s Got into error state before it could Start", call->ToString(this).c_str());
  // A repeated Start of a call that already delivered its final status gets nothing more.
  if (call->status_delivered) return;
  call->consumer = consumer;
  NotifyCallStatus(call, call->CurrentStatus());
  call->consumer.reset();
}

// The peer may have sent messages before it learned of the error. They are dropped here, since the
// base handlers would set LOCAL_ERROR and run a finished call through its error states again.
void RpcCallError::ReceivePayload(RpcCall* call, const cbyte_array_view&) {
  KOVA_RPC_LOG(log_level::kDebug).put("%s Ignoring Receive", call->ToString(this).c_str());
}
void RpcCallError::ReceiveStatus(RpcCall* call, const Status&) {
  KOVA_RPC_LOG(log_level::kDebug).put("%s Ignoring ReceiveStatus", call->ToString(this).c_str());
}
void RpcCallError::ReceiveCancel(RpcCall* call) {
  KOVA_RPC_LOG(log_level::kDebug).put("%s Ignoring ReceiveCancel", call->ToString(this).c_str());
}

}  // namespace detail
}  // namespace rpc
}  // namespace kova
