// The RPC connection's send path against raw asio writing the same frame bytes: stream messages
// per second (100 B payload) and throughput (64 KiB payload) from one connection to a peer that
// only reads, over loopback TCP and UNIX; and the read loop's cost per 1 KiB frame against
// parsing the same byte stream from one large buffer.
#include <benchmark/benchmark.h>

#include <future>
#include <memory>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>
#include <boost/uuid/random_generator.hpp>

#include "bench/detail/null_log_sink.h"
#include "bench/detail/raw_asio_peers.h"
#include "net/connection_options.h"
#include "rpc/log.h"
#include "rpc/rpc_connection.h"
#include "testing/net/memory_connection.h"
#include "testing/net/transport_env.h"
#include "testing/rpc/fake_rpc_channel.h"
#include "testing/rpc/fake_rpc_transport.h"
#include "testing/rpc/rpc_connection_pair.h"

namespace {

using boost::asio::ip::tcp;
using boost::asio::local::stream_protocol;

// Messages per iteration. Handing work to other threads and waiting on a future costs about the
// same for one frame or many, so it is spread over 256 of them. With the 64 KiB payload one
// iteration moves 256 * 65536 bytes, which is 16 MiB.
constexpr int kBatch = 256;

// The reading peer on a loop of its own.
template <class Proto>
struct Peer {
  // The thread is started in the body, after every member is built, so the loop cannot touch a
  // half-made socket or drain. The work guard keeps run() from returning while nothing has been
  // posted yet.
  Peer() : work(boost::asio::make_work_guard(io)), listener(io), socket(io), drain(socket, 1 << 20) {
    thread = std::thread([this] { io.run(); });
  }
  ~Peer() {
    boost::asio::post(io, [this] {
      boost::system::error_code ignored;
      socket.close(ignored);
    });
    work.reset();
    // stop() makes run() return even with an accept or read still pending; resetting the guard
    // alone would leave the join waiting for that operation. The join must finish before the
    // members the thread uses are destroyed.
    io.stop();
    thread.join();
  }
  void Accept() {
    // A promise hands out its future once, so this may be called once per Peer. The future is
    // taken before the post because the handler can fire on the loop thread at any moment
    // afterwards.
    accepted_future = accepted.get_future();
    boost::asio::post(io, [this] {
      listener.acceptor.async_accept(socket, [this](const boost::system::error_code&) { accepted.set_value(); });
    });
  }
  // Blocks until the accept handler has run, so the caller must have connected first. get() uses
  // the future up, which makes this a single call too.
  void WaitAccepted() { accepted_future.get(); }
  // Expects `bytes` more; returns the future that completes when they arrived.
  std::future<void> Expect(size_t bytes) {
    // Replaces the promise of the previous call, so a caller must have waited for that future
    // before asking again. The loop gets a raw pointer to the promise, which stays owned here
    // until the next call.
    signal.reset(new std::promise<void>());
    std::future<void> f = signal->get_future();
    // Posted so that the drain and its socket are used on the loop thread alone.
    boost::asio::post(io, [this, bytes] { drain.Start(bytes, signal.get()); });
    return f;
  }
  // Declared first, and so destroyed last: the guard, acceptor, socket and drain below all refer
  // to it.
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
  kova::bench::Listener<Proto> listener;
  typename Proto::socket socket;
  kova::bench::Drain<typename Proto::socket> drain;
  std::thread thread;
  std::unique_ptr<std::promise<void>> signal;
  std::promise<void> accepted;
  std::future<void> accepted_future;
};

kova::rpc::KovaRpcMessage Message(const boost::uuids::uuid& id, size_t payload) {
  kova::rpc::KovaRpcMessage message;
  message.set_stream_id(id);
  // Filled anew on each call. RpcSend and RawSend both call this inside their timed loops, so the
  // cost weighs on both figures.
  std::vector<uint8_t> bytes(payload, 0x5a);
  message.set_payload(boost::intrusive_ptr<kova::SharedBuffer>(new kova::SharedBuffer(bytes)));
  return message;
}

template <class Proto>
void RpcSend(benchmark::State& state) {
  kova::bench::QuietLogs quiet;
  const size_t payload = static_cast<size_t>(state.range(0));
  Peer<Proto> peer;
  peer.Accept();
  kova::testing::TransportEnv env;
  auto net_connection =
      env.transport()->NewConnection(kova::net::Endpoint(peer.listener.Uri()), kova::net::ConnectionOptions()).get_impl();
  kova::rpc::RpcConnectionOptions options;
  // The peer counts bytes and not frames, so anything sent besides the batch would complete its
  // future too early.
  options.keepalive.enabled = false;
  options.rpc_trace_logging = false;
  auto connection = boost::make_shared<kova::rpc::RpcConnection>(
      1, boost::shared_ptr<kova::rpc::ChannelFactory>(), boost::weak_ptr<kova::rpc::Transport>(), net_connection,
      kova::net::Endpoint(peer.listener.Uri()), kova::rpc::RpcConnection::CONNECTION_TYPE_OUTGOING, options,
      boost::shared_ptr<kova::rpc::RpcMetrics>(), env.dispatcher(), env.dispatcher(), env.timers(), false, false);
  std::promise<void> connected;
  connection->InternalAsyncConnect([&](const boost::system::error_code&) { connected.set_value(); },
                                   [](const boost::system::error_code&) {});
  // Connecting has to finish before WaitAccepted, and before the connection's frame format is used
  // to size the frames.
  connected.get_future().get();
  peer.WaitAccepted();
  const boost::uuids::uuid id = boost::uuids::random_generator()();
  // Measured once on a sample with the same id and payload length as the real messages, in the
  // connection's own format. Too large a size would leave arrived.get() waiting for bytes that
  // never come; too small a size would end the batch early.
  const size_t frame_size = Message(id, payload).Serialize(connection->frame_format())->size();
  for (auto _ : state) {
    // The expectation is set before the first send and awaited after the last, so an iteration
    // ends when the peer has read the whole batch. No more than 256 messages are therefore
    // outstanding, and no backlog carries over into the next iteration.
    std::future<void> arrived = peer.Expect(frame_size * kBatch);
    for (int i = 0; i < kBatch; ++i) {
      kova::rpc::KovaRpcMessage message = Message(id, payload);
      connection->Send(message, kova::rpc::RPC_STREAM_PRIORITY_NORMAL);
    }
    arrived.get();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  // Counts payload only, without frame overhead: 25,600 bytes per iteration for the 100 B case.
  state.SetBytesProcessed(state.iterations() * kBatch * payload);
  connection->Close(kova::rpc::CLOSE_REASON_SHUTDOWN);
  env.RunOnLoop([] {});
}

// The same frames written with async_write, one in flight, on an asio loop of their own.
template <class Proto>
void RawSend(benchmark::State& state) {
  const size_t payload = static_cast<size_t>(state.range(0));
  Peer<Proto> peer;
  peer.Accept();
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  typename Proto::socket socket(io);
  // A blocking connect on this thread is fine here because no asynchronous operation uses the
  // socket yet. From now on the socket is touched on the loop thread.
  socket.connect(peer.listener.Address());
  peer.WaitAccepted();
  const boost::uuids::uuid id = boost::uuids::random_generator()();
  for (auto _ : state) {
    std::future<void> arrived;
    std::promise<void> written;
    size_t frame_size = 0;
    std::vector<boost::intrusive_ptr<kova::rpc::RpcFrame>> frames;
    for (int i = 0; i < kBatch; ++i) {
      // Frames are built and serialised inside the timed loop, so the raw figure includes that
      // work and not just the writes. They share one id and payload length, so the size of the
      // last one stands for all.
      frames.push_back(Message(id, payload).Serialize(kova::rpc::RpcFrame::FORMAT_TENTATIVE));
      frames.back()->Finalize(false);
      frame_size = frames.back()->size();
    }
    arrived = peer.Expect(frame_size * kBatch);
    // Each completion starts the next write, since two async_write operations on one stream must
    // not overlap. next(0) writes frame 0, its handler calls next(1), and so on until next(256)
    // finds no frame left and fulfils the promise.
    std::function<void(size_t)> next = [&](size_t i) {
      if (i == frames.size()) {
        written.set_value();
        return;
      }
      boost::asio::async_write(socket, boost::asio::buffer(frames[i]->data(), frames[i]->size()),
                               [&, i](const boost::system::error_code&, size_t) { next(i + 1); });
    };
    boost::asio::post(io, [&] { next(0); });
    arrived.get();
    // The peer can have every byte before the last write handler has run here. That handler still
    // uses next, frames and written, which are locals of this iteration, so leaving without this
    // wait would destroy them under it.
    written.get_future().get();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * payload);
  // run() returns only when no work is left, so the posted close still runs after the guard is
  // reset and before the join completes.
  boost::asio::post(io, [&] {
    boost::system::error_code ignored;
    socket.close(ignored);
  });
  work.reset();
  loop.join();
}

// The sizes are 100 B and 65,536 B. Wall-clock time is used because the benchmark thread mostly
// waits while other threads do the input and output, so its own CPU time would say little.
BENCHMARK_TEMPLATE(RpcSend, tcp)->Arg(100)->Arg(64 << 10)->UseRealTime();
BENCHMARK_TEMPLATE(RawSend, tcp)->Arg(100)->Arg(64 << 10)->UseRealTime();
BENCHMARK_TEMPLATE(RpcSend, stream_protocol)->Arg(100)->Arg(64 << 10)->UseRealTime();
BENCHMARK_TEMPLATE(RawSend, stream_protocol)->Arg(100)->Arg(64 << 10)->UseRealTime();

// Ping-pong of 100 B messages between two RpcConnections (a channel on the far side echoes)
// against a raw asio echo of the same frame bytes.
void RpcPingPong(benchmark::State& state) {
  kova::bench::QuietLogs quiet;
  kova::testing::RpcPairOptions options;
  options.kind = kova::testing::RpcPairOptions::Kind::kTcp;
  options.manual_timers = false;
  options.client_options.keepalive.enabled = false;
  options.client_options.rpc_trace_logging = false;
  // Copied after the client's settings are changed, so the server side has keepalive and trace
  // logging off as well.
  options.server_options = options.client_options;
  kova::testing::RpcConnectionPair pair(options, "/tmp");
  pair.server_transport->registry().AddService("echo");
  pair.server_factory->set_mode(kova::testing::FakeRpcChannel::Mode::kEcho);
  if (!pair.Start() || !pair.WaitNegotiated()) {
    state.SkipWithError("pair did not start");
    return;
  }
  const boost::uuids::uuid id = boost::uuids::random_generator()();
  auto channel = boost::make_shared<kova::testing::FakeRpcChannel>(id, pair.client,
                                                                   kova::testing::FakeRpcChannel::Mode::kEcho);
  // Registered before the open message goes out, so that a reply on this stream id finds its
  // channel.
  pair.client->RegisterChannel(channel);
  kova::rpc::KovaRpcMessage open;
  open.set_stream_id(id);
  // The name has to match the service added to the server's registry above.
  open.mutable_stream_control()->set_service("echo");
  open.mutable_stream_control()->set_open_stream(true);
  pair.client->Send(open, kova::rpc::RPC_STREAM_PRIORITY_NORMAL);
  // The client's channel would echo too: switch it to holding before the first message.
  channel->set_mode(kova::testing::FakeRpcChannel::Mode::kHold);
  size_t expected = 0;
  for (auto _ : state) {
    kova::rpc::KovaRpcMessage message = Message(id, 100);
    pair.client->Send(message, kova::rpc::RPC_STREAM_PRIORITY_NORMAL);
    // Compared with received_count as a running total, so that count must not fall when
    // DequeueAndConsume takes a message out. Yielding instead of blocking keeps a thread wake-up
    // on this side out of the round trip.
    ++expected;
    while (channel->received_count() < expected) std::this_thread::yield();
    channel->DequeueAndConsume(1);  // keeps the client below the read pause
  }
  state.SetItemsProcessed(state.iterations());
}

void RawPingPong(benchmark::State& state) {
  Peer<tcp> unused;  // same kind of peer thread as the RPC variant
  boost::asio::io_context io;
  kova::bench::Listener<tcp> listener(io);
  tcp::socket server(io);
  kova::bench::Echo<tcp::socket> echo(server, 0);
  auto frame = Message(boost::uuids::random_generator()(), 100).Serialize(kova::rpc::RpcFrame::FORMAT_VERSION2);
  frame->Finalize(false);
  // The echo is built with size 0 because the frame does not exist yet. Resizing here is free of
  // races: the accept handler that starts the echo cannot run until the loop thread is launched
  // below.
  echo.buffer.resize(frame->size());
  listener.acceptor.async_accept(server, [&](const boost::system::error_code& ec) {
    if (!ec) echo.Start();
  });
  auto work = boost::asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  // Never run, because the client uses blocking calls only.
  boost::asio::io_context client_io;
  tcp::socket client(client_io);
  client.connect(listener.Address());
  std::vector<uint8_t> reply(frame->size());
  for (auto _ : state) {
    boost::asio::write(client, boost::asio::buffer(frame->data(), frame->size()));
    // Returns once the reply buffer, sized to one frame, is full, so a round trip is complete
    // before the next write.
    boost::asio::read(client, boost::asio::buffer(reply));
  }
  state.SetItemsProcessed(state.iterations());
  boost::system::error_code ignored;
  client.close(ignored);
  // Closed on the loop thread, where the echo uses the socket. This ends any pending read, so
  // run() can return once the guard is gone.
  boost::asio::post(io, [&] { server.close(ignored); });
  work.reset();
  loop.join();
}

BENCHMARK(RpcPingPong)->UseRealTime();
BENCHMARK(RawPingPong)->UseRealTime();

// A stream of 1 KiB frames read by an accepted connection from the memory connection (header
// read, body read, parse, decode, dispatch to nothing) against walking the same bytes in one
// buffer with the same parse and decode.
std::string FrameStream(int count, const boost::uuids::uuid& id) {
  std::string bytes;
  for (int i = 0; i < count; ++i) {
    auto frame = Message(id, 1024).Serialize(kova::rpc::RpcFrame::FORMAT_TENTATIVE);
    frame->Finalize(false);
    bytes.append(reinterpret_cast<const char*>(frame->data()), frame->size());
  }
  return bytes;
}

void RpcReadLoop(benchmark::State& state) {
  kova::bench::QuietLogs quiet;
  const boost::uuids::uuid id = boost::uuids::random_generator()();
  const std::string stream = FrameStream(kBatch, id);
  // Held here for the whole benchmark, since the connections receive just a weak pointer to it.
  auto transport = boost::make_shared<kova::testing::FakeRpcTransport>();
  // No thread runs this loop. Reads, parsing and dispatch happen on the benchmark thread inside
  // DrainLoop, so plain CPU time covers them.
  boost::asio::io_context io;
  kova::AsioDispatcher dispatcher(io);
  kova::NoopTimerFactory timers;
  for (auto _ : state) {
    // A new pair and connection per iteration, so their set-up and close are in the measured time,
    // spread over 256 frames.
    kova::testing::MemoryConnectionPair pair = kova::testing::MakeMemoryConnectionPair(dispatcher);
    kova::rpc::RpcConnectionOptions options;
    options.keepalive.enabled = false;
    options.rpc_trace_logging = false;
    auto connection = boost::make_shared<kova::rpc::RpcConnection>(
        2, boost::shared_ptr<kova::rpc::ChannelFactory>(), boost::weak_ptr<kova::rpc::Transport>(transport), pair.server,
        kova::net::Endpoint("unix:///bench"), kova::rpc::RpcConnection::CONNECTION_TYPE_ACCEPTED, options,
        boost::shared_ptr<kova::rpc::RpcMetrics>(), dispatcher, dispatcher, timers, false, false);
    // Every frame reaches a channel that keeps it.
    auto channel = boost::make_shared<kova::testing::FakeRpcChannel>(id, connection);
    // Must come before ReadStart: the frames carry this channel's id and are looked up as they
    // arrive.
    connection->RegisterChannel(channel);
    connection->ReadStart();
    pair.client->Write(boost::intrusive_ptr<kova::SharedBuffer>(new kova::SharedBuffer(
                           reinterpret_cast<const uint8_t*>(stream.data()), stream.size())),
                       [](const boost::system::error_code&, size_t) {});
    kova::testing::DrainLoop(io);
    connection->Close(kova::rpc::CLOSE_REASON_SHUTDOWN);
    // Lets work queued by the close run while the connection and the pair still exist.
    kova::testing::DrainLoop(io);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BufferParse(benchmark::State& state) {
  const std::string stream = FrameStream(kBatch, boost::uuids::random_generator()());
  for (auto _ : state) {
    size_t offset = 0;
    while (offset < stream.size()) {
      // The format is left undefined because it is learned from the header bytes copied in next.
      auto frame = kova::rpc::RpcFrame::Allocate(kova::rpc::RpcFrame::FORMAT_UNDEFINED);
      frame->PrepareToReadHeader();
      std::memcpy(frame->header_view.data(), stream.data() + offset, 24);
      // The order matters: the body view gets its size from the header, so the 24 header bytes
      // must be in place before this call and the body can be copied only after it.
      frame->PrepareToReadBody();
      std::memcpy(frame->body_view.data(), stream.data() + offset + 24, frame->body_view.size());
      frame->ParseBody();
      kova::rpc::KovaRpcMessage message;
      benchmark::DoNotOptimize(message.Deserialize(frame));
      // Steps over one header and one body, so the next frame starts right there. The loop ends
      // when the offset reaches the end of the stream.
      offset += 24 + frame->body_view.size();
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// The time shown is for one iteration of 256 frames, so divide by 256 for the cost per frame.
BENCHMARK(RpcReadLoop)->Unit(benchmark::kMicrosecond);
BENCHMARK(BufferParse)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
