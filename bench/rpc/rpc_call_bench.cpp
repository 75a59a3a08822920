// Calls against their plain baselines, side by side:
// - one unary exchange between a client call and a server call joined by recording channel
//   doubles on a test-owned loop (start, request, accept, handler reply, response, both final
//   statuses) against protobuf serialise and parse of request and response plus envelope
//   Serialize/Deserialize in version 2 format (two envelopes, and the four of the target);
// - one streamed message each way on a bidirectional call (with and without the double's wire
//   round trip) against Serialize plus Deserialize of the same envelope;
// - pack and unpack of a context with 8 headers against filling, serialising and parsing the
//   same HeadersMsg by hand.
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>

#include "bench/detail/null_log_sink.h"
#include "rpc/async_call.h"
#include "rpc/server_call.h"
#include "test/kova_test.pb.h"
#include "testing/rpc/call_doubles.h"
#include "testing/rpc/recording_call_channel.h"

namespace {

using namespace kova::rpc;
using kova::testing::RecordingCallChannel;
using ostrim::kova::test::TestRequestMsg;
using ostrim::kova::test::TestResponseMsg;

TestRequestMsg Request(size_t size) {
  TestRequestMsg m;
  m.set_seq(1);
  m.set_payload(std::string(size, 'q'));
  return m;
}

class Observer : public CallObserver<TestResponseMsg> {
 public:
  void Next(const TestResponseMsg& m) override { benchmark::DoNotOptimize(m.seq()); }
  void CallStatus(const Status& s) override { done = s.code != Status::NOT_SET; }
  bool done = false;
};

// The generated handler of Echo: parses the request and answers through the call.
class EchoHandler : public MethodHandler {
 public:
  Status Run(const Parameters& p) override {
    TestRequestMsg request;
    if (!request.ParseFromArray(p.request.data(), static_cast<int>(p.request.size()))) return Status(Status::DATA_LOSS);
    TestResponseMsg response;
    response.set_seq(request.seq());
    response.set_payload(request.payload());
    p.call->Complete(&response, Status(Status::SUCCESS));
    return Status(Status::SUCCESS);
  }
  Status Next(const kova::cbyte_array_view&) override { return Status(Status::SUCCESS); }
  Status RemoteStatus(const Status&) override { return Status(Status::SUCCESS); }
  Status CallStatus(const Status&) override { return Status(Status::SUCCESS); }
};

class EchoServiceMethod : public RpcServiceMethod {
 public:
  EchoServiceMethod()
      : RpcServiceMethod("", "", "", "Echo", "ostrim.kova.test.EchoTest/Echo", RMT_SIMPLE, SERVER) {}
  MethodHandler* handler() override { return &handler_; }

 private:
  EchoHandler handler_;
};

struct Pair {
  Pair() : client(boost::make_shared<RecordingCallChannel>(io)), server(boost::make_shared<RecordingCallChannel>(io)) {
    client->set_record_sent(false);
    server->set_record_sent(false);
    // Client envelopes open or reach the server call; server envelopes reach the client call.
    client->set_send_sink([this](const KovaRpcMessage& m) {
      io.post([this, m] {
        if (!server_call || server_call->call_id != m.call_id() || server_call->state_id() >= RpcCall::State::DONE) {
          server_call = server::MakeServerCall(m.call_id(), server, &method);
          server_call->Accept(m, kova::net::Endpoint("tcp://127.0.0.1:1"), kova::net::PeerAuthentication());
        }
        server_call->Receive(m);
      });
    });
    server->set_send_sink([this](const KovaRpcMessage& m) {
      io.post([this, m] {
        if (client_call) client_call->Receive(m);
      });
    });
  }
  ~Pair() {
    io.restart();
    io.poll();
    client->ReleaseCalls();
    server->ReleaseCalls();
    client_call.reset();
    server_call.reset();
  }

