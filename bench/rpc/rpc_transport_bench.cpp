// The RPC transport against its floors, side by side: GetConnection for a connected endpoint
// (1, 4 and 8 threads, callbacks counted on the internal dispatcher) against a
// boost::unordered_map lookup under a boost::recursive_mutex plus one Dispatcher::Post;
// Resolve of a resolved key through RpcEndpointResolver against TryGet plus one Post; and
// connection setup (GetConnection on a fresh endpoint until its callback) over TCP, UNIX,
// TLS-TCP and TLS-UNIX against raw asio connecting (and handshaking with the same TLS contexts)
// and making one round trip of a settings-sized message.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <boost/unordered_map.hpp>

#include "bench/detail/null_log_sink.h"
#include "bench/detail/raw_asio_peers.h"
#include "net/security_context.h"
#include "rpc/log.h"
#include "rpc/rpc_endpoint_resolver.h"
#include "rpc/rpc_service_registry.h"
#include "rpc/rpc_service_resolver.h"
#include "rpc/rpc_transport.h"
#include "testing/net/tls_identities.h"
#include "testing/net/transport_env.h"
#include "testing/outside_program.h"
#include "testing/rpc/fake_rpc_channel.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::local::stream_protocol;

// Turns keepalive off, so that no keepalive traffic shares the loops with the work being timed.
kova::rpc::RpcConnectionOptions Quiet() {
  kova::rpc::RpcConnectionOptions options;
  options.keepalive.enabled = false;
  return options;
}

// Polls on the calling thread and yields between tries instead of sleeping. There is no timeout,
// so a condition that stays false hangs the benchmark, and the predicate must read something that
// another thread may update meanwhile, such as an atomic counter.
void SpinUntil(const std::function<bool()>& done) {
  while (!done()) std::this_thread::yield();
}

// One RPC transport over its own net transport and loop.
struct Side {
  // Members are built in declaration order, so env comes up first and the resolvers and the
  // transport can take its dispatcher. The transport gets that one dispatcher for both of its
  // dispatcher arguments, so its work runs on the same loop that the floor benchmark posts to.
  explicit Side(uint32_t id)
      : registry(id),
        endpoint_resolver(id, env.dispatcher()),
        service_resolver(id, env.dispatcher()),
        transport(boost::make_shared<kova::rpc::RpcTransport>(
            id, boost::make_shared<kova::testing::FakeChannelFactory>(), registry, service_resolver, endpoint_resolver,
            env.dispatcher(), env.dispatcher(), env.timers(), *env.transport(),
            boost::shared_ptr<kova::rpc::RpcMetrics>(), false, kova::rpc::RpcTransportOptions())) {}
  // Teardown order matters: shut the transport down, wait until it lists no connections, then pass
  // an empty task through the loop while the registry, the resolvers and the transport still exist
  // for handlers that use them.
  ~Side() {
    transport->Shutdown();
    SpinUntil([this] { return transport->EnumerateConnections({}) == 0; });
    env.RunOnLoop([] {});
  }
  // Declared first and so destroyed last: the members below were built on its dispatcher, timers
  // and net transport.
  kova::testing::TransportEnv env;
  kova::rpc::RpcServiceRegistry registry;
  kova::rpc::RpcEndpointResolver endpoint_resolver;
  kova::rpc::RpcServiceResolver service_resolver;
  boost::shared_ptr<kova::rpc::RpcTransport> transport;
};

// Sets the TLS identities of a client and a server net transport (the server asks for and
// checks the client's certificate).
struct TlsIdentities {
  // The two trust stores differ: the server's gets the CA and the client's own certificate, the
  // client's gets the CA alone. The peers member has to be filled before the body runs, since both
  // builders read from it.
  TlsIdentities() : peers(kova::testing::CaIssuedPair()) {
    auto s = kova::testing::IdentityBuilder(peers.server);
    s->TrustStore_AddCertificate(kova::testing::ToX509Certificate(peers.ca));
    s->TrustStore_AddCertificate(kova::testing::ToX509Certificate(peers.client));
    server = boost::intrusive_ptr<kova::net::SecurityContext>(s->release());
    auto c = kova::testing::IdentityBuilder(peers.client);
    c->TrustStore_AddCertificate(kova::testing::ToX509Certificate(peers.ca));
    client = boost::intrusive_ptr<kova::net::SecurityContext>(c->release());
  }
  kova::testing::CaIssuedPeers peers;
  boost::intrusive_ptr<kova::net::SecurityContext> server;
  boost::intrusive_ptr<kova::net::SecurityContext> client;
};

