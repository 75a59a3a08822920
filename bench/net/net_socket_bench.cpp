// The plain stream sockets and the TCP acceptor against raw asio code doing the same work on
// the same loop: bulk throughput over TCP and UNIX (64 KiB writes), 64-byte ping-pong, accept
// rate and close latency. The receiving or echoing peer is raw asio in both variants.
#include <benchmark/benchmark.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>

#include "bench/detail/null_log_sink.h"
#include "bench/detail/raw_asio_peers.h"
#include "common/timer.h"
#include "net/callback_count.h"
#include "net/stream_acceptor_impl.h"
#include "net/stream_socket_impl.h"

namespace {

using boost::asio::ip::tcp;
using boost::asio::local::stream_protocol;
using error_code = boost::system::error_code;
using kova::bench::Drain;
using kova::bench::Echo;
using kova::bench::TcpUri;

// Both bulk variants hand this same block size to the socket on each write, so neither gains from
// larger or fewer calls.
constexpr size_t kChunk = 64 << 10;
// Has to stay a multiple of kChunk: Sender subtracts full chunks from an unsigned count and stops
// only at exactly zero. Here 2^30 / 2^16 gives 16384 writes per iteration.
constexpr size_t kBulk = size_t(1) << 30;

// One event loop on its own thread for both ends, with log messages made but not written.
struct Loop {
  kova::bench::QuietLogs quiet;  // first: in place before the loop thread starts
  // The work guard keeps io.run() from returning while no handler is queued. The thread starts in
  // the last step of this list, and io and work are declared ahead of it, so both exist by the
  // time it runs.
  Loop() : work(boost::asio::make_work_guard(io)), thread([this] { io.run(); }) {}
  ~Loop() {
    work.reset();
    // stop() makes run() return without finishing what is still queued, so a benchmark that needs
    // its close handlers to run must flush them with an empty Run before the Loop goes away.
    io.stop();
    // Joined before the members are destroyed, because the thread is still inside io.run() until
    // then.
    thread.join();
  }
  // Runs `fn` on the loop thread and blocks until it has returned, which is why capturing locals
  // by reference works here. Calling it from the loop thread itself would deadlock: the posted
  // task could not start while its caller waits.
  template <class F>
  void Run(F fn) {
    std::promise<void> done;
    boost::asio::post(io, [&] {
      fn();
      done.set_value();
    });
    done.get_future().get();
  }
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
  std::thread thread;
  kova::AsioTimerFactory timers{io};
};

// Writes `total` bytes in chunks through `write(buffer, handler)`, the caller counting each down.
template <class Write>
struct Sender {
  Sender(Write w, std::shared_ptr<kova::net::CallbackCount> c) : write(std::move(w)), count(std::move(c)) {}
  void Start(size_t total) {
    left = total;
    Next();
  }
  // Keeps one write in flight at a time. The completion handler lowers `left` and calls Next
  // again, so the chain goes 16384 steps for 1 GiB and ends when `left` reaches 0.
  void Next() {
    if (left == 0) return;
    // The same unchanging chunk is sent each time, so nothing is filled or allocated for the
    // payload inside the timing. The buffer only points into `chunk`, so the Sender must outlive
    // the write.
    write(boost::asio::buffer(static_cast<const void*>(chunk.data()), kChunk), [this](const error_code& ec, size_t n) {
      // Pairs with a cb_requested made on the requesting side: the raw write lambda calls it
      // itself, while the Kova variant gives this same count object to the socket as
      // `callback_count`.
      count->cb_invoked("write");
      if (ec) return;
      left -= n;
      Next();
    });
  }
  // A copy of the caller's lambda. That lambda captures by reference, so the copy still writes to
  // the caller's socket, which has to outlive the Sender.
  Write write;
  std::shared_ptr<kova::net::CallbackCount> count;
  std::vector<uint8_t> chunk = std::vector<uint8_t>(kChunk, 0x5a);
  size_t left = 0;
};

// The raw end's listener and its accepted socket.
template <class Proto>
struct Pair : kova::bench::Listener<Proto> {
  // `server` starts out unopened on the same loop; a later acceptor.accept(server) gives it its
  // connection.
  explicit Pair(boost::asio::io_context& io) : kova::bench::Listener<Proto>(io), server(io) {}
  typename Proto::socket server;
};

// Sends 1 GiB per iteration through `write` while the raw end drains it.
template <class Socket, class Write>
void RunBulk(benchmark::State& state, Loop& loop, Socket& server, Write& write,
             const std::shared_ptr<kova::net::CallbackCount>& count) {
  // Sender and drain are built once, ahead of the timed loop, and restarted in each iteration, so
  // allocating the sender's chunk is not measured.
  Sender<Write> sender(write, count);
  Drain<Socket> drain(server, kChunk * 4);
  for (auto _ : state) {
    std::promise<void> done;
    loop.Run([&] {
      // The drain starts first, and it alone gets the promise: an iteration ends when the
      // receiving side reports its 1 GiB, not when the last write has been handed to the kernel.
      drain.Start(kBulk, &done);
      sender.Start(kBulk);
    });
    done.get_future().get();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulk));
}

