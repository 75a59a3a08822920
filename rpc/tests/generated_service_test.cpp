// The plugin's output over the call layer: method records and descriptors, server calls
// dispatched from a registry lookup through generated handlers to a service object, and
// client calls made through generated stubs on the recording channel.
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>
#include <boost/optional.hpp>
#include <gtest/gtest.h>

#include "ostrim/kova/net.kova.pb.h"
#include "ostrim/kova/rpc.kova.pb.h"
#include "rpc/async_call.h"
#include "rpc/log.h"
#include "rpc/rpc_service_registry.h"
#include "rpc/server_call.h"
#include "rpc/tests/call_harness.h"
#include "test/kova_empty_test.kova.pb.h"
#include "test/kova_shapes_test.kova.pb.h"
#include "test/kova_test.kova.pb.h"
#include "testing/log_capture.h"
#include "testing/rpc/call_doubles.h"
#include "testing/rpc/recording_call_channel.h"

namespace kova {
namespace rpc {
namespace {

using kova::testing::LogCapture;
using kova::testing::PeerEnvelope;
using kova::testing::ScopedLogLevel;
using ostrim::kova::test::EchoTest;
using ostrim::kova::test::TestRequestMsg;
using ostrim::kova::test::TestResponseMsg;
using Strings = std::vector<std::string>;

TestRequestMsg Request(uint64_t seq, const std::string& payload) {
  TestRequestMsg message;
  message.set_seq(seq);
  message.set_payload(payload);
  return message;
}

TestResponseMsg Response(uint64_t seq, const std::string& payload) {
  TestResponseMsg message;
  message.set_seq(seq);
  message.set_payload(payload);
  return message;
}

// The serialized bytes of a request, as a client would put them into an envelope's payload.
std::string Wire(uint64_t seq, const std::string& payload) { return Request(seq, payload).SerializeAsString(); }

// What one method should look like: its client record, reached through the generated accessor, and
// the call type each side derives from it.
struct RecordCase {
  const RpcMethod& (*client)();
  const char* name;
  RpcMethodType type;
  CallType client_call;
  CallType server_call;
};

TEST(GeneratedServiceTest, RecordsAndDescriptorsNameEveryMethodOnBothSides) {
  const RecordCase cases[] = {
      {&EchoTest::method_Echo, "Echo", RMT_SIMPLE, UNARY, UNARY},
      {&EchoTest::method_Watch, "Watch", RMT_SERVER_STREAMING, IN_STREAM, OUT_STREAM},
      {&EchoTest::method_Collect, "Collect", RMT_CLIENT_STREAMING, OUT_STREAM, IN_STREAM},
      {&EchoTest::method_Chat, "Chat", RMT_BIDI_STREAMING, BIDI_STREAM, BIDI_STREAM},
  };
  // The descriptor is reached through a service object, so the test needs a concrete class. Its
  // handlers are empty because no call is made here.
  struct Impl : EchoTest::Service {
    void Echo(CallContext*, const TestRequestMsg&, const boost::intrusive_ptr<CallHandle<TestResponseMsg>>&) override {}
    void Watch(CallContext*, const TestRequestMsg&, const boost::intrusive_ptr<CallHandle<TestResponseMsg>>&) override {}
    CallObserver<TestRequestMsg>* Collect(CallContext*, const boost::intrusive_ptr<CallHandle<TestResponseMsg>>&) override {
      return nullptr;
    }
    CallObserver<TestRequestMsg>* Chat(CallContext*, const boost::intrusive_ptr<CallHandle<TestResponseMsg>>&) override {
      return nullptr;
    }
  } service;
  const RpcServiceDescriptor* descriptor = service.service();
  EXPECT_STREQ("ostrim.kova.test.EchoTest", descriptor->name);
  ASSERT_EQ(4u, descriptor->methods.size());
  // cases[i] is paired with methods[i], so the table must list the methods in the descriptor's
  // order: Echo, Watch, Collect, Chat.
  for (size_t i = 0; i < 4; ++i) {
    const RecordCase& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string full = std::string("ostrim.kova.test.EchoTest/") + c.name;
    const RpcMethod& client = c.client();
    const RpcMethod& server = *descriptor->methods[i];
    // The client's and the server's record agree in names and type; they differ in side, which is
    // checked after this loop.
    for (const RpcMethod* record : {&client, &server}) {
      EXPECT_STREQ(c.name, record->name1);
      EXPECT_STREQ("ostrim.kova.test.TestRequestMsg", record->name2);
      EXPECT_STREQ("ostrim.kova.test.TestResponseMsg", record->name3);
      EXPECT_STREQ(c.name, record->short_name);
      EXPECT_EQ(full, record->full_name);
      EXPECT_EQ(c.type, record->type);
    }
    EXPECT_EQ(CLIENT, client.side);
    EXPECT_EQ(SERVER, server.side);
    // The same type reads differently from each end. Watch is RMT_SERVER_STREAMING, which is
    // IN_STREAM for the client and OUT_STREAM for the server.
    EXPECT_EQ(c.client_call, CallTypeOf(client.type, client.side));
    EXPECT_EQ(c.server_call, CallTypeOf(server.type, server.side));
    // One static record per method for the process.
    EXPECT_EQ(&client, &c.client());
  }
  // Messages of other files and nested messages keep their full names.
  EXPECT_STREQ("ostrim.kova.KeyValuePairMsg", ostrim::kova::shapes::Store::method_Get().name3);
  EXPECT_STREQ("ostrim.kova.shapes.StreamMsg.PayloadMsg", ostrim::kova::shapes::Proxy::method_Upload().name2);
  EXPECT_EQ(RMT_CLIENT_STREAMING, ostrim::kova::shapes::Collector::method_Report().type);
  EXPECT_STREQ("ostrim.kova.net.NetProxy/Stream", ostrim::kova::net::NetProxy::method_Stream().full_name);
  EXPECT_EQ(RMT_BIDI_STREAMING, ostrim::kova::net::NetProxy::method_Stream().type);
  EXPECT_STREQ("ostrim.kova.rpc.RpcCliService/GetServices",
               ostrim::kova::rpc::RpcCliService::method_GetServices().full_name);
}

// The test service: records what reaches it and answers by mode.
class EchoService : public EchoTest::Service {
 public:
  // kThrow throws a std::runtime_error whose text can be logged, kThrowUnknown throws an int that
  // has none. kEndUnavailable is looked at in Streamed alone, so Echo and Watch answer as usual
  // under it.
  enum class Mode { kAnswer, kThrow, kThrowUnknown, kEndUnavailable };

