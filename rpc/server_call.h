// The server side of a call: the call a channel makes for a new call id of a registered
// method, its Accept (the call's server context and the consumer that feeds the generated
// method handler), and the two consumers, for one request and for streamed requests.
// Failures are statuses returned by the handler or a header that cannot be unpacked; the call
// turns them into its final status and the reply to the client.
// Threads: the dispatcher that runs the channel; one operation of a call at a time.
#pragma once

#include <boost/shared_ptr.hpp>

#include "rpc/detail/service_gate.h"
#include "rpc/rpc_call.h"
#include "rpc/service.h"

namespace kova {
namespace rpc {
namespace server {

// Every delivery that runs service code passes the gate of the service object the method was
// registered with: once the service is unregistered, the next request, end of stream or start
// ends the call with UNAVAILABLE (13) and no service code runs. The end of the call still
// reaches the observer the service handed out, which stays alive until then.
class ServerCall : public RpcCall {
 public:
  // `method` is not owned: generated records live for the process. Without a gate the handler
  // runs with no service object.
  ServerCall(CallType type, uint64_t call_id, const boost::shared_ptr<RpcChannel>& channel, RpcServiceMethod* method,
             const boost::shared_ptr<rpc::detail::ServiceGate>& gate = boost::shared_ptr<rpc::detail::ServiceGate>())
      : RpcCall(SERVER, type, call_id, channel, method), method(method), gate_(gate) {}

  // The first envelope of the call, with the connection's remote endpoint and peer
  // authentication. The channel hands the same envelope to Receive afterwards.
  void Accept(const KovaRpcMessage& message, const net::Endpoint& remote, const net::PeerAuthentication& peer);

  RpcServiceMethod* service_method() const { return method; }
  const boost::shared_ptr<rpc::detail::ServiceGate>& gate() const { return gate_; }

 private:
  RpcServiceMethod* const method;
  const boost::shared_ptr<rpc::detail::ServiceGate> gate_;
};

namespace detail {

template <CallType kType>
class ServerCallT : public ServerCall {
 public:
  ServerCallT(uint64_t call_id, const boost::shared_ptr<RpcChannel>& channel, RpcServiceMethod* method,
              const boost::shared_ptr<rpc::detail::ServiceGate>& gate = boost::shared_ptr<rpc::detail::ServiceGate>())
      : ServerCall(kType, call_id, channel, method, gate) {}
};

extern template class ServerCallT<UNARY>;
extern template class ServerCallT<OUT_STREAM>;
extern template class ServerCallT<IN_STREAM>;
extern template class ServerCallT<BIDI_STREAM>;

template <bool kStreamedRequests>
class RpcServiceMethodConsumer;

// One request (call types 1 and 2): the method's shared handler runs once, on the request.
template <>
class RpcServiceMethodConsumer<false> : public MessageConsumer {
 public:
  RpcServiceMethodConsumer(RpcServiceMethod* method, ServerCall* call) : method(method), call(call) {}
  Status Prepare(const BaseContext& context) override;
  Status Next(const cbyte_array_view& bytes) override;
  Status RemoteStatus(const Status& status) override;
  Status CallStatus(const Status& status) override;
  ~RpcServiceMethodConsumer() override = default;

 private:
  RpcServiceMethod* method;
  ServerCall* call;  // owns this consumer; not counted
  const BaseContext* context = nullptr;
};

// Streamed requests (call types 4 and 8): a handler of its own, started at Prepare, fed every
// request and status, deleted with the consumer. Without a handler (Prepare never ran) every
// operation does nothing and returns code 0.
template <>
class RpcServiceMethodConsumer<true> : public MessageConsumer {
 public:
  RpcServiceMethodConsumer(RpcServiceMethod* method, ServerCall* call) : method(method), call(call) {}
  Status Prepare(const BaseContext& context) override;
  Status Next(const cbyte_array_view& bytes) override;
  Status RemoteStatus(const Status& status) override;
  Status CallStatus(const Status& status) override;
  ~RpcServiceMethodConsumer() override;

 private:
  RpcServiceMethod* method;
  MethodHandler* handler = nullptr;  // owned
  ServerCall* call;                  // owns this consumer; not counted
};

}  // namespace detail

// The server call of the type `method` gives the server side; null for an unnamed method type.
boost::intrusive_ptr<ServerCall> MakeServerCall(
    uint64_t call_id, const boost::shared_ptr<RpcChannel>& channel, RpcServiceMethod* method,
    const boost::shared_ptr<rpc::detail::ServiceGate>& gate = boost::shared_ptr<rpc::detail::ServiceGate>());

}  // namespace server
}  // namespace rpc
}  // namespace kova
