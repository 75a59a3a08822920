// Channels against their plain baselines, side by side:
// - one-stream streaming throughput through channels, a client-streaming call and both
//   schedulers over the loopback harness (64 B, 1 KiB, 64 KiB; stream flow control off and on)
//   against the same envelopes sent with Connection::Send to a receiver that only counts;
// - unary round trip (p50, p99; 64 B and 1 KiB) through channels, calls and schedulers on both
//   ends, started from the test thread and chained on the client's user thread, against a raw
//   asio request/response of the same frame bytes, over TCP and UNIX;
// - the scheduler's cost per queued operation with 1, 100 and 10 000 active channels on one
//   user dispatcher thread against one Dispatcher::Post per operation.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>
#include <boost/uuid/random_generator.hpp>

#include "bench/detail/null_log_sink.h"
#include "bench/detail/raw_asio_peers.h"
#include "rpc/log.h"
#include "rpc/rpc_channel_impl.h"
#include "rpc/rpc_channel_scheduler.h"
#include "test/kova_test.pb.h"
#include "testing/common/manual_timer_factory.h"
#include "testing/loop_thread.h"
#include "testing/rpc/call_doubles.h"
#include "testing/rpc/channel_harness.h"
#include "testing/rpc/fake_rpc_channel.h"
#include "testing/rpc/recording_rpc_connection.h"
#include "testing/temp_dir_core.h"

namespace {

using boost::asio::ip::tcp;
using boost::asio::local::stream_protocol;
using kova::testing::ChannelHarness;
using kova::testing::ChannelHarnessOptions;
using kova::testing::RpcPairOptions;

// Measures what the channel, call and scheduler layers add to simpler ways of moving the same
// data. The streaming and scheduler benchmarks hand over a batch, then spin in WaitFor until a
// counter on the receiving side reaches the running total, so an iteration covers delivery and not
// just queueing. The unary benchmarks store one duration per call in a vector, which Percentiles
// turns into counters. Sockets, threads and channels are set up inside each benchmark function, so
// nothing carries over between runs, and each function waits for outstanding work before its
// locals are destroyed.
constexpr uint64_t kWindow = 4 << 20;

// Large payloads get small batches to bound the data in flight: 16 messages of 64 KiB are 1 MiB
// and 256 of 1 KiB are 256 KiB, both below the 4 MiB of kWindow.
size_t BatchFor(size_t payload) { return payload >= (64 << 10) ? 16 : 256; }

// Spins with yield instead of blocking, so no sleep or wake-up delay enters the timing. There is
// no timeout: the condition must come true in the end, and it must be readable while other threads
// update it.
void WaitFor(const std::function<bool()>& done) {
  while (!done()) std::this_thread::yield();
}

// Manual timers and disabled keepalive keep timer-driven traffic out of the measurement, and trace
// logging is turned off on both ends so that its cost is not counted.
ChannelHarnessOptions QuietHarness(RpcPairOptions::Kind kind, bool flow_control) {
  ChannelHarnessOptions options;
  options.pair.kind = kind;
  options.pair.manual_timers = true;
  options.pair.client_options.keepalive.enabled = false;
  options.pair.server_options.keepalive.enabled = false;
  options.pair.client_options.rpc_trace_logging = false;
  options.pair.server_options.rpc_trace_logging = false;
  // Sets the window for the service's channels only; ChannelStream sets the same value for the
  // client's channel.
  if (flow_control) options.service.channel.flow_control.max_rx_window = kWindow;
  return options;
}

// A registered stream whose receive only counts.
class CountingReceiver : public kova::testing::FakeRpcChannel {
 public:
  CountingReceiver(const boost::uuids::uuid& id, const boost::shared_ptr<kova::rpc::Connection>& connection)
      : FakeRpcChannel(id, connection) {}
  // Relaxed order is enough because the counter is all the waiting thread reads; no other data is
  // published through it.
  void Receive(const kova::rpc::KovaRpcMessage&) override { count.fetch_add(1, std::memory_order_relaxed); }
  std::atomic<uint64_t> count{0};
};

ostrim::kova::test::TestRequestMsg Request(size_t payload) {
  ostrim::kova::test::TestRequestMsg request;
  request.set_seq(1);
  request.set_payload(std::string(payload, 'q'));
  return request;
}

// Argument 0 is the payload size and argument 1 turns stream flow control on. One call stays open
// for the whole run, so its start and finish lie outside the timed loop.
void ChannelStream(benchmark::State& state) {
  kova::bench::QuietLogs quiet;
  const size_t payload = static_cast<size_t>(state.range(0));
  const bool flow_control = state.range(1) != 0;
  kova::testing::TempDir dir;
  ChannelHarness h(QuietHarness(RpcPairOptions::Kind::kUnix, flow_control), dir.path());
  if (!h.Start()) {
    state.SkipWithError("harness did not start");
    return;
  }
  kova::rpc::RpcChannelOptions options;
  if (flow_control) options.flow_control.max_rx_window = kWindow;
  auto channel = h.OpenClient(options);
  auto consumer = boost::make_shared<kova::testing::WaitingConsumer>();
  auto call = h.StartCall(channel, kova::testing::CollectMethod(), consumer);
  const auto request = Request(payload);
  const size_t batch = BatchFor(payload);
  uint64_t sent = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < batch; ++i) call->Send(&request);
    // A running total, because the service's counter is not reset between iterations: at 1 KiB the
    // third iteration waits for 768 requests.
    sent += batch;
    WaitFor([&] { return h.service.streamed_requests() >= sent; });
  }
  state.SetItemsProcessed(static_cast<int64_t>(sent));
  state.SetBytesProcessed(static_cast<int64_t>(sent * payload));
  // Ends the request stream; the wait that follows lets the call reach its final status before the
  // channel and harness are torn down.
  call->Done(kova::rpc::Status(kova::rpc::Status::SUCCESS));
  consumer->WaitFinal();
}

