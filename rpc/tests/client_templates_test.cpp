/*
 * Drives the typed client calls over a recording channel and compares three traces: the operations
 * the channel saw, the envelopes it sent and the events an observer received. Most tests start a
 * call through a client template, write requests through a batch or the handle's writer, and let
 * Client::Run carry out the queued work. Results of sends come back during Run, so its place in a
 * test decides what the call already knows. Peer envelopes go straight into the call, and the
 * observer has heard them when Peer returns. The last test calls StreamConsumer directly, without
 * a channel.
 */
#include "rpc/async_call.h"

#include <functional>
#include <list>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rpc/log.h"
#include "rpc/tests/call_harness.h"
#include "testing/log_capture.h"

namespace kova {
namespace rpc {
namespace {

using kova::testing::LogCapture;
using kova::testing::PeerEnvelope;
using kova::testing::ScopedLogLevel;
using ostrim::kova::test::TestRequestMsg;
using ostrim::kova::test::TestResponseMsg;
using test_harness::EnvelopeText;
using test_harness::Harness;
using Strings = std::vector<std::string>;

// Turns each callback into one text and can then throw or delete itself on request. The text is
// written before either happens, so a callback that fails still shows in the trace.
class TestObserver : public CallObserver<TestResponseMsg> {
 public:
  void Next(const TestResponseMsg& message) override {
    events->push_back("Next:" + std::to_string(message.seq()) + "/" + message.payload());
    if (throw_in_next) throw_in_next();
  }
  void RemoteStatus(const Status& status) override { events->push_back("RemoteStatus:" + std::to_string(status.code)); }
  void CallStatus(const Status& status) override {
    events->push_back("CallStatus:" + std::to_string(status.code));
    if (throw_in_call_status) throw std::runtime_error("late");
    // Has to stay the last statement, as no member may be touched after it. It needs an observer
    // created with new.
    if (delete_self) delete this;
  }

  // Shared, so that a test can keep the trace after the observer has deleted itself.
  std::shared_ptr<Strings> events = std::make_shared<Strings>();
  std::function<void()> throw_in_next;
  bool throw_in_call_status = false;
  bool delete_self = false;
};

// Unlike Harness it makes no call of its own: the template under test creates it, and the tests
// reach it as call 0 of the channel.
struct Client {
  Client() : channel(boost::make_shared<kova::testing::RecordingCallChannel>(io)) {}
  // Queued work runs before the channel lets go of its calls and once more after that, while the
  // io_context and the channel are still alive.
  ~Client() {
    Run();
    channel->ReleaseCalls();
    Run();
  }
  void Run() {
    io.restart();
    io.poll();
  }
  void Peer(const PeerEnvelope& envelope) { channel->call(0)->Receive(envelope.Wire()); }
  Strings Sent() const {
    Strings sent;
    for (const auto& m : channel->sent()) sent.push_back(EnvelopeText(m));
    return sent;
  }

  boost::asio::io_context io;
  boost::shared_ptr<kova::testing::RecordingCallChannel> channel;
  ClientContext context;
};

std::string R(uint64_t seq, const std::string& payload) { return kova::testing::ResponseBytes(seq, payload); }

TEST(ClientTemplatesTest, EmptyBatchSendsOnlyDone) {
  Client c;
  TestObserver observer;
  std::list<TestRequestMsg> none;
  auto handle = client::AsyncBatchCall<TestRequestMsg, TestResponseMsg>(c.channel, kova::testing::CollectMethod(),
                                                                        c.context, none, &observer);
  ASSERT_TRUE(handle);
  // Checked before Run: the template itself performs these operations, and with no requests there
  // is no Send between Start and Done.
  EXPECT_EQ((Strings{"LinkCall", "Start", "Done"}), c.channel->operations());
  c.Run();
  // With no request before it, Done produces a single envelope that carries both the method name
  // and the final status.
  EXPECT_EQ((Strings{"M:ostrim.kova.test.EchoTest/Collect S:0"}), c.Sent());
  // Ending the client's side with success does not end the call; the status stays unset until the
  // peer's status arrives.
  EXPECT_EQ(Status::NOT_SET, handle->status().code);
  // One envelope carries both payload and status, and the payload is delivered first.
  c.Peer(PeerEnvelope(0).Payload(R(1, "r")).WithStatus(0));
  EXPECT_EQ((Strings{"Next:1/r", "RemoteStatus:0", "CallStatus:0"}), *observer.events);
  EXPECT_EQ(0, handle->status().code);
}

// A request list whose walk runs the channel's queue once the second request is written.
class PollingList {
 public:
  using value_type = TestRequestMsg;
  // Has just what a range-based loop needs: dereference, prefix increment and comparison with end.
  class iterator {
   public:
    iterator(const PollingList* list, size_t index) : list_(list), index_(index) {}
    const TestRequestMsg& operator*() const { return list_->items_[index_]; }
    iterator& operator++() {
      // The index becomes 2 after the loop body has handled the second request and before the
      // third is looked at. With three requests the hook therefore runs once per walk, at exactly
      // that point.
      if (++index_ == 2) list_->on_second_();
      return *this;
    }
    bool operator!=(const iterator& other) const { return index_ != other.index_; }

