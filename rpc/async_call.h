// Client call templates: open a streaming call on a channel and get its handle, or send a whole
// batch of requests and end the client's side. Responses and statuses reach the caller's
// observer on the dispatcher that runs the channel; it gets exactly one CallStatus, last.
// Failures: a null handle when the channel makes no call for the method (a method type
// without a name); every later failure shows in the final status.
// Threads: any thread; the work is queued on the channel.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "rpc/call_handle.h"
#include "rpc/context.h"
#include "rpc/rpc_call.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_method.h"
#include "rpc/stream_consumer.h"

namespace kova {
namespace rpc {
namespace client {

template <class Req, class Resp>
boost::intrusive_ptr<CallHandle<Req>> AsyncStreamingCall(const boost::shared_ptr<RpcChannel>& channel,
                                                         const RpcMethod& method, const ClientContext& context,
                                                         CallObserver<Resp>* observer) {
  boost::intrusive_ptr<RpcCall> call = channel->NewCall(method);
  if (!call) return boost::intrusive_ptr<CallHandle<Req>>();
  boost::shared_ptr<MessageConsumer> consumer = boost::make_shared<detail::StreamConsumer<Resp>>(observer, &method);
  call->Start(context, consumer);
  boost::intrusive_ptr<StreamWriterImpl<Req>> writer(new StreamWriterImpl<Req>(call));
  return boost::intrusive_ptr<CallHandle<Req>>(new CallHandleImpl<Req>(call, writer));
}

// Sends the requests in order while the call has no final status, then ends the client's side
// with SUCCESS in every case. The handle may be dropped at once.
template <class Req, class Resp, class Container>
boost::intrusive_ptr<CallHandle<Req>> AsyncBatchCall(const boost::shared_ptr<RpcChannel>& channel,
                                                     const RpcMethod& method, const ClientContext& context,
                                                     const Container& requests, CallObserver<Resp>* observer) {
  boost::intrusive_ptr<CallHandle<Req>> handle = AsyncStreamingCall<Req, Resp>(channel, method, context, observer);
  if (!handle) return handle;
  for (const Req& request : requests) {
    if (handle->status().code != Status::NOT_SET) break;
    handle->writer()->Next(request);
  }
  handle->writer()->Done();
  return handle;
}

}  // namespace client
}  // namespace rpc
}  // namespace kova