void ConnectionStream(benchmark::State& state) {
  kova::bench::QuietLogs quiet;
  const size_t payload = static_cast<size_t>(state.range(0));
  kova::testing::TempDir dir;
  ChannelHarness h(QuietHarness(RpcPairOptions::Kind::kUnix, false), dir.path());
  if (!h.Start()) {
    state.SkipWithError("harness did not start");
    return;
  }
  const boost::uuids::uuid id = boost::uuids::random_generator()();
  // The receiver is registered under the same id that each message carries as its stream id, which
  // is how the server connection finds it.
  auto receiver = boost::make_shared<CountingReceiver>(id, h.pair->server);
  h.pair->server->RegisterChannel(receiver);
  // The envelope a call sends: call id, payload flag and the request bytes.
  const auto request = Request(payload);
  // Serialised once before the loop, so the timed part builds and sends envelopes around one
  // shared buffer without encoding the request again.
  const auto bytes = kova::rpc::serialize(request);
  const size_t batch = BatchFor(payload);
  uint64_t sent = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < batch; ++i) {
      kova::rpc::KovaRpcMessage message;
      message.set_stream_id(id);
      message.set_call_id(0);
      message.set_payload(bytes);
      h.pair->client->Send(message, kova::rpc::RPC_STREAM_PRIORITY_NORMAL);
    }
    sent += batch;
    WaitFor([&] { return receiver->count.load() >= sent; });
  }
  state.SetItemsProcessed(static_cast<int64_t>(sent));
  state.SetBytesProcessed(static_cast<int64_t>(sent * payload));
  // Runs after the last wait, when every message sent has been counted.
  h.pair->server->UnregisterChannel(receiver);
}

// Sorts the caller's vector in place and picks samples by index, without interpolation: 200
// samples give indexes 100 and 198. With no samples it sets no counters.
void Percentiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