// Built once, on first use. The kova runs and the raw asio runs both take their contexts from
// here, so the two sides of the comparison handshake with the same certificates.
TlsIdentities& Identities() {
  static TlsIdentities identities;
  return identities;
}

// Gives a new path on each call: the pid separates processes and the atomic counter separates
// calls within one. With pid 4242 the first path ends in "-4242-1.sock" and the second in
// "-4242-2.sock".
std::string UnixPath() {
  static std::atomic<int> n{0};
  return "/tmp/kova-rpc-transport-bench-" + std::to_string(::getpid()) + "-" + std::to_string(++n) + ".sock";
}

// ---- GetConnection of a connected endpoint ----

struct Connected {
  // Listens before connecting, then blocks until the connection callback has run, so that setup is
  // over before a benchmark starts its loop. The endpoint is parsed from uri, which therefore has
  // to stay declared ahead of it.
  Connected() : server(1), client(2), uri("unix://" + UnixPath()), endpoint(uri) {
    server.transport->Listen(endpoint, kova::net::ConnectionOptions(), Quiet(),
                             kova::rpc::TransportInterface::ConnectionCallback());
    std::promise<void> up;
    client.transport->GetConnection(endpoint, kova::net::ConnectionOptions(), Quiet(),
                                    [&up](const boost::system::error_code&, const boost::shared_ptr<kova::rpc::Connection>&) {
                                      up.set_value();
                                    });
    up.get_future().wait();
  }
  Side server;
  Side client;
  std::string uri;
  kova::net::Endpoint endpoint;
  std::atomic<uint64_t> answered{0};
};

// Shared by the threads of a run; made on first use, shut down with the other statics at exit.
Connected& SharedConnected() {
  static Connected connected;
  return connected;
}

// Times the issuing of requests against a connection that already exists. With several threads,
// all of them call into the one shared client transport, while each counts its own answers.
void BM_GetConnection_Connected(benchmark::State& state) {
  static kova::bench::QuietLogs quiet;
  Connected& c = SharedConnected();
  // Lives on this thread's stack and is written by callbacks on the loop thread, so the function
  // must not return while an answer is outstanding. Relaxed increments are enough, because nothing
  // but the count is read through it.
  std::atomic<uint64_t> answered{0};
  auto callback = [&answered](const boost::system::error_code&, const boost::shared_ptr<kova::rpc::Connection>&) {
    answered.fetch_add(1, std::memory_order_relaxed);
  };
  // Wrapped once out here, so that no iteration pays for turning the lambda into a callback
  // object.
  kova::rpc::TransportInterface::ConnectionCallback cb(callback);
  uint64_t issued = 0;
  for (auto _ : state) {
    c.client.transport->GetConnection(c.endpoint, cb);
    ++issued;
  }
  // Runs after the loop has ended and the timer has stopped, so draining the queue is not timed.
  // It also keeps the counter alive until the last callback has touched it.
  SpinUntil([&] { return answered.load() == issued; });
  state.SetItemsProcessed(static_cast<int64_t>(issued));
}
// Real time is used because part of the work happens on the loop thread, which the calling
// thread's CPU time would not show.
BENCHMARK(BM_GetConnection_Connected)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// The floor: the table lookup under the same kind of lock, and one posting to the same loop.
void BM_LookupAndPost_Floor(benchmark::State& state) {
  static kova::bench::QuietLogs quiet;
  Connected& c = SharedConnected();
  static boost::recursive_mutex lock;
  typedef boost::unordered_map<kova::net::Endpoint, boost::shared_ptr<kova::rpc::Connection>> Table;
  // The initializer of a static runs once, so the first thread fills the table while the others
  // wait. The table is allocated and not deleted, so no destructor for it runs among the other
  // statics at exit.
  static Table& table = *[&c] {
    Table* made = new Table();
    (*made)[c.endpoint] = c.client.transport->FindConnection(c.endpoint);
    return made;
  }();
  std::atomic<uint64_t> answered{0};
  kova::rpc::TransportInterface::ConnectionCallback cb =
      [&answered](const boost::system::error_code&, const boost::shared_ptr<kova::rpc::Connection>&) {
        answered.fetch_add(1, std::memory_order_relaxed);
      };
  uint64_t issued = 0;
  for (auto _ : state) {
    // Declared outside the locked block so that the lock covers the lookup and the pointer copy,
    // but not the Post that follows.
    boost::shared_ptr<kova::rpc::Connection> found;
    {
      boost::lock_guard<boost::recursive_mutex> guard(lock);
      auto it = table.find(c.endpoint);
      if (it != table.end()) found = it->second;
    }
    // The closure takes its own copies of the callback and the connection pointer, since found
    // goes out of scope before the loop thread may get to run it.
    c.client.env.dispatcher().Post([cb, found] { cb(boost::system::error_code(), found); });
    ++issued;
  }
  SpinUntil([&] { return answered.load() == issued; });
  state.SetItemsProcessed(static_cast<int64_t>(issued));
}
BENCHMARK(BM_LookupAndPost_Floor)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// ---- Resolve of a resolved key ----

