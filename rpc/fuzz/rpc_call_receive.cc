// Fuzz entry point: one call, client or server, of any kind, driven by a sequence of peer
// envelopes (payload bytes, status codes including unknown ones, cancel flags, header entries
// with missing keys or values, window updates) interleaved with local operations, over the
// recording channel double. Envelopes pass through Serialize/Deserialize and are delivered
// only while the call is linked, as a channel does. Checks: no crash, no leak, at most one
// CallStatus, nothing sent once the call reached a final state.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>

#include "rpc/detail/call_states.h"
#include "rpc/log.h"
#include "rpc/server_call.h"
#include "test/kova_test.pb.h"
#include "testing/fuzz/fuzz_check.h"
#include "testing/fuzz/fuzz_input.h"
#include "testing/rpc/call_doubles.h"
#include "testing/rpc/recording_call_channel.h"

namespace {

using namespace kova::rpc;
using kova::testing::FuzzInput;
using kova::testing::PeerEnvelope;

PeerEnvelope ReadEnvelope(FuzzInput& in, uint64_t call_id) {
  PeerEnvelope envelope(call_id);
  const uint8_t flags = in.Byte();
  if (flags & 0x01) envelope.Payload(in.Bytes(32));
  if (flags & 0x02) envelope.WithStatus(in.Byte());  // 0-255: unknown codes included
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
  if (flags & 0x10) envelope.WindowUpdate(in.Byte());
  return envelope;
}

class DroppingSink : public kova::LogSink {
 public:
  void Write(const kova::LogRecord&) override {}
};

Status ReadStatus(FuzzInput& in) {
  const uint8_t code = in.Byte();
  return Status(code < 16 ? code : (code < 24 ? 51 + code % 6 : code));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Every log line is formatted (its arguments are part of what is tested) and dropped;
  // KOVA_FUZZ_VERBOSE=1 prints them, every call step of a replayed input.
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
  const RpcMethodType type = static_cast<RpcMethodType>(shape & 3);
  const bool server = shape & 4;
  const bool service_consumer = shape & 8;  // server: the real consumer and handler

  boost::asio::io_context io;
  auto run = [&io] {
    io.restart();
    io.poll();
  };
  {
    auto channel = boost::make_shared<kova::testing::RecordingCallChannel>(io);
    channel->set_short_method_names(shape & 16);
    kova::testing::TestServiceMethod method(kova::testing::TestMethod(type));
    auto consumer = boost::make_shared<kova::testing::RecordingConsumer>();
    boost::intrusive_ptr<RpcCall> call;
    uint64_t call_id = 0;
    if (server) {
      call_id = 5;
      call = server::MakeServerCall(call_id, channel, &method);
      channel->LinkCall(call);
    } else {
      call = channel->NewCall(kova::testing::TestMethod(type));
    }
    KOVA_FUZZ_CHECK(call);
    int callbacks = 0;
    call->SetStatusCallback([&callbacks](const Status&) { ++callbacks; });
    run();

    ClientContext context;
    context.Add("k", "v");
    bool final_seen = false;
    size_t sent_at_final = 0;
    auto request = [&in] {
      ostrim::kova::test::TestRequestMsg message;
      message.set_seq(in.Byte());
      message.set_payload(in.Bytes(16));
      return message;
    };
    for (int steps = 0; !in.empty() && steps < 64; ++steps) {
      switch (in.Byte() % 9) {
        case 0: {
          PeerEnvelope envelope = ReadEnvelope(in, call_id);
          if (channel->linked(call_id)) call->Receive(envelope.Wire());
          break;
        }
        case 1: {
          auto message = request();
          call->Send(&message);
          break;
        }
        case 2: {
          auto message = request();
          call->Complete(&message, ReadStatus(in));
          break;
        }
        case 3:
          call->Done(ReadStatus(in));
          break;
        case 4:
          call->Cancel();
          break;
        case 5:
          run();
          break;
        case 6: {
          PeerEnvelope envelope = ReadEnvelope(in, call_id);
          if (server) {
            if (!channel->linked(call_id)) break;
            KovaRpcMessage first = envelope.Wire();
            if (service_consumer) {
              static_cast<server::ServerCall*>(call.get())
                  ->Accept(first, kova::net::Endpoint("tcp://127.0.0.1:1"), kova::net::PeerAuthentication());
            } else {
              call->RpcCall::Accept(first, consumer, ServerContext());
            }
            call->Receive(first);
          } else {
            call->Start(context, consumer);
          }
          break;
        }
        case 7:
          channel->GoDown();
          break;
        case 8:
          consumer->next_answer = Status(in.Byte() % 3 == 0 ? Status::ABORTED : Status::SUCCESS);
          break;
      }
      KOVA_FUZZ_CHECK(consumer->call_status_count <= 1);
      KOVA_FUZZ_CHECK(callbacks <= 1);
      if (detail::call_states[call->state_id()]->Terminal()) {
        if (!final_seen) {
          final_seen = true;
          sent_at_final = channel->sent_count();
        }
        KOVA_FUZZ_CHECK(channel->sent_count() == sent_at_final);
      }
    }
    run();
    KOVA_FUZZ_CHECK(consumer->call_status_count <= 1);
    KOVA_FUZZ_CHECK(callbacks <= 1);
    if (final_seen) KOVA_FUZZ_CHECK(channel->sent_count() == sent_at_final);
    size_t handler_statuses = 0;
    for (const auto& event : method.log->events) handler_statuses += event.compare(0, 11, "CallStatus:") == 0;
    KOVA_FUZZ_CHECK(handler_statuses <= 1);
    channel->ReleaseCalls();
    call.reset();
    run();
  }
  run();
  return 0;
}
