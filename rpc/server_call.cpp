/*
 * Binds an incoming call to the handler of its method. Accept chooses a consumer by call type and
 * passes it to RpcCall::Accept with the server context. For one request, Prepare only stores the
 * context and Next runs the shared handler; for streamed requests, Prepare creates and starts a
 * handler that the later steps feed. Service code is entered through the gate, whose Pass is held
 * while that code runs.
 */
#include "rpc/server_call.h"

#include <boost/make_shared.hpp>

namespace kova {
namespace rpc {

MethodHandler::Parameters::Parameters(const boost::intrusive_ptr<RpcCall>& call, const ServerContext& context,
                                      const cbyte_array_view& request, ServiceBase* service)
    : call(call), context(context), request(request), service(service) {}

MethodHandler::Parameters::~Parameters() = default;

namespace server {

void ServerCall::Accept(const KovaRpcMessage& message, const net::Endpoint& remote,
                        const net::PeerAuthentication& peer) {
  boost::shared_ptr<MessageConsumer> consumer;
  if (ReceivesOneMessage(call_type())) {
    consumer = boost::make_shared<detail::RpcServiceMethodConsumer<false>>(method, this);
  } else {
    consumer = boost::make_shared<detail::RpcServiceMethodConsumer<true>>(method, this);
  }
  ServerContext context(remote, peer);
  RpcCall::Accept(message, consumer, context);
}

namespace detail {

namespace {

// Runs `deliver` with the call's service object inside its gate; a closed gate answers
// UNAVAILABLE and runs nothing. A call made without a gate delivers with no service object.
template <class Deliver>
Status ThroughGate(const ServerCall* call, Deliver&& deliver) {
  const boost::shared_ptr<rpc::detail::ServiceGate>& gate = call->gate();
  if (!gate) return deliver(nullptr);
  // The Pass lives until deliver has returned, so the service pointer is used only while it is
  // held.
  rpc::detail::ServiceGate::Pass pass(*gate);
  if (!pass.service()) return Status(Status::UNAVAILABLE);
  return deliver(pass.service());
}

}  // namespace

// The header declares these four extern, so they are instantiated here; a new call type needs a
// line in both places and a case in MakeServerCall.
template class ServerCallT<UNARY>;
template class ServerCallT<OUT_STREAM>;
template class ServerCallT<IN_STREAM>;
template class ServerCallT<BIDI_STREAM>;

Status RpcServiceMethodConsumer<false>::Prepare(const BaseContext& prepared) {
  // Keeps the address, not a copy: the context must stay alive until Next has run.
  context = &prepared;
  return Status(Status::SUCCESS);
}

Status RpcServiceMethodConsumer<false>::Next(const cbyte_array_view& bytes) {
  static const ServerContext kEmpty;
  // The cast of a null pointer is null, so a Next without Prepare, or a context of another type,
  // runs with the empty context.
  const ServerContext* server_context = dynamic_cast<const ServerContext*>(context);
  return ThroughGate(call, [&](ServiceBase* service) {
    MethodHandler::Parameters parameters(call, server_context ? *server_context : kEmpty, bytes, service);
    MethodHandler* handler = method ? method->handler() : nullptr;
    if (!handler) return Status(Status::UNIMPLEMENTED);
    return handler->Run(parameters);
  });
}

Status RpcServiceMethodConsumer<false>::RemoteStatus(const Status&) { return Status(Status::SUCCESS); }
Status RpcServiceMethodConsumer<false>::CallStatus(const Status&) { return Status(Status::SUCCESS); }

Status RpcServiceMethodConsumer<true>::Prepare(const BaseContext& prepared) {
  static const ServerContext kEmpty;
  const ServerContext* server_context = dynamic_cast<const ServerContext*>(&prepared);
  // Parameters holds a reference to this empty view, so it is a named local that outlives Run.
  const cbyte_array_view no_request;
  return ThroughGate(call, [&](ServiceBase* service) {
    MethodHandler::Parameters parameters(call, server_context ? *server_context : kEmpty, no_request, service);
    MethodHandler* fresh = method ? method->handler() : nullptr;
    delete handler;
    // Stored before Run so that the handler is still deleted with the consumer, and still gets
    // CallStatus, when Run fails. A closed gate never gets here: handler stays null and later
    // steps return SUCCESS.
    handler = fresh;
    if (!handler) return Status(Status::UNIMPLEMENTED);
    return handler->Run(parameters);
  });
}

Status RpcServiceMethodConsumer<true>::Next(const cbyte_array_view& bytes) {
  if (!handler) return Status(Status::SUCCESS);
  // The service argument goes unused because the handler was bound to its object in Run; the gate
  // only decides whether the request is delivered.
  return ThroughGate(call, [&](ServiceBase*) { return handler->Next(bytes); });
}

Status RpcServiceMethodConsumer<true>::RemoteStatus(const Status& status) {
  if (!handler) return Status(Status::SUCCESS);
  return ThroughGate(call, [&](ServiceBase*) { return handler->RemoteStatus(status); });
}

// The observer hears the end of its call even after the service went: it is alive until then
// and may release itself here. While the service is registered, unregistering waits for it.
Status RpcServiceMethodConsumer<true>::CallStatus(const Status& status) {
  if (!handler) return Status(Status::SUCCESS);
  const boost::shared_ptr<rpc::detail::ServiceGate>& gate = call->gate();
  if (!gate) return handler->CallStatus(status);
  // Held but not tested, unlike in ThroughGate, which would skip the handler once the gate is
  // closed.
  rpc::detail::ServiceGate::Pass pass(*gate);
  return handler->CallStatus(status);
}

RpcServiceMethodConsumer<true>::~RpcServiceMethodConsumer() { delete handler; }

}  // namespace detail

boost::intrusive_ptr<ServerCall> MakeServerCall(uint64_t call_id, const boost::shared_ptr<RpcChannel>& channel,
                                                RpcServiceMethod* method,
                                                const boost::shared_ptr<rpc::detail::ServiceGate>& gate) {
  if (!method) return boost::intrusive_ptr<ServerCall>();
  // Stream direction depends on the side, so the type is worked out for SERVER.
  switch (CallTypeOf(method->type, SERVER)) {
    case UNARY:
      return new detail::ServerCallT<UNARY>(call_id, channel, method, gate);
    case OUT_STREAM:
      return new detail::ServerCallT<OUT_STREAM>(call_id, channel, method, gate);
    case IN_STREAM:
      return new detail::ServerCallT<IN_STREAM>(call_id, channel, method, gate);
    case BIDI_STREAM:
      return new detail::ServerCallT<BIDI_STREAM>(call_id, channel, method, gate);
  }
  return boost::intrusive_ptr<ServerCall>();
}

}  // namespace server
}  // namespace rpc
}  // namespace kova