void BM_Resolve_Resolved(benchmark::State& state) {
  static kova::bench::QuietLogs quiet;
  // Each run has its own loop and resolver. The counter below is declared later and so destroyed
  // earlier than env, which is why the wait at the end has to see all answers before the function
  // returns.
  kova::testing::TransportEnv env;
  kova::rpc::RpcEndpointResolver resolver(0, env.dispatcher());
  // Added before the loop, so the timed calls ask for a key that is already present. The endpoint
  // is just a value to hand back; the benchmark opens no connection to it.
  resolver.Add("endpoint-id", kova::net::Endpoint("tcp://127.0.0.1:4000"));
  std::atomic<uint64_t> answered{0};
  kova::rpc::EndpointResolver::ResolveCallback cb =
      [&answered](const std::string&, const boost::optional<kova::net::Endpoint>&, const boost::system::error_code&) {
        answered.fetch_add(1, std::memory_order_relaxed);
      };
  const std::string key = "endpoint-id";
  uint64_t issued = 0;
  for (auto _ : state) {
    resolver.Resolve(key, cb);
    ++issued;
  }
  SpinUntil([&] { return answered.load() == issued; });
  state.SetItemsProcessed(static_cast<int64_t>(issued));
}
BENCHMARK(BM_Resolve_Resolved)->UseRealTime();

// Does by hand what Resolve is compared with: a synchronous lookup on the calling thread, then one
// posted callback with the result. Setup, counting and draining match the benchmark above, so a
// change to one should be made in both.
void BM_TryGetAndPost_Floor(benchmark::State& state) {
  static kova::bench::QuietLogs quiet;
  kova::testing::TransportEnv env;
  kova::rpc::RpcEndpointResolver resolver(0, env.dispatcher());
  resolver.Add("endpoint-id", kova::net::Endpoint("tcp://127.0.0.1:4000"));
  std::atomic<uint64_t> answered{0};
  kova::rpc::EndpointResolver::ResolveCallback cb =
      [&answered](const std::string&, const boost::optional<kova::net::Endpoint>&, const boost::system::error_code&) {
        answered.fetch_add(1, std::memory_order_relaxed);
      };
  const std::string key = "endpoint-id";
  uint64_t issued = 0;
  for (auto _ : state) {
    boost::optional<kova::net::Endpoint> value = resolver.TryGet(key);
    // Copies the key and the value into the closure, because value ends with this iteration while
    // the callback runs later on the loop thread.
    env.dispatcher().Post([cb, key, value] { cb(key, value, boost::system::error_code()); });
    ++issued;
  }
  SpinUntil([&] { return answered.load() == issued; });
  state.SetItemsProcessed(static_cast<int64_t>(issued));
}
BENCHMARK(BM_TryGetAndPost_Floor)->UseRealTime();

// ---- Connection setup ----

enum Kind { kTcp = 0, kUnix = 1, kTlsTcp = 2, kTlsUnix = 3 };
// Indexed by Kind, so the order must match the enum, and the benchmark argument is cast straight
// to Kind: argument 2 becomes kTlsTcp and is labelled "tls_tcp". A new kind needs an entry here, a
// case in both switches and a wider DenseRange.
const char* kKindNames[] = {"tcp", "unix", "tls_tcp", "tls_unix"};

