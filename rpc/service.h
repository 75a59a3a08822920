// The server side that generated code provides: the service base a service implementation
// derives from, the service's descriptor, each method's description with its handler, and the
// handler that turns raw call traffic into calls of the typed service method.
// Handler ownership: for a method with one request, handler() returns a handler that belongs
// to the method and serves every call; for streamed requests, a new handler per call that the
// caller deletes. Failures are Status results (code 0 continues).
// Threads: handlers run on the dispatcher that runs the call's channel.
#pragma once

#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "common/array_view.h"
#include "rpc/context.h"
#include "rpc/rpc_method.h"
#include "rpc/status.h"

namespace kova {
namespace rpc {

class RpcCall;
class RpcServiceMethod;
class ServiceBase;

// Full service name and its methods; static for the process, owned by generated code.
struct RpcServiceDescriptor {
  const char* name;
  std::vector<RpcServiceMethod*> methods;
};

// What a service method learns of its call: the server context (request headers, context
// string, caller endpoint, peer authentication). Valid for the service method call (for
// streamed requests, for the whole call).
class CallContext {
 public:
  explicit CallContext(const ServerContext& context) : context_(context) {}
  const ServerContext& server_context() const { return context_; }

 private:
  const ServerContext& context_;
};

class MethodHandler {
 public:
  // Built by the server dispatch; lives only during one Run.
  struct Parameters {
    Parameters(const boost::intrusive_ptr<RpcCall>& call, const ServerContext& context,
               const cbyte_array_view& request, ServiceBase* service = nullptr);
    ~Parameters();

    boost::intrusive_ptr<RpcCall> call;
    // The call's context; like the request, it outlives Run.
    const ServerContext& context;
    // The request bytes (empty for streamed requests); they belong to the received frame.
    const cbyte_array_view& request;
    // The registered object the call runs on; valid during Run. Null for a call that was not
    // looked up in a registry.
    ServiceBase* service;
  };

  virtual ~MethodHandler() = default;
  // Runs (one request) or starts (streamed requests) one call.
  virtual Status Run(const Parameters& parameters) = 0;
  // Streamed requests only: one request, the client's end, the call's end.
  virtual Status Next(const cbyte_array_view& bytes) = 0;
  virtual Status RemoteStatus(const Status& status) = 0;
  virtual Status CallStatus(const Status& status) = 0;
};

// One method of a service as the server sees it.
class RpcServiceMethod : public RpcMethod {
 public:
  using RpcMethod::RpcMethod;
  virtual ~RpcServiceMethod() = default;
  virtual MethodHandler* handler() = 0;
};

// Base of every generated service class; the generated class adds one virtual per method.
class ServiceBase {
 public:
  virtual const RpcServiceDescriptor* service() = 0;
  virtual ~ServiceBase() = default;
};

}  // namespace rpc
}  // namespace kova