// Our socket, connected to the pair's listener, whose accepted end becomes `pair.server`.
template <class Proto>
boost::shared_ptr<kova::net::StreamSocketImpl<Proto>> ConnectKova(Loop& loop, Pair<Proto>& pair,
                                                                   const std::shared_ptr<kova::net::CallbackCount>& count) {
  // The boolean is false for the sockets that connect or are merely opened here, and true for the
  // ones KovaAcceptLoop passes to its acceptor.
  auto client = boost::make_shared<kova::net::StreamSocketImpl<Proto>>(1, kova::net::Endpoint(pair.Uri()), false,
                                                                     loop.io, loop.timers);
  client->callback_count = count;
  std::promise<void> connected;
  // Must be started before the blocking accept below. The loop thread drives the connect while the
  // calling thread sits in accept, and the future then waits for the client's own completion
  // handler.
  client->async_connect(kova::net::Endpoint(pair.Uri()), [&](const error_code&) { connected.set_value(); }, boost::none);
  pair.acceptor.accept(pair.server);
  connected.get_future().get();
  return client;
}

template <class Proto>
void BulkKova(benchmark::State& state) {
  // Declared first so that it is destroyed last: the sockets and the listener below refer to its
  // io_context.
  Loop loop;
  Pair<Proto> pair(loop.io);
  auto count = std::make_shared<kova::net::CallbackCount>();
  auto client = ConnectKova(loop, pair, count);
  // Takes the handler as an IoHandler, just as the raw lambda does, so both variants pay for the
  // same conversion of Sender's lambda.
  auto write = [&](boost::asio::const_buffers_1 b, const kova::net::StreamSocket::IoHandler& h) {
    client->async_write(b, h);
  };
  RunBulk(state, loop, pair.server, write, count);
  loop.Run([&] { client->async_close(false); });
  // An empty task queued behind whatever the close has posted to the loop. Once it returns, those
  // earlier tasks have run and the locals they may refer to can go.
  loop.Run([] {});
}

template <class Proto>
void BulkRaw(benchmark::State& state) {
  Loop loop;
  Pair<Proto> pair(loop.io);
  auto count = std::make_shared<kova::net::CallbackCount>();
  typename Proto::socket client(loop.io);
  // A blocking connect works before accept is called because the listener's backlog completes the
  // connection in the kernel.
  client.connect(pair.Address());
  pair.acceptor.accept(pair.server);
  auto write = [&](boost::asio::const_buffers_1 b, const kova::net::StreamSocket::IoHandler& h) {
    // Does by hand the callback accounting that belongs to the request, so that the cb_invoked in
    // Sender has its counterpart in the raw variant too.
    count->cb_requested("write");
    // The composed async_write repeats partial writes until the whole buffer is out, so on success
    // the handler sees all 65536 bytes.
    boost::asio::async_write(client, b, h);
  };
  RunBulk(state, loop, pair.server, write, count);
  loop.Run([&] { client.close(); });
}

