// Test helper: stand-ins for the RPC transport and what hangs off it, recording every call an
// RPC connection makes: FakeServiceRegistry (services with channel options and stream window,
// stream-open and stream-close hooks), FakeRemoteServiceManager and FakeStreamForwarder (a
// scripted forwarder that binds to a destination connection and relays frames between its
// legs), FakeRpcTransport (local endpoint ids, the forwarding switch, unregistering and
// settings notices) and FakeConnectionWatcher with its installer.
// Threads: any thread; every member locks. The transport may be destroyed mid-test (the
// connections hold it weakly).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "rpc/detail/connection_peers.h"
#include "rpc/kova_rpc_connection_watcher.h"
#include "rpc/remote_service_manager.h"
#include "rpc/rpc_connection.h"
#include "rpc/rpc_stream_forwarder.h"
#include "rpc/transport.h"

namespace kova {
namespace testing {

// Answers service lookups from what the test added. Names and details are kept apart: the vector
// keeps the order of AddService calls for GetServiceNames, the map serves lookups by name.
class FakeServiceRegistry : public rpc::detail::ServiceRegistryControl {
 public:
  void AddService(const std::string& name, const rpc::RpcChannelOptions& options = rpc::RpcChannelOptions(),
                  uint64_t stream_receive_window = 0);
  void SetOnStreamOpen(const boost::function<void(const rpc::RpcStreamInfo&)>& hook);
  void SetOnStreamClose(const boost::function<void(const rpc::RpcStreamInfo&, rpc::CloseReason)>& hook);
  size_t log_services_calls() const;

  rpc::detail::ServiceInfo GetStreamServiceInfo(const std::string& service) const override;
  std::vector<std::string> GetServiceNames() const override;
  void LogServices() const override;
  // Both hook getters return copies, so the caller runs the hook without this registry's mutex.
  // The copy is empty until the matching setter is called.
  boost::function<void(const rpc::RpcStreamInfo&)> GetOnStreamOpen() const override;
  boost::function<void(const rpc::RpcStreamInfo&, rpc::CloseReason)> GetOnStreamClose() const override;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> names_;
  std::map<std::string, rpc::detail::ServiceInfo> services_;
  boost::function<void(const rpc::RpcStreamInfo&)> on_open_;
  boost::function<void(const rpc::RpcStreamInfo&, rpc::CloseReason)> on_close_;
  // Mutable because LogServices is const in the interface yet has to count its calls.
  mutable size_t log_services_calls_ = 0;
};

// Stands between the two connections of one stream. It needs a source before Send can succeed,
// while the destination may come later through BindTo; until then source frames are queued. It
// must live in a boost::shared_ptr, because BindTo passes shared_from_this to the destination.
class FakeStreamForwarder : public rpc::RpcStreamForwarder, public boost::enable_shared_from_this<FakeStreamForwarder> {
 public:
  FakeStreamForwarder(const boost::uuids::uuid& stream_id, rpc::RpcStreamPriority priority);

  void set_source(const boost::shared_ptr<rpc::RpcConnection>& source);
  // Binds the destination leg (its AddForwarder) and sends what was queued before.
  bool BindTo(const boost::shared_ptr<rpc::RpcConnection>& destination);
  // Further Sends return false.
  void RefuseSends(bool refuse);
  // Runs at the start of every Send, with the connection the frame came from.
  void SetOnSend(const std::function<void(rpc::RpcConnection& from)>& on_send);

  void Release(const boost::shared_ptr<rpc::RpcConnection>& connection) override;
  // True means the frame was queued or the other leg's Send reported SUCCESS; false means refusal,
  // a missing source or any other status.
  bool Send(const boost::intrusive_ptr<rpc::RpcFrame>& frame, rpc::RpcConnection& from, bool open) override;
  boost::uuids::uuid stream_id() const override { return stream_id_; }
  rpc::RpcStreamPriority stream_priority() const override { return priority_; }

  // Frames handed to Send, in order, with the open flag.
  std::vector<boost::intrusive_ptr<rpc::RpcFrame>> frames() const;
  std::vector<bool> opens() const;
  size_t release_calls() const;

