// The TLS sockets against raw asio TLS streams with the same security contexts on the same
// loop: bulk throughput over TLS 1.3 on loopback (64 KiB writes), client handshake latency
// (also through the scripted proxy) and server handshakes through the TLS acceptor.
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <fstream>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>

#include "bench/detail/null_log_sink.h"
#include "common/timer.h"
#include "net/callback_count.h"
#include "net/tls_stream_socket.h"
#include "testing/net/fake_connect_proxy.h"
#include "testing/net/loop_thread.h"
#include "testing/net/tls_identities.h"
#include "testing/outside_program.h"
#include "testing/temp_dir_core.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using error_code = boost::system::error_code;
using ContextPtr = boost::intrusive_ptr<kova::net::SecurityContext>;
using TlsSocket = kova::net::StreamSocketImpl<kova::net::ssl_protocol<tcp>>;
using ProxySocket = kova::net::StreamSocketImpl<kova::net::ssl_protocol<kova::net::proxy_protocol<tcp>>>;
using TlsAcceptor = kova::net::StreamAcceptorImpl<kova::net::ssl_protocol<tcp>>;
using RawStream = asio::ssl::stream<tcp::socket>;

constexpr size_t kChunk = 64 << 10;
// A multiple of kChunk, as SendBulk needs: 16384 writes bring its remainder from 1 GiB to exactly
// zero.
constexpr size_t kBulk = size_t(1) << 30;

// One CA issues both certificates and goes into both trust stores, so either end can verify the
// other. Kova sockets and raw streams use the same pair of contexts, which keeps cipher and
// certificate work equal between variants.
struct Contexts {
  Contexts() {
    auto peers = kova::testing::CaIssuedPair();
    auto ca = kova::testing::ToX509Certificate(peers.ca);
    client = kova::testing::IdentityBuilder(peers.client)->TrustStore_AddCertificate(ca).release();
    server = kova::testing::IdentityBuilder(peers.server)->TrustStore_AddCertificate(ca).release();
  }
  ContextPtr client;
  ContextPtr server;
};

// The static is built on the first call and then shared by all benchmarks. Initialisation of a
// local static is thread-safe, so a first call from another thread would be fine too.
Contexts& SharedContexts() {
  static Contexts contexts;
  return contexts;
}

// One event loop on its own thread for both ends; log messages made but not written.
struct Loop : kova::testing::LoopThread {
  kova::bench::QuietLogs quiet;
  // io() can be used here because the LoopThread base is constructed before the members. The
  // members are also destroyed before it.
  kova::AsioTimerFactory timers{io()};
};

// A raw TLS server: accepts and handshakes one connection after the other; the last stream
// drains what it gets and signals once `expected` bytes arrived.
struct RawServer {
  // Port 0 lets the kernel choose a free loopback port, and port() reads the chosen one back from
  // the bound acceptor.
  explicit RawServer(Loop& l) : loop(l), acceptor(l.io(), tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {}
  uint16_t port() const { return acceptor.local_endpoint().port(); }
  void AcceptOne(std::promise<void>* handshaken) {
    // A fresh stream for each connection, since a TLS stream's state cannot be used for a second
    // one. This destroys the previous stream, so the caller must first have seen the earlier
    // handshake end, and the swap belongs on the loop.
    stream = std::make_unique<RawStream>(loop.io(), SharedContexts().server->ssl_context());
    acceptor.async_accept(stream->lowest_layer(), [this, handshaken](const error_code& ec) {
      if (ec) return;
      // The signal comes whether or not the handshake succeeded; the callers take success or
      // failure from the client's result. A null `handshaken` means nobody waits.
      stream->async_handshake(asio::ssl::stream_base::server, [handshaken](const error_code&) {
        if (handshaken) handshaken->set_value();
      });
    });
  }
  // Call it on the loop and after the handshake, as it reads from the current stream at once. The
  // counters are reset here, so one connection can serve several iterations.
  void Drain(size_t bytes, std::promise<void>* done) {
    expected = bytes;
    got = 0;
    signal = done;
    Read();
  }
  void Read() {
    // A read may bring far less than the 256 KiB buffer holds, so the bytes are added up and the
    // next read starts only from this handler. The contents are overwritten unread.
    stream->async_read_some(asio::buffer(buffer), [this](const error_code& ec, size_t n) {
      if (ec) return;
      got += n;
      if (got >= expected) {
        signal->set_value();
        return;
      }
      Read();
    });
  }
  Loop& loop;
  tcp::acceptor acceptor;
  std::unique_ptr<RawStream> stream;
  std::vector<uint8_t> buffer = std::vector<uint8_t>(kChunk * 4);
  size_t expected = 0;
  size_t got = 0;
  std::promise<void>* signal = nullptr;
};

// Sends chunks one at a time, each completion starting the next. With 128 KiB left it writes twice
// (128 to 64, 64 to 0) and the third call returns without writing. Each handler carries its own
// copy of `write` and of the chunk pointer, so whatever `write` owns stays alive until the last
// completion.
template <class Write>
void SendBulk(Write write, size_t left, std::shared_ptr<std::vector<uint8_t>> chunk) {
  if (left == 0) return;
  write(asio::const_buffers_1(chunk->data(), kChunk), [write, left, chunk](const error_code& ec, size_t n) {
    if (!ec) SendBulk(write, left - n, chunk);
  });
}

// Each iteration sends 1 GiB through `write` to the raw server, which drains it.
template <class Write>
void MeasureBulk(benchmark::State& state, Loop& loop, RawServer& server, Write write) {
  auto chunk = std::make_shared<std::vector<uint8_t>>(kChunk, 0x5a);
  for (auto _ : state) {
    std::promise<void> done;
    loop.Run([&] {
      // The drain is set up in the same loop function as the first write, so the byte count is
      // reset before data of this iteration can be counted.
      server.Drain(kBulk, &done);
      SendBulk(write, kBulk, chunk);
    });
    // The iteration ends when the server has received everything. The last write's handler may
    // still be pending then, which is harmless to its data because it refers to nothing local to
    // the iteration.
    done.get_future().get();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulk));
}

