// Fuzz entry point: a server channel of the EchoTest service over a recording connection, fed a
// sequence of peer envelopes decoded from the input (call ids, method names full, short or
// unknown, payloads, statuses including unknown codes, cancel flags, window updates and peer
// offsets) interleaved with runs of its operation queue and closes. Envelopes pass through
// Serialize/Deserialize. Checks: no crash, no leak, and exact receive accounting: every message
// handed to Receive is reported consumed exactly once, and every queued one dequeued once.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <boost/make_shared.hpp>

#include "rpc/log.h"
#include "rpc/rpc_channel_impl.h"
#include "rpc/rpc_service_registry.h"
#include "testing/common/manual_timer_factory.h"
#include "testing/fuzz/fuzz_check.h"
#include "testing/fuzz/fuzz_input.h"
#include "testing/rpc/call_doubles.h"
#include "testing/rpc/channel_harness.h"
#include "testing/rpc/recording_rpc_connection.h"

namespace {

using namespace kova::rpc;
using kova::testing::FuzzInput;
using kova::testing::PeerEnvelope;

class CountingConnection : public kova::testing::RecordingRpcConnection {
 public:
  CountingConnection(kova::TimerFactory& timers, bool global_flag)
      : RecordingRpcConnection(3, timers, ConnectionPriority::Normal), global_flag_(global_flag) {}
  void OnRxMsgQueued() override { ++queued; }
  void OnRxMsgDequeued() override { ++dequeued; }
  void OnRxMsgConsumed(const KovaRpcMessage&) override { ++consumed; }
  bool IsFlowControlGlobalFlagSet() const override { return global_flag_; }
  uint64_t queued = 0;
  uint64_t dequeued = 0;
  uint64_t consumed = 0;

 private:
  const bool global_flag_;
};

class DroppingSink : public kova::LogSink {
 public:
  void Write(const kova::LogRecord&) override {}
};

const char* const kNames[] = {"ostrim.kova.test.EchoTest/Echo", "ostrim.kova.test.EchoTest/Watch",
                              "ostrim.kova.test.EchoTest/Collect", "ostrim.kova.test.EchoTest/Chat",
                              "Echo", "Watch", "Collect", "Chat", "ostrim.kova.test.EchoTest/Nope", "/"};

KovaRpcMessage ReadEnvelope(FuzzInput& in) {
  const uint8_t flags = in.Byte();
  PeerEnvelope envelope(in.Byte() % 8);
  if (flags & 0x01) envelope.Method(kNames[in.Byte() % (sizeof(kNames) / sizeof(kNames[0]))]);
  if (flags & 0x02) {
    // A well-formed request or raw bytes.
    if (in.Byte() & 1) {
      envelope.Payload(kova::testing::RequestBytes(in.Byte(), in.Bytes(24)));
    } else {
      envelope.Payload(in.Bytes(64));
    }
  }
  if (flags & 0x04) envelope.WithStatus(in.Byte());  // unknown codes included
  if (flags & 0x08) envelope.Cancel();
  if (flags & 0x10) envelope.WindowUpdate(static_cast<uint64_t>(in.Byte()) * 16);
  KovaRpcMessage message = envelope.Wire();
  if (flags & 0x20) {
    // A separate window update: no rpc control at all.
    KovaRpcMessage update;
    update.set_stream_byte_offset(static_cast<uint64_t>(in.Byte()) * 32);
    return update;
  }
  return message;
}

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
  static const uint64_t kWindows[] = {0, 64, 1000, 65536};

  kova::testing::ManualTimerFactory timers;
  kova::testing::EchoTestService service;
  auto registry = boost::make_shared<RpcServiceRegistry>(1);
  registry->RegisterService(&service, RpcServiceOptions());
  auto connection = boost::make_shared<CountingConnection>(timers, shape & 0x10);
  uint64_t received = 0;
  {
    RpcChannelOptions options;
    options.flow_control.max_rx_window = kWindows[shape & 3];
    auto channel = boost::make_shared<RpcChannelImpl>("tcp://127.0.0.1:1", "ostrim.kova.test.EchoTest",
                                                      boost::uuids::uuid(), RPC_CHANNEL_SIDE_SERVER, connection,
                                                      registry, boost::shared_ptr<ChannelScheduler>(), timers, options);
    channel->SetRpcVersion(static_cast<ostrim::kova::rpc::RpcVersion>(1 + (shape >> 2) % 3));
    channel->SetPeerFlowControlRequested(shape & 0x20);
    channel->Open();
    auto run = [&channel](size_t max) {
      channel->Process(max);
    };
    for (int steps = 0; !in.empty() && steps < 96; ++steps) {
      switch (in.Byte() % 6) {
        case 0:
        case 1:
        case 2: {
          KovaRpcMessage message = ReadEnvelope(in);
          if (message.has_stream_byte_offset()) channel->SetRemoteByteOffset(message.stream_byte_offset());
          channel->Receive(message);
          ++received;
          break;
        }
        case 3:
          run(1 + in.Byte() % 8);
          break;
        case 4:
          channel->Close(in.Byte() & 1, CLOSE_REASON_CLOSED_BY_REMOTE);
          break;
        case 5:
          channel->ReceiveAckStream();
          break;
      }
      KOVA_FUZZ_CHECK(connection->dequeued <= connection->queued);
      KOVA_FUZZ_CHECK(connection->consumed <= received);
    }
    // Live calls hold the channel: the close releases them, and whatever is still queued runs
    // on a closed channel.
    channel->Close(false, CLOSE_REASON_SHUTDOWN);
    while (channel->Process(100)) {
    }
    connection->UnregisterChannel(channel);
  }
  KOVA_FUZZ_CHECK(connection->queued == connection->dequeued);
  KOVA_FUZZ_CHECK(connection->consumed == received);
  registry->UnregisterService(&service);
  return 0;
}