// Times a full connection setup per iteration, from the GetConnection call until its callback
// delivers the connection. Both transports and the listener are made once, before the loop, and
// stay out of the timing.
void BM_Setup_GetConnection(benchmark::State& state) {
  static kova::bench::QuietLogs quiet;
  const Kind kind = static_cast<Kind>(state.range(0));
  state.SetLabel(kKindNames[kind]);
  Side server(1), client(2);
  // The contexts are set before Listen and the first GetConnection, so that they are in place when
  // the first handshake starts. Plain kinds skip this and do not build the certificates.
  if (kind == kTlsTcp || kind == kTlsUnix) {
    server.env.security().default_server_context(Identities().server);
    client.env.security().default_client_context(Identities().client);
  }
  std::string uri;
  // The scheme of the URI is what selects the transport and whether TLS is used; the rest of the
  // function is the same for the four kinds.
  switch (kind) {
    case kTcp:
      uri = "tcp://127.0.0.1:" + std::to_string(kova::testing::FreeLoopbackPort());
      break;
    case kTlsTcp:
      uri = "ssl-tcp://127.0.0.1:" + std::to_string(kova::testing::FreeLoopbackPort());
      break;
    case kUnix:
      uri = "unix://" + UnixPath();
      break;
    case kTlsUnix:
      uri = "ssl-unix://" + UnixPath();
      break;
  }
  const kova::net::Endpoint endpoint(uri);
  server.transport->Listen(endpoint, kova::net::ConnectionOptions(), Quiet(),
                           kova::rpc::TransportInterface::ConnectionCallback());
  for (auto _ : state) {
    std::promise<boost::shared_ptr<kova::rpc::Connection>> made;
    client.transport->GetConnection(endpoint, kova::net::ConnectionOptions(), Quiet(),
                                    [&made](const boost::system::error_code& error,
                                            const boost::shared_ptr<kova::rpc::Connection>& connection) {
                                      // An error is passed on as a null pointer, which the loop
                                      // below turns into a skipped run.
                                      made.set_value(error ? nullptr : connection);
                                    });
    boost::shared_ptr<kova::rpc::Connection> connection = made.get_future().get();
    // Closing and waiting are kept out of the measured time.
    state.PauseTiming();
    if (!connection) {
      state.SkipWithError("connection failed");
      // SkipWithError marks the run as failed but does not leave the loop, so the break is needed.
      break;
    }
    connection->Close(kova::rpc::CLOSE_REASON_CLOSED_BY_USER);
    // Close alone is not enough: while the client still lists the connection, the next
    // GetConnection could find it instead of setting up a new one. Waiting for the server as well
    // keeps its teardown out of the next timed setup.
    SpinUntil([&] {
      return client.transport->EnumerateConnections({}) == 0 && server.transport->EnumerateConnections({}) == 0;
    });
    state.ResumeTiming();
  }
  // Removes the socket file of a UNIX run. The result is ignored, since a TCP run has no such
  // file.
  unlink(endpoint.path.to_string().c_str());
}
BENCHMARK(BM_Setup_GetConnection)->DenseRange(0, 3)->UseRealTime();

// Raw asio: accept (and handshake), read a settings-sized message and answer it.
constexpr size_t kSettingsSize = 48;

// Blocks until all 48 bytes have gone out and 48 have come back; either call throws on an error.
// The content does not matter, because the server returns the bytes without looking at them, but
// the size must equal the session's buffer or one side would keep waiting.
template <class Stream>
void RoundTrip(Stream& stream) {
  char out[kSettingsSize] = {1};
  char in[kSettingsSize];
  asio::write(stream, asio::buffer(out));
  asio::read(stream, asio::buffer(in));
}

