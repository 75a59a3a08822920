// The client side of a call: the RpcCall a client channel makes when a stub or a client call
// template starts a call, one subclass per call type.
// Threads: as RpcCall; held by boost::intrusive_ptr.
#pragma once

#include "rpc/rpc_call.h"

namespace kova {
namespace rpc {
namespace client {

class ClientCall : public RpcCall {
 public:
  ClientCall(CallType type, uint64_t call_id, const boost::shared_ptr<RpcChannel>& channel, const RpcMethod* method)
      : RpcCall(CLIENT, type, call_id, channel, method) {}
};

namespace detail {

template <CallType kType>
class ClientCallT : public ClientCall {
 public:
  ClientCallT(uint64_t call_id, const boost::shared_ptr<RpcChannel>& channel, const RpcMethod* method)
      : ClientCall(kType, call_id, channel, method) {}
};

extern template class ClientCallT<UNARY>;
extern template class ClientCallT<OUT_STREAM>;
extern template class ClientCallT<IN_STREAM>;
extern template class ClientCallT<BIDI_STREAM>;

}  // namespace detail

// The client call of the type `method` gives the client side; null for an unnamed method type.
boost::intrusive_ptr<RpcCall> MakeClientCall(uint64_t call_id, const boost::shared_ptr<RpcChannel>& channel,
                                             const RpcMethod& method);

}  // namespace client
}  // namespace rpc
}  // namespace kova
