/*
 * Keeps the local services by name and their methods by full name, so an incoming call can be
 * matched to the object that serves it. Each registration makes one gate, shared by the service's
 * entry and its method entries; unregistering removes the entries under the mutex and then closes
 * that gate. Lookups return copies, so callers hold no reference into the maps once the mutex is
 * released.
 */
#include "rpc/rpc_service_registry.h"

#include <boost/make_shared.hpp>

#include "rpc/log.h"

namespace kova {
namespace rpc {

std::string RpcServiceOptions::Internal::to_string() const { return "{}"; }

// The internal part appears only when set, giving "{channel:... internal:{}}" instead of
// "{channel:...}".
std::string RpcServiceOptions::to_string() const {
  std::string text = "{channel:" + channel.to_string();
  if (internal) text += " internal:" + internal->to_string();
  return text + "}";
}

RpcServiceRegistry::RpcServiceRegistry(unsigned id) : name_("RpcServiceRegistry[" + std::to_string(id) + "]") {}

RpcServiceRegistry::~RpcServiceRegistry() = default;

// The first registration of a name wins; a later one is logged and changes nothing. The entry
// keeps the plain pointer it was given, so the service must outlive its registration.
void RpcServiceRegistry::RegisterService(ServiceBase* service, const RpcServiceOptions& options) {
  const RpcServiceDescriptor* descriptor = service->service();
  const std::string service_name = descriptor->name;
  KOVA_RPC_LOG(log_level::kInfo).put("%s Registering local service %s", name_.c_str(), service_name.c_str());
  bool refused = false;
  {
    boost::lock_guard<boost::mutex> guard(mutex_);
    if (services_.count(service_name) != 0) {
      // Mixing the methods of two objects under one name would route calls to the wrong one.
      refused = true;
    } else {
      // A new gate per registration means that a service registered again after its removal
      // doesn't get the closed one.
      boost::shared_ptr<detail::ServiceGate> gate = boost::make_shared<detail::ServiceGate>(service);
      services_.emplace(service_name, Registered{RpcServiceEntry{service, options}, gate});
      // Assignment replaces an entry with the same full name, so if two services list one method,
      // the later registration serves it.
      for (RpcServiceMethod* method : descriptor->methods) methods_[method->full_name] = RegisteredMethod{method, gate};
    }
  }
  if (refused) {
    KOVA_RPC_LOG(log_level::kError)
        .tag("errorCode:RPC500")
        .put("%s Refusing to register local service %s - already registered", name_.c_str(), service_name.c_str());
  }
}

// Reads the descriptor through the service, so the object must still be alive here. An unknown
// service returns early and no gate is closed.
void RpcServiceRegistry::UnregisterService(ServiceBase* service) {
  const RpcServiceDescriptor* descriptor = service->service();
  const std::string service_name = descriptor->name;
  KOVA_RPC_LOG(log_level::kInfo).put("%s Unregistering local service %s", name_.c_str(), service_name.c_str());
  boost::shared_ptr<detail::ServiceGate> gate;
  {
    boost::lock_guard<boost::mutex> guard(mutex_);
    auto entry = services_.find(service_name);
    // A refused duplicate must not take the registered service's entries with it.
    if (entry == services_.end() || entry->second.entry.service != service) return;
    // This copy keeps the gate alive after the entries are erased, for the Close at the end.
    gate = entry->second.gate;
    for (RpcServiceMethod* method : descriptor->methods) {
      auto it = methods_.find(method->full_name);
      // Comparing gates leaves alone an entry that another service's registration has since
      // replaced.
      if (it != methods_.end() && it->second.gate == gate) methods_.erase(it);
    }
    services_.erase(entry);
  }
  // Outside the lock: a call inside the service may look the registry up meanwhile.
  gate->Close();
}

RpcServiceMethod* RpcServiceRegistry::GetMethod(const std::string& full_name) const {
  return FindMethod(full_name).method;
}

// The copy carries the gate along with the method, which GetMethod drops. An unknown name gives a
// default-constructed result.
RpcServiceRegistry::RegisteredMethod RpcServiceRegistry::FindMethod(const std::string& full_name) const {
  KOVA_RPC_LOG(log_level::kTrace).put("%s GetMethod(%s)", name_.c_str(), full_name.c_str());
  boost::lock_guard<boost::mutex> guard(mutex_);
  auto it = methods_.find(full_name);
  return it == methods_.end() ? RegisteredMethod() : it->second;
}

RpcServiceRegistry::RpcServiceEntry RpcServiceRegistry::GetServiceInfo(const std::string& service_name) const {
  KOVA_RPC_LOG(log_level::kTrace).put("%s GetService(%s)", name_.c_str(), service_name.c_str());
  boost::lock_guard<boost::mutex> guard(mutex_);
  auto it = services_.find(service_name);
  return it == services_.end() ? RpcServiceEntry() : it->second.entry;
}

detail::ServiceInfo RpcServiceRegistry::GetStreamServiceInfo(const std::string& service) const {
  // GetServiceInfo takes the mutex itself, and boost::mutex isn't recursive, so this method must
  // not hold it here.
  const RpcServiceEntry entry = GetServiceInfo(service);
  detail::ServiceInfo info;
  // An unregistered service gets the default info, with neither options nor window filled in.
  if (entry.service == nullptr) return info;
  info.registered = true;
  info.options = entry.options.channel;
  info.stream_receive_window = entry.options.channel.flow_control.max_rx_window;
  return info;
}

std::vector<std::string> RpcServiceRegistry::GetServiceNames() const {
  // One lock covers both the size and the loop, so the names are a consistent snapshot; services
  // may come and go once it returns.
  boost::lock_guard<boost::mutex> guard(mutex_);
  std::vector<std::string> names;
  names.reserve(services_.size());
  for (const auto& entry : services_) names.push_back(entry.first);
  return names;
}

// Returns a copy, so the caller can run the hook without the mutex held, even while another thread
// replaces it.
ServiceRegistry::StreamOpenHook RpcServiceRegistry::GetOnStreamOpen() const {
  boost::lock_guard<boost::mutex> guard(mutex_);
  return on_stream_open_;
}

ServiceRegistry::StreamCloseHook RpcServiceRegistry::GetOnStreamClose() const {
  boost::lock_guard<boost::mutex> guard(mutex_);
  return on_stream_close_;
}

void RpcServiceRegistry::SetOnStreamOpen(const StreamOpenHook& hook) {
  StreamOpenHook previous;  // released outside the lock: its captures may call back in
  // Must stay below `previous`: locals are destroyed in reverse order, so the mutex is released
  // first and the old hook after it.
  boost::lock_guard<boost::mutex> guard(mutex_);
  previous.swap(on_stream_open_);
  on_stream_open_ = hook;
}

void RpcServiceRegistry::SetOnStreamClose(const StreamCloseHook& hook) {
  StreamCloseHook previous;
  boost::lock_guard<boost::mutex> guard(mutex_);
  // The swap leaves the member empty, so the assignment below has no old hook to destroy under the
  // lock.
  previous.swap(on_stream_close_);
  on_stream_close_ = hook;
}

void RpcServiceRegistry::LogServices() const {
  std::string joined;
  {
    // Only the joining needs the lock; the log call comes after its release. Two services give "A,
    // B", none an empty list.
    boost::lock_guard<boost::mutex> guard(mutex_);
    for (const auto& entry : services_) {
      if (!joined.empty()) joined += ", ";
      joined += entry.first;
    }
  }
  KOVA_RPC_LOG(log_level::kInfo).put("Services registered: %s", joined.c_str());
}

}  // namespace rpc
}  // namespace kova
