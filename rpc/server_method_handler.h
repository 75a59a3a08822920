// The server half of generated services: the method records of a generated Service class, one
// per RPC method and static for the process, and the handlers that turn a call's raw traffic
// into calls of the typed service method on the object the call was registered with (the
// Parameters' service). A method with one request owns one handler shared by all its calls; a
// method with streamed requests makes a new handler per call, which the caller deletes.
// Failures: a request that does not parse gives code 14 (errorCode:RPC400); an exception of a
// service method or of its request observer gives code 15 (errorCode:RPC101); a call with no
// service object gives 13. Nothing throws.
// Threads: handlers run on the dispatcher that runs the call's channel, one operation at a time.
#pragma once

#include <exception>

#include <boost/intrusive_ptr.hpp>

#include "rpc/call_api.h"
#include "rpc/call_handle.h"
#include "rpc/context.h"
#include "rpc/log.h"
#include "rpc/rpc_call.h"
#include "rpc/rpc_method.h"
#include "rpc/service.h"
#include "rpc/status.h"

namespace kova {
namespace rpc {
namespace generated {

// The handle a service answers a call through: a CallHandleImpl over the call with its writer.
template <class Resp>
boost::intrusive_ptr<CallHandle<Resp>> MakeServerHandle(const boost::intrusive_ptr<RpcCall>& call) {
  boost::intrusive_ptr<StreamWriterImpl<Resp>> writer(new StreamWriterImpl<Resp>(call));
  return boost::intrusive_ptr<CallHandle<Resp>>(new CallHandleImpl<Resp>(call, writer));
}

inline const char* FullName(const RpcMethod* method) { return method->full_name ? method->full_name : ""; }

// Parses one request; logs RPC400 and answers 14 when it does not parse.
template <class Req>
Status ParseRequest(const cbyte_array_view& bytes, const RpcMethod* method, Req* request) {
  if (request->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return Status(Status::SUCCESS);
  KOVA_RPC_LOG(log_level::kError)
      .tag("errorCode:RPC400")
      .put("Failed to parse payload (%zu bytes) for %s", bytes.size(), FullName(method));
  return Status(Status::DATA_LOSS);
}

// The RPC101 line of an exception out of service code (`what` null for a non-std one); code 15.
inline Status ServiceException(const RpcMethod* method, const char* what) {
  if (what) {
    KOVA_RPC_LOG(log_level::kError)
        .tag("errorCode:RPC101")
        .put("Exception occurred in service method for %s: %s", FullName(method), what);
  } else {
    KOVA_RPC_LOG(log_level::kError)
        .tag("errorCode:RPC101")
        .put("Exception occurred in service method for %s", FullName(method));
  }
  return Status(Status::APPLICATION_ERROR);
}

// One request (method types 0 and 2): each Run parses the request and calls the method.
template <class Service, class Req, class Resp>
class UnaryHandler final : public MethodHandler {
 public:
  using Method = void (Service::*)(CallContext*, const Req&, const boost::intrusive_ptr<CallHandle<Resp>>&);

  UnaryHandler(Method method, const RpcMethod* record) : method_(method), record_(record) {}

  Status Run(const Parameters& parameters) override {
    if (!parameters.service) return Status(Status::UNAVAILABLE);
    Service* service = static_cast<Service*>(parameters.service);
    Req request;
    Status parsed = ParseRequest(parameters.request, record_, &request);
    if (parsed.code != Status::SUCCESS) return parsed;
    boost::intrusive_ptr<CallHandle<Resp>> handle = MakeServerHandle<Resp>(parameters.call);
    CallContext context(parameters.context);
    try {
      (service->*method_)(&context, request, handle);
    } catch (const std::exception& e) {
      return ServiceException(record_, e.what());
    } catch (...) {
      return ServiceException(record_, nullptr);
    }
    return Status(Status::SUCCESS);
  }
  // Calls of one request deliver nothing more to the handler.
  Status Next(const cbyte_array_view&) override { return Status(Status::SUCCESS); }
  Status RemoteStatus(const Status&) override { return Status(Status::SUCCESS); }
  Status CallStatus(const Status&) override { return Status(Status::SUCCESS); }

 private:
  const Method method_;
  const RpcMethod* const record_;
};

// Streamed requests (method types 1 and 3): one handler per call. Run calls the method with a
// context kept for the call and keeps the observer it returns; the call's requests and
// statuses go to that observer. After a null observer everything goes nowhere.
template <class Service, class Req, class Resp>
class StreamedHandler final : public MethodHandler {
 public:
  using Method = CallObserver<Req>* (Service::*)(CallContext*, const boost::intrusive_ptr<CallHandle<Resp>>&);

  StreamedHandler(Method method, const RpcMethod* record) : method_(method), record_(record) {}

  Status Run(const Parameters& parameters) override {
    if (!parameters.service) return Status(Status::UNAVAILABLE);
    Service* service = static_cast<Service*>(parameters.service);
    context_ = parameters.context;
    boost::intrusive_ptr<CallHandle<Resp>> handle = MakeServerHandle<Resp>(parameters.call);
    try {
      observer_ = (service->*method_)(&call_context_, handle);
    } catch (const std::exception& e) {
      return ServiceException(record_, e.what());
    } catch (...) {
      return ServiceException(record_, nullptr);
    }
    return Status(Status::SUCCESS);
  }

  Status Next(const cbyte_array_view& bytes) override {
    if (!observer_) return Status(Status::SUCCESS);
    Req request;
    Status parsed = ParseRequest(bytes, record_, &request);
    if (parsed.code != Status::SUCCESS) return parsed;
    try {
      observer_->Next(request);
    } catch (const std::exception& e) {
      return ServiceException(record_, e.what());
    } catch (...) {
      return ServiceException(record_, nullptr);
    }
    return Status(Status::SUCCESS);
  }

  Status RemoteStatus(const Status& status) override {
    if (!observer_) return Status(Status::SUCCESS);
    try {
      observer_->RemoteStatus(status);
    } catch (const std::exception& e) {
      return ServiceException(record_, e.what());
    } catch (...) {
      return ServiceException(record_, nullptr);
    }
    return Status(Status::SUCCESS);
  }

  // The observer is forgotten first: it may delete itself in its CallStatus.
  Status CallStatus(const Status& status) override {
    CallObserver<Req>* observer = observer_;
    observer_ = nullptr;
    if (!observer) return Status(Status::SUCCESS);
    try {
      observer->CallStatus(status);
    } catch (const std::exception& e) {
      return ServiceException(record_, e.what());
    } catch (...) {
      return ServiceException(record_, nullptr);
    }
    return Status(Status::SUCCESS);
  }

 private:
  const Method method_;
  const RpcMethod* const record_;
  ServerContext context_;
  CallContext call_context_{context_};
  CallObserver<Req>* observer_ = nullptr;
};

// The record of a one-request method of a service class; owns the shared handler.
template <class Service, class Req, class Resp>
class UnaryServiceMethod final : public RpcServiceMethod {
 public:
  using Handler = UnaryHandler<Service, Req, Resp>;

  UnaryServiceMethod(typename Handler::Method method, const char* name1, const char* name2, const char* name3,
                     const char* short_name, const char* full_name, RpcMethodType type)
      : RpcServiceMethod(name1, name2, name3, short_name, full_name, type, SERVER), handler_(method, this) {}

  MethodHandler* handler() override { return &handler_; }

 private:
  Handler handler_;
};

// The record of a streamed-request method of a service class; each handler() is a new handler
// that the caller owns.
template <class Service, class Req, class Resp>
class StreamedServiceMethod final : public RpcServiceMethod {
 public:
  using Handler = StreamedHandler<Service, Req, Resp>;

  StreamedServiceMethod(typename Handler::Method method, const char* name1, const char* name2, const char* name3,
                        const char* short_name, const char* full_name, RpcMethodType type)
      : RpcServiceMethod(name1, name2, name3, short_name, full_name, type, SERVER), method_(method) {}

  MethodHandler* handler() override { return new Handler(method_, this); }

 private:
  const typename Handler::Method method_;
};

}  // namespace generated
}  // namespace rpc
}  // namespace kova