// Maps an asio protocol to the harness's socket kind. The general form has no body, so a new
// protocol needs its own specialisation.
template <class Proto>
RpcPairOptions::Kind KindOf();
template <>
RpcPairOptions::Kind KindOf<tcp>() {
  return RpcPairOptions::Kind::kTcp;
}
template <>
RpcPairOptions::Kind KindOf<stream_protocol>() {
  return RpcPairOptions::Kind::kUnix;
}

template <class Proto>
void ChannelUnary(benchmark::State& state) {
  kova::bench::QuietLogs quiet;
  const size_t payload = static_cast<size_t>(state.range(0));
  kova::testing::TempDir dir;
  ChannelHarness h(QuietHarness(KindOf<Proto>(), false), dir.path());
  if (!h.Start()) {
    state.SkipWithError("harness did not start");
    return;
  }
  auto channel = h.OpenClient();
  const auto request = Request(payload);
  std::vector<double> micros;
  for (auto _ : state) {
    // The clock starts before the consumer and call are created and stops once this thread has
    // seen the final status, so call setup and the thread's wake-up are both counted.
    const auto start = std::chrono::steady_clock::now();
    auto consumer = boost::make_shared<kova::testing::WaitingConsumer>();
    auto call = h.StartCall(channel, kova::testing::EchoMethod(), consumer);
    call->Send(&request);
    consumer->WaitFinal();
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  Percentiles(state, micros);
}

// Unary calls started one after the other on the client's user thread (the next call from the
// previous call's final status), as a stub running on the user dispatcher would: the test
// thread only waits for a chain of calls, so its wake-ups are not in the per-call figures.
class ChainConsumer : public kova::rpc::MessageConsumer {
 public:
  // State shared by the calls of one chain. Consumers hold it by reference, so it must outlive the
  // last callback. After the first call is posted, the user thread changes left and micros, and
  // the benchmark thread reads micros only after done is set.
  struct Chain {
    boost::shared_ptr<kova::rpc::RpcChannel> channel;
    ostrim::kova::test::TestRequestMsg request;
    size_t left = 0;
    std::vector<double> micros;
    std::promise<void> done;
  };
  // The time is taken at construction, before NewCall, so a sample covers creating, starting and
  // sending the call up to its final status.
  ChainConsumer(Chain& chain) : chain_(chain), start_(std::chrono::steady_clock::now()) {}
  static void StartNext(Chain& chain) {
    auto consumer = boost::make_shared<ChainConsumer>(chain);
    boost::intrusive_ptr<kova::rpc::RpcCall> call = chain.channel->NewCall(kova::testing::EchoMethod());
    call->Start(kova::rpc::ClientContext(), consumer);
    call->Send(&chain.request);
  }
  kova::rpc::Status Prepare(const kova::rpc::BaseContext&) override { return Ok(); }
  kova::rpc::Status Next(const kova::cbyte_array_view&) override { return Ok(); }
  kova::rpc::Status RemoteStatus(const kova::rpc::Status&) override { return Ok(); }
  kova::rpc::Status CallStatus(const kova::rpc::Status&) override {
    // Recorded before the next call starts, so each sample covers one call. The final status alone
    // ends a sample; the reply's content is not looked at.
    chain_.micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start_).count());
    // left counts calls still to finish. With 100, the posted StartNext begins the first call and
    // this branch begins the other 99; the hundredth status sets the promise, exactly once.
    if (--chain_.left == 0) {
      chain_.done.set_value();
    } else {
      StartNext(chain_);
    }
    return Ok();
  }

 private:
  static kova::rpc::Status Ok() { return kova::rpc::Status(kova::rpc::Status::SUCCESS); }
  Chain& chain_;
  const std::chrono::steady_clock::time_point start_;
};