  boost::asio::io_context io;
  boost::shared_ptr<RecordingCallChannel> client;
  boost::shared_ptr<RecordingCallChannel> server;
  EchoServiceMethod method;
  boost::intrusive_ptr<RpcCall> client_call;
  boost::intrusive_ptr<server::ServerCall> server_call;
};

void BM_UnaryExchange(benchmark::State& state) {
  kova::bench::QuietLogs quiet;
  Pair pair;
  const TestRequestMsg request = Request(static_cast<size_t>(state.range(0)));
  ClientContext context;
  for (auto _ : state) {
    Observer observer;
    pair.client_call = pair.client->NewCall(kova::testing::EchoMethod());
    pair.client_call->Start(context, boost::make_shared<client::detail::StreamConsumer<TestResponseMsg>>(
                                         &observer, &kova::testing::EchoMethod()));
    pair.client_call->Send(&request);
    while (!observer.done || pair.server_call->status().code == Status::NOT_SET) {
      pair.io.restart();
      pair.io.poll();
    }
  }
}
BENCHMARK(BM_UnaryExchange)->Arg(64)->Arg(1024);

void EnvelopeRoundTrip(const KovaRpcMessage& message) {
  boost::intrusive_ptr<RpcFrame> frame = message.Serialize(RpcFrame::FORMAT_VERSION2);
  KovaRpcMessage back;
  back.Deserialize(frame);
  benchmark::DoNotOptimize(back.payload_size());
}

// The encoding work of one exchange: both messages through protobuf, and `envelopes`
// envelope round trips (request and response envelopes alternating).
void BM_UnaryEncodingBaseline(benchmark::State& state) {
  kova::bench::QuietLogs quiet;
  const TestRequestMsg request = Request(static_cast<size_t>(state.range(0)));
  const int envelopes = static_cast<int>(state.range(1));
  for (auto _ : state) {
    boost::intrusive_ptr<kova::SharedBuffer> request_bytes = serialize(request);
    KovaRpcMessage request_envelope;
    request_envelope.set_call_id(0);
    request_envelope.set_method_name("ostrim.kova.test.EchoTest/Echo");
    request_envelope.set_payload(request_bytes);
    TestRequestMsg parsed_request;
    parsed_request.ParseFromArray(request_bytes->data(), static_cast<int>(request_bytes->size()));
    TestResponseMsg response;
    response.set_seq(parsed_request.seq());
    response.set_payload(parsed_request.payload());
    boost::intrusive_ptr<kova::SharedBuffer> response_bytes = serialize(response);
    KovaRpcMessage response_envelope;
    response_envelope.set_call_id(0);
    response_envelope.set_payload(response_bytes);
    FillStatusMsg(Status(Status::SUCCESS), response_envelope.mutable_rpc_control()->mutable_status());
    for (int i = 0; i < envelopes; ++i) EnvelopeRoundTrip(i % 2 == 0 ? request_envelope : response_envelope);
    TestResponseMsg parsed_response;
    parsed_response.ParseFromArray(response_bytes->data(), static_cast<int>(response_bytes->size()));
    benchmark::DoNotOptimize(parsed_response.seq());
  }
}
BENCHMARK(BM_UnaryEncodingBaseline)->Args({64, 2})->Args({1024, 2})->Args({64, 4})->Args({1024, 4});

class CountingConsumer : public MessageConsumer {
 public:
  Status Prepare(const BaseContext&) override { return Status(Status::SUCCESS); }
  Status Next(const kova::cbyte_array_view& b) override {
    benchmark::DoNotOptimize(b.data());
    ++received;
    return Status(Status::SUCCESS);
  }
  Status RemoteStatus(const Status&) override { return Status(Status::SUCCESS); }
  Status CallStatus(const Status&) override { return Status(Status::SUCCESS); }
  size_t received = 0;
};

// Argument 1: the double passes each sent envelope through Serialize/Deserialize (the baseline's
// work included); 0: the call layer alone, up to the envelope handed to the double.
void BM_BidiOneMessageEachWay(benchmark::State& state) {
  kova::bench::QuietLogs quiet;
  boost::asio::io_context io;
  auto channel = boost::make_shared<RecordingCallChannel>(io);
  channel->set_record_sent(false);
  channel->set_wire_round_trip(state.range(0) != 0);
  auto consumer = boost::make_shared<CountingConsumer>();
  boost::intrusive_ptr<RpcCall> call = channel->NewCall(kova::testing::ChatMethod());
  call->Start(ClientContext(), consumer);
  io.restart();
  io.poll();
  const TestRequestMsg request = Request(64);
  KovaRpcMessage incoming = kova::testing::PeerEnvelope(0).Payload(request.SerializeAsString()).Wire();
  for (auto _ : state) {
    call->Send(&request);
    io.restart();
    io.poll();
    call->Receive(incoming);
  }
  benchmark::DoNotOptimize(consumer->received);
  call->Cancel();
  io.restart();
  io.poll();
  channel->ReleaseCalls();
}
BENCHMARK(BM_BidiOneMessageEachWay)->Arg(1)->Arg(0);

void BM_BidiEnvelopeBaseline(benchmark::State& state) {
  kova::bench::QuietLogs quiet;
  const TestRequestMsg request = Request(64);
  KovaRpcMessage envelope;
  envelope.set_call_id(0);
  envelope.set_payload(serialize(request));
  for (auto _ : state) EnvelopeRoundTrip(envelope);
}
BENCHMARK(BM_BidiEnvelopeBaseline);

ClientContext EightHeaders() {
  ClientContext context;
  for (int i = 0; i < 8; ++i) context.Add("header-" + std::to_string(i), "value-of-header-" + std::to_string(i));
  return context;
}

void BM_ContextPackUnpack(benchmark::State& state) {
  kova::bench::QuietLogs quiet;
  const ClientContext context = EightHeaders();
  std::string wire;
  for (auto _ : state) {
    KovaRpcMessage out;
    context.PackTo(out);
    out.header().SerializeToString(&wire);
    KovaRpcMessage in;
    in.mutable_header()->ParseFromString(wire);
    ServerContext unpacked;
    unpacked.UnpackFrom(in);
    benchmark::DoNotOptimize(unpacked.headers().size());
  }
}
BENCHMARK(BM_ContextPackUnpack);

void BM_HeadersMsgByHand(benchmark::State& state) {
  std::vector<std::pair<std::string, std::string>> headers;
  for (int i = 0; i < 8; ++i) headers.emplace_back("header-" + std::to_string(i), "value-of-header-" + std::to_string(i));
  std::string wire;
  for (auto _ : state) {
    ostrim::kova::rpc::HeadersMsg out;
    for (const auto& h : headers) {
      auto* entry = out.add_header();
      entry->set_key(h.first);
      entry->set_value(h.second);
    }
    out.SerializeToString(&wire);
    ostrim::kova::rpc::HeadersMsg in;
    in.ParseFromString(wire);
    benchmark::DoNotOptimize(in.header_size());
  }
}
BENCHMARK(BM_HeadersMsgByHand);

}  // namespace

BENCHMARK_MAIN();
