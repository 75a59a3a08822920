// Stream connections made by the transport against raw asio doing the same work on the same kind
// of event loop (an AsioDispatcher run by one thread): bulk writes of 64 KiB over TCP and UNIX,
// 64-byte ping-pong over TCP, TLS 1.3 bulk writes, and the connect rate. The peer is raw asio in
// both variants. Every time has its heap allocations per operation beside it ("allocs/op": per
// 64 KiB chunk, round trip or connect), counted on every thread of the process.
#include <benchmark/benchmark.h>

#include <atomic>
#include <future>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include "bench/detail/allocation_counter.h"
#include "bench/detail/null_log_sink.h"
#include "bench/detail/raw_asio_peers.h"
#include "net/log.h"
#include "net/net_transport_impl.h"
#include "testing/net/cert_factory.h"
#include "testing/net/tls_identities.h"
#include "testing/net/transport_env.h"

// Measures bulk throughput, round trips and connects for transport connections beside plain asio
// sockets. Each benchmark builds an Env with its loop thread and, for bulk and ping-pong, a
// connected pair of ends. It then hands a write or round-trip function to RunBulk or RunPingPong,
// so both variants go through one measuring loop and differ there only in that function. The
// connect benchmarks carry their own loops against a Sink. The benchmark thread posts work to the
// loop and blocks on promises that completion handlers fulfil. The allocation count is first read
// after setup, so building the ends is not charged to the operations.
KOVA_BENCH_COUNT_ALLOCATIONS();

namespace {

using boost::asio::ip::tcp;
using boost::asio::local::stream_protocol;
using error_code = boost::system::error_code;
using kova::bench::Drain;
using kova::bench::Echo;
using kova::bench::Listener;
using kova::net::Connection;

constexpr size_t kChunk = 64 << 10;
// Must stay a whole multiple of kChunk, because Sender stops only when its remainder is exactly
// zero: 1 GiB / 64 KiB = 16384 writes per iteration.
constexpr size_t kBulk = size_t(1) << 30;
// One posted function starts all 10000 rounds, so the cost of crossing to the loop thread and
// waking the benchmark thread is spread thinly over them.
constexpr int kRoundTrips = 10000;

// Sets "allocs/op": the process's allocations since `start` per operation.
void ReportAllocations(benchmark::State& state, uint64_t start, double operations) {
  // The count covers the whole process, so the peer's allocations are in it as well. For example,
  // 98304 allocations over 3 iterations of 16384 chunks (49152 operations) give 2 allocs/op.
  state.counters["allocs/op"] =
      benchmark::Counter(static_cast<double>(kova::bench::ProcessAllocations() - start) / operations);
}

// A transport on one loop thread, log messages made at the default thresholds but not written.
struct Env {
  boost::asio::io_context& io() { return env.dispatcher().io_service(); }
  // Blocks the calling thread until the connection attempt has ended and aborts the process on an
  // error, so callers need no check of their own. It must not run on the loop thread, which has to
  // carry out the connect.
  boost::shared_ptr<Connection> Connect(const std::string& uri) {
    auto connection = env.transport()->NewConnection(kova::net::Endpoint(uri), kova::net::ConnectionOptions()).get_impl();
    if (kova::testing::ConnectAndWait(connection)) std::abort();
    return connection;
  }
  kova::bench::QuietLogs quiet;  // first: also covers the construction and destruction of the transport
  kova::testing::TransportEnv env;
};

// Writes `total` bytes in 64 KiB chunks, one outstanding, through `write(handler)`, and signals
// once the last write has completed (the reader may see every byte before that).
struct Sender {
  using Write = std::function<void(const std::function<void(const error_code&, size_t)>&)>;
  explicit Sender(Write w) : write(std::move(w)) {}
  // Runs on the loop, like the completions, because `left` and `done` are plain fields without a
  // lock. A Sender is reused by the next iteration once its signal has arrived.
  void Start(size_t total, std::promise<void>* signal) {
    left = total;
    done = signal;
    Next();
  }
  void Next() {
    // The handler holds a bare `this`, so the Sender must outlive the write in flight; RunBulk
    // ensures that by waiting for the signal. The next write starts only from here, which keeps
    // one outstanding.
    write([this](const error_code& ec, size_t n) {
      if (ec) return;
      // Both write functions send a full chunk whatever is left, so a total that is no multiple of
      // 64 KiB would wrap this unsigned value past zero instead of ending on it.
      left -= n;
      if (left == 0) return done->set_value();
      Next();
    });
  }
  Write write;
  size_t left = 0;
  std::promise<void>* done = nullptr;
};

// Shared by the TCP, UNIX and TLS benchmarks: `peer` is the raw asio end that reads, `write` sends
// one chunk from the measured end. The two must already be connected, and for TLS the handshake
// must be complete on both sides.
template <class Socket>
void RunBulk(benchmark::State& state, kova::AsioDispatcher& dispatcher, Socket& peer, Sender::Write write) {
  Sender sender(std::move(write));
  Drain<Socket> drain(peer, kChunk * 4);
  // Read after the sender and the drain exist, so their buffers and function objects stay out of
  // allocs/op.
  const uint64_t allocations = kova::bench::ProcessAllocations();
  for (auto _ : state) {
    // Two signals are needed because the reader can have all bytes before the last write's handler
    // has run. Leaving on `drained` alone would destroy `sent` while that handler still has to set
    // it.
    std::promise<void> drained, sent;
    dispatcher.Post([&] {
      drain.Start(kBulk, &drained);
      sender.Start(kBulk, &sent);
    });
    drained.get_future().get();
    sent.get_future().get();
  }
  // With 3 iterations this divides by 3 * 16384 = 49152 chunks, while the bytes below come to 3
  // GiB.
  ReportAllocations(state, allocations, static_cast<double>(state.iterations() * (kBulk / kChunk)));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulk));
}

