// kova::proxy::ProxyFrontend: the entry side of the tunnel. It listens on a local endpoint and
// carries every accepted TCP connection through its own "ostrim.kova.net.NetProxy" Stream call
// to a proxy backend at the proxy endpoint (any endpoint form the stub factory accepts). All
// connections share one stub, obtained through a stub resolver; connections accepted before it
// exists wait unread. A connection whose stub cannot be obtained is closed.
//   kova::proxy::ProxyFrontend frontend(provider);
//   frontend.Start(kova::net::Endpoint("tcp://127.0.0.1:8022"), kova::net::Endpoint("unix:///run/b.sock"));
// Failures: logged (PRX0 for a second Start or a stop of a frontend never started, PRX2 for a
// listener that cannot be opened); nothing is thrown.
// Threads: construction, Start and destruction from any thread but a user-dispatcher thread of
// the provider, which must outlive the frontend. Accepts run on the networking thread, stub
// answers and call events on the user dispatcher.
#pragma once

#include <atomic>
#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "net/endpoint.h"
#include "net/net_transport.h"
#include "ostrim/kova/net.kova.pb.h"
#include "proxy/proxy_base.h"
#include "proxy/proxy_stream.h"
#include "rpc/rpc_stub_resolver.h"
#include "rpc/stub_resolver.h"
#include "runtime/asio_kova_provider.h"

namespace kova {
namespace proxy {

// The frontend's half of one tunnelled connection: opens the call once the stub is known.
class ProxyFrontendStream : public ProxyStream {
 public:
  typedef ostrim::kova::net::NetProxy::Stub Stub;

  explicit ProxyFrontendStream(unsigned id);
  ~ProxyFrontendStream() override;

  // Opens the stream's call on the stub and attaches it (reading starts from CONN_ACTIVE).
  void SetStub(const Stub& stub);

 private:
  boost::optional<Stub> stub_;
};

class ProxyFrontend {
 public:
  explicit ProxyFrontend(AsioKovaProvider& provider);
  // Stops listening and drops every stream (their calls end with Error INTERNAL).
  ~ProxyFrontend();
  ProxyFrontend(const ProxyFrontend&) = delete;
  ProxyFrontend& operator=(const ProxyFrontend&) = delete;

  // Listens on `listen` and tunnels every connection to `proxy`. Once only: a second Start logs
  // PRX0 and keeps the first endpoints.
  void Start(const net::Endpoint& listen, const net::Endpoint& proxy);

  // The live tunnelled connections.
  size_t size() const;

  class impl;

 private:
  boost::shared_ptr<impl> impl_;
};

class ProxyFrontend::impl : public ProxyBase, public boost::enable_shared_from_this<ProxyFrontend::impl> {
 public:
  typedef ostrim::kova::net::NetProxy::Stub Stub;

  explicit impl(AsioKovaProvider& provider);
  ~impl();

  void Start(const net::Endpoint& listen, const net::Endpoint& proxy);
  // The first half of the frontend's destruction; true when it was started.
  bool Stop();

  net::AcceptAction AcceptConnection(const boost::system::error_code& error, const net::Endpoint& listen,
                                     const boost::shared_ptr<net::Connection>& connection, const net::Endpoint& proxy);
  void OnStreamStub(unsigned id, const net::Endpoint& endpoint, const boost::optional<Stub>& stub,
                    const boost::system::error_code& error);

  static net::AcceptAction AcceptConnection_(const boost::weak_ptr<impl>& weak, const std::string& name,
                                             const boost::system::error_code& error, const net::Endpoint& listen,
                                             const boost::shared_ptr<net::Connection>& connection,
                                             const net::Endpoint& proxy);
  static void OnStreamStub_(const boost::weak_ptr<impl>& weak, const std::string& name, unsigned id,
                            const net::Endpoint& endpoint, const boost::optional<Stub>& stub,
                            const boost::system::error_code& error);

  // Process-wide counters of frontends and of accepted connections, from 0.
  static std::atomic<uint32_t> ID;
  static std::atomic<uint32_t> StreamID;

 private:
  AsioKovaProvider& provider_;
  bool started_ = false;
  net::Endpoint listen_;
  boost::shared_ptr<rpc::RpcStubResolver<Stub>> stub_resolver_;
  rpc::StubResolver<Stub>& resolver_;
};

}  // namespace proxy
}  // namespace kova