  // Observer of one streamed call; deletes itself at the end of the call.
  class Requests : public CallObserver<TestRequestMsg> {
   public:
    // With echo set, each request is answered at once; without it, requests are counted and
    // answered once, at the client's end.
    Requests(EchoService* service, const boost::intrusive_ptr<CallHandle<TestResponseMsg>>& handle, bool echo)
        : service_(service), handle_(handle), echo_(echo) {}
    void Next(const TestRequestMsg& request) override {
      service_->events.push_back("Next:" + std::to_string(request.seq()) + "/" + request.payload());
      ++count_;
      // Throws after the request is recorded and counted but before anything is written, so the
      // client gets no response from a failing observer.
      if (service_->throw_in_observer) throw std::runtime_error("observer failed");
      if (echo_) handle_->writer()->Next(Response(request.seq(), request.payload()));
    }
    // The client's end triggers the last answer. An echoing observer has sent its responses
    // already and adds just the status through Done. A counting one puts the count and the status
    // into one envelope, so two requests give "P:2/count S:0".
    void RemoteStatus(const Status& status) override {
      service_->events.push_back("RemoteStatus:" + std::to_string(status.code));
      if (echo_) {
        handle_->writer()->Done();
      } else {
        handle_->writer()->Last(Response(count_, "count"));
      }
    }
    void CallStatus(const Status& status) override {
      service_->events.push_back("CallStatus:" + std::to_string(status.code));
      // service_ is a member of this object, so the count must be raised before the delete;
      // nothing of the object may be touched after it.
      ++service_->observers_ended;
      delete this;
    }

   private:
    EchoService* service_;
    // Holds a reference to the handle for as long as the observer lives, since answers are written
    // long after Collect or Chat has returned.
    boost::intrusive_ptr<CallHandle<TestResponseMsg>> handle_;
    bool echo_;
    uint64_t count_ = 0;
  };