// One reference-counted buffer serves all writes, so filling or allocating payload is no part of
// the measurement. The returned function also holds the connection, which therefore lives at least
// as long as the Sender that owns the function.
Sender::Write ConnectionWrite(const boost::shared_ptr<Connection>& connection) {
  boost::intrusive_ptr<const kova::SharedBuffer> chunk(new kova::SharedBuffer(std::vector<uint8_t>(kChunk, 0x5a)));
  return [connection, chunk](const std::function<void(const error_code&, size_t)>& done) {
    connection->Write(chunk, done);
  };
}

// The socket is captured by reference and must outlive the returned function; the chunk is shared
// because std::function may copy its target. async_write reports success only after the whole
// chunk is written, so Sender subtracts 64 KiB each time.
template <class Socket>
Sender::Write RawWrite(Socket& socket) {
  auto chunk = std::make_shared<std::vector<uint8_t>>(kChunk, 0x5a);
  return [&socket, chunk](const std::function<void(const error_code&, size_t)>& done) {
    boost::asio::async_write(socket, boost::asio::buffer(*chunk), done);
  };
}

template <class Proto>
void BulkKova(benchmark::State& state) {
  Env env;
  Listener<Proto> listener(env.io());
  typename Proto::socket peer(env.io());
  // Connect and the accept below both block, so the connect runs on a second thread and the two
  // can meet in either order.
  auto connected = std::async(std::launch::async, [&] { return env.Connect(listener.Uri()); });
  listener.acceptor.accept(peer);
  auto connection = connected.get();
  RunBulk(state, env.env.dispatcher(), peer, ConnectionWrite(connection));
  connection->Close(kova::net::CloseReason::ByUser);
}

template <class Proto>
void BulkRaw(benchmark::State& state) {
  Env env;
  Listener<Proto> listener(env.io());
  typename Proto::socket peer(env.io());
  typename Proto::socket client(env.io());
  // A blocking connect can come before the accept on the same thread, because the kernel queues
  // the connection on the listening socket until it is accepted.
  client.connect(listener.Address());
  listener.acceptor.accept(peer);
  RunBulk(state, env.env.dispatcher(), peer, RawWrite(client));
  // Closed on the loop, where the socket's operations were started, since an asio socket must not
  // be used from two threads at once.
  env.env.RunOnLoop([&] { client.close(); });
}

