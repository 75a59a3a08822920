/*
 * Instantiates the client call templates and picks one of them from a method's type as seen from
 * the client side.
 */
#include "rpc/client_call.h"

namespace kova {
namespace rpc {
namespace client {
namespace detail {

// These definitions match the extern template declarations in the header; a type declared there
// but not instantiated here can fail to link.
template class ClientCallT<UNARY>;
template class ClientCallT<OUT_STREAM>;
template class ClientCallT<IN_STREAM>;
template class ClientCallT<BIDI_STREAM>;

}  // namespace detail

boost::intrusive_ptr<RpcCall> MakeClientCall(uint64_t call_id, const boost::shared_ptr<RpcChannel>& channel,
                                             const RpcMethod& method) {
  switch (CallTypeOf(method.type, CLIENT)) {
    case UNARY:
      return new detail::ClientCallT<UNARY>(call_id, channel, &method);
    case OUT_STREAM:
      return new detail::ClientCallT<OUT_STREAM>(call_id, channel, &method);
    case IN_STREAM:
      return new detail::ClientCallT<IN_STREAM>(call_id, channel, &method);
    case BIDI_STREAM:
      return new detail::ClientCallT<BIDI_STREAM>(call_id, channel, &method);
  }
  // Reached when CallTypeOf gives none of the four types, so callers must check for null.
  return boost::intrusive_ptr<RpcCall>();
}

}  // namespace client
}  // namespace rpc
}  // namespace kova