  void Echo(CallContext* context, const TestRequestMsg& request,
            const boost::intrusive_ptr<CallHandle<TestResponseMsg>>& handle) override {
    // Recorded before Fail(), so a call whose service throws still leaves its event behind.
    Seen(context, "Echo:" + std::to_string(request.seq()) + "/" + request.payload());
    Fail();
    handle->writer()->Last(Response(request.seq(), request.payload()));
  }
  void Watch(CallContext* context, const TestRequestMsg& request,
             const boost::intrusive_ptr<CallHandle<TestResponseMsg>>& handle) override {
    Seen(context, "Watch:" + std::to_string(request.seq()));
    // The request's seq is the length of the stream: seq 3 sends responses 1, 2 and 3 and then the
    // status, and seq 0 would send the status alone.
    for (uint64_t i = 1; i <= request.seq(); ++i) handle->writer()->Next(Response(i, "w"));
    handle->writer()->Done();
  }
  CallObserver<TestRequestMsg>* Collect(CallContext* context,
                                        const boost::intrusive_ptr<CallHandle<TestResponseMsg>>& handle) override {
    Seen(context, "Collect");
    return Streamed(handle, false);
  }
  CallObserver<TestRequestMsg>* Chat(CallContext* context,
                                     const boost::intrusive_ptr<CallHandle<TestResponseMsg>>& handle) override {
    Seen(context, "Chat");
    return Streamed(handle, true);
  }

  Strings events;
  std::vector<std::string> headers;
  std::vector<std::string> remotes;
  Mode mode = Mode::kAnswer;
  bool throw_in_observer = false;
  int observers_ended = 0;

 private:
  // Adds one entry to headers and one to remotes for each call seen, so the two stay in step. A
  // call without the header "a" adds an empty string, which keeps the positions aligned.
  void Seen(CallContext* context, const std::string& event) {
    events.push_back(event);
    const ServerContext& server = context->server_context();
    auto found = server.headers().find("a");
    headers.push_back(found == server.headers().end() ? "" : found->second);
    remotes.push_back(server.remote_endpoint().uri);
  }
  // The thrown exception passes through the service method into the generated handler, which ends
  // the call with an application error.
  void Fail() {
    if (mode == Mode::kThrow) throw std::runtime_error("service failed");
    if (mode == Mode::kThrowUnknown) throw 7;
  }
  // Has three outcomes: it throws, it ends the call through the writer and returns null, or it
  // returns a new observer. That observer deletes itself in CallStatus, so it stays alive until
  // the call's end is delivered.
  CallObserver<TestRequestMsg>* Streamed(const boost::intrusive_ptr<CallHandle<TestResponseMsg>>& handle, bool echo) {
    Fail();
    if (mode == Mode::kEndUnavailable) {
      handle->writer()->Error(AppStatus::UNAVAILABLE);
      return nullptr;
    }
    return new Requests(this, handle, echo);
  }
};

// A server channel's part over the recording channel: look the method up in the registry,
// make the server call, accept and receive its opening envelope, as the channel does.
struct ServerSide {
  ServerSide() : channel(boost::make_shared<kova::testing::RecordingCallChannel>(io)), registry(0) {}
  // Queued work runs first, then the references to the calls are dropped, then whatever that
  // queued runs while io still exists. Observers may hear the end of their call in here, so tests
  // that check observers_ended close the server's scope first, and the service must outlive this
  // object as long as it is registered.
  ~ServerSide() {
    Run();
    channel->ReleaseCalls();
    calls.clear();
    Run();
  }

  // Null when the registry has no such method (the channel answers UNIMPLEMENTED then).
  boost::intrusive_ptr<server::ServerCall> Accept(const std::string& method, uint64_t call_id,
                                                  PeerEnvelope first) {
    const RpcServiceRegistry::RegisteredMethod found = registry.FindMethod(method);
    if (!found.method) return nullptr;
    boost::intrusive_ptr<server::ServerCall> call = server::MakeServerCall(call_id, channel, found.method, found.gate);
    // Linked before the call is accepted, so that the channel can find it by its id, as Peer does
    // later.
    channel->LinkCall(call);
    Run();
    // One envelope serves both steps below: Accept opens the call from it, and Receive then
    // delivers the payload it carries.
    KovaRpcMessage wire = first.Method(method).Wire();
    call->Accept(wire, net::Endpoint("tcp://127.0.0.1:4100"), net::PeerAuthentication());
    // Counted between Accept and Receive to show what ran at activation: 0 events for a unary
    // method, whose handler waits for the request, and 1 for a streamed method. Stays 0 when
    // service_events is not set.
    accepted_events = service_events ? service_events->size() : 0;
    call->Receive(wire);
    Run();
    // Keeps a reference until the destructor, so a test may ignore the returned call without
    // ending it.
    calls.push_back(call);
    return call;
  }
  // Delivers a later envelope to a call that is still open. The call must be linked in the
  // channel, so a test whose call may have ended asks linked() first.
  void Peer(uint64_t call_id, PeerEnvelope envelope) {
    channel->call(call_id)->Receive(envelope.Wire());
    Run();
  }
  // poll() runs the handlers that are ready, without blocking, on the test's own thread. When it
  // runs out of work the context is left stopped, and without restart() the next poll() would
  // return at once and run nothing.
  void Run() {
    io.restart();
    io.poll();
  }
  // Gives one string per envelope, not per part. "P:5/hi S:0" is a response and a status sent
  // together, while "P:2/b" and "S:0" as two strings are two envelopes.
  Strings Sent() const {
    Strings sent;
    for (const auto& m : channel->sent()) sent.push_back(test_harness::EnvelopeText(m));
    return sent;
  }