template <class Proto>
void ChannelUnaryOnDispatcher(benchmark::State& state) {
  kova::bench::QuietLogs quiet;
  const size_t payload = static_cast<size_t>(state.range(0));
  kova::testing::TempDir dir;
  ChannelHarness h(QuietHarness(KindOf<Proto>(), false), dir.path());
  if (!h.Start()) {
    state.SkipWithError("harness did not start");
    return;
  }
  constexpr size_t kChain = 100;
  std::vector<double> micros;
  for (auto _ : state) {
    ChainConsumer::Chain chain;
    // Each iteration opens its own channel. That falls into the iteration's time but not into the
    // per-call samples, which start in ChainConsumer.
    chain.channel = h.OpenClient();
    chain.request = Request(payload);
    chain.left = kChain;
    std::future<void> done = chain.done.get_future();
    // The first call is started on the user thread too, so all calls of the chain begin there. The
    // chain must be filled in before this post.
    h.client_side.user.Post([&chain] { ChainConsumer::StartNext(chain); });
    done.get();
    // The promise is set from inside a callback that still runs on the user thread, so the loop is
    // drained before chain is read and goes out of scope.
    h.client_side.user_loop.Drain();
    micros.insert(micros.end(), chain.micros.begin(), chain.micros.end());
    chain.channel->Close(kova::rpc::CLOSE_REASON_CLOSED_BY_USER);
  }
  // An item is one call, not one iteration: 3 iterations count as 300.
  state.SetItemsProcessed(static_cast<int64_t>(micros.size()));
  Percentiles(state, micros);
}

// The request frame of the channel variant, echoed by a raw asio peer.
template <class Proto>
void RawUnary(benchmark::State& state) {
  const size_t payload = static_cast<size_t>(state.range(0));
  kova::rpc::KovaRpcMessage message;
  message.set_stream_id(boost::uuids::random_generator()());
  message.set_call_id(0);
  message.set_method_name("Echo");
  message.set_payload(kova::rpc::serialize(Request(payload)));
  // Framed once, outside the loop: the baseline pays for moving the bytes, not for encoding or
  // parsing them.
  const auto frame = message.Serialize(kova::rpc::RpcFrame::FORMAT_VERSION2);
  std::vector<uint8_t> bytes(frame->data(), frame->data() + frame->size());

  boost::asio::io_context io;
  kova::bench::Listener<Proto> listener(io);
  typename Proto::socket served(io);
  kova::bench::Echo<typename Proto::socket> echo(served, bytes.size());
  // Queued before the loop thread starts, so the accept is already pending when the client
  // connects.
  listener.acceptor.async_accept(served, [&](const boost::system::error_code& ec) {
    if (!ec) echo.Start();
  });
  auto work = boost::asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  // Serves blocking calls only, so it is never run; the client side needs no thread of its own.
  boost::asio::io_context client_io;
  typename Proto::socket socket(client_io);
  socket.connect(listener.Address());
  std::vector<uint8_t> reply(bytes.size());
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    boost::asio::write(socket, boost::asio::buffer(bytes));
    // The peer echoes the frame unchanged, so the reply has the request's length and reading
    // exactly that many bytes completes the round trip.
    boost::asio::read(socket, boost::asio::buffer(reply));
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  Percentiles(state, micros);
  boost::system::error_code ignored;
  socket.close(ignored);
  boost::asio::post(io, [&] { served.close(ignored); });
  work.reset();
  io.stop();
  // The loop thread works on io, served and echo, which are locals here, so it has to end before
  // they are destroyed.
  loop.join();
}

// Keeps large channel counts busy. A batch is the larger of 10000 and 10 per channel: 1 channel
// gets 10000 operations, 100 channels get 100 each, and 10000 channels get 10 each, 100000 in
// total.
constexpr int kOpsPerChannel = 10;