// An echo server whose accepts and sessions run on one thread, so its handlers need no locks. The
// client side blocks on the benchmark's own thread.
template <class Proto>
struct RawServer {
  // The work guard keeps io.run() from returning before the first accept is pending. Accept is
  // posted rather than called, so that the acceptor is used on the loop thread from the start.
  explicit RawServer(bool tls) : work(asio::make_work_guard(io)), listener(io), tls(tls) {
    thread = std::thread([this] { io.run(); });
    asio::post(io, [this] { Accept(); });
  }
  // Stopping leaves the pending accept and unfinished sessions unserved; their handlers are
  // destroyed with io. The join has to come before the members go, as the loop thread uses them
  // and a joinable std::thread may not be destroyed.
  ~RawServer() {
    work.reset();
    io.stop();
    thread.join();
  }
  // One accepted connection, kept alive by the shared pointer that each pending handler holds.
  // When the last handler is done, the session is destroyed and its socket closes.
  struct Session : std::enable_shared_from_this<Session> {
    Session(asio::io_context& io, bool tls)
        : socket(io), stream(tls ? new asio::ssl::stream<typename Proto::socket&>(socket, Identities().server->ssl_context())
                                 : nullptr) {}
    void Start() {
      auto self = this->shared_from_this();
      if (stream) {
        stream->async_handshake(asio::ssl::stream_base::server, [self](const boost::system::error_code& ec) {
          if (!ec) self->Echo();
        });
      } else {
        Echo();
      }
    }
    // Reads one whole message, then writes the same buffer back over TLS or the plain socket. The
    // empty write handler still matters: its copy of self keeps the buffer and the socket alive
    // until the write has finished.
    void Echo() {
      auto self = this->shared_from_this();
      auto done = [self](const boost::system::error_code& ec, size_t) {
        if (ec) return;
        auto wrote = [self](const boost::system::error_code&, size_t) {};
        if (self->stream) {
          asio::async_write(*self->stream, asio::buffer(self->buffer), wrote);
        } else {
          asio::async_write(self->socket, asio::buffer(self->buffer), wrote);
        }
      };
      if (stream) {
        asio::async_read(*stream, asio::buffer(buffer), done);
      } else {
        asio::async_read(socket, asio::buffer(buffer), done);
      }
    }
    typename Proto::socket socket;
    // Null for a plain connection, which is how Start and Echo choose their path. It holds a
    // reference to socket, so it must stay declared after it.
    std::unique_ptr<asio::ssl::stream<typename Proto::socket&>> stream;
    char buffer[kSettingsSize];
  };
  // Keeps one session waiting at a time. The handler's copy of the pointer keeps the socket valid
  // during the accept, and after starting the session it calls Accept again for the next client.
  void Accept() {
    auto session = std::make_shared<Session>(io, tls);
    listener.acceptor.async_accept(session->socket, [this, session](const boost::system::error_code& ec) {
      if (ec) return;
      session->Start();
      Accept();
    });
  }
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  kova::bench::Listener<Proto> listener;
  bool tls;
  std::thread thread;
};

// Makes a new socket per iteration and times connect, the handshake if TLS is on, and one round
// trip. The calls are synchronous, so the client's io_context is never run.
template <class Proto>
void RawSetup(benchmark::State& state, bool tls) {
  RawServer<Proto> server(tls);
  asio::io_context io;
  for (auto _ : state) {
    typename Proto::socket socket(io);
    socket.connect(server.listener.Address());
    if (tls) {
      // Wraps the connected socket by reference and ends with this block, before the socket does.
      // The handshake must finish before RoundTrip sends application data.
      asio::ssl::stream<typename Proto::socket&> stream(socket, Identities().client->ssl_context());
      stream.handshake(asio::ssl::stream_base::client);
      RoundTrip(stream);
    } else {
      RoundTrip(socket);
    }
  }
}

void BM_Setup_RawAsio(benchmark::State& state) {
  const Kind kind = static_cast<Kind>(state.range(0));
  state.SetLabel(kKindNames[kind]);
  switch (kind) {
    case kTcp:
      RawSetup<tcp>(state, false);
      break;
    case kUnix:
      RawSetup<stream_protocol>(state, false);
      break;
    case kTlsTcp:
      RawSetup<tcp>(state, true);
      break;
    case kTlsUnix:
      RawSetup<stream_protocol>(state, true);
      break;
  }
}
// The range includes both ends, giving one run per Kind with the same arguments as
// BM_Setup_GetConnection, so the results pair up by label.
BENCHMARK(BM_Setup_RawAsio)->DenseRange(0, 3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