  boost::asio::io_context io;
  boost::shared_ptr<kova::testing::RecordingCallChannel> channel;
  RpcServiceRegistry registry;
  std::vector<boost::intrusive_ptr<server::ServerCall>> calls;
  // Optional: points at the service's event list when a test wants accepted_events filled in. The
  // list must outlive the calls to Accept.
  const Strings* service_events = nullptr;
  size_t accepted_events = 0;
};

// Full names as the registry looks them up and as they travel in the envelope: the service's full
// name, a slash and the method.
const char kEcho[] = "ostrim.kova.test.EchoTest/Echo";
const char kWatch[] = "ostrim.kova.test.EchoTest/Watch";
const char kCollect[] = "ostrim.kova.test.EchoTest/Collect";
const char kChat[] = "ostrim.kova.test.EchoTest/Chat";

TEST(GeneratedDispatchTest, UnaryRunsOnceOnTheRequestWithTheCallsContext) {
  EchoService service;
  ServerSide server;
  server.service_events = &service.events;
  server.registry.RegisterService(&service, RpcServiceOptions());
  auto call = server.Accept(kEcho, 3, PeerEnvelope(3).Header("a", "1").Payload(Wire(5, "hi")));
  ASSERT_TRUE(call);
  // Activation (Prepare) ran no handler; the request made exactly one service call.
  EXPECT_EQ(0u, server.accepted_events);
  EXPECT_EQ((Strings{"Echo:5/hi"}), service.events);
  EXPECT_EQ((Strings{"1"}), service.headers);
  EXPECT_EQ((Strings{"tcp://127.0.0.1:4100"}), service.remotes);
  // The service answers with Last, so the response and the status share one envelope.
  EXPECT_EQ((Strings{"P:5/hi S:0"}), server.Sent());
  EXPECT_EQ(Status::SUCCESS, call->status().code);
}

TEST(GeneratedDispatchTest, ServerStreamingSendsItsStreamThroughTheHandle) {
  EchoService service;
  ServerSide server;
  server.registry.RegisterService(&service, RpcServiceOptions());
  auto call = server.Accept(kWatch, 4, PeerEnvelope(4).Payload(Wire(3, "")));
  ASSERT_TRUE(call);
  EXPECT_EQ((Strings{"Watch:3"}), service.events);
  // The service ends this stream with Done, so the status follows in an envelope of its own.
  EXPECT_EQ((Strings{"P:1/w", "P:2/w", "P:3/w", "S:0"}), server.Sent());
}

TEST(GeneratedDispatchTest, StreamedRequestsReachTheObserverUntilTheCallEnds) {
  struct Case {
    const char* method;
    Strings sent;
  };
  const Case cases[] = {
      {kCollect, {"P:2/count S:0"}},
      {kChat, {"P:1/a", "P:2/b", "S:0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    EchoService service;
    {
      // The server lives in an inner scope, so its destructor has let go of the calls before the
      // service's events are checked.
      ServerSide server;
      server.service_events = &service.events;
      server.registry.RegisterService(&service, RpcServiceOptions());
      auto call = server.Accept(c.method, 9, PeerEnvelope(9).Header("a", "x").Payload(Wire(1, "a")));
      ASSERT_TRUE(call);
      // The handler started at activation, before the first request.
      EXPECT_EQ(1u, server.accepted_events);
      server.Peer(9, PeerEnvelope(9).Payload(Wire(2, "b")));
      // The client's end, with no payload. Collect answers here for the first time, whereas Chat
      // has answered both requests already.
      server.Peer(9, PeerEnvelope(9).WithStatus(0));
      EXPECT_EQ(c.sent, server.Sent());
      EXPECT_EQ(Status::SUCCESS, call->status().code);
    }
    // Cuts the method out of the full name, so ".../Chat" gives "Chat", which is the first event
    // the service records for a streamed call.
    const std::string start = std::string(c.method).substr(std::string(c.method).find('/') + 1);
    EXPECT_EQ((Strings{start, "Next:1/a", "Next:2/b", "RemoteStatus:0", "CallStatus:0"}), service.events);
    EXPECT_EQ((Strings{"x"}), service.headers);
    EXPECT_EQ(1, service.observers_ended);
  }
}

TEST(GeneratedDispatchTest, BadRequestsAndFailingServicesEndTheCallWithTheirCodes) {
  ScopedLogLevel level(library_log_level, log_level::kDebug);
  struct Case {
    const char* name;
    const char* method;
    EchoService::Mode mode;
    bool observer_throws;
    std::string payload;
    int32_t code;
    const char* tag;
    const char* text;
    int observers_ended;  // an observer handed out still hears the end of its call
  };
  // Three bytes that do not parse as a request; the expected log texts count them.
  const std::string garbage("\xff\xff\xff", 3);
  const Case cases[] = {
      {"unparsable unary", kEcho, EchoService::Mode::kAnswer, false, garbage, Status::DATA_LOSS, "errorCode:RPC400",
       "Failed to parse payload (3 bytes) for ostrim.kova.test.EchoTest/Echo", 0},
      {"unparsable stream", kChat, EchoService::Mode::kAnswer, false, garbage, Status::DATA_LOSS, "errorCode:RPC400",
       "Failed to parse payload (3 bytes) for ostrim.kova.test.EchoTest/Chat", 1},
      {"throwing unary", kEcho, EchoService::Mode::kThrow, false, Wire(1, "a"), Status::APPLICATION_ERROR,
       "errorCode:RPC101", "Exception occurred in service method for ostrim.kova.test.EchoTest/Echo: service failed", 0},
      {"unknown exception", kEcho, EchoService::Mode::kThrowUnknown, false, Wire(1, "a"), Status::APPLICATION_ERROR,
       "errorCode:RPC101", "Exception occurred in service method for ostrim.kova.test.EchoTest/Echo", 0},
      {"throwing stream start", kCollect, EchoService::Mode::kThrow, false, Wire(1, "a"), Status::APPLICATION_ERROR,
       "errorCode:RPC101", "Exception occurred in service method for ostrim.kova.test.EchoTest/Collect: service failed", 0},
      {"throwing observer", kCollect, EchoService::Mode::kAnswer, true, Wire(1, "a"), Status::APPLICATION_ERROR,
       "errorCode:RPC101", "Exception occurred in service method for ostrim.kova.test.EchoTest/Collect: observer failed", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so FindTag cannot match a line logged by an earlier case with the
    // same tag.
    LogCapture logs;
    EchoService service;
    service.mode = c.mode;
    service.throw_in_observer = c.observer_throws;
    {
      ServerSide server;
      server.registry.RegisterService(&service, RpcServiceOptions());
      auto call = server.Accept(c.method, 2, PeerEnvelope(2).Payload(c.payload));
      ASSERT_TRUE(call);
      EXPECT_EQ(c.code, call->status().code);
      // A single envelope with the status and no payload: in none of these cases did a response go
      // out before the failure.
      EXPECT_EQ((Strings{"S:" + std::to_string(c.code)}), server.Sent());
      auto line = logs.FindTag(c.tag);
      ASSERT_TRUE(line.has_value());
      EXPECT_EQ(log_level::kError, line->level);
      EXPECT_EQ(c.text, line->text);
    }
    // A streamed method hands out its observer at activation, before the payload is parsed, so
    // garbage sent to Chat still gives 1. A Collect that throws at its start has handed out none
    // and gives 0, as do the unary cases.
    EXPECT_EQ(c.observers_ended, service.observers_ended);
  }
}

TEST(GeneratedDispatchTest, AStreamEndedByTheServiceDropsLaterRequests) {
  EchoService service;
  service.mode = EchoService::Mode::kEndUnavailable;
  ServerSide server;
  server.registry.RegisterService(&service, RpcServiceOptions());
  auto call = server.Accept(kChat, 6, PeerEnvelope(6).Payload(Wire(1, "a")));
  ASSERT_TRUE(call);
  EXPECT_EQ(Status::UNAVAILABLE, call->status().code);
  // The call ended during Accept, so the channel may have dropped it already; Peer needs a linked
  // call.
  if (server.channel->linked(6)) server.Peer(6, PeerEnvelope(6).Payload(Wire(2, "b")));
  EXPECT_EQ((Strings{"Chat"}), service.events);
  // The UNAVAILABLE that the service passed to Error() goes out as status 13, once; the second
  // request adds no envelope.
  EXPECT_EQ((Strings{"S:13"}), server.Sent());
}

// A service whose observers log into a list that outlives it, as services whose observers
// release themselves at the end of their call do. `unregister_on` makes a request unregister
// the service from inside its observer.
class GoingService : public EchoTest::Service {
 public:
  class Requests : public CallObserver<TestRequestMsg> {
   public:
    Requests(GoingService* service, Strings* log) : service_(service), log_(log) {}
    void Next(const TestRequestMsg& request) override {
      log_->push_back("Next:" + request.payload());
      // Reached with "a" in the "from inside" case: the registry drops the service while this very
      // call is still inside its observer.
      if (request.payload() == service_->unregister_on) service_->registry->UnregisterService(service_);
    }
    void RemoteStatus(const Status& status) override { log_->push_back("RemoteStatus:" + std::to_string(status.code)); }
    // Uses log_ alone, because the service may have been deleted by the time the end of the call
    // arrives.
    void CallStatus(const Status& status) override {
      log_->push_back("CallStatus:" + std::to_string(status.code));
      delete this;
    }

   private:
    GoingService* const service_;  // reached only while the service is registered
    Strings* const log_;
  };

  GoingService(RpcServiceRegistry* registry, Strings* log) : registry(registry), log_(log) {}
  void Echo(CallContext*, const TestRequestMsg&, const boost::intrusive_ptr<CallHandle<TestResponseMsg>>&) override {}
  void Watch(CallContext*, const TestRequestMsg&, const boost::intrusive_ptr<CallHandle<TestResponseMsg>>&) override {}
  CallObserver<TestRequestMsg>* Collect(CallContext*, const boost::intrusive_ptr<CallHandle<TestResponseMsg>>&) override {
    // Each call gets its own observer, which deletes itself in CallStatus; the service keeps no
    // pointer to it.
    return new Requests(this, log_);
  }
  CallObserver<TestRequestMsg>* Chat(CallContext*, const boost::intrusive_ptr<CallHandle<TestResponseMsg>>&) override {
    return new Requests(this, log_);
  }

  RpcServiceRegistry* const registry;
  std::string unregister_on;

 private:
  Strings* const log_;
};

TEST(GeneratedDispatchTest, AnUnregisteredServiceIsReachedByNoneOfItsOpenCalls) {
  // Debug lines name the call and its method record after the service object is gone.
  ScopedLogLevel level(library_log_level, log_level::kDebug);
  struct Case {
    const char* name;
    const char* method;
    bool from_inside;                 // the service unregisters itself from its observer
    std::vector<PeerEnvelope> after;  // what the client sends once the service is gone
    Strings observed;
  };
  const Case cases[] = {
      {"stream ended", kCollect, false, {PeerEnvelope(5).WithStatus(0)}, {"Next:a", "CallStatus:13"}},
      {"next request", kCollect, false, {PeerEnvelope(5).Payload(Wire(2, "b"))}, {"Next:a", "CallStatus:13"}},
      {"bidirectional", kChat, false, {PeerEnvelope(5).Payload(Wire(2, "b"))}, {"Next:a", "CallStatus:13"}},
      {"from inside",
       kChat,
       true,
       {PeerEnvelope(5).Payload(Wire(2, "b")), PeerEnvelope(5).WithStatus(0)},
       {"Next:a", "CallStatus:13"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log and the counter are declared before the server so that they outlive it: observers
    // and the status callback may still write to them while it is destroyed.
    Strings observed;
    int finals = 0;
    ServerSide server;
    // On the heap, so that the test can destroy the service while its call and its observer still
    // exist.
    auto* service = new GoingService(&server.registry, &observed);
    if (c.from_inside) service->unregister_on = "a";
    server.registry.RegisterService(service, RpcServiceOptions());
    auto call = server.Accept(c.method, 5, PeerEnvelope(5).Payload(Wire(1, "a")));
    ASSERT_TRUE(call);
    // In the "from inside" case the first request has unregistered the service during Accept,
    // before this callback is set, and the test still expects exactly one report.
    call->SetStatusCallback([&finals](const Status&) { ++finals; });
    // Unregistering has to come before the delete: from then on the registry and the open call no
    // longer reach the object.
    if (!c.from_inside) server.registry.UnregisterService(service);
    delete service;
    for (const PeerEnvelope& envelope : c.after) {
      // Once the service is gone its call may have left the channel, and then there is nothing to
      // deliver to.
      if (server.channel->linked(5)) server.Peer(5, envelope);
    }
    EXPECT_EQ(Status::UNAVAILABLE, call->status().code);
    // RemoteStatus is missing even where the client sends its end afterwards: the observer hears
    // the end of the call and then nothing more.
    EXPECT_EQ(c.observed, observed);
    EXPECT_EQ((Strings{"S:13"}), server.Sent());
    EXPECT_EQ(1, finals);
    EXPECT_FALSE(server.registry.FindMethod(c.method).method);
  }
}

TEST(GeneratedDispatchTest, EachServiceObjectServesItsOwnCalls) {
  EchoService first;
  EchoService second;
  // One descriptor for the class; a call runs on the object its registry holds.
  ASSERT_EQ(first.service(), second.service());
  ServerSide a;
  ServerSide b;
  a.registry.RegisterService(&first, RpcServiceOptions());
  b.registry.RegisterService(&second, RpcServiceOptions());
  // The returned call is dropped here; ServerSide keeps its own reference.
  a.Accept(kEcho, 1, PeerEnvelope(1).Payload(Wire(1, "first")));
  b.Accept(kEcho, 1, PeerEnvelope(1).Payload(Wire(2, "second")));
  EXPECT_EQ((Strings{"Echo:1/first"}), first.events);
  EXPECT_EQ((Strings{"Echo:2/second"}), second.events);
  // One registry refuses a second object of the class by name; the first keeps serving.
  ServerSide both;
  both.registry.RegisterService(&first, RpcServiceOptions());
  both.registry.RegisterService(&second, RpcServiceOptions());
  both.Accept(kEcho, 1, PeerEnvelope(1).Payload(Wire(3, "again")));
  // The first entry is left over from registry a, since the same object now serves a call in
  // another registry too.
  EXPECT_EQ((Strings{"Echo:1/first", "Echo:3/again"}), first.events);
  EXPECT_EQ(1u, second.events.size());
  // A method this server does not know is not found (the channel answers UNIMPLEMENTED).
  EXPECT_FALSE(both.Accept("ostrim.kova.test.EchoTest/Newer", 2, PeerEnvelope(2).Payload(Wire(1, ""))));
}

TEST(GeneratedDispatchTest, HandlersFollowTheOwnershipRule) {
  EchoService service;
  const RpcServiceDescriptor* descriptor = service.service();
  // One request: one handler of the method, the same for every call.
  RpcServiceMethod* echo = descriptor->methods[0];
  EXPECT_EQ(echo->handler(), echo->handler());
  // Streamed requests: a new handler per call, owned by the caller.
  RpcServiceMethod* chat = descriptor->methods[3];
  // Index 3 is Chat, in the descriptor's order checked by the first test.
  MethodHandler* one = chat->handler();
  MethodHandler* two = chat->handler();
  EXPECT_NE(one, two);
  // Before Run no observer exists: everything goes nowhere and answers 0.
  EXPECT_EQ(Status::SUCCESS, one->Next(cbyte_array_view()).code);
  EXPECT_EQ(Status::SUCCESS, one->RemoteStatus(Status(Status::SUCCESS)).code);
  EXPECT_EQ(Status::SUCCESS, one->CallStatus(Status(Status::SUCCESS)).code);
  // These two handlers were made for this caller and are deleted here. The unary handler above is
  // shared between calls, so it must not be.
  delete one;
  delete two;
}

// Client side: generated stubs over the recording channel.
class Observer : public CallObserver<TestResponseMsg> {
 public:
  void Next(const TestResponseMsg& message) override {
    events.push_back("Next:" + std::to_string(message.seq()) + "/" + message.payload());
  }
  void RemoteStatus(const Status& status) override { events.push_back("RemoteStatus:" + std::to_string(status.code)); }
  void CallStatus(const Status& status) override { events.push_back("CallStatus:" + std::to_string(status.code)); }
  // Needs no lock, unlike a recorder over real connections: the callbacks run on the test's own
  // thread, inside Receive or Run.
  Strings events;
};

struct ClientSide {
  ClientSide() : channel(boost::make_shared<kova::testing::RecordingCallChannel>(io)) {
    ClientContext context;
    context.Add("a", "stub");
    // The stub sits in an optional because it is built from a context that is filled in first, and
    // from the channel made in the initializer list.
    stub.emplace("client", "tcp://127.0.0.1:4100", context, channel);
  }
  // Runs queued work, lets the channel release its calls, and runs again so that handlers queued
  // by the release are done before io goes away.
  ~ClientSide() {
    Run();
    channel->ReleaseCalls();
    Run();
  }
  void Run() {
    io.restart();
    io.poll();
  }
  Strings Sent() const {
    Strings sent;
    for (const auto& m : channel->sent()) sent.push_back(test_harness::EnvelopeText(m));
    return sent;
  }

  boost::asio::io_context io;
  boost::shared_ptr<kova::testing::RecordingCallChannel> channel;
  boost::optional<EchoTest::Stub> stub;
};

TEST(GeneratedStubTest, UnaryMethodsSendTheRequestAsTheOnlyMessage) {
  ClientSide client;
  Observer observer;
  auto handle = client.stub->Echo(Request(1, "x"), &observer);
  ASSERT_TRUE(handle);
  ClientContext own;
  own.set_context("mine");
  // The returned handle is dropped at once, and the request is still expected to go out.
  client.stub->Echo(own, Request(2, "y"), &observer);
  client.Run();
  // The stub's context (one header) or the given one, the full method name, the request, SUCCESS.
  EXPECT_EQ((Strings{"M:ostrim.kova.test.EchoTest/Echo H:1 P:1/x S:0", "M:ostrim.kova.test.EchoTest/Echo C:mine P:2/y S:0"}),
            client.Sent());
  // Nobody has answered on this channel, so the call is still open and has no status yet.
  EXPECT_EQ(Status::NOT_SET, handle->status().code);
}

TEST(GeneratedStubTest, StreamedMethodsReturnTheHandleWhoseWriterSends) {
  ClientSide client;
  Observer observer;
  auto handle = client.stub->Collect(&observer);
  ASSERT_TRUE(handle);
  handle->writer()->Next(Request(1, "a"));
  handle->writer()->Last(Request(2, "b"));
  client.Run();
  // The method name and the headers travel with the first envelope; the second holds just the
  // payload and the status.
  EXPECT_EQ((Strings{"M:ostrim.kova.test.EchoTest/Collect H:1 P:1/a", "P:2/b S:0"}), client.Sent());
  // The response and the server's end reach the observer.
  client.channel->call(0)->Receive(PeerEnvelope(0).Payload(Response(2, "count").SerializeAsString()).WithStatus(0).Wire());
  client.Run();
  // One envelope carried both the response and the status, and the observer hears them in that
  // order, followed by the end of the call.
  EXPECT_EQ((Strings{"Next:2/count", "RemoteStatus:0", "CallStatus:0"}), observer.events);
}

TEST(GeneratedStubTest, AMethodRecordReachedByNameDrivesABatchCall) {
  ClientSide client;
  Observer observer;
  std::vector<TestRequestMsg> batch = {Request(1, "a"), Request(2, "b")};
  auto handle = client::AsyncBatchCall<TestRequestMsg, TestResponseMsg>(
      client.stub->channel(), EchoTest::method_Collect(), client.stub->context(), batch, &observer);
  ASSERT_TRUE(handle);
  client.Run();
  // The batch ends with a status in its own envelope, unlike a stream closed with Last, where
  // "P:2/b S:0" is a single one.
  EXPECT_EQ((Strings{"M:ostrim.kova.test.EchoTest/Collect H:1 P:1/a", "P:2/b", "S:0"}), client.Sent());
}

TEST(GeneratedStubTest, StubsNameThemselves) {
  ClientSide client;
  EXPECT_EQ("EchoTest::Stub", to_string(*client.stub));
  EXPECT_STREQ("EchoTest", EchoTest::Stub::service_short_name());
  EXPECT_STREQ("ostrim.kova.test.EchoTest", EchoTest::Stub::service_full_name());
  EXPECT_STREQ("ostrim.kova.net.NetProxy", ostrim::kova::net::NetProxy::Stub::service_full_name());
  // A second service's stub shares the same channel, which shows that the names come from the
  // stub's class and not from the connection.
  ostrim::kova::net::NetProxy::Stub proxy("client", "kova://peer", ClientContext(), client.channel);
  EXPECT_EQ("NetProxy::Stub", to_string(proxy));
  EXPECT_EQ("Proxy::Stub", to_string(ostrim::kova::shapes::Proxy::Stub("c", "e", ClientContext(), client.channel)));
  // A file without services has a pair with its messages only.
  ostrim::kova::empty::NothingMsg nothing;
  // Setting and reading one field is enough to show that the message generated for such a file
  // compiles, links and works.
  nothing.set_value(1);
  EXPECT_EQ(1u, nothing.value());
}

}  // namespace
}  // namespace rpc
}  // namespace kova
