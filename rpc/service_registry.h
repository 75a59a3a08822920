// kova::rpc::ServiceRegistry: what the rest of the library sees of the process's table of local
// services: their names (announced in connection settings) and the two hooks told when a server
// stream opens and closes. RpcServiceRegistry implements it.
// Threads: any thread.
#pragma once

#include <string>
#include <vector>

#include <boost/function.hpp>

#include "rpc/close_reason.h"
#include "rpc/stream_info.h"

namespace kova {
namespace rpc {

class ServiceRegistry {
 public:
  using StreamOpenHook = boost::function<void(const RpcStreamInfo&)>;
  using StreamCloseHook = boost::function<void(const RpcStreamInfo&, CloseReason)>;

  virtual std::vector<std::string> GetServiceNames() const = 0;
  // Copies; an unset hook is an empty function, callers test it before calling.
  virtual StreamOpenHook GetOnStreamOpen() const = 0;
  virtual StreamCloseHook GetOnStreamClose() const = 0;
  virtual void SetOnStreamOpen(const StreamOpenHook& hook) = 0;
  virtual void SetOnStreamClose(const StreamCloseHook& hook) = 0;
  virtual ~ServiceRegistry() = default;
};

}  // namespace rpc
}  // namespace kova
