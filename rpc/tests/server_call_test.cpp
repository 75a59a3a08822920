/*
 * Feeds hand-built envelopes to a server-side call and checks what it sends back, what its handler
 * logged and which status it ends with. A call gets its opening envelope twice: Accept takes it
 * with the remote endpoint and peer, then Receive delivers it as a message. Calls with one request
 * share a handler that belongs to the method, while calls with streamed requests get a handler of
 * their own, so the tests watch handler counts as well as events. Those counters are static and
 * run on across tests, which is why starting values are saved and compared.
 */
#include "rpc/server_call.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rpc/log.h"
#include "rpc/tests/call_harness.h"
#include "testing/log_capture.h"
#include "testing/net/cert_factory.h"
#include "testing/net/tls_identities.h"

namespace kova {
namespace rpc {
namespace {

using kova::testing::CountingHandler;
using kova::testing::LogCapture;
using kova::testing::PeerEnvelope;
using kova::testing::ScopedLogLevel;
using test_harness::Harness;
using Strings = std::vector<std::string>;

std::string P(uint64_t seq, const std::string& payload) { return Harness::Payload(seq, payload); }

// The channel's part: accept the opening envelope, then receive it.
void Open(Harness& h, const KovaRpcMessage& first, const net::PeerAuthentication& peer = net::PeerAuthentication()) {
  // The cast is unchecked, so the harness must have been built with SERVER, as it is wherever Open
  // is used here.
  auto* call = static_cast<server::ServerCall*>(h.call.get());
  call->Accept(first, net::Endpoint("ssl://127.0.0.1:4100"), peer);
  call->Receive(first);
}

// A service answering through the call it was given.
void ReplyWith(const std::string& text, CountingHandler& handler) {
  // The text is captured by value because the lambda runs after this function has returned, when a
  // reference to the argument could dangle.
  handler.on_run = [text](const MethodHandler::Parameters& parameters) {
    auto reply = Harness::Message(9, text);
    parameters.call->Complete(&reply, Status(Status::SUCCESS));
  };
}

TEST(ServerCallTest, OneRequestRunsTheMethodsSharedHandlerOncePerCall) {
  const int handlers_before = CountingHandler::destroyed;
  auto certificate = kova::testing::ToX509Certificate(kova::testing::CertFactory::SelfSigned());
  const net::PeerAuthentication peer(certificate);
  kova::testing::TestServiceMethod method(kova::testing::EchoMethod());
  method.configure = [](CountingHandler& handler) { ReplyWith("r", handler); };
  // Both rounds use the same method but a new channel and call, so a handler made per call would
  // show up as a second one in handlers_made.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    boost::asio::io_context io;
    auto channel = boost::make_shared<kova::testing::RecordingCallChannel>(io);
    boost::intrusive_ptr<server::ServerCall> call = server::MakeServerCall(3, channel, &method);
    auto first = PeerEnvelope(3).Method("ostrim.kova.test.EchoTest/Echo").Header("a", "1").Header("b", "2");
    // Accept must leave the log as it was: empty in round 0, and in round 1 holding just the Run
    // of the first call.
    call->Accept(first.Payload(P(1, "q")).Wire(), net::Endpoint("ssl://127.0.0.1:4100"), peer);
    // Prepare keeps the context and runs nothing.
    EXPECT_EQ(static_cast<size_t>(round), method.log->events.size());
    call->Receive(first.Wire());
    io.restart();
    io.poll();
    EXPECT_EQ(0, call->status().code);
    ASSERT_EQ(1u, channel->sent().size());
    // Complete puts the reply and the status in one envelope, so there is a single entry: sequence
    // 9 with text "r", then status 0.
    EXPECT_EQ("P:9/r S:0", test_harness::EnvelopeText(channel->sent()[0]));
    channel->ReleaseCalls();
  }
  EXPECT_EQ(1, method.handlers_made);
  // One Run per call with the request and the call's context; no status reaches the handler.
  EXPECT_EQ((Strings{"Run:" + P(1, "q"), "Run:" + P(1, "q")}), method.log->events);
  const ServerContext& seen = method.log->contexts.at(0);
  EXPECT_EQ("ssl://127.0.0.1:4100", seen.remote_endpoint().uri);
  // Comparing the raw pointers shows that the context refers to the same certificate object, not
  // to an equal copy.
  EXPECT_EQ(certificate.get(), seen.peer_authentication().certificate().get());
  EXPECT_TRUE(seen.peer_authentication().certificate_sha256_digest());
  EXPECT_EQ("a=1,b=2", method.log->call_context_headers.at(0));
  // The shared handler belongs to the method: no call deleted it.
  EXPECT_EQ(handlers_before, CountingHandler::destroyed.load());
}

TEST(ServerCallTest, ServerStreamingUsesTheOneRequestConsumer) {
  Harness h(SERVER, RMT_SERVER_STREAMING);
  Open(h, PeerEnvelope(7).Payload(P(1, "q")).Wire());
  auto r1 = Harness::Message(1, "a");
  // The test answers in place of the service. Send and Done are separate steps, so two envelopes
  // are expected, unlike the single one that Complete produces.
  h.call->Send(&r1);
  h.call->Done(Status(Status::SUCCESS));
  h.Run();
  EXPECT_EQ((Strings{"Run:" + P(1, "q")}), h.service_method.log->events);
  EXPECT_EQ((Strings{"P:1/a", "S:0"}), h.Sent());
  EXPECT_EQ(0, h.call->status().code);
  EXPECT_FALSE(h.service_method.log->contexts.at(0).peer_authentication().certificate());
}

TEST(ServerCallTest, StreamedRequestsOwnAHandlerForTheWholeCall) {
  const int constructed = CountingHandler::constructed;
  const int destroyed = CountingHandler::destroyed;
  for (RpcMethodType type : {RMT_CLIENT_STREAMING, RMT_BIDI_STREAMING}) {
    SCOPED_TRACE(type);
    {
      Harness h(SERVER, type);
      // The opening envelope already carries the first request. It still arrives through Next,
      // after a Run whose request is empty.
      Open(h, PeerEnvelope(7).Header("a", "1").Payload(P(1, "q1")).Wire());
      h.call->Receive(PeerEnvelope(7).Payload(P(2, "q2")).Wire());
      h.call->Receive(PeerEnvelope(7).WithStatus(0).Wire());
      auto reply = Harness::Message(5, "r");
      h.call->Complete(&reply, Status(Status::SUCCESS));
      h.Run();
      // Run at activation with an empty request, then every request and both statuses.
      EXPECT_EQ((Strings{"Run:", "Next:" + P(1, "q1"), "Next:" + P(2, "q2"), "RemoteStatus:0", "CallStatus:0"}),
                h.service_method.log->events);
      EXPECT_EQ("a=1", h.service_method.log->call_context_headers.at(0));
      EXPECT_EQ((Strings{"P:5/r S:0"}), h.Sent());
      // The call dropped its consumer, which deleted the handler.
      EXPECT_EQ(CountingHandler::constructed.load(), CountingHandler::destroyed.load());
    }
  }
  // Two call types with one handler each make 2, and the same number must have been deleted.
  EXPECT_EQ(2, CountingHandler::constructed - constructed);
  EXPECT_EQ(2, CountingHandler::destroyed - destroyed);
}

TEST(ServerCallTest, HandlerRefusalEndsTheCallWithItsCode) {
  // One type from each kind of handler ownership, shared and per call, so both ways of passing on
  // a refusal are covered.
  for (RpcMethodType type : {RMT_SIMPLE, RMT_CLIENT_STREAMING}) {
    SCOPED_TRACE(type);
    Harness h(SERVER, type);
    h.service_method.configure = [](CountingHandler& handler) { handler.run_answer = Status(Status::NOT_FOUND); };
    Open(h, PeerEnvelope(7).Payload(P(1, "q")).Wire());
    h.Run();
    EXPECT_EQ(Status::NOT_FOUND, h.call->status().code);
    // NOT_FOUND goes out as status 3 with no payload before it.
    EXPECT_EQ((Strings{"S:3"}), h.Sent());
  }
}

TEST(ServerCallTest, IncompleteOpeningHeaderEndsTheCallBeforeTheService) {
  ScopedLogLevel level(library_log_level, log_level::kDebug);
  const int destroyed = CountingHandler::destroyed;
  const int constructed = CountingHandler::constructed;
  for (RpcMethodType type : {RMT_SIMPLE, RMT_SERVER_STREAMING, RMT_CLIENT_STREAMING, RMT_BIDI_STREAMING}) {
    SCOPED_TRACE(type);
    LogCapture logs;
    Harness h(SERVER, type);
    // The null value of "b" is what makes the header incomplete. The envelope also has a valid
    // header, a payload and a final status, so none of these may get the request through to the
    // handler.
    Open(h, PeerEnvelope(7).Header("a", "1").Header("b", nullptr).Payload(P(1, "q")).WithStatus(0).Wire());
    h.Run();
    EXPECT_TRUE(logs.FindTag("errorCode:RPC150").has_value());
    EXPECT_EQ(Status::INTERNAL, h.call->status().code);
    EXPECT_EQ((Strings{"S:12"}), h.Sent());
    // The call ends before a handler is even created, which is stricter than creating one and not
    // running it.
    EXPECT_EQ(0, h.service_method.handlers_made);
    EXPECT_TRUE(h.service_method.log->events.empty());
  }
  EXPECT_EQ(constructed, CountingHandler::constructed.load());
  EXPECT_EQ(destroyed, CountingHandler::destroyed.load());
}

}  // namespace
}  // namespace rpc
}  // namespace kova
