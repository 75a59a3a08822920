// Listeners of the transport and the net server against raw asio acceptors on the same kind of
// event loop (an AsioDispatcher run by one thread): the accept rate of a client that connects,
// waits until the server side has seen the peer and closes; TLS 1.3 handshakes per second with
// the same server context; and the restart of a TLS listener after its server context changed,
// up to the first handshake that presents the new certificate. In every accept pair both sides
// keep the accepted sockets open (the transport keeps what the handler keeps, so the raw
// acceptor keeps them too). Every time has the whole process's heap allocations per operation
// beside it ("allocs/op").
#include <benchmark/benchmark.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

#include "bench/detail/allocation_counter.h"
#include "bench/detail/null_log_sink.h"
#include "common/dispatcher.h"
#include "net/net_server.h"
#include "net/net_transport_impl.h"
#include "testing/net/tls_identities.h"
#include "testing/net/transport_env.h"
#include "testing/outside_program.h"

KOVA_BENCH_COUNT_ALLOCATIONS();

namespace {

using boost::asio::ip::tcp;
using error_code = boost::system::error_code;
using kova::net::AcceptAction;
using kova::net::Connection;
using kova::net::Endpoint;
using ContextPtr = boost::intrusive_ptr<kova::net::SecurityContext>;

std::string Uri(const char* scheme, uint16_t port) { return std::string(scheme) + "://127.0.0.1:" + std::to_string(port); }

tcp::endpoint Loopback(uint16_t port) { return tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port); }

void WaitFor(const std::atomic<uint64_t>& counter, uint64_t value) {
  while (counter.load(std::memory_order_acquire) < value) std::this_thread::yield();
}

// One client connect, a wait until the server counted it, a close. The close resets, so that
// the client ports do not run out in TIME_WAIT.
bool ConnectOnce(boost::asio::io_context& io, uint16_t port, const std::atomic<uint64_t>& seen, uint64_t expect) {
  tcp::socket client(io);
  error_code ec;
  client.connect(Loopback(port), ec);
  if (ec) return false;
  WaitFor(seen, expect);
  client.set_option(boost::asio::socket_base::linger(true, 0), ec);
  client.close(ec);
  return true;
}