void BM_TcpBulk_Kova(benchmark::State& state) { BulkKova<tcp>(state); }
void BM_TcpBulk_RawAsio(benchmark::State& state) { BulkRaw<tcp>(state); }
void BM_UnixBulk_Kova(benchmark::State& state) { BulkKova<stream_protocol>(state); }
void BM_UnixBulk_RawAsio(benchmark::State& state) { BulkRaw<stream_protocol>(state); }
// The first bulk transfer of a process runs slower (the kernel sizes its socket buffers); this
// one absorbs it so that the pairs below compare like with like.
void BM_Warmup_TcpBulk(benchmark::State& state) { BulkRaw<tcp>(state); }
// Benchmarks run in the order they are registered, so this has to stay the first one to do its job
// for the others.
BENCHMARK(BM_Warmup_TcpBulk)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
// Real time is used because the transfer happens on the loop thread while the measured thread
// mostly sleeps on a future. Three iterations move 3 GiB.
BENCHMARK(BM_TcpBulk_Kova)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_TcpBulk_RawAsio)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_UnixBulk_Kova)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_UnixBulk_RawAsio)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

constexpr int kRoundTrips = 10000;

// Client side of a ping-pong: write 64 bytes, read 64 bytes back, `rounds` times.
template <class Write, class Read>
struct PingPong {
  PingPong(Write w, Read r, std::shared_ptr<kova::net::CallbackCount> c)
      : write(std::move(w)), read(std::move(r)), count(std::move(c)) {}
  // `rounds` must be at least 1, since the count is lowered after a round and then compared with
  // zero. The promise has to live until the last round signals it.
  void Start(int rounds, std::promise<void>* signal) {
    left = rounds;
    done = signal;
    Round();
  }
  // The read is requested only after the write has completed, and the next round only after the
  // read, so one message is under way at a time. With rounds = 2, `left` goes 2, 1, 0 and the
  // signal follows the second reply.
  void Round() {
    write(boost::asio::buffer(static_cast<const void*>(out.data()), out.size()), [this](const error_code& ec, size_t) {
      count->cb_invoked("write");
      if (ec) return;
      read(boost::asio::buffer(in), [this](const error_code& ec2, size_t) {
        count->cb_invoked("read");
        if (ec2) return;
        if (--left == 0) {
          // The last thing done in the chain: the waiting thread may leave the iteration and
          // destroy the promise once it is signalled.
          done->set_value();
          return;
        }
        Round();
      });
    });
  }
  Write write;
  Read read;
  std::shared_ptr<kova::net::CallbackCount> count;
  std::vector<uint8_t> out = std::vector<uint8_t>(64, 1);
  std::vector<uint8_t> in = std::vector<uint8_t>(64);
  int left = 0;
  std::promise<void>* done = nullptr;
};

// `kRoundTrips` round trips per iteration through `write` and `read` against the raw echo.
template <class Write, class Read>
void RunPingPong(benchmark::State& state, Loop& loop, Write& write, Read& read,
                 const std::shared_ptr<kova::net::CallbackCount>& count) {
  PingPong<Write, Read> ping(write, read, count);
  for (auto _ : state) {
    std::promise<void> done;
    loop.Run([&] { ping.Start(kRoundTrips, &done); });
    done.get_future().get();
  }
  state.SetItemsProcessed(state.iterations() * kRoundTrips);
}

void BM_TcpPingPong_Kova(benchmark::State& state) {
  Loop loop;
  Pair<tcp> pair(loop.io);
  auto count = std::make_shared<kova::net::CallbackCount>();
  auto client = ConnectKova(loop, pair, count);
  // Nagle's algorithm is switched off on both ends; otherwise a small message could be held back
  // until earlier data is acknowledged, and the timing would show that wait.
  pair.server.set_option(tcp::no_delay(true));
  client->socket_impl()->set_option(tcp::no_delay(true));
  Echo<tcp::socket> echo(pair.server, 64);
  // Started once, before the first ping, and left running for all iterations.
  loop.Run([&] { echo.Start(); });
  auto write = [&](boost::asio::const_buffers_1 b, const kova::net::StreamSocket::IoHandler& h) { client->async_write(b, h); };
  auto read = [&](boost::asio::mutable_buffers_1 b, const kova::net::StreamSocket::IoHandler& h) {
    // Full mode is the counterpart of asio's async_read in the raw variant, which completes only
    // with all 64 bytes; PingPong counts one round per read callback.
    client->async_read(b, h, kova::net::SocketReadMode::Full);
  };
  RunPingPong(state, loop, write, read, count);
  loop.Run([&] { client->async_close(false); });
  loop.Run([] {});
}

