// kova::rpc::RpcServiceRegistry: the process's table of local RPC services and their methods,
// one per RPC provider. Servers register generated service objects (not owned: they stay alive
// while registered); the connection looks up the service of an opening stream, the channel the
// method of a new call. RpcServiceOptions: the options a service is registered with.
// Threads: any thread; one mutex guards the tables, hooks are copied out and called by the
// caller outside it, so a hook may call back into the registry.
#pragma once

#include <string>
#include <vector>

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/unordered_map.hpp>

#include "rpc/detail/connection_peers.h"
#include "rpc/detail/service_gate.h"
#include "rpc/rpc_channel_options.h"
#include "rpc/service.h"
#include "rpc/service_registry.h"

namespace kova {
namespace rpc {

struct RpcServiceOptions {
  struct Internal {
    // Always "{}".
    std::string to_string() const;
  };

  RpcChannelOptions channel;  // options of every server channel opened for the service
  // Held by value, so a copy never refers to the record of a destroyed one. Absent by default.
  boost::optional<Internal> internal;

  // "{channel:<channel options>}", with " internal:{}" before the closing brace when present.
  std::string to_string() const;
};

class RpcServiceRegistry : public ServiceRegistry, public detail::ServiceRegistryControl {
 public:
  struct RpcServiceEntry {
    ServiceBase* service = nullptr;  // null: no service of that name
    RpcServiceOptions options;
  };

  // A method with the way to the service object it runs on.
  struct RegisteredMethod {
    RpcServiceMethod* method = nullptr;  // null: no method of that name
    boost::shared_ptr<detail::ServiceGate> gate;
  };

  // Log lines are prefixed "RpcServiceRegistry[<id>]".
  explicit RpcServiceRegistry(unsigned id);
  ~RpcServiceRegistry() override;
  RpcServiceRegistry(const RpcServiceRegistry&) = delete;
  RpcServiceRegistry& operator=(const RpcServiceRegistry&) = delete;

  // Enters the service and its methods (by full name). A service whose name is already
  // registered is refused whole, with an "errorCode:RPC500" line; nothing changes.
  void RegisterService(ServiceBase* service, const RpcServiceOptions& options);
  // Removes the service and its methods; names this service object does not hold are skipped.
  // From its return no call reaches the service object (see detail::ServiceGate).
  void UnregisterService(ServiceBase* service);

  // Null when unknown.
  RpcServiceMethod* GetMethod(const std::string& full_name) const;
  // GetMethod with the gate of its service object; what a server call is made from.
  RegisteredMethod FindMethod(const std::string& full_name) const;
  // A null service with default options when unknown.
  RpcServiceEntry GetServiceInfo(const std::string& service_name) const;

  std::vector<std::string> GetServiceNames() const override;
  StreamOpenHook GetOnStreamOpen() const override;
  StreamCloseHook GetOnStreamClose() const override;
  void SetOnStreamOpen(const StreamOpenHook& hook) override;
  void SetOnStreamClose(const StreamCloseHook& hook) override;

  // Logs "Services registered: <names joined by ", ">" at level 4.
  void LogServices() const override;
  detail::ServiceInfo GetStreamServiceInfo(const std::string& service) const override;

  const std::string& Name() const { return name_; }

 private:
  struct Registered {
    RpcServiceEntry entry;
    boost::shared_ptr<detail::ServiceGate> gate;
  };

  const std::string name_;
  mutable boost::mutex mutex_;
  boost::unordered_map<std::string, Registered> services_;
  boost::unordered_map<std::string, RegisteredMethod> methods_;
  StreamOpenHook on_stream_open_;
  StreamCloseHook on_stream_close_;
};

}  // namespace rpc
}  // namespace kova