void SchedulerOps(benchmark::State& state) {
  kova::bench::QuietLogs quiet;
  const size_t count = static_cast<size_t>(state.range(0));
  kova::testing::LoopThread loop;
  kova::AsioDispatcher user(loop.io());
  kova::testing::ManualTimerFactory timers;
  auto scheduler = boost::make_shared<kova::rpc::RpcChannelScheduler>(1, user);
  auto registry = boost::make_shared<kova::rpc::RpcServiceRegistry>(1);
  auto connection = kova::testing::RecordingRpcConnection::Create(1, timers);
  std::vector<boost::shared_ptr<kova::rpc::RpcChannelImpl>> channels;
  boost::uuids::random_generator random;
  for (size_t i = 0; i < count; ++i) {
    channels.push_back(boost::make_shared<kova::rpc::RpcChannelImpl>(
        "tcp://127.0.0.1:1", "bench", random(), kova::rpc::RPC_CHANNEL_SIDE_SERVER, connection, registry, scheduler,
        timers, kova::rpc::RpcChannelOptions()));
  }
  std::atomic<uint64_t> ran{0};
  uint64_t queued = 0;
  const size_t per_iteration = std::max<size_t>(10000, count * kOpsPerChannel);
  for (auto _ : state) {
    for (size_t i = 0; i < per_iteration; ++i) {
      // Goes round the channels in turn, so with more than one channel neighbouring operations
      // land on different ones and the scheduler has to switch between them.
      channels[i % count]->Append([&ran] { ran.fetch_add(1, std::memory_order_relaxed); });
    }
    queued += per_iteration;
    WaitFor([&] { return ran.load() >= queued; });
  }
  state.SetItemsProcessed(static_cast<int64_t>(queued));
  // The counter reaches its total inside the last operation, while the loop thread may still be in
  // the code that called it; draining lets that finish before the channels and scheduler are
  // destroyed.
  loop.Drain();
}

// No channels are created: the argument only sets the batch size by the same formula as
// SchedulerOps, so equal arguments compare equal numbers of operations.
void DispatcherPosts(benchmark::State& state) {
  const size_t count = static_cast<size_t>(state.range(0));
  kova::testing::LoopThread loop;
  kova::AsioDispatcher user(loop.io());
  std::atomic<uint64_t> ran{0};
  uint64_t queued = 0;
  const size_t per_iteration = std::max<size_t>(10000, count * kOpsPerChannel);
  for (auto _ : state) {
    for (size_t i = 0; i < per_iteration; ++i) user.Post([&ran] { ran.fetch_add(1, std::memory_order_relaxed); });
    queued += per_iteration;
    WaitFor([&] { return ran.load() >= queued; });
  }
  state.SetItemsProcessed(static_cast<int64_t>(queued));
  loop.Drain();
}

}  // namespace

// Three payload sizes times flow control off and on give six runs. Real time is used because much
// of the work happens on other threads, which this thread's CPU time would miss.
BENCHMARK(ChannelStream)->ArgsProduct({{64, 1024, 64 << 10}, {0, 1}})->UseRealTime();
// ConnectionStream reads only the first argument; the 0 gives its runs the same argument pair as
// the ChannelStream runs without flow control.
BENCHMARK(ConnectionStream)->Args({64, 0})->Args({1024, 0})->Args({64 << 10, 0})->UseRealTime();
BENCHMARK_TEMPLATE(ChannelUnary, tcp)->Arg(64)->Arg(1024)->UseRealTime();
BENCHMARK_TEMPLATE(ChannelUnaryOnDispatcher, tcp)->Arg(64)->Arg(1024)->UseRealTime();
BENCHMARK_TEMPLATE(RawUnary, tcp)->Arg(64)->Arg(1024)->UseRealTime();
BENCHMARK_TEMPLATE(ChannelUnary, stream_protocol)->Arg(64)->Arg(1024)->UseRealTime();
BENCHMARK_TEMPLATE(ChannelUnaryOnDispatcher, stream_protocol)->Arg(64)->Arg(1024)->UseRealTime();
BENCHMARK_TEMPLATE(RawUnary, stream_protocol)->Arg(64)->Arg(1024)->UseRealTime();
BENCHMARK(SchedulerOps)->Arg(1)->Arg(100)->Arg(10000)->UseRealTime();
BENCHMARK(DispatcherPosts)->Arg(1)->Arg(100)->Arg(10000)->UseRealTime();
BENCHMARK_MAIN();