void BM_TcpPingPong_RawAsio(benchmark::State& state) {
  Loop loop;
  Pair<tcp> pair(loop.io);
  auto count = std::make_shared<kova::net::CallbackCount>();
  tcp::socket client(loop.io);
  client.connect(pair.Address());
  pair.acceptor.accept(pair.server);
  pair.server.set_option(tcp::no_delay(true));
  client.set_option(tcp::no_delay(true));
  Echo<tcp::socket> echo(pair.server, 64);
  loop.Run([&] { echo.Start(); });
  auto write = [&](boost::asio::const_buffers_1 b, const kova::net::StreamSocket::IoHandler& h) {
    count->cb_requested("write");
    boost::asio::async_write(client, b, h);
  };
  auto read = [&](boost::asio::mutable_buffers_1 b, const kova::net::StreamSocket::IoHandler& h) {
    // Reads are accounted for as well as writes, matching the two cb_invoked calls in each round.
    count->cb_requested("read");
    boost::asio::async_read(client, b, h);
  };
  RunPingPong(state, loop, write, read, count);
  loop.Run([&] { client.close(); });
}
BENCHMARK(BM_TcpPingPong_Kova)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TcpPingPong_RawAsio)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int kAccepts = 2000;

// Connect + accept + close, `kAccepts` times, one at a time, all on the loop. `Derived::One`
// starts one accept and one connect, each of which ends in Step.
template <class Derived>
struct AcceptLoopBase {
  explicit AcceptLoopBase(Loop& l) : loop(l), client(l.io) {}
  void Start(int n, std::promise<void>* signal) {
    left = n;
    done = signal;
    Next();
  }
  void Next() {
    // One completion is expected from the accept and one from the connect, in either order. It is
    // set before either is started.
    pending = 2;
    static_cast<Derived*>(this)->One();
    // The same client object serves each round: Step closes it, and asio's async_connect opens a
    // closed socket again by itself.
    client.async_connect(address, [this](const error_code&) { Step(); });
  }
  void Step() {
    // The first of the two completions takes `pending` from 2 to 1 and leaves; the second takes it
    // to 0 and ends the round, when neither operation is using the client any more.
    if (--pending != 0) return;
    // Reset instead of an orderly close: thousands of TIME_WAIT ends would use up the
    // loopback's ephemeral ports.
    error_code ignored;
    client.set_option(boost::asio::socket_base::linger(true, 0), ignored);
    client.close();
    if (--left == 0) {
      done->set_value();
      return;
    }
    Next();
  }
  Loop& loop;
  tcp::socket client;
  tcp::endpoint address;
  int pending = 0;
  int left = 0;
  std::promise<void>* done = nullptr;
};

struct KovaAcceptLoop : AcceptLoopBase<KovaAcceptLoop> {
  explicit KovaAcceptLoop(Loop& l)
      : AcceptLoopBase(l),
        acceptor(boost::make_shared<kova::net::StreamAcceptorImpl<tcp>>(
            l.io, kova::net::Endpoint(std::string("tcp://127.0.0.1:0")),
            kova::net::StreamAcceptorImpl<tcp>::DesiredState::Init, kova::net::AcceptorOptions())) {
    // The order is that of the system calls. The URI asks for port 0, so the kernel picks a free
    // port, and the real number can be read only after bind.
    acceptor->open();
    acceptor->bind();
    acceptor->listen();
    address = acceptor->acceptor_impl()->local_endpoint();
    uri = kova::net::Endpoint(TcpUri(address.port()));
  }
  ~KovaAcceptLoop() {
    // Runs while `acceptor` is still a live member, on the loop thread; the empty task after it
    // lets work posted by the close finish before the members go.
    loop.Run([this] { acceptor->async_close(); });
    loop.Run([] {});
  }
  void One() {
    auto socket = boost::make_shared<kova::net::StreamSocketImpl<tcp>>(++id, uri, true, loop.io, loop.timers);
    // The handler's copy of `socket` keeps the new object alive until the accept completes, as One
    // itself returns at once.
    acceptor->async_accept(socket, {}, [this, socket](const error_code&) {
      socket->async_close(false);
      Step();
    }, boost::none);
  }
  boost::shared_ptr<kova::net::StreamAcceptorImpl<tcp>> acceptor;
  kova::net::Endpoint uri;
  uint32_t id = 0;
};