void BM_Warmup_TcpBulk(benchmark::State& state) { BulkRaw<tcp>(state); }
void BM_TcpBulk_Connection(benchmark::State& state) { BulkKova<tcp>(state); }
void BM_TcpBulk_RawAsio(benchmark::State& state) { BulkRaw<tcp>(state); }
void BM_UnixBulk_Connection(benchmark::State& state) { BulkKova<stream_protocol>(state); }
void BM_UnixBulk_RawAsio(benchmark::State& state) { BulkRaw<stream_protocol>(state); }
// Benchmarks run in order of registration, so this single iteration takes the first-run costs
// before the compared pairs start. UseRealTime matters throughout: the work is done on the loop
// thread while the benchmark thread sleeps, and its own CPU time would say little.
BENCHMARK(BM_Warmup_TcpBulk)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_TcpBulk_Connection)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_TcpBulk_RawAsio)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_UnixBulk_Connection)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_UnixBulk_RawAsio)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// ---- ping-pong ----

using RoundTrip = std::function<void(const std::function<void(const error_code&)>&)>;

struct PingPong {
  explicit PingPong(RoundTrip r) : round(std::move(r)) {}
  void Start(int rounds, std::promise<void>* signal) {
    left = rounds;
    done = signal;
    Next();
  }
  void Next() {
    // A new round starts only from the completion of the last, so there is never more than one in
    // flight and the round function can reuse its buffers. Started with 10000, `left` reaches zero
    // in the handler of the 10000th round.
    round([this](const error_code& ec) {
      if (ec) return;
      if (--left == 0) {
        done->set_value();
        return;
      }
      Next();
    });
  }
  RoundTrip round;
  int left = 0;
  std::promise<void>* done = nullptr;
};

void RunPingPong(benchmark::State& state, kova::AsioDispatcher& dispatcher, RoundTrip round) {
  PingPong ping(std::move(round));
  const uint64_t allocations = kova::bench::ProcessAllocations();
  for (auto _ : state) {
    std::promise<void> done;
    dispatcher.Post([&] { ping.Start(kRoundTrips, &done); });
    done.get_future().get();
  }
  ReportAllocations(state, allocations, static_cast<double>(state.iterations() * kRoundTrips));
  // kIsRate divides the total by the elapsed time: 5 iterations of 10000 rounds taking 2 s in all
  // would show 25000 per second.
  state.counters["round_trips/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kRoundTrips), benchmark::Counter::kIsRate);
}

void BM_TcpPingPong_Connection(benchmark::State& state) {
  Env env;
  Listener<tcp> listener(env.io());
  tcp::socket peer(env.io());
  auto connected = std::async(std::launch::async, [&] { return env.Connect(listener.Uri()); });
  listener.acceptor.accept(peer);
  auto connection = connected.get();
  // The echo size has to match the 64-byte message, and the echo must be running before the first
  // round, or the client's read would wait for a reply nobody sends.
  Echo<tcp::socket> echo(peer, 64);
  env.env.RunOnLoop([&] { echo.Start(); });
  boost::intrusive_ptr<const kova::SharedBuffer> out(new kova::SharedBuffer(std::vector<uint8_t>(64, 1)));
  boost::intrusive_ptr<kova::SharedBuffer> in(new kova::SharedBuffer(std::vector<uint8_t>(64, 0)));
  RunPingPong(state, env.env.dispatcher(), [&](const std::function<void(const error_code&)>& done) {
    // `done` is copied into the handlers because the parameter is a reference that may be gone
    // once this function returns. The connection and both buffers can be captured by reference, as
    // they outlive RunPingPong.
    connection->Write(out, [&, done](const error_code& ec, size_t) {
      if (ec) return done(ec);
      connection->Read(in, [done](const error_code& ec2, size_t) { done(ec2); });
    });
  });
  connection->Close(kova::net::CloseReason::ByUser);
}

void BM_TcpPingPong_RawAsio(benchmark::State& state) {
  Env env;
  Listener<tcp> listener(env.io());
  tcp::socket peer(env.io());
  tcp::socket client(env.io());
  client.connect(listener.Address());
  // Turns off Nagle's algorithm, which may hold back small writes while earlier data is
  // unacknowledged.
  client.set_option(tcp::no_delay(true));
  listener.acceptor.accept(peer);
  Echo<tcp::socket> echo(peer, 64);
  env.env.RunOnLoop([&] { echo.Start(); });
  std::vector<uint8_t> out(64, 1), in(64, 0);
  RunPingPong(state, env.env.dispatcher(), [&](const std::function<void(const error_code&)>& done) {
    boost::asio::async_write(client, boost::asio::buffer(out), [&, done](const error_code& ec, size_t) {
      if (ec) return done(ec);
      // async_read completes only when all 64 bytes are in, so a reply that arrives in pieces
      // still counts as one round trip.
      boost::asio::async_read(client, boost::asio::buffer(in), [done](const error_code& ec2, size_t) { done(ec2); });
    });
  });
  env.env.RunOnLoop([&] { client.close(); });
}
BENCHMARK(BM_TcpPingPong_Connection)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_TcpPingPong_RawAsio)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// ---- TLS 1.3 bulk ----