std::string Uri(uint16_t port) { return "ssl://127.0.0.1:" + std::to_string(port); }

void BM_TlsBulk_KovaSocket(benchmark::State& state) {
  Loop loop;
  RawServer server(loop);
  std::promise<void> handshaken;
  // The accept is placed before the client connects, so that the server can answer the handshake
  // on the loop while this thread waits.
  loop.Run([&] { server.AcceptOne(&handshaken); });
  auto s = boost::make_shared<TlsSocket>(1, kova::net::Endpoint(Uri(server.port())), false, loop.io(),
                                         SharedContexts().client, loop.timers);
  std::promise<error_code> connected;
  s->async_connect(kova::net::Endpoint(Uri(server.port())), [&](const error_code& ec) { connected.set_value(ec); },
                   boost::none);
  if (connected.get_future().get()) {
    state.SkipWithError("connect failed");
    return;
  }
  // The client may be done before the server in TLS 1.3. Only after this signal can Drain read
  // from the server's stream.
  handshaken.get_future().get();
  MeasureBulk(state, loop, server,
              [s](asio::const_buffers_1 b, kova::net::StreamSocket::IoHandler h) { s->async_write(b, h); });
  s->async_close(false);
  // An empty function sent through the loop after the close gives the loop a turn before the
  // socket and the loop itself are destroyed.
  loop.Run([] {});
}

void BM_TlsBulk_RawStream(benchmark::State& state) {
  Loop loop;
  RawServer server(loop);
  std::promise<void> handshaken;
  loop.Run([&] { server.AcceptOne(&handshaken); });
  auto client = std::make_shared<RawStream>(loop.io(), SharedContexts().client->ssl_context());
  // The blocking connect needs no accept handler to have run, as the kernel completes it for a
  // listening socket. Only the handshake that follows is done on the loop.
  client->lowest_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), server.port()));
  std::promise<error_code> connected;
  loop.Run([&] {
    client->async_handshake(asio::ssl::stream_base::client, [&](const error_code& ec) { connected.set_value(ec); });
  });
  if (connected.get_future().get()) {
    state.SkipWithError("handshake failed");
    return;
  }
  handshaken.get_future().get();
  MeasureBulk(state, loop, server,
              [client](asio::const_buffers_1 b, kova::net::StreamSocket::IoHandler h) { asio::async_write(*client, b, h); });
  // Only the TCP layer is closed, without a TLS shutdown exchange, and on the loop because the
  // stream is used there.
  loop.Run([&] { client->lowest_layer().close(); });
}