struct RawAcceptLoop : AcceptLoopBase<RawAcceptLoop> {
  // This acceptor constructor opens, binds and listens in one call; port 0 again leaves the choice
  // to the kernel, so the address is read back afterwards.
  explicit RawAcceptLoop(Loop& l) : AcceptLoopBase(l), acceptor(l.io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {
    address = acceptor.local_endpoint();
  }
  ~RawAcceptLoop() {
    loop.Run([this] { acceptor.close(); });
  }
  void One() {
    auto socket = std::make_shared<tcp::socket>(loop.io);
    acceptor.async_accept(*socket, [this, socket](const error_code&) {
      // The close goes through the loop once more instead of happening in place, and the captured
      // pointer keeps the socket alive until then.
      boost::asio::post(loop.io, [socket] { socket->close(); });
      Step();
    });
  }
  tcp::acceptor acceptor;
};

template <class AcceptLoop>
void AcceptRate(benchmark::State& state) {
  Loop loop;
  // The listener is set up once outside the timing and reused; only the 2000 rounds per iteration
  // are measured.
  AcceptLoop accepting(loop);
  for (auto _ : state) {
    std::promise<void> done;
    loop.Run([&] { accepting.Start(kAccepts, &done); });
    done.get_future().get();
  }
  state.SetItemsProcessed(state.iterations() * kAccepts);
}
void BM_TcpAccept_Kova(benchmark::State& state) { AcceptRate<KovaAcceptLoop>(state); }
void BM_TcpAccept_RawAsio(benchmark::State& state) { AcceptRate<RawAcceptLoop>(state); }
BENCHMARK(BM_TcpAccept_Kova)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TcpAccept_RawAsio)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int kCloses = 1000;

// Close latency without outstanding callbacks: opened sockets are made outside the timing, then
// each is closed with one hop through the loop. `make` builds a batch, `close` starts one close.
template <class Make, class Close>
void CloseBatches(benchmark::State& state, Loop& loop, Make make, Close close) {
  for (auto _ : state) {
    state.PauseTiming();
    auto sockets = make();
    state.ResumeTiming();
    std::promise<void> done;
    loop.Run([&] {
      for (auto& s : sockets) close(s);
      // Posted after the 1000 closes have been started, so on this single-threaded loop it runs
      // behind the tasks they posted, and the signal means those have run.
      boost::asio::post(loop.io, [&] { done.set_value(); });
    });
    done.get_future().get();
    // Destroying the batch is kept out of the timing, like building it.
    state.PauseTiming();
    sockets.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kCloses);
}

void BM_Close_Kova(benchmark::State& state) {
  Loop loop;
  auto count = std::make_shared<kova::net::CallbackCount>();
  // Nothing needs to listen on this port, as the sockets are opened but never connected.
  const kova::net::Endpoint uri(std::string("tcp://127.0.0.1:9"));
  using Socket = boost::shared_ptr<kova::net::StreamSocketImpl<tcp>>;
  CloseBatches(
      state, loop,
      [&] {
        std::vector<Socket> sockets;
        for (int i = 0; i < kCloses; ++i) {
          sockets.push_back(boost::make_shared<kova::net::StreamSocketImpl<tcp>>(i, uri, false, loop.io, loop.timers));
          sockets.back()->callback_count = count;
          sockets.back()->open(uri);
        }
        return sockets;
      },
      [](const Socket& s) { s->async_close(false); });
}

void BM_Close_RawAsio(benchmark::State& state) {
  Loop loop;
  using Socket = std::shared_ptr<tcp::socket>;
  CloseBatches(
      state, loop,
      [&] {
        std::vector<Socket> sockets;
        for (int i = 0; i < kCloses; ++i) {
          sockets.push_back(std::make_shared<tcp::socket>(loop.io));
          // Opening creates a real descriptor, so that the close has kernel work to do.
          sockets.back()->open(tcp::v4());
        }
        return sockets;
      },
      [&](const Socket& s) {
        // Cancel at once, close one task later; the lambda's copy of `s` holds the socket until
        // that task has run.
        s->cancel();
        boost::asio::post(loop.io, [s] { s->close(); });
      });
}
BENCHMARK(BM_Close_Kova)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Close_RawAsio)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
