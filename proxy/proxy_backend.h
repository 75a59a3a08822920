// kova::proxy::ProxyBackend: the exit side of the tunnel. It serves "ostrim.kova.net.NetProxy"
// from the process's RPC service registry (no listener of its own: the service is reached over
// whatever RPC connections the process has or accepts) and connects every incoming Stream call
// to one fixed target. Only callers on this host or TLS callers with a validated certificate are
// served; others get PERMISSION_DENIED (logged PRX102).
//   kova::proxy::ProxyBackend::Options options;
//   options.endpoint = kova::net::Endpoint("tcp://127.0.0.1:22");
//   kova::proxy::ProxyBackend backend(provider, options);
// Failures: a call that cannot be served is ended with an error status; nothing is thrown but
// what building the server throws.
// Threads: construction and destruction from any thread but a user-dispatcher thread of the
// provider, which must outlive the backend. Calls arrive on the user dispatcher, target socket
// completions on the networking thread.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>

#include "net/endpoint.h"
#include "ostrim/kova/net.kova.pb.h"
#include "proxy/proxy_base.h"
#include "proxy/proxy_connection.h"
#include "proxy/proxy_stream.h"
#include "rpc/server.h"
#include "runtime/asio_kova_provider.h"

namespace kova {
namespace proxy {

// The backend's half of one tunnelled connection.
class ProxyBackendStream : public ProxyStream {
 public:
  explicit ProxyBackendStream(unsigned id);
  ~ProxyBackendStream() override;

  // Pairs the stream with its connection (started here) and the call. False when the call was
  // not kept because the connection ended during its start; the caller then ends the call.
  bool Start(const boost::shared_ptr<ProxyConnection>& connection, const boost::intrusive_ptr<Handle>& handle);
};

class ProxyBackend {
 public:
  struct Options {
    net::Endpoint endpoint;  // the target every incoming stream is connected to; no default
  };

  // Registers the service (normal priority). A second backend in the process is refused by the
  // registry (its error line) and serves nothing.
  ProxyBackend(AsioKovaProvider& provider, const Options& options);
  // Unregisters the service, ends every open call with Error INTERNAL and closes the targets. The
  // emptied service object is kept for the rest of the process: calls already dispatched to it
  // still refer to its method.
  ~ProxyBackend();
  ProxyBackend(const ProxyBackend&) = delete;
  ProxyBackend& operator=(const ProxyBackend&) = delete;

  // The live tunnelled connections.
  size_t size() const;

  class impl;
  // The service object (tests call its method with contexts of their own).
  impl& service() { return *impl_; }

 private:
  AsioKovaProvider& provider_;
  boost::shared_ptr<impl> impl_;
  std::unique_ptr<rpc::Server> server_;
};

class ProxyBackend::impl : public ProxyBase,
                           public ostrim::kova::net::NetProxy::Service,
                           public boost::enable_shared_from_this<ProxyBackend::impl> {
 public:
  impl(AsioKovaProvider& provider, const net::Endpoint& target);
  ~impl() override;

  rpc::CallObserver<ProxyStream::Message>* Stream(rpc::CallContext* context,
                                                  const boost::intrusive_ptr<ProxyStream::Handle>& handle) override;
  // Clears running; calls arriving later are refused with UNAVAILABLE.
  void Stop();

  // Process-wide counters of backends and of incoming streams, from 0.
  static std::atomic<uint32_t> ID;
  static std::atomic<uint32_t> StreamID;

 private:
  AsioKovaProvider& provider_;
  const net::Endpoint target_;
  bool running_ = true;
};

}  // namespace proxy
}  // namespace kova