 private:
  // Id and priority are const, so their getters read them without the mutex.
  const boost::uuids::uuid stream_id_;
  const rpc::RpcStreamPriority priority_;
  mutable std::mutex mutex_;
  // Strong references: both connections are kept alive through this forwarder until Release swaps
  // the pointers out.
  boost::shared_ptr<rpc::RpcConnection> source_;
  boost::shared_ptr<rpc::RpcConnection> destination_;
  std::vector<boost::intrusive_ptr<rpc::RpcFrame>> queued_;
  // Grows in step with opens_, so entry i of one belongs to entry i of the other. frames() and
  // opens() lock separately; compare them once no Send is running.
  std::vector<boost::intrusive_ptr<rpc::RpcFrame>> frames_;
  std::vector<bool> opens_;
  bool refuse_ = false;
  std::function<void(rpc::RpcConnection&)> on_send_;
  size_t release_calls_ = 0;
};

class FakeRemoteServiceManager : public rpc::RemoteServiceManager {
 public:
  // One RequestForwarding call as it was made. Only the uri of the destination endpoint is kept.
  struct Request {
    std::string destination;
    boost::uuids::uuid stream_id;
    rpc::RpcStreamPriority priority;
    // Holds the connection alive as long as the record exists, which matters to a test that
    // expects the connection to be destroyed.
    boost::shared_ptr<rpc::RpcConnection> source;
    // Stored and not run by this class; a test can take it from requests() and call it to play a
    // forwarding failure.
    boost::function<void()> on_failure;
  };

  // The forwarder the next RequestForwarding returns (null: none); it gets the source bound.
  void ScriptForwarder(const boost::shared_ptr<FakeStreamForwarder>& forwarder);
  std::vector<Request> requests() const;
  // Connections each ReleaseStreamForwarder named, in order.
  std::vector<boost::shared_ptr<rpc::RpcConnection>> releases() const;

  boost::shared_ptr<rpc::RpcStreamForwarder> RequestForwarding(const net::Endpoint& destination,
                                                               const boost::uuids::uuid& stream_id,
                                                               rpc::RpcStreamPriority priority,
                                                               const boost::shared_ptr<rpc::RpcConnection>& source,
                                                               const boost::function<void()>& on_failure) override;
  void ReleaseStreamForwarder(const boost::shared_ptr<rpc::RpcStreamForwarder>& forwarder,
                              const boost::shared_ptr<rpc::RpcConnection>& connection) override;

 private:
  mutable std::mutex mutex_;
  boost::shared_ptr<FakeStreamForwarder> next_;
  std::vector<Request> requests_;
  std::vector<boost::shared_ptr<rpc::RpcConnection>> releases_;
};

// Serves a connection in two roles: as its transport, and as the control interface it asks about
// endpoints, forwarding and services. The control side is scripted and counted. On the transport
// side unregistering is counted, while listening, connecting and enumerating do nothing or fail.
class FakeRpcTransport : public rpc::Transport, public rpc::detail::RpcTransportControl {
 public:
  FakeServiceRegistry& registry() { return registry_; }
  FakeRemoteServiceManager& remote() { return remote_; }
  void AddLocalId(const std::string& id);
  void SetForwarding(bool on);
  size_t unregister_calls() const;
  size_t settings_notices() const;

  // RpcTransportControl.
  void OnConnectionSettings(const boost::shared_ptr<rpc::RpcConnection>& connection) override;
  bool HasLocalEndpoint(const std::string& endpoint_id) const override;
  rpc::RemoteServiceManager& RemoteServices() override { return remote_; }
  bool IsForwardingEnabled() const override;
  rpc::detail::ServiceRegistryControl& ServiceRegistry() override {
    // A registry set through UseServiceRegistry takes over fully: lookups and log calls made
    // through this method then no longer reach registry().
    return real_registry_ ? *real_registry_ : registry_;
  }
  // Hands the connection a real registry instead of the fake one (not owned; null: the fake).
  void UseServiceRegistry(rpc::detail::ServiceRegistryControl* registry) { real_registry_ = registry; }