// squid on a free loopback port with a configuration of its own, allowing CONNECT to `target`.
struct Squid {
  explicit Squid(uint16_t target) : port(kova::testing::FreeLoopbackPort()) {
    ::chmod(dir.path().c_str(), 0777);  // squid, started as root, works as its own user
    // The file stream is a temporary that closes at the end of this statement, so the
    // configuration is completely written before squid reads it. The rules let through CONNECT to
    // the target port and deny everything else.
    std::ofstream(dir.File("squid.conf")) << "http_port 127.0.0.1:" << port << "\nacl t port " << target
                                          << "\nacl CONNECT method CONNECT\nhttp_access allow CONNECT t\n"
                                          << "http_access deny all\ncache deny all\ncache_mem 8 MB\n"
                                          << "pid_filename " << dir.File("squid.pid") << "\naccess_log none\n"
                                          << "cache_log " << dir.File("cache.log") << "\ncache_store_log none\n"
                                          << "coredump_dir " << dir.path() << "\nnetdb_filename none\n"
                                          << "shutdown_lifetime 0 seconds\nvisible_hostname localhost\n"
                                          << "dns_nameservers 127.0.0.1\nudp_incoming_address 127.0.0.1\n"
                                          << "udp_outgoing_address 127.0.0.1\npinger_enable off\n";
    // With -N squid stays in the foreground, so the started process is the proxy itself and can be
    // ended through `program`.
    program = std::make_unique<kova::testing::OutsideProgram>(
        std::vector<std::string>{"squid", "-N", "-f", dir.File("squid.conf")});
    // Waits up to 20 seconds for the port to accept connections. On a timeout `ok` is false and
    // the benchmark is skipped rather than timed against a missing proxy.
    ok = program->WaitForTcpListen(port, std::chrono::seconds(20));
  }
  // Declared before `program`, so the process object is destroyed first and the directory with its
  // configuration and logs afterwards.
  kova::testing::TempDir dir;
  uint16_t port;
  std::unique_ptr<kova::testing::OutsideProgram> program;
  bool ok = false;
};

// Client handshakes: connect, handshake, close; the raw server accepts each. `via`: 0 raw
// stream, 1 our socket, 2 our socket through the scripted proxy, 3 through squid.
void ClientHandshakes(benchmark::State& state, int via) {
  Loop loop;
  RawServer server(loop);
  std::unique_ptr<kova::testing::FakeConnectProxy> fake;
  std::unique_ptr<Squid> squid;
  uint16_t proxy_port = 0;
  // The proxy is started once, ahead of the timing loop, so its start-up is not measured. The
  // connection through it is new for each handshake.
  if (via == 2) {
    fake = std::make_unique<kova::testing::FakeConnectProxy>(kova::testing::FakeConnectProxy::Relay(server.port()));
    proxy_port = fake->port();
  } else if (via == 3) {
    squid = std::make_unique<Squid>(server.port());
    if (!squid->ok) {
      state.SkipWithError("squid did not start");
      return;
    }
    proxy_port = squid->port;
  }
  // Counts up so that each socket made in this run gets a number of its own.
  uint32_t id = 1;
  for (auto _ : state) {
    std::promise<void> handshaken;
    loop.Run([&] { server.AcceptOne(&handshaken); });
    std::promise<error_code> connected;
    const kova::net::Endpoint target(Uri(server.port()));
    if (via == 0) {
      auto client = std::make_shared<RawStream>(loop.io(), SharedContexts().client->ssl_context());
      loop.Run([&] {
        // The connect handler keeps the stream alive by holding `client`, while `connected` can be
        // taken by reference because this iteration waits for it.
        client->lowest_layer().async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), server.port()),
                                             [&, client](const error_code& ec) {
                                               if (ec) return connected.set_value(ec);
                                               client->async_handshake(asio::ssl::stream_base::client,
                                                                       [&](const error_code& e) { connected.set_value(e); });
                                             });
      });
      if (connected.get_future().get()) state.SkipWithError("handshake failed");
      loop.Run([&] { client->lowest_layer().close(); });
    } else {
      boost::shared_ptr<kova::net::StreamSocket> s;
      if (via == 1) {
        s = boost::make_shared<TlsSocket>(id++, target, false, loop.io(), SharedContexts().client, loop.timers);
      } else {
        // The target stays the TLS server's endpoint, here and in async_connect; the proxy's
        // address is an extra constructor argument. The TLS handshake is thus with the server
        // behind the proxy.
        s = boost::make_shared<ProxySocket>(id++, target,
                                            kova::net::Endpoint("tcp://127.0.0.1:" + std::to_string(proxy_port)),
                                            false, loop.io(), SharedContexts().client, loop.timers);
      }
      s->async_connect(target, [&](const error_code& ec) { connected.set_value(ec); }, boost::none);
      if (connected.get_future().get()) state.SkipWithError("handshake failed");
      // Only requested here, not awaited, so the rest of the close may run during the next
      // iteration.
      s->async_close(false);
    }
    // Without this wait the next AcceptOne could replace the server's stream in the middle of its
    // handshake, and the handler would signal a promise that no longer exists.
    handshaken.get_future().get();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ClientHandshake_RawStream(benchmark::State& state) { ClientHandshakes(state, 0); }
