// The client's consumer of a call's responses: CallObserverInvokerImpl turns raw response bytes
// and statuses into calls of the caller's typed observer, and StreamConsumer is the
// MessageConsumer the call holds over it. Compiled into the libraries that make client calls.
// Failures: unparsable bytes give code 14 (errorCode:RPC400), an observer's exception code 15
// (errorCode:RPC101); nothing propagates.
// Threads: the dispatcher that runs the call's channel. The observer is not owned; the caller
// keeps it alive until its CallStatus ran (it may delete itself there).
#pragma once

#include <exception>

#include "rpc/call_api.h"
#include "rpc/log.h"
#include "rpc/rpc_method.h"

namespace kova {
namespace rpc {

template <class Resp>
class CallObserverInvokerImpl : public CallObserverInvoker {
 public:
  CallObserverInvokerImpl(CallObserver<Resp>* observer, const RpcMethod* method) : observer(observer), method(method) {}
  ~CallObserverInvokerImpl() override = default;

  Status RunNext(const cbyte_array_view& bytes) override {
    Resp message;
    if (!message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
      KOVA_RPC_LOG(log_level::kError)
          .tag("errorCode:RPC400")
          .put("Failed to parse payload (%zu bytes) for %s", bytes.size(), MethodName());
      return Status(Status::DATA_LOSS);
    }
    if (!observer) return Status(Status::SUCCESS);
    try {
      observer->Next(message);
    } catch (const std::exception& e) {
      KOVA_RPC_LOG(log_level::kError)
          .tag("errorCode:RPC101")
          .put("Exception occurred in Observer::Next for %s: %s", MethodName(), e.what());
      return Status(Status::APPLICATION_ERROR);
    } catch (...) {
      KOVA_RPC_LOG(log_level::kError).tag("errorCode:RPC101").put("Exception occurred in Observer::Next for %s", MethodName());
      return Status(Status::APPLICATION_ERROR);
    }
    return Status(Status::SUCCESS);
  }

  Status RunRemoteStatus(const Status& status) override {
    if (!observer) return Status(Status::SUCCESS);
    try {
      observer->RemoteStatus(status);
    } catch (const std::exception& e) {
      KOVA_RPC_LOG(log_level::kError)
          .tag("errorCode:RPC101")
          .put("Exception occurred in Observer::RemoteStatus for %s: %s", MethodName(), e.what());
      return Status(Status::APPLICATION_ERROR);
    } catch (...) {
      KOVA_RPC_LOG(log_level::kError)
          .tag("errorCode:RPC101")
          .put("Exception occurred in Observer::RemoteStatus for %s", MethodName());
      return Status(Status::APPLICATION_ERROR);
    }
    return Status(Status::SUCCESS);
  }

  // The observer is forgotten also when it throws: it may have deleted itself first.
  Status RunCallStatus(const Status& status) override {
    CallObserver<Resp>* target = observer;
    if (!target) return Status(Status::SUCCESS);
    observer = nullptr;
    try {
      target->CallStatus(status);
    } catch (const std::exception& e) {
      KOVA_RPC_LOG(log_level::kError)
          .tag("errorCode:RPC101")
          .put("Exception occurred in Observer::CallStatus for %s: %s", MethodName(), e.what());
      return Status(Status::APPLICATION_ERROR);
    } catch (...) {
      KOVA_RPC_LOG(log_level::kError)
          .tag("errorCode:RPC101")
          .put("Exception occurred in Observer::CallStatus for %s", MethodName());
      return Status(Status::APPLICATION_ERROR);
    }
    return Status(Status::SUCCESS);
  }

 protected:
  const char* MethodName() const { return method && method->full_name ? method->full_name : ""; }

  CallObserver<Resp>* observer;
  const RpcMethod* method;
};

namespace client {
namespace detail {

template <class Resp>
class StreamConsumer : public MessageConsumer, public CallObserverInvokerImpl<Resp> {
 public:
  StreamConsumer(CallObserver<Resp>* observer, const RpcMethod* method)
      : CallObserverInvokerImpl<Resp>(observer, method) {}

  // The client side accepts every context.
  Status Prepare(const BaseContext&) override { return Status(Status::SUCCESS); }
  Status Next(const cbyte_array_view& bytes) override { return this->RunNext(bytes); }
  Status RemoteStatus(const Status& status) override { return this->RunRemoteStatus(status); }
  Status CallStatus(const Status& status) override { return this->RunCallStatus(status); }
  // The observer belongs to the caller.
  ~StreamConsumer() override = default;
};

}  // namespace detail
}  // namespace client
}  // namespace rpc
}  // namespace kova
