// Shared harness of the call tests: one call over the recording channel double, a recording
// consumer, the status callback, and compact texts of what the call delivered and sent.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>

#include "rpc/client_call.h"
#include "rpc/server_call.h"
#include "test/kova_test.pb.h"
#include "testing/rpc/call_doubles.h"
#include "testing/rpc/recording_call_channel.h"

namespace kova {
namespace rpc {
namespace test_harness {

using kova::testing::PeerEnvelope;

// Reads the bytes as a request message, also where a test passes response bytes. A message with
// seq 1 and payload "q" gives "1/q"; bytes that do not parse give a marker instead of failing the
// test here.
inline std::string MessageText(const std::string& bytes) {
  ostrim::kova::test::TestRequestMsg message;
  if (!message.ParseFromString(bytes)) return "<unparsable>";
  return std::to_string(message.seq()) + "/" + message.payload();
}

// "M:<method> H:<n> C:<context> P:<seq>/<payload> S:<code> X", parts present only.
inline std::string EnvelopeText(const KovaRpcMessage& message) {
  kova::testing::SentEnvelope d = kova::testing::Describe(message);
  std::vector<std::string> parts;
  if (!d.method.empty()) parts.push_back("M:" + d.method);
  if (d.headers) parts.push_back("H:" + std::to_string(d.headers));
  if (!d.context.empty()) parts.push_back("C:" + d.context);
  if (d.has_payload) parts.push_back("P:" + MessageText(d.payload));
  // -2 stands for an envelope without a status, so a status of 0 still shows up as "S:0".
  if (d.status != -2) parts.push_back("S:" + std::to_string(d.status));
  if (d.cancel) parts.push_back("X");
  std::string text;
  // The separator goes in front of each part but the first, so an envelope with no parts gives an
  // empty text.
  for (const auto& p : parts) text += (text.empty() ? "" : " ") + p;
  return text;
}

// Owns what one call needs and steps it by hand: operations queue work on io, and Run carries it
// out on the test's own thread. The constructor captures this in the status callback, so a Harness
// must stay where it was built.
struct Harness {
  explicit Harness(CallSide side, RpcMethodType type, bool short_names = false)
      : channel(boost::make_shared<kova::testing::RecordingCallChannel>(io)),
        consumer(boost::make_shared<kova::testing::RecordingConsumer>()),
        service_method(kova::testing::TestMethod(type)) {
    channel->set_short_method_names(short_names);
    if (side == CLIENT) {
      call = channel->NewCall(kova::testing::TestMethod(type));
    } else {
      // A client call comes from the channel, but a server call is built here with id 7 and has to
      // be linked to the channel by hand.
      call = server::MakeServerCall(7, channel, &service_method);
      channel->LinkCall(call);
    }
    // Writes into the consumer's event list, so a test can check where the status callback falls
    // among the consumer's events.
    call->SetStatusCallback([this](const Status& status) {
      ++callbacks;
      consumer->events.push_back("Callback:" + std::to_string(status.code));
    });
    context.Add("a", "1");
    context.set_context("c");
    // Work queued by the setup is done before the test body begins.
    Run();
  }

  // The order matters: pending handlers run first, then the channel and the harness give up their
  // references to the call, and the last Run carries out whatever that release queued while io
  // still exists.
  ~Harness() {
    Run();
    channel->ReleaseCalls();
    call.reset();
    Run();
  }

  void Run() {
    // A poll that runs out of work leaves the io_context stopped, and a further poll would then
    // run nothing. restart makes Run usable any number of times.
    io.restart();
    io.poll();
  }
  static ostrim::kova::test::TestRequestMsg Message(uint64_t seq, const std::string& payload) {
    ostrim::kova::test::TestRequestMsg message;
    message.set_seq(seq);
    message.set_payload(payload);
    return message;
  }
  void Start() { call->Start(context, consumer); }
  void Send(uint64_t seq, const std::string& payload) {
    auto message = Message(seq, payload);
    call->Send(&message);
  }
  void Complete(uint64_t seq, const std::string& payload, int32_t code) {
    auto message = Message(seq, payload);
    call->Complete(&message, Status(code));
  }
  void Done(int32_t code) { call->Done(Status(code)); }
  void Cancel() { call->Cancel(); }
  void Peer(const PeerEnvelope& envelope) { call->Receive(envelope.Wire()); }
  // Server: the opening envelope, accepted and then received, as the channel does.
  void Accept(const PeerEnvelope& envelope) {
    KovaRpcMessage first = envelope.Wire();
    // The qualified name calls RpcCall's own Accept without virtual dispatch, whatever the server
    // call's class declares.
    call->RpcCall::Accept(first, consumer, ServerContext(net::Endpoint("tcp://127.0.0.1:4000"), net::PeerAuthentication()));
    call->Receive(first);
  }
  static std::string Payload(uint64_t seq, const std::string& payload) {
    return kova::testing::RequestBytes(seq, payload);
  }

  // The consumer's events with payloads decoded.
  std::vector<std::string> Events() const {
    std::vector<std::string> events;
    for (const auto& e : consumer->events) {
      // The consumer stores the raw payload bytes after the five characters of "Next:", so they
      // are cut off there and decoded; other events pass through unchanged.
      events.push_back(e.compare(0, 5, "Next:") == 0 ? "Next:" + MessageText(e.substr(5)) : e);
    }
    return events;
  }
  std::vector<std::string> Sent() const {
    std::vector<std::string> sent;
    for (const auto& m : channel->sent()) sent.push_back(EnvelopeText(m));
    return sent;
  }

  // Declared first because the channel is built from it, and so destroyed last, after the channel
  // and the call.
  boost::asio::io_context io;
  boost::shared_ptr<kova::testing::RecordingCallChannel> channel;
  boost::shared_ptr<kova::testing::RecordingConsumer> consumer;
  // The server call keeps the address of this member, so it stands before call and is destroyed
  // after it.
  kova::testing::TestServiceMethod service_method;
  boost::intrusive_ptr<RpcCall> call;
  ClientContext context;
  int callbacks = 0;
};

}  // namespace test_harness
}  // namespace rpc
}  // namespace kova