struct TlsPeers {
  // Both sides get the issuing CA in their trust store, so that each can verify the other's
  // certificate. `issued` is already set here, since member initialisers run before the
  // constructor's body.
  TlsPeers() {
    client = kova::testing::IdentityBuilder(issued.client)
                 ->TrustStore_AddCertificate(kova::testing::ToX509Certificate(issued.ca))
                 .release();
    server = kova::testing::IdentityBuilder(issued.server)
                 ->TrustStore_AddCertificate(kova::testing::ToX509Certificate(issued.ca))
                 .release();
  }
  kova::testing::CaIssuedPeers issued{kova::testing::CaIssuedPair()};
  boost::intrusive_ptr<kova::net::SecurityContext> client;
  boost::intrusive_ptr<kova::net::SecurityContext> server;
};

using TlsStream = boost::asio::ssl::stream<tcp::socket>;

// Accepts one peer and runs the server handshake on the loop.
std::future<error_code> AcceptTls(Listener<tcp>& listener, TlsStream& server) {
  // Shared with the handlers because this function returns before they run. `server` is only
  // referenced and has to live until the future is ready, which then holds the accept error or the
  // handshake's result.
  auto done = std::make_shared<std::promise<error_code>>();
  listener.acceptor.async_accept(server.next_layer(), [&server, done](const error_code& ec) {
    if (ec) return done->set_value(ec);
    server.async_handshake(boost::asio::ssl::stream_base::server, [done](const error_code& ec2) { done->set_value(ec2); });
  });
  return done->get_future();
}

void BM_TlsBulk_Connection(benchmark::State& state) {
  TlsPeers peers;
  Env env;
  // Has to be set before Connect, whose default ConnectionOptions name no context of their own.
  env.env.security().default_client_context(peers.client);
  Listener<tcp> listener(env.io());
  TlsStream server(env.io(), peers.server->ssl_context());
  // Started before the blocking Connect, because the client's handshake can finish only if the
  // server side is already answering on the loop.
  auto accepted = AcceptTls(listener, server);
  auto connection = env.Connect("ssl://127.0.0.1:" + std::to_string(listener.acceptor.local_endpoint().port()));
  // In TLS 1.3 a client can finish its handshake before the server has processed the client's last
  // message. Waiting here keeps the drain from reading on a stream still in its handshake.
  if (accepted.get()) std::abort();
  RunBulk(state, env.env.dispatcher(), server, ConnectionWrite(connection));
  connection->Close(kova::net::CloseReason::ByUser);
}

