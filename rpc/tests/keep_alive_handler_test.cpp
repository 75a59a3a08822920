/*
 * Runs a KeepAliveHandler against the connection, timers and virtual clock of the watcher harness.
 * Incoming requests that carry an id must produce one answering message on that connection, which
 * the tests read back through Sent(). Incoming responses are routed by the parity of their id,
 * even to the keep-alive object and odd to the ping object, and the handler's result is whatever
 * that object returns. Log lines are checked through logs_, which the looping tests clear before
 * each case.
 */
#include "rpc/keep_alive_handler.h"

#include <chrono>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/optional.hpp>
#include <boost/uuid/nil_generator.hpp>
#include <gtest/gtest.h>

#include "rpc/rpc_keep_alive.h"
#include "rpc/rpc_ping.h"
#include "rpc/tests/watcher_harness.h"

namespace kova {
namespace rpc {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;

// The handler puts the text returned by its name callback in front of its log lines, so expected
// lines are built as kName plus the rest.
const char kName[] = "RpcConnection[7 CONNECTED to tcp://127.0.0.1:5000 0]";

// boost::none leaves a field unset, which is not the same as zero: Request(0, boost::none) has an
// id and is answered, while Request(boost::none, 5) has none and is discarded.
ostrim::kova::rpc::KeepAliveRequestMsg Request(boost::optional<uint64_t> id, boost::optional<uint64_t> ts) {
  ostrim::kova::rpc::KeepAliveRequestMsg request;
  if (id) request.set_id(*id);
  if (ts) request.set_timestamp(*ts);
  return request;
}

ostrim::kova::rpc::KeepAliveResponseMsg Response(boost::optional<uint64_t> id, boost::optional<uint64_t> ts) {
  ostrim::kova::rpc::KeepAliveResponseMsg response;
  if (id) response.set_id(*id);
  if (ts) response.set_timestamp(*ts);
  return response;
}

class KeepAliveHandlerTest : public test::WatcherTest {
 protected:
  KeepAliveHandler MakeHandler(bool keepalive_enabled, bool ping_enabled) {
    RpcConnectionOptions options;
    options.keepalive.enabled = keepalive_enabled;
    options.ping.enabled = ping_enabled;
    return KeepAliveHandler(*connection_, [] { return std::string(kName); }, options);
  }
};

// Parity picks only the wording of the log line here; the answer has the same form for both. Ids 4
// and 0 are logged as Keepalive, 5 and 18446744073709551615 as Ping, the last being the largest
// uint64_t and so also a check that no bits of the id are lost.
TEST_F(KeepAliveHandlerTest, EveryRequestWithAnIdIsAnswered) {
  struct Case {
    ostrim::kova::rpc::KeepAliveRequestMsg request;
    uint64_t timestamp;  // echoed
    std::string line;
  };
  const Case cases[] = {
      {Request(4, 123456789u), 123456789u, " Keepalive - processing keep alive request with id 4"},
      {Request(5, 42u), 42u, " Ping - processing ping request with id 5"},
      {Request(0, boost::none), 0, " Keepalive - processing keep alive request with id 0"},
      {Request(18446744073709551615u, boost::none), 0,
       " Ping - processing ping request with id 18446744073709551615"},
  };
  // Answering does not depend on this side's own options.
  auto handler = MakeHandler(false, false);
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    logs_.Clear();
    EXPECT_TRUE(handler.ProcessKeepAliveRequest(cases[i].request)) << i;
    // Sent() keeps the messages of earlier rounds, so the answer to case i is at index i, and a
    // size of i + 1 shows that each request caused exactly one message.
    auto sent = Sent();
    ASSERT_EQ(sent.size(), i + 1);
    const auto& message = sent[i].message;
    EXPECT_EQ(sent[i].priority, RPC_STREAM_PRIORITY_QUILLON);
    EXPECT_EQ(message.stream_id(), boost::uuids::nil_uuid());
    EXPECT_FALSE(message.has_payload());
    EXPECT_FALSE(message.has_keep_alive_request());
    ASSERT_TRUE(message.has_keep_alive_response());
    EXPECT_EQ(message.keep_alive_response().id(), cases[i].request.id());
    // An unset timestamp would also read as 0, so presence is checked apart from the value: a
    // request without a timestamp still gets an answer that has one.
    EXPECT_TRUE(message.keep_alive_response().has_timestamp());
    EXPECT_EQ(message.keep_alive_response().timestamp(), cases[i].timestamp);
    auto line = logs_.FindText(std::string(kName) + cases[i].line);
    ASSERT_TRUE(line) << i;
    EXPECT_EQ(line->level, log_level::kDebug);
  }
}

TEST_F(KeepAliveHandlerTest, RequestWithoutIdIsDiscarded) {
  auto handler = MakeHandler(true, true);
  // A timestamp alone does not make a request answerable, even with both options enabled.
  EXPECT_FALSE(handler.ProcessKeepAliveRequest(Request(boost::none, 5u)));
  EXPECT_TRUE(Sent().empty());
  auto line = logs_.FindText("discarding");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, log_level::kDebug);
  EXPECT_EQ(line->text, std::string(kName) + " Keepalive - discarding keep alive request with no id");
}

