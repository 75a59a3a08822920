// What a caller holds of a call made through the client call templates: the handle (final
// status, writer, cancel) and the stream writer that sends on the call. Dropping the last
// handle does not cancel the call. Writer operations only queue; a failure shows in the
// call's final status.
// Threads: any thread; both are counted atomically and held by boost::intrusive_ptr.
#pragma once

#include <boost/intrusive_ptr.hpp>

#include "common/ref_counted.h"
#include "rpc/call_api.h"
#include "rpc/rpc_call.h"

namespace kova {
namespace rpc {

template <class Req>
class StreamWriterImpl : public RefCounted<StreamWriterImpl<Req>, StreamWriter<Req>> {
 public:
  explicit StreamWriterImpl(const boost::intrusive_ptr<RpcCall>& call) : call(call) {}
  ~StreamWriterImpl() override = default;

  void Next(const Req& message) override { call->Send(&message); }
  void Last(const Req& message) override { call->Complete(&message, Status(Status::SUCCESS)); }
  void Done() override { call->Done(Status(Status::SUCCESS)); }
  void Error(const AppStatus& status) override { call->Done(status); }

 private:
  boost::intrusive_ptr<RpcCall> call;
};

template <class Req>
class CallHandleImpl : public RefCounted<CallHandleImpl<Req>, CallHandle<Req>> {
 public:
  CallHandleImpl(const boost::intrusive_ptr<RpcCall>& call, const boost::intrusive_ptr<StreamWriterImpl<Req>>& writer)
      : call(call), writer_(writer) {}
  // Releases the writer, then the call.
  ~CallHandleImpl() override = default;

  Status status() override { return call->status(); }
  StreamWriter<Req>* writer() override { return writer_.get(); }
  void Cancel() override { call->Cancel(); }

 private:
  boost::intrusive_ptr<RpcCall> call;
  boost::intrusive_ptr<StreamWriterImpl<Req>> writer_;
};

}  // namespace rpc
}  // namespace kova
