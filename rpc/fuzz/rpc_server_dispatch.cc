// Fuzz entry point: server dispatch through generated code. A registry holds the generated
// EchoTest service (the test protocol's implementation) and the rpc package's RpcCliService;
// the input names a method (or one no service has), opens its server call with a peer envelope
// and feeds more envelopes (payload bytes that may not parse, statuses, cancels, headers with
// missing parts) interleaved with the stream going down, over the recording channel double.
// Every payload goes through the generated parsers, handlers and services. Checks: no crash,
// no leak, the call ends exactly once (once the stream is down), every observer a service
// handed out hears the end of its call at most once.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>

#include "ostrim/kova/rpc.kova.pb.h"
#include "rpc/log.h"
#include "rpc/rpc_service_registry.h"
#include "rpc/server_call.h"
#include "testing/fuzz/fuzz_check.h"
#include "testing/fuzz/fuzz_input.h"
#include "testing/rpc/call_doubles.h"
#include "testing/rpc/echo_test_impl.h"
#include "testing/rpc/recording_call_channel.h"

namespace {

using namespace kova::rpc;
using kova::testing::FuzzInput;
using kova::testing::PeerEnvelope;

PeerEnvelope ReadEnvelope(FuzzInput& in, uint64_t call_id) {
  PeerEnvelope envelope(call_id);
  const uint8_t flags = in.Byte();
  if (flags & 0x01) envelope.Payload(in.Bytes(48));
  if (flags & 0x02) envelope.WithStatus(in.Byte());
  if (flags & 0x04) envelope.Cancel();
  if (flags & 0x08) {
    const int count = in.Byte() % 4;
    for (int i = 0; i < count; ++i) {
      const uint8_t presence = in.Byte();
      const std::string key = in.Bytes(4);
      const std::string value = in.Bytes(4);
      envelope.Header(presence & 1 ? key.c_str() : nullptr, presence & 2 ? value.c_str() : nullptr);
    }
  }
  return envelope;
}

// The rpc package's command-line service, answering every query with an empty response.
class CliService : public ostrim::kova::rpc::RpcCliService::Service {
 public:
  void GetConnections(CallContext*, const ostrim::kova::rpc::RpcConnectionsReqMsg&,
                      const boost::intrusive_ptr<CallHandle<ostrim::kova::rpc::RpcConnectionsRspMsg>>& handle) override {
    handle->writer()->Last(ostrim::kova::rpc::RpcConnectionsRspMsg());
  }
  void GetStreams(CallContext*, const ostrim::kova::rpc::RpcStreamsReqMsg&,
                  const boost::intrusive_ptr<CallHandle<ostrim::kova::rpc::RpcStreamsRspMsg>>& handle) override {
    handle->writer()->Last(ostrim::kova::rpc::RpcStreamsRspMsg());
  }
  void GetServices(CallContext*, const ostrim::kova::rpc::RpcServicesReqMsg&,
                   const boost::intrusive_ptr<CallHandle<ostrim::kova::rpc::RpcServicesRspMsg>>& handle) override {
    handle->writer()->Error(AppStatus::NOT_FOUND);
  }
};

const char* const kMethods[] = {
    "ostrim.kova.test.EchoTest/Echo",          "ostrim.kova.test.EchoTest/Watch",
    "ostrim.kova.test.EchoTest/Collect",       "ostrim.kova.test.EchoTest/Chat",
    "ostrim.kova.rpc.RpcCliService/GetConnections", "ostrim.kova.rpc.RpcCliService/GetStreams",
    "ostrim.kova.rpc.RpcCliService/GetServices",    "ostrim.kova.test.EchoTest/Newer",
};

class DroppingSink : public kova::LogSink {
 public:
  void Write(const kova::LogRecord&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool verbose = [] {
    const bool on = std::getenv("KOVA_FUZZ_VERBOSE") != nullptr;
    if (!on) kova::Logger::SetSink(std::make_shared<DroppingSink>());
    kova::Logger::logLevel = kova::log_level::kTrace;
    kova::rpc::library_log_level = kova::log_level::kTrace;
    return on;
  }();
  (void)verbose;
  FuzzInput in(data, size);
  const uint8_t shape = in.Byte();
  const char* name = kMethods[shape % 8];
  const uint64_t call_id = in.Byte();

  kova::testing::EchoTestImpl echo;
  echo.watch_limit = 64;  // keeps one input's work bounded
  CliService cli;
  boost::asio::io_context io;
  auto run = [&io] {
    io.restart();
    io.poll();
  };
  {
    RpcServiceRegistry registry(0);
    registry.RegisterService(&echo, RpcServiceOptions());
    registry.RegisterService(&cli, RpcServiceOptions());
    const RpcServiceRegistry::RegisteredMethod found = registry.FindMethod(name);
    if (!found.method) return 0;  // the channel answers UNIMPLEMENTED itself
    auto channel = boost::make_shared<kova::testing::RecordingCallChannel>(io);
    boost::intrusive_ptr<server::ServerCall> call = server::MakeServerCall(call_id, channel, found.method, found.gate);
    KOVA_FUZZ_CHECK(call);
    int finals = 0;
    call->SetStatusCallback([&finals](const Status&) { ++finals; });
    channel->LinkCall(call);
    run();
    KovaRpcMessage first = ReadEnvelope(in, call_id).Method(name).Wire();
    call->Accept(first, kova::net::Endpoint("tcp://127.0.0.1:1"), kova::net::PeerAuthentication());
    if (channel->linked(call_id)) call->Receive(first);
    run();
    for (int steps = 0; !in.empty() && steps < 64; ++steps) {
      switch (in.Byte() % 4) {
        case 0:
        case 1: {
          PeerEnvelope envelope = ReadEnvelope(in, call_id);
          if (channel->linked(call_id)) call->Receive(envelope.Wire());
          break;
        }
        case 2:
          run();
          break;
        case 3:
          channel->GoDown();
          break;
      }
      KOVA_FUZZ_CHECK(finals <= 1);
      KOVA_FUZZ_CHECK(echo.streams_ended <= 1);
    }
    run();
    // The stream going down ends whatever is still open, exactly once.
    channel->GoDown();
    run();
    KOVA_FUZZ_CHECK(finals == 1);
    KOVA_FUZZ_CHECK(call->status().code != Status::NOT_SET);
    KOVA_FUZZ_CHECK(echo.streams_ended <= 1);
    channel->ReleaseCalls();
    call.reset();
    run();
  }
  return 0;
}