   private:
    const PollingList* list_;
    size_t index_;
  };
  PollingList(std::vector<TestRequestMsg> items, std::function<void()> on_second)
      : items_(std::move(items)), on_second_(std::move(on_second)) {}
  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(this, items_.size()); }

 private:
  std::vector<TestRequestMsg> items_;
  std::function<void()> on_second_;
};

TEST(ClientTemplatesTest, BatchStopsOnceTheCallFailedButStillEndsWithDone) {
  Client c;
  TestObserver observer;
  // The failure is not known when Send returns; it reaches the call when the queue runs. Both of
  // the first two sends therefore happen before the call fails.
  c.channel->set_send_status(Status(Status::STREAM_CONGESTED));
  PollingList requests({Harness::Message(1, "a"), Harness::Message(2, "b"), Harness::Message(3, "c")},
                       [&] { c.Run(); });
  auto handle = client::AsyncBatchCall<TestRequestMsg, TestResponseMsg>(c.channel, kova::testing::ChatMethod(),
                                                                        c.context, requests, &observer);
  // UnlinkCall comes from the Run inside the iterator's increment. The batch then sees the failed
  // call and skips request 3, but still issues Done.
  EXPECT_EQ((Strings{"LinkCall", "Start", "Send", "Send", "UnlinkCall", "Done"}),
            c.channel->operations()) << "no third Send";
  c.Run();
  EXPECT_EQ(Status::STREAM_CONGESTED, handle->status().code);
  // No RemoteStatus precedes it, because the peer never sent a status: the failure came from the
  // local send.
  EXPECT_EQ((Strings{"CallStatus:55"}), *observer.events);
}

TEST(ClientTemplatesTest, DroppingTheLastHandleDoesNotCancel) {
  Client c;
  TestObserver observer;
  auto handle = client::AsyncStreamingCall<TestRequestMsg, TestResponseMsg>(c.channel, kova::testing::WatchMethod(),
                                                                            c.context, &observer);
  handle->writer()->Last(Harness::Message(1, "q"));
  // Dropped before the queue has run, so the call has to survive without the handle while its
  // request goes out and the answers come in.
  handle.reset();
  c.Run();
  c.Peer(PeerEnvelope(0).Payload(R(1, "r1")));
  c.Peer(PeerEnvelope(0).WithStatus(0));
  c.Run();
  EXPECT_EQ((Strings{"LinkCall", "Start", "Complete", "UnlinkCall"}), c.channel->operations());
  // Last joins the request and the closing status, so one envelope carries method, payload and
  // status 0.
  EXPECT_EQ((Strings{"M:ostrim.kova.test.EchoTest/Watch P:1/q S:0"}), c.Sent());
  EXPECT_EQ((Strings{"Next:1/r1", "RemoteStatus:0", "CallStatus:0"}), *observer.events);
}

TEST(ClientTemplatesTest, ObserverDeletingItselfInCallStatusIsNotTouchedAgain) {
  Client c;
  // Created with new because CallStatus deletes it; a local observer would be destroyed a second
  // time at the end of the test.
  auto* observer = new TestObserver;
  observer->delete_self = true;
  // Taken while the observer still exists; after CallStatus this pointer is the remaining way to
  // the trace.
  std::shared_ptr<Strings> events = observer->events;
  auto handle = client::AsyncStreamingCall<TestRequestMsg, TestResponseMsg>(c.channel, kova::testing::EchoMethod(),
                                                                            c.context, observer);
  handle->writer()->Next(Harness::Message(1, "q"));
  c.Run();
  // Holds the call past its end, so the second Receive below still has a live object to act on.
  boost::intrusive_ptr<RpcCall> call = c.channel->call(0);
  call->Receive(PeerEnvelope(0).Payload(R(1, "r")).WithStatus(0).Wire());
  // Stray traffic after the end reaches no observer (ASan would see a freed one).
  call->Receive(PeerEnvelope(0).Payload(R(2, "late")).WithStatus(0).Wire());
  // The writer is used after the end as well; the event list below shows that this adds nothing.
  handle->writer()->Done();
  c.Run();
  EXPECT_EQ((Strings{"Next:1/r", "RemoteStatus:0", "CallStatus:0"}), *events);
}

TEST(ClientTemplatesTest, ErrorEndsTheCallWithThatCodeAndNoMessage) {
  Client c;
  TestObserver observer;
  auto handle = client::AsyncStreamingCall<TestRequestMsg, TestResponseMsg>(c.channel, kova::testing::ChatMethod(),
                                                                            c.context, &observer);
  handle->writer()->Error(AppStatus::NOT_FOUND);
  c.Run();
  EXPECT_EQ(Status(Status::NOT_FOUND), handle->status());
  ASSERT_EQ(1u, c.channel->sent().size());
  // Error with a bare code leaves the message field absent, which differs from sending an empty
  // text.
  EXPECT_FALSE(c.channel->sent()[0].rpc_control().status().has_message());
  EXPECT_EQ((Strings{"M:ostrim.kova.test.EchoTest/Chat S:3"}), c.Sent());
  EXPECT_EQ((Strings{"CallStatus:3"}), *observer.events);
}

TEST(ClientTemplatesTest, ObserverFailuresBecomeStatuses) {
  // Lets library lines down to debug level through, so that the tagged lines checked below can be
  // captured.
  ScopedLogLevel level(library_log_level, log_level::kDebug);
  struct Case {
    const char* name;
    std::string response;
    std::function<void()> throw_in_next;
    Strings events;
    int32_t final_code;
    const char* tag;
    const char* text;
  };
  // Two 0xff bytes cannot parse: each has the continuation bit set, so the first field tag never
  // ends. The other rows send a valid response and throw from Next, once a std exception whose
  // text is logged and once an int, which has no text to add.
  const std::vector<Case> cases = {
      {"unparsable response", "\xff\xff", nullptr, {"CallStatus:14"}, 14, "errorCode:RPC400",
       "Failed to parse payload (2 bytes) for ostrim.kova.test.EchoTest/Echo"},
      {"std exception in Next", R(1, "r"), [] { throw std::runtime_error("boom"); }, {"Next:1/r", "CallStatus:15"}, 15,
       "errorCode:RPC101", "Exception occurred in Observer::Next for ostrim.kova.test.EchoTest/Echo: boom"},
      {"other exception in Next", R(1, "r"), [] { throw 7; }, {"Next:1/r", "CallStatus:15"}, 15, "errorCode:RPC101",
       "Exception occurred in Observer::Next for ostrim.kova.test.EchoTest/Echo"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    LogCapture logs;
    Client c;
    TestObserver observer;
    observer.throw_in_next = k.throw_in_next;
    auto handle = client::AsyncStreamingCall<TestRequestMsg, TestResponseMsg>(c.channel, kova::testing::EchoMethod(),
                                                                              c.context, &observer);
    handle->writer()->Next(Harness::Message(1, "q"));
    c.Run();
    // The envelope also carries status 0, yet no row expects a RemoteStatus: the failed payload
    // ends the call before that status is delivered.
    c.Peer(PeerEnvelope(0).Payload(k.response).WithStatus(0));
    EXPECT_EQ(k.events, *observer.events);
    EXPECT_EQ(k.final_code, handle->status().code);
    auto line = logs.FindTag(k.tag);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(k.text, line->text);
    EXPECT_EQ("kova-rpc", line->component);
  }
}

// Calls the consumer that sits between call and observer by hand, which shows the status it
// returns for each callback.
TEST(ClientTemplatesTest, InvokerForgetsAnObserverWhoseCallStatusThrew) {
  LogCapture logs;
  TestObserver observer;
  observer.throw_in_call_status = true;
  client::detail::StreamConsumer<TestResponseMsg> consumer(&observer, &kova::testing::EchoMethod());
  EXPECT_EQ(0, consumer.Prepare(ClientContext()).code);
  // The observer throws, and the exception is turned into this returned status instead of leaving
  // CallStatus.
  EXPECT_EQ(Status::APPLICATION_ERROR, consumer.CallStatus(Status(Status::SUCCESS)).code);
  EXPECT_TRUE(logs.FindText("Exception occurred in Observer::CallStatus for ostrim.kova.test.EchoTest/Echo: late"));
  // The observer is forgotten by now, so both further calls return 0 without reaching it; that is
  // why the trace holds one event.
  EXPECT_EQ(0, consumer.CallStatus(Status(Status::SUCCESS)).code);
  EXPECT_EQ(0, consumer.RemoteStatus(Status(Status::SUCCESS)).code);
  EXPECT_EQ((Strings{"CallStatus:0"}), *observer.events);
}

}  // namespace
}  // namespace rpc
}  // namespace kova