void BM_TlsBulk_RawAsio(benchmark::State& state) {
  TlsPeers peers;
  Env env;
  Listener<tcp> listener(env.io());
  TlsStream server(env.io(), peers.server->ssl_context());
  TlsStream client(env.io(), peers.client->ssl_context());
  auto accepted = AcceptTls(listener, server);
  std::promise<error_code> connected;
  env.env.RunOnLoop([&] {
    client.next_layer().async_connect(listener.Address(), [&](const error_code& ec) {
      if (ec) return connected.set_value(ec);
      client.async_handshake(boost::asio::ssl::stream_base::client, [&](const error_code& ec2) { connected.set_value(ec2); });
    });
  });
  if (connected.get_future().get() || accepted.get()) std::abort();
  RunBulk(state, env.env.dispatcher(), server, RawWrite(client));
  env.env.RunOnLoop([&] { client.next_layer().close(); });
}
BENCHMARK(BM_TlsBulk_Connection)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_TlsBulk_RawAsio)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// ---- connect rate ----

// Accepts and drops every peer, on the loop.
struct Sink {
  explicit Sink(Listener<tcp>& l) : listener(l), socket(l.acceptor.get_executor()) {}
  void Start() {
    // One socket takes all the peers in turn. It is closed before the next accept because
    // async_accept needs a socket that is not open, and an accept error ends the chain.
    listener.acceptor.async_accept(socket, [this](const error_code& ec) {
      if (ec) return;
      error_code ignored;
      socket.close(ignored);
      Start();
    });
  }
  Listener<tcp>& listener;
  tcp::socket socket;
};

constexpr int kConnects = 200;

void BM_ConnectRate_Connection(benchmark::State& state) {
  Env env;
  Listener<tcp> listener(env.io());
  Sink sink(listener);
  env.env.RunOnLoop([&] { sink.Start(); });
  // Built once before the count starts, so parsing the URI is not part of a connect.
  const kova::net::Endpoint target(listener.Uri());
  const uint64_t allocations = kova::bench::ProcessAllocations();
  for (auto _ : state) {
    for (int i = 0; i < kConnects; ++i) {
      std::promise<error_code> done;
      auto connection = env.env.transport()->NewConnection(target, kova::net::ConnectionOptions()).get_impl();
      connection->Connect([&](const error_code& ec) { done.set_value(ec); });
      if (done.get_future().get()) std::abort();
      // The loop goes on without waiting for the close to finish, so its work may overlap the next
      // connect.
      connection->Close(kova::net::CloseReason::ByUser);
    }
  }
  ReportAllocations(state, allocations, static_cast<double>(state.iterations() * kConnects));
  state.counters["connects/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kConnects), benchmark::Counter::kIsRate);
  // Closing the acceptor fails the pending accept, and the Sink's handler then returns without
  // starting another.
  env.env.RunOnLoop([&] { listener.acceptor.close(); });
}

void BM_ConnectRate_RawAsio(benchmark::State& state) {
  Env env;
  Listener<tcp> listener(env.io());
  Sink sink(listener);
  env.env.RunOnLoop([&] { sink.Start(); });
  const uint64_t allocations = kova::bench::ProcessAllocations();
  for (auto _ : state) {
    for (int i = 0; i < kConnects; ++i) {
      std::promise<error_code> done;
      // Shared so that the socket lives until its connect handler has run, whichever thread lets
      // go of it last.
      auto client = std::make_shared<tcp::socket>(env.io());
      env.env.dispatcher().Post([&, client] {
        // Opened by hand so that the option can be set before connecting; async_connect would
        // otherwise open the socket itself.
        client->open(tcp::v4());
        client->set_option(tcp::no_delay(true));
        client->async_connect(listener.Address(), [&, client](const error_code& ec) {
          error_code ignored;
          // The close comes before the signal, so the time of each raw connect includes it in
          // full.
          client->close(ignored);
          done.set_value(ec);
        });
      });
      if (done.get_future().get()) std::abort();
    }
  }
  ReportAllocations(state, allocations, static_cast<double>(state.iterations() * kConnects));
  state.counters["connects/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kConnects), benchmark::Counter::kIsRate);
  env.env.RunOnLoop([&] { listener.acceptor.close(); });
}
// Each reported time is for an iteration of 200 connects, one after the other; 5 iterations make
// 1000 operations for the counters.
BENCHMARK(BM_ConnectRate_Connection)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_ConnectRate_RawAsio)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