  // Transport.
  void CloseConnection(uint32_t) override {}
  // Handlers are dropped, so a test sees no up or down events from here.
  void SetOnConnectionUp(const ConnectionEventHandler&) override {}
  void SetOnConnectionDown(const ConnectionEventHandler&) override {}
  size_t EnumerateConnections(const boost::function<void(const rpc::ConnectionInfo&)>&) override { return 0; }
  size_t EnumerateStreams(const boost::function<void(const rpc::RpcStreamInfo&)>&) override { return 0; }
  size_t EnumerateServices(const boost::function<void(const std::string&)>&) override { return 0; }
  // Stays false even after Shutdown, which does nothing here.
  bool IsShutdown() const override { return false; }
  bool RegisterConnection(const boost::shared_ptr<rpc::Connection>&) override { return true; }
  void UnregisterConnection(const boost::shared_ptr<rpc::Connection>& connection) override;
  void Shutdown() override {}

 protected:
  // The callback is dropped without being called, so code that waits for it would wait forever.
  void GetConnectionImpl(const net::Endpoint&, const net::ConnectionOptions&, const rpc::RpcConnectionOptions&,
                         const ConnectionCallback&) override {}
  void StopListeningImpl(const net::Endpoint&) override {}
  void EnableForwardingImpl() override { SetForwarding(true); }
  void AddLocalEndpointIdsImpl(const std::vector<std::string>& ids) override;
  // Ids stay known once added; HasLocalEndpoint keeps returning true for them.
  void RemoveLocalEndpointIdsImpl(const std::vector<std::string>&) override {}
  // Returns operation_not_supported on each call, as this transport opens no connections.
  kova::result<boost::shared_ptr<rpc::Connection>> NewConnectionImpl(const net::Endpoint&,
                                                                     const net::ConnectionOptions&,
                                                                     const rpc::RpcConnectionOptions&) override;
  void ListenImpl(const net::Endpoint&, const net::ConnectionOptions&, const rpc::RpcConnectionOptions&,
                  const ConnectionCallback&) override {}

 private:
  FakeServiceRegistry registry_;
  rpc::detail::ServiceRegistryControl* real_registry_ = nullptr;
  FakeRemoteServiceManager remote_;
  // Guards the members below it. registry_ and remote_ lock for themselves.
  mutable std::mutex mutex_;
  std::set<std::string> local_ids_;
  bool forwarding_ = false;
  size_t unregister_calls_ = 0;
  size_t settings_notices_ = 0;
};

// Gives one fixed verdict for each connection and remembers the name and chain size of the latest
// call only, while the counters add up over calls.
class FakeConnectionWatcher : public rpc::KovaRpcConnectionWatcher {
 public:
  FakeConnectionWatcher(bool verdict, rpc::CloseReason reason) : verdict_(verdict), reason_(reason) {}
  virtual ~FakeConnectionWatcher() = default;

  bool ValidateConnection(const boost::shared_ptr<rpc::RpcConnection>& connection, const std::string& endpoint,
                          uint32_t id, const std::string& name,
                          const std::vector<boost::intrusive_ptr<net::X509Certificate>>& chain,
                          rpc::CloseReason& reason) override;
  void OnConnectionClosed(const boost::shared_ptr<rpc::RpcConnection>& connection) override;

  size_t validate_calls() const;
  size_t closed_calls() const;
  std::string last_name() const;
  size_t last_chain_size() const;

 private:
  const bool verdict_;
  const rpc::CloseReason reason_;
  mutable std::mutex mutex_;
  size_t validate_calls_ = 0;
  size_t closed_calls_ = 0;
  std::string last_name_;
  size_t last_chain_size_ = 0;
};

// Installs a watcher in the process-wide hook for its lifetime.
class ScopedConnectionWatcher {
 public:
  // Keeps no copy of an earlier watcher: this one takes its place, and Remove sets the hook to
  // null. The hook holds a raw pointer, so the watcher must outlive the installation.
  explicit ScopedConnectionWatcher(rpc::KovaRpcConnectionWatcher* watcher);
  ~ScopedConnectionWatcher();
  void Remove();

 private:
  bool installed_ = true;
};

}  // namespace testing
}  // namespace kova