void AcceptLoop(benchmark::State& state, uint16_t port, const std::atomic<uint64_t>& seen) {
  boost::asio::io_context io;
  uint64_t n = seen.load();
  kova::bench::AllocationScope allocations(state);
  for (auto _ : state) {
    if (!ConnectOnce(io, port, seen, ++n)) {
      state.SkipWithError("connect failed");
      return;
    }
  }
  allocations.Report();
  state.counters["accepts/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// ---- accept rate ----

// The accepted connections a transport handler keeps: the transport and the net server hold
// only weak references, so a connection nobody keeps is closed at once. Filled on the loop
// thread; read after the loop is done with it.
using Kept = std::vector<boost::shared_ptr<Connection>>;

void BM_AcceptRate_Listen(benchmark::State& state) {
  kova::bench::QuietLogs quiet;
  kova::testing::TransportEnv env;
  std::atomic<uint64_t> seen{0};
  const uint16_t port = kova::testing::FreeLoopbackPort();
  Kept kept;
  env.transport()->Listen(Endpoint(Uri("tcp", port)), [&](const error_code& ec, const Endpoint&,
                                                          const boost::shared_ptr<Connection>& connection) {
    if (!ec) {
      kept.push_back(connection);
      seen.fetch_add(1, std::memory_order_release);
    }
    return AcceptAction::Keep;
  });
  AcceptLoop(state, port, seen);
}

void BM_AcceptRate_NetServer(benchmark::State& state) {
  kova::bench::QuietLogs quiet;
  kova::testing::TransportEnv env;
  std::atomic<uint64_t> seen{0};
  const uint16_t port = kova::testing::FreeLoopbackPort();
  kova::net::NetServer server(*env.transport());
  server.AddListeningEndpoint(Endpoint(Uri("tcp", port)), kova::net::ConnectionOptions());
  Kept kept;
  server.Start([&](const error_code&, const Endpoint&, const boost::shared_ptr<Connection>& connection) {
    if (!connection) return AcceptAction::Drop;
    kept.push_back(connection);
    seen.fetch_add(1, std::memory_order_release);
    return AcceptAction::Keep;
  });
  AcceptLoop(state, port, seen);
  server.Stop();
}

// Raw asio: one async_accept outstanding, re-armed after each completion, the socket kept.
struct RawAcceptor {
  explicit RawAcceptor(kova::AsioDispatcher& d) : acceptor(d.io_service(), Loopback(0)) {}
  void Arm() {
    auto socket = std::make_shared<tcp::socket>(acceptor.get_executor());
    acceptor.async_accept(*socket, [this, socket](const error_code& ec) {
      if (ec) return;
      kept.push_back(socket);
      seen.fetch_add(1, std::memory_order_release);
      Arm();
    });
  }
  tcp::acceptor acceptor;
  std::vector<std::shared_ptr<tcp::socket>> kept;
  std::atomic<uint64_t> seen{0};
};

void BM_AcceptRate_RawAsio(benchmark::State& state) {
  kova::bench::QuietLogs quiet;
  kova::AsioDispatcher dispatcher;
  auto raw = std::make_unique<RawAcceptor>(dispatcher);
  raw->Arm();
  dispatcher.RunAsync(1);
  AcceptLoop(state, raw->acceptor.local_endpoint().port(), raw->seen);
  dispatcher.Post([&] { raw->acceptor.close(); });
  dispatcher.StopAndWait(false);
}

// ---- TLS ----

struct Identities {
  Identities() : peers(kova::testing::CaIssuedPair()) {
    kova::testing::CertOptions other = kova::testing::PeerOptions();
    other.key_slot = 7;
    second = std::make_unique<kova::testing::CaIssuedPeers>(kova::testing::CaIssuedPair(other));
  }
  ContextPtr Server(const kova::testing::TestCert& identity) {
    return kova::testing::IdentityBuilder(identity)
        ->TrustStore_AddCertificate(kova::testing::ToX509Certificate(peers.ca))
        .TrustStore_AddCertificate(kova::testing::ToX509Certificate(peers.client))
        .release();
  }
  ContextPtr Client() {
    return kova::testing::IdentityBuilder(peers.client)
        ->TrustStore_AddCertificate(kova::testing::ToX509Certificate(peers.ca))
        .TrustStore_AddCertificate(kova::testing::ToX509Certificate(second->ca))
        .release();
  }
  kova::testing::CaIssuedPeers peers;
  std::unique_ptr<kova::testing::CaIssuedPeers> second;
};

Identities& Ids() {
  static Identities ids;
  return ids;
}

// One client handshake (TLS 1.3); true when the server presented `expected` (any when null).
// `before_close` runs before the client resets the connection.
bool HandshakeOnce(boost::asio::io_context& io, boost::asio::ssl::context& context, uint16_t port,
                   X509* expected = nullptr, const std::function<void()>& before_close = {}) {
  boost::asio::ssl::stream<tcp::socket> stream(io, context);
  SSL_set_min_proto_version(stream.native_handle(), TLS1_3_VERSION);
  error_code ec;
  stream.lowest_layer().connect(Loopback(port), ec);
  if (ec) return false;
  stream.handshake(boost::asio::ssl::stream_base::client, ec);
  if (ec) return false;
  bool ok = true;
  if (expected) {
    X509* cert = SSL_get1_peer_certificate(stream.native_handle());
    ok = cert && X509_cmp(cert, expected) == 0;
    X509_free(cert);
  }
  if (ok && before_close) before_close();
  stream.lowest_layer().set_option(boost::asio::socket_base::linger(true, 0), ec);
  stream.lowest_layer().close(ec);
  return ok;
}

void HandshakeLoop(benchmark::State& state, uint16_t port, const std::atomic<uint64_t>& seen) {
  boost::asio::io_context io;
  ContextPtr client = Ids().Client();
  uint64_t n = seen.load();
  kova::bench::AllocationScope allocations(state);
  for (auto _ : state) {
    ++n;
    if (!HandshakeOnce(io, client->ssl_context(), port, nullptr, [&] { WaitFor(seen, n); })) {
      state.SkipWithError("handshake failed");
      return;
    }
  }
  allocations.Report();
  state.counters["handshakes/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_TlsHandshakes_Listen(benchmark::State& state) {
  kova::bench::QuietLogs quiet;
  kova::testing::TransportEnv env;
  env.security().default_server_context(Ids().Server(Ids().peers.server));
  std::atomic<uint64_t> seen{0};
  const uint16_t port = kova::testing::FreeLoopbackPort();
  env.transport()->Listen(Endpoint(Uri("ssl", port)), [&](const error_code& ec, const Endpoint&,
                                                          const boost::shared_ptr<Connection>&) {
    if (!ec) seen.fetch_add(1, std::memory_order_release);
    return AcceptAction::Keep;
  });
  HandshakeLoop(state, port, seen);
}

// Raw asio: accept, then the server handshake on an ssl::stream with the same server context.
struct RawTlsAcceptor {
  RawTlsAcceptor(kova::AsioDispatcher& d, const ContextPtr& c) : context(c), acceptor(d.io_service(), Loopback(0)) {}
  void Arm() {
    auto stream = std::make_shared<boost::asio::ssl::stream<tcp::socket>>(acceptor.get_executor(), context->ssl_context());
    acceptor.async_accept(stream->lowest_layer(), [this, stream](const error_code& ec) {
      if (ec) return;
      stream->async_handshake(boost::asio::ssl::stream_base::server, [this, stream](const error_code& hec) {
        if (!hec) seen.fetch_add(1, std::memory_order_release);
      });
      Arm();
    });
  }
  ContextPtr context;
  tcp::acceptor acceptor;
  std::atomic<uint64_t> seen{0};
};

void BM_TlsHandshakes_RawAsio(benchmark::State& state) {
  kova::bench::QuietLogs quiet;
  kova::AsioDispatcher dispatcher;
  auto raw = std::make_unique<RawTlsAcceptor>(dispatcher, Ids().Server(Ids().peers.server));
  raw->Arm();
  dispatcher.RunAsync(1);
  HandshakeLoop(state, raw->acceptor.local_endpoint().port(), raw->seen);
  dispatcher.Post([&] { raw->acceptor.close(); });
  dispatcher.StopAndWait(false);
}

// From the context change to the first handshake that shows the new certificate.
void BM_TlsRestart_Listen(benchmark::State& state) {
  kova::bench::QuietLogs quiet;
  kova::testing::TransportEnv env;
  const ContextPtr contexts[2] = {Ids().Server(Ids().peers.server), Ids().Server(Ids().second->server)};
  X509* certs[2] = {Ids().peers.server.cert(), Ids().second->server.cert()};
  env.security().default_server_context(contexts[0]);
  const uint16_t port = kova::testing::FreeLoopbackPort();
  env.transport()->Listen(Endpoint(Uri("ssl", port)), kova::net::NetTransport::AcceptHandler());
  boost::asio::io_context io;
  ContextPtr client = Ids().Client();
  size_t next = 1;
  for (auto _ : state) {
    env.security().default_server_context(contexts[next]);
    while (!HandshakeOnce(io, client->ssl_context(), port, certs[next])) std::this_thread::yield();
    next ^= 1;
  }
}

void BM_TlsRestart_RawAsio(benchmark::State& state) {
  kova::bench::QuietLogs quiet;
  kova::AsioDispatcher dispatcher;
  auto raw = std::make_unique<RawTlsAcceptor>(dispatcher, Ids().Server(Ids().peers.server));
  const tcp::endpoint where = raw->acceptor.local_endpoint();
  raw->Arm();
  dispatcher.RunAsync(1);
  boost::asio::io_context io;
  ContextPtr client = Ids().Client();
  for (auto _ : state) {
    std::atomic<bool> listening{false};
    dispatcher.Post([&] {
      raw->acceptor.close();
      raw->acceptor.open(where.protocol());
      raw->acceptor.set_option(tcp::acceptor::reuse_address(true));
      raw->acceptor.bind(where);
      raw->acceptor.listen();
      raw->Arm();
      listening = true;
    });
    while (!listening) std::this_thread::yield();
    if (!HandshakeOnce(io, client->ssl_context(), where.port())) {
      state.SkipWithError("handshake failed");
      break;
    }
  }
  dispatcher.Post([&] { raw->acceptor.close(); });
  dispatcher.StopAndWait(false);
}

// A fixed count: every side keeps what it accepted until the run ends, and a count set by time
// would run out of descriptors on a fast run.
constexpr int kAccepts = 4000;
BENCHMARK(BM_AcceptRate_Listen)->Unit(benchmark::kMicrosecond)->Iterations(kAccepts)->UseRealTime();
BENCHMARK(BM_AcceptRate_NetServer)->Unit(benchmark::kMicrosecond)->Iterations(kAccepts)->UseRealTime();
BENCHMARK(BM_AcceptRate_RawAsio)->Unit(benchmark::kMicrosecond)->Iterations(kAccepts)->UseRealTime();
BENCHMARK(BM_TlsHandshakes_Listen)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_TlsHandshakes_RawAsio)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_TlsRestart_Listen)->Unit(benchmark::kMicrosecond)->Iterations(200)->UseRealTime();
BENCHMARK(BM_TlsRestart_RawAsio)->Unit(benchmark::kMicrosecond)->Iterations(200)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