TEST_F(KeepAliveHandlerTest, ResponsesGoByParityOrAreUnrecognized) {
  struct Case {
    const char* name;
    bool keepalive_enabled;
    bool ping_enabled;
    ostrim::kova::rpc::KeepAliveResponseMsg response;
    std::string text;  // the RPC32 line
  };
  const Case cases[] = {
      {"no_id", true, true, Response(boost::none, 1u), " Keepalive - discarding response with no id"},
      {"even_keepalive_disabled", false, true, Response(2, 1u),
       " Keepalive - unrecognized response recieved [id:2 Disabled]"},
      {"even_keepalive_enabled_not_started", true, false, Response(4, boost::none),
       " Keepalive - unrecognized response recieved [id:4 Enabled]"},
      {"odd_ping_disabled", true, false, Response(1, 1u), " Ping - unrecognized response recieved [id:1 Disabled]"},
      {"odd_ping_enabled_not_started", false, true, Response(3, 1u),
       " Ping - unrecognized response recieved [id:3 Enabled]"},
  };
  for (const Case& c : cases) {
    // Every case logs under the same tag, so a line left from the previous case could be found in
    // place of this one.
    logs_.Clear();
    auto handler = MakeHandler(c.keepalive_enabled, c.ping_enabled);
    // Null pointers stand for a keep-alive and a ping that were not started. Being enabled in the
    // options does not help then: the response is refused either way, and the option shows only as
    // Enabled or Disabled in the text.
    EXPECT_FALSE(handler.ProcessKeepAliveResponse(c.response, nullptr, nullptr)) << c.name;
    auto line = logs_.FindTag("errorCode:RPC32");
    ASSERT_TRUE(line) << c.name;
    EXPECT_EQ(line->level, log_level::kError);
    EXPECT_EQ(line->text, std::string(kName) + c.text) << c.name;
  }
  EXPECT_TRUE(Sent().empty());
}

TEST_F(KeepAliveHandlerTest, EvenIdsReachTheKeepAliveAndOddIdsThePing) {
  RpcPingOptions ping_options;
  ping_options.enabled = true;
  std::vector<microseconds> rtts;
  auto keep_alive = boost::make_shared<RpcKeepAlive>(connection_, timers_, dispatcher_, nullptr,
                                                     RpcKeepaliveOptions(), "[7]", VirtualClock());
  // The callback writes to rtts by reference, so rtts is declared before the ping and outlives it.
  auto ping = boost::make_shared<RpcPing>(
      connection_, timers_, dispatcher_, [&](const microseconds& rtt) { rtts.push_back(rtt); }, ping_options, "[7]",
      VirtualClock());
  keep_alive->Run();
  ping->Run();
  Poll();
  Step(seconds(60));  // ping request 1 at 0 s, probe 2 at 60 s; the ping is now late
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_EQ(sent[0].message.keep_alive_request().id(), 1u);
  ASSERT_EQ(sent[1].message.keep_alive_request().id(), 2u);

  auto handler = MakeHandler(true, true);
  // The probe's answer leaves the ping alone.
  EXPECT_TRUE(handler.ProcessKeepAliveResponse(Response(2, 60000000000u), keep_alive.get(), ping.get()));
  EXPECT_EQ(keep_alive->state(), RpcKeepAlive::MONITOR);
  EXPECT_EQ(ping->state(), RpcPing::RESPONSE_DELAYED);
  EXPECT_TRUE(rtts.empty());
  // The ping's answer leaves the keep-alive alone.
  EXPECT_TRUE(handler.ProcessKeepAliveResponse(Response(1, 0u), keep_alive.get(), ping.get()));
  // Request 1 went out at 0 s and its answer is processed with the clock at 60 s, which gives the
  // single round trip of 60 s.
  EXPECT_EQ(rtts, std::vector<microseconds>{seconds(60)});
  EXPECT_EQ(keep_alive->state(), RpcKeepAlive::MONITOR);
  // Their refusals come back as they are: a second probe answer finds no probe out.
  EXPECT_FALSE(handler.ProcessKeepAliveResponse(Response(2, 60000000000u), keep_alive.get(), ping.get()));
  EXPECT_EQ(keep_alive->state(), RpcKeepAlive::STOP);
  EXPECT_FALSE(handler.ProcessKeepAliveResponse(Response(1, 0u), keep_alive.get(), ping.get()));
  // After the answer to 1 the ping expects 3, since its ids advance by two and stay odd.
  EXPECT_TRUE(logs_.FindText("[7] Ping - received response with unexpected request id: 1 (expected 3)"));
  // Both refusals came from the objects themselves, so the handler must not add its own line about
  // an unrecognized response.
  EXPECT_FALSE(logs_.FindText("unrecognized"));
}

}  // namespace
}  // namespace rpc
}  // namespace kova