void BM_ClientHandshake_KovaSocket(benchmark::State& state) { ClientHandshakes(state, 1); }
void BM_ClientHandshake_KovaSocketThroughFakeProxy(benchmark::State& state) { ClientHandshakes(state, 2); }
void BM_ClientHandshake_KovaSocketThroughSquid(benchmark::State& state) { ClientHandshakes(state, 3); }

// Server handshakes: a raw client connects and handshakes; the server side is our acceptor and
// TLS socket, or a raw acceptor and stream.
void ServerHandshakes(benchmark::State& state, bool kova_side) {
  Loop loop;
  boost::shared_ptr<TlsAcceptor> acceptor;
  std::unique_ptr<RawServer> raw;
  uint16_t port = 0;
  if (kova_side) {
    acceptor = boost::make_shared<TlsAcceptor>(loop.io(), kova::net::Endpoint("ssl://127.0.0.1:0"),
                                               TlsAcceptor::DesiredState::Init, kova::net::AcceptorOptions());
    // Open, bind and listen are called in this order from the Init state. The endpoint asks for
    // port 0, so the real port can be read only after the bind.
    acceptor->open();
    acceptor->bind();
    acceptor->listen();
    port = acceptor->acceptor_impl()->local_endpoint().port();
  } else {
    raw = std::make_unique<RawServer>(loop);
    port = raw->port();
  }
  uint32_t id = 1;
  for (auto _ : state) {
    std::promise<void> handshaken;
    boost::shared_ptr<TlsSocket> accepted;
    if (kova_side) {
      // The acceptor fills a socket made beforehand, so each iteration needs a new one. It is
      // built with `true` and the server context, where the connecting sockets in this benchmark
      // pass `false` and the client context.
      accepted = boost::make_shared<TlsSocket>(id++, kova::net::Endpoint(Uri(port)), true, loop.io(),
                                               SharedContexts().server, loop.timers);
      // The error is dropped and the promise set in either case, as in the raw server, so a
      // failure shows up through the client's result.
      acceptor->async_accept(accepted, {}, [&](const error_code&) { handshaken.set_value(); }, boost::none);
    } else {
      loop.Run([&] { raw->AcceptOne(&handshaken); });
    }
    // The client is a raw stream in both modes, so a difference between the two results comes from
    // the accepting side.
    auto client = std::make_shared<RawStream>(loop.io(), SharedContexts().client->ssl_context());
    std::promise<error_code> connected;
    loop.Run([&] {
      client->lowest_layer().async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                           [&, client](const error_code& ec) {
                                             if (ec) return connected.set_value(ec);
                                             client->async_handshake(asio::ssl::stream_base::client,
                                                                     [&](const error_code& e) { connected.set_value(e); });
                                           });
    });
    if (connected.get_future().get()) state.SkipWithError("handshake failed");
    // Both ends have to be finished before either is closed, and both promises must be set before
    // they go out of scope.
    handshaken.get_future().get();
    loop.Run([&] { client->lowest_layer().close(); });
    if (accepted) accepted->async_close(false);
  }
  state.SetItemsProcessed(state.iterations());
  // The acceptor is closed once, after the timed iterations, and the empty function below gives
  // the loop a turn before both are destroyed.
  if (acceptor) acceptor->async_close();
  loop.Run([] {});
}

void BM_ServerHandshake_RawAcceptor(benchmark::State& state) { ServerHandshakes(state, false); }
void BM_ServerHandshake_KovaAcceptor(benchmark::State& state) { ServerHandshakes(state, true); }

// The bulk runs have a fixed count, 3 iterations of 1 GiB. The handshake benchmarks set none, so
// the library repeats them until the timing is steady enough, and each reported time is for a
// single handshake.
BENCHMARK(BM_TlsBulk_RawStream)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_TlsBulk_KovaSocket)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ClientHandshake_RawStream)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ClientHandshake_KovaSocket)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ClientHandshake_KovaSocketThroughFakeProxy)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ClientHandshake_KovaSocketThroughSquid)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ServerHandshake_RawAcceptor)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ServerHandshake_KovaAcceptor)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

// Written out in place of BENCHMARK_MAIN so that the contexts can be built before any benchmark
// runs. Unknown command-line arguments end the program with status 1 before anything is measured.
int main(int argc, char** argv) {
  SharedContexts();  // key generation stays out of the first measurement
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
