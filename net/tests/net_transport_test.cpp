/*
 * Checks how the transport turns an endpoint and its options into connections and sockets, and how
 * it hands out ids, reports errors and shuts down. NewConnection and NewStreamSocket return a
 * result holding an object, an error code or an exception, and the tests tell these three apart.
 * No test here needs a listening peer: the outcomes follow from creation, name resolving, closing
 * and the log. A fake resolver stands in where the moment of an answer matters, and an empty task
 * run on the loop gives work queued earlier time to finish.
 */
#include "net/net_transport_impl.h"

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <gtest/gtest.h>

#include "net/error.h"
#include "net/exception.h"
#include "net/log.h"
#include "net/stream_connection.h"
#include "net/stream_socket_impl.h"
#include "net/tls_stream_socket.h"
#include "testing/log_capture.h"
#include "testing/loop_thread.h"
#include "testing/net/transport_env.h"
#include "testing/temp_dir.h"

namespace kova {
namespace net {
namespace {

using error_code = boost::system::error_code;
using kova::testing::ConnectAndWait;
using kova::testing::ConnectRecorder;
using kova::testing::LogCapture;
using kova::testing::ScopedLogLevel;
using kova::testing::StateOf;
using kova::testing::TransportEnv;
using kova::testing::TransportEnvOptions;
using kova::testing::WaitUntil;

// Captures the library's log at trace level, since many checks here count debug lines or look for
// their tags.
class NetTransportTest : public ::testing::Test {
 protected:
  LogCapture capture;
  ScopedLogLevel level{library_log_level, log_level::kTrace};
};

// Ids come from one counter for the process, so they must differ across transports, across threads
// and between connections and sockets.
TEST_F(NetTransportTest, TwoTransportsFedFromEightThreadsNeverRepeatAnId) {
  // Overrides the fixture's trace level for this test, so 800 creations don't fill the capture.
  ScopedLogLevel quiet(library_log_level, log_level::kWarning);
  TransportEnv a, b;
  std::mutex mutex;
  std::vector<uint32_t> ids;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Odd threads use the first transport and even ones the second, four threads each.
      auto& transport = (t % 2 ? a : b).transport();
      std::vector<uint32_t> mine;
      for (int i = 0; i < 100; ++i) {
        // Alternates the two kinds of object, 50 each per thread, as both draw from the same
        // counter.
        if (i % 2) {
          auto made = transport->NewConnection(Endpoint("tcp://127.0.0.1:1"), ConnectionOptions());
          ASSERT_TRUE(made.has_value());
          mine.push_back(made.get_impl()->id);
        } else {
          auto made = transport->NewStreamSocket(Endpoint("tcp://127.0.0.1:1"), ConnectionOptions());
          // A failed assertion only leaves this thread's function, before its ids are merged; the
          // total below then falls short of 800 and shows it.
          ASSERT_TRUE(made.has_value());
          mine.push_back(made.get_impl()->id);
        }
      }
      // Each thread gathers its ids privately and merges them once, so the lock doesn't serialise
      // the creations that are meant to race.
      std::lock_guard<std::mutex> lock(mutex);
      ids.insert(ids.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ids.size(), 800u);
  // The set drops duplicates: one repeated id would give 799 against 800.
  EXPECT_EQ(std::set<uint32_t>(ids.begin(), ids.end()).size(), ids.size());
}

// A literal address or a path can have its socket at once, while a host name has to wait for the
// resolver.
TEST_F(NetTransportTest, SocketsAreMadeAtCreationOnlyWhenNoResolvingIsNeeded) {
  kova::testing::TempDir dir;
  TransportEnv env;
  struct Case {
    std::string uri;
    bool has_socket;
  } cases[] = {
      {"tcp://127.0.0.1:1", true},
      {"tcp://[::1]:1", true},
      {"unix://" + dir.File("a.sock"), true},
      {"tcp://localhost:1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto made = env.transport()->NewConnection(Endpoint(c.uri), ConnectionOptions());
    ASSERT_TRUE(made.has_value()) << made.error_message();
    auto connection = made.get_impl();
    ASSERT_EQ(static_cast<bool>(connection->Socket()), c.has_socket);
    // The host name case ends here, as there is no socket whose id could be read.
    if (!c.has_socket) continue;
    // A connection and its first socket share one id; a socket made separately afterwards draws a
    // higher one.
    EXPECT_EQ(connection->Socket()->id, connection->id);
    auto later = env.transport()->NewStreamSocket(Endpoint(c.uri), ConnectionOptions());
    ASSERT_TRUE(later.has_value());
    ASSERT_TRUE(later.get_impl());
    EXPECT_GT(later.get_impl()->id, connection->id);
  }
}

// No context "x" is registered, yet a plain TCP socket is made and no NET100 is logged, so neither
// option was looked at.
TEST_F(NetTransportTest, TcpIgnoresContextIdAndProxy) {
  TransportEnv env;
  ConnectionOptions options;
  options.sctx_id = "x";
  options.proxy = Endpoint("tcp://127.0.0.1:3128");
  auto made = env.transport()->NewStreamSocket(Endpoint("tcp://127.0.0.1:1"), options);
  ASSERT_TRUE(made.has_value()) << made.error_message();
  EXPECT_TRUE(boost::dynamic_pointer_cast<StreamSocketImpl<boost::asio::ip::tcp>>(made.get_impl()));
  EXPECT_FALSE(capture.FindTag("errorCode:NET100"));
}

// Socket kinds are told apart by dynamic casts to the concrete template types, which makes this
// the place to extend when a scheme or protocol is added.
TEST_F(NetTransportTest, SchemeAndProxyChooseTheSocketKind) {
  using boost::asio::ip::tcp;
  using boost::asio::local::stream_protocol;
  kova::testing::TempDir dir;
  TransportEnv env;
  const Endpoint proxy("tcp://127.0.0.1:3128");
  enum Kind { kTcp, kUnix, kTls, kTlsUnix, kTlsProxy };
  struct Case {
    std::string uri;
    bool with_proxy;
    Kind kind;
  } cases[] = {
      {"tcp://127.0.0.1:1", false, kTcp},       {"unix://" + dir.File("u.sock"), false, kUnix},
      {"ssl://127.0.0.1:1", false, kTls},       {"ssl-tcp://127.0.0.1:1", false, kTls},
      {"ssl://127.0.0.1:1", true, kTlsProxy},   {"ssl-tcp://127.0.0.1:1", true, kTlsProxy},
      {"ssl-unix://" + dir.File("s.sock"), false, kTlsUnix},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri + (c.with_proxy ? " through a proxy" : ""));
    ConnectionOptions options;  // empty sctx_id: the default client context
    if (c.with_proxy) options.proxy = proxy;
    auto made = env.transport()->NewStreamSocket(Endpoint(c.uri), options);
    ASSERT_TRUE(made.has_value()) << made.error_message();
    const auto& s = made.get_impl();
    EXPECT_EQ(static_cast<bool>(boost::dynamic_pointer_cast<StreamSocketImpl<tcp>>(s)), c.kind == kTcp);
    EXPECT_EQ(static_cast<bool>(boost::dynamic_pointer_cast<StreamSocketImpl<stream_protocol>>(s)), c.kind == kUnix);
    EXPECT_EQ(static_cast<bool>(boost::dynamic_pointer_cast<StreamSocketImpl<ssl_protocol<tcp>>>(s)), c.kind == kTls);
    EXPECT_EQ(static_cast<bool>(boost::dynamic_pointer_cast<StreamSocketImpl<ssl_protocol<stream_protocol>>>(s)),
              c.kind == kTlsUnix);
    EXPECT_EQ(static_cast<bool>(boost::dynamic_pointer_cast<StreamSocketImpl<ssl_protocol<proxy_protocol<tcp>>>>(s)),
              c.kind == kTlsProxy);
  }
  EXPECT_FALSE(capture.FindTag("errorCode:NET100"));
  // A named context is used once registered.
  env.security().reset_client_context("x", env.security().default_client_context());
  ConnectionOptions named;
  named.sctx_id = "x";
  // The same id "x" without registration is an error for ssl, so success here shows that the
  // registered context was found.
  EXPECT_TRUE(env.transport()->NewStreamSocket(Endpoint("ssl://127.0.0.1:1"), named).has_value());
}

// The failure starts in the context lookup and travels up through the socket to the connection, so
// one NewConnection call leaves three error lines.
TEST_F(NetTransportTest, MissingSecurityContextMakesNoSocketAndNoConnection) {
  TransportEnv env;
  ConnectionOptions options;
  options.sctx_id = "x";
  auto made = env.transport()->NewConnection(Endpoint("ssl://127.0.0.1:1"), options);
  ASSERT_TRUE(made.has_exception());
  const std::string text = "NetTransport[0] Couldn't get security context 'x'";
  EXPECT_EQ(made.error_message(), text);
  // get_impl() on a failed result throws the stored exception, with the same text as
  // error_message().
  try {
    made.get_impl();
    ADD_FAILURE() << "no exception";
  } catch (const kova::net::exception& e) {
    EXPECT_EQ(std::string(e.what()), text);
  }
  // The order matters: NET100 from the context lookup comes first, then the two NET1 lines for the
  // socket and the connection that could not be made.
  const auto messages = capture.Messages();
  std::vector<std::string> tags;
  for (const auto& m : messages) {
    if (!m.tag.empty()) tags.push_back(m.tag);
  }
  EXPECT_EQ(tags, (std::vector<std::string>{"errorCode:NET100", "errorCode:NET1", "errorCode:NET1"}));
  EXPECT_EQ(capture.FindTag("errorCode:NET100")->text, text);
  EXPECT_EQ(capture.CountText("Couldn't create socket 'ssl://127.0.0.1:1'"), 1u);
  EXPECT_EQ(capture.CountText("Couldn't create connection 'ssl://127.0.0.1:1'"), 1u);
}

// An unknown scheme does not stop a connection from being created; the error appears only when it
// connects. The literal address and the host name differ just in when the socket is first tried.
TEST_F(NetTransportTest, UnsupportedSchemeGivesConnectionWithoutSocket) {
  struct Case {
    const char* uri;
    bool literal;
  } cases[] = {{"http://127.0.0.1:1", true}, {"http://localhost:1", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    // The counts below are per case, so lines from the previous one must go.
    capture.Clear();
    TransportEnv env(TransportEnvOptions{false, true, 1});
    env.fake_resolver().SetAnswer("localhost", {boost::asio::ip::make_address("127.0.0.1")});
    auto made = env.transport()->NewConnection(Endpoint(c.uri), ConnectionOptions());
    ASSERT_TRUE(made.has_value());
    auto connection = made.get_impl();
    ASSERT_TRUE(connection);
    EXPECT_FALSE(connection->Socket());
    // With a literal address the socket was already tried and the refusal logged; with a host name
    // nothing has been tried yet, so the count is still 0.
    EXPECT_EQ(capture.CountText("Unsupported socket type 'http'"), c.literal ? 1u : 0u);
    // Without a socket the connection's name shows -1 in place of a socket id.
    EXPECT_NE(kova::testing::NameOf(connection).find("sid:-1]"), std::string::npos);

    ConnectRecorder recorder;
    connection->Connect(recorder.Handler());
    ASSERT_TRUE(recorder.Wait());
    EXPECT_EQ(recorder.Error(), boost::asio::error::operation_not_supported);
    EXPECT_EQ(StateOf(connection), "Error");
    // One line in both cases: the literal address logs nothing more on connecting, and the host
    // name logs its first one now.
    EXPECT_EQ(capture.CountText("Unsupported socket type 'http'"), 1u);
    auto line = capture.FindText("couldn't get socket: unsupported scheme 'http'");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->tag, "errorCode:NET1");

    // Writing on a connection that never connected must still call the handler, with ENOTCONN, so
    // the caller isn't left waiting.
    std::promise<error_code> wrote;
    connection->Write(boost::intrusive_ptr<const SharedBuffer>(new SharedBuffer()),
                      [&](const error_code& ec, size_t) { wrote.set_value(ec); });
    auto wrote_result = wrote.get_future();
    ASSERT_EQ(wrote_result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(wrote_result.get(), error_code(ENOTCONN, boost::system::generic_category()));
    EXPECT_FALSE(connection->GetRemotePemCertChain());
    EXPECT_EQ(connection->GetInfo().id, connection->id);
    // Closing after a failure still moves the state from Error to Closed.
    connection->Close(CloseReason::ByUser);
    env.RunOnLoop([] {});
    EXPECT_EQ(StateOf(connection), "Closed");
    env.RunOnLoop([] {});
    // Close must not report to the connect handler again; it was called once with the error, and
    // that stays its only call.
    EXPECT_EQ(recorder.Calls(), 1);
  }
}

// The transport's callback runs even for ids it never gave out, and before UnregisterConnection
// returns, so the calls can be compared without waiting.
TEST_F(NetTransportTest, OnCloseIsReplacedAndCalledForUnknownIds) {
  TransportEnv env;
  std::vector<std::string> calls;
  env.transport()->SetOnClose([&](unsigned id) { calls.push_back("first " + std::to_string(id)); });
  env.transport()->UnregisterConnection(424242);
  env.transport()->SetOnClose([&](unsigned id) { calls.push_back("second " + std::to_string(id)); });
  env.transport()->UnregisterConnection(7);
  // An empty function removes the callback: id 8 leaves no record and must not cause a call
  // through the empty function.
  env.transport()->SetOnClose(boost::function<void(unsigned)>());
  env.transport()->UnregisterConnection(8);
  EXPECT_EQ(calls, (std::vector<std::string>{"first 424242", "second 7"}));
}

// Uses one connection that is still owned and one already destroyed, to show that Shutdown deals
// only with those left in the table.
TEST_F(NetTransportTest, ShutdownClosesLiveConnectionsAndRefusesNewOnes) {
  TransportEnv env;
  std::atomic<int> transport_calls{0};
  env.transport()->SetOnClose([&](unsigned) { ++transport_calls; });
  auto live = env.transport()->NewConnection(Endpoint("tcp://127.0.0.1:1"), ConnectionOptions()).get_impl();
  auto released = env.transport()->NewConnection(Endpoint("tcp://127.0.0.1:1"), ConnectionOptions()).get_impl();
  const unsigned released_id = released->id;
  // Drops the last owner, so the destructor runs here and calls the transport's callback before
  // the next line.
  released.reset();
  EXPECT_EQ(transport_calls.load(), 1);  // the destroyed connection unregistered itself
  // Reset so the later check counts only calls caused by Shutdown.
  transport_calls = 0;
  std::atomic<CloseReason> seen{CloseReason::Unknown};
  live->SetOnClose([&](CloseReason reason) { seen = reason; });

  env.transport()->Shutdown();
  ASSERT_TRUE(WaitUntil([&] { return seen.load() == CloseReason::Shutdown; }));
  env.RunOnLoop([] {});
  // A connection closed by Shutdown does not unregister itself, so the transport's callback stays
  // silent for it.
  EXPECT_EQ(transport_calls.load(), 0);
  EXPECT_EQ(capture.CountText("Shutdown - releasing connection " + std::to_string(live->id)), 1u);
  // The destroyed connection removed itself from the table, so it is not listed.
  EXPECT_EQ(capture.CountText("connection " + std::to_string(released_id) + " has already been released"), 0u);

  auto refused = env.transport()->NewConnection(Endpoint("tcp://127.0.0.1:1"), ConnectionOptions());
  // The refusal arrives as an error code, not as an exception like a missing security context, so
  // callers can compare it with error::ShutDown.
  ASSERT_TRUE(refused.has_error_code());
  EXPECT_EQ(refused.error_code(), error::ShutDown);
  EXPECT_EQ(std::string(refused.error_code().category().name()), "kova.net");
  EXPECT_EQ(refused.error_code().value(), 3);
  auto no_socket = env.transport()->NewStreamSocket(Endpoint("tcp://127.0.0.1:1"), ConnectionOptions());
  EXPECT_EQ(no_socket.error_code(), error::ShutDown);

  capture.Clear();
  env.transport()->Shutdown();
  // The first Shutdown emptied the table, so the second logs its own line and nothing about
  // connections.
  ASSERT_EQ(capture.Count(), 1u);
  EXPECT_EQ(capture.Messages()[0].text, "NetTransport[0] Shutdown");
}

TEST_F(NetTransportTest, ShutdownLogsConnectionsReleasedWithoutUnregistering) {
  TransportEnv env;
  // A connection that closed with Shutdown leaves its table entry; once it is gone, a later
  // Shutdown finds an entry that no longer locks.
  auto made = env.transport()->NewConnection(Endpoint("tcp://127.0.0.1:1"), ConnectionOptions()).get_impl();
  // Copied now, because the object is gone by the time its id is looked for in the log.
  const unsigned id = made->id;
  // Closing for any other reason could take the entry out of the table, and Shutdown would then
  // have nothing to report.
  made->Close(CloseReason::Shutdown);
  // Lets the close finish on the loop before the last owner held here is dropped.
  env.RunOnLoop([] {});
  made.reset();
  env.transport()->Shutdown();
  EXPECT_EQ(capture.CountText("Shutdown - connection " + std::to_string(id) + " has already been released"), 1u);
}

TEST_F(NetTransportTest, ResolvingConnectionFailsWithShutDownOnceTransportIsGone) {
  TransportEnv env(TransportEnvOptions{false, true, 1});
  env.fake_resolver().SetAnswer("held.test", {boost::asio::ip::make_address("127.0.0.1")});
  // Holding the answer keeps the connection in Resolving long enough to destroy the transport
  // under it.
  env.fake_resolver().Hold("held.test");
  auto connection = env.transport()->NewConnection(Endpoint("tcp://held.test:1"), ConnectionOptions()).get_impl();
  ConnectRecorder recorder;
  connection->Connect(recorder.Handler());
  // Without this wait the transport might go away before resolving has begun, which would test a
  // different path.
  ASSERT_TRUE(WaitUntil([&] { return StateOf(connection) == "Resolving"; }));
  // A connection does not keep its transport alive. When the answer comes and a socket is needed,
  // the transport is missing and the connect fails with ShutDown.
  env.transport().reset();
  env.fake_resolver().Release("held.test");
  ASSERT_TRUE(recorder.Wait());
  EXPECT_EQ(recorder.Error(), error::ShutDown);
  EXPECT_EQ(StateOf(connection), "Error");
}

TEST_F(NetTransportTest, GetConnectionAnswersOnceWithNotSupported) {
  TransportEnv env;
  std::atomic<int> calls{0};
  error_code seen;
  boost::shared_ptr<Connection> given = boost::shared_ptr<Connection>();
  bool inline_call = true;
  // Called from the loop thread on purpose: a handler posted to the loop can't run until this
  // function returns, so the count read right after the call shows whether it was called inline.
  env.RunOnLoop([&] {
    env.transport()->GetConnection(Endpoint("tcp://127.0.0.1:1"),
                                   [&](const error_code& ec, const boost::shared_ptr<Connection>& c) {
                                     seen = ec;
                                     given = c;
                                     ++calls;
                                   });
    inline_call = calls.load() != 0;
  });
  // Gives the queued handler its turn before the results are read.
  env.RunOnLoop([] {});
  EXPECT_FALSE(inline_call);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(seen, boost::asio::error::operation_not_supported);
  EXPECT_FALSE(given);
  EXPECT_EQ(capture.CountText("GetConnection(tcp://127.0.0.1:1)"), 1u);
}

// Creating the environment is enough to cause the registration. The count of 1 also rules out
// registering twice.
TEST_F(NetTransportTest, InitRegistersAWeakCallbackWithTheSecurityManager) {
  TransportEnv env;
  EXPECT_EQ(capture.CountText("Registering callback with security manager"), 1u);
}

}  // namespace
}  // namespace net
}  // namespace kova
