/*
 * Exercises stream connections over real sockets: how they connect, time out, accept, read, write
 * and close, and in which order their handlers run. A typical test sets up a peer and a
 * TransportEnv, asks the env's transport for a connection, drives it from the test thread or the
 * loop thread, and then checks handler results, the state text and the captured log. Handlers run
 * away from the test thread, so results come back through recorders, atomics or promises, and
 * WaitUntil bridges the gap. An empty task passed to RunOnLoop acts as a barrier: work queued
 * ahead of it has run by the time it returns, which gives meaning to checks that something did not
 * happen.
 */
#include "net/stream_connection.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "net/error.h"
#include "net/log.h"
#include "net/net_transport_impl.h"
#include "net/stream_acceptor_impl.h"
#include "net/stream_socket_impl.h"
#include "testing/child_process.h"
#include "testing/log_capture.h"
#include "testing/loop_thread.h"
#include "testing/net/echo_server.h"
#include "testing/net/pending_connect.h"
#include "testing/net/transport_env.h"
#include "testing/outside_program.h"
#include "testing/temp_dir.h"

namespace kova {
namespace net {
namespace {

using boost::asio::ip::tcp;
using error_code = boost::system::error_code;
using kova::testing::ConnectAndWait;
using kova::testing::ConnectRecorder;
using kova::testing::LogCapture;
using kova::testing::NameOf;
using kova::testing::OutsideProgram;
using kova::testing::PendingConnectListener;
using kova::testing::ScopedLogLevel;
using kova::testing::StateOf;
using kova::testing::TempDir;
using kova::testing::TransportEnv;
using kova::testing::TransportEnvOptions;
using kova::testing::WaitUntil;

// Comparing Boost error codes compares the category as well as the number, so ENOTCONN in another
// category would not match this. On Linux the number is 107, which the close test looks for in the
// log text.
const error_code kNotConnected(ENOTCONN, boost::system::generic_category());
const error_code kSuccess(0, boost::system::generic_category());  // what a connect handler gets

// The host is pasted in as given, so an IPv6 literal would have to arrive with its brackets.
std::string TcpUri(const std::string& host, uint16_t port) { return "tcp://" + host + ":" + std::to_string(port); }

// An echo peer: TCP on 127.0.0.1 (a port the kernel picks), or UNIX on a path. In-process, so a
// mebibyte in flight is echoed without the stalls a relay through pipes can hit.
struct EchoPeer {
  // Reading server.port() here relies on server being declared before port: members are
  // constructed in declaration order, whatever the initialiser list says.
  EchoPeer() : port(server.port()) {}
  // A UNIX peer has no port, so port keeps its default of 0 and callers build the URI from the
  // path.
  explicit EchoPeer(const std::string& unix_path) : server(unix_path) {}
  kova::testing::EchoServer server;
  uint16_t port = 0;
};

// The calls of one read or write handler.
struct IoRecord {
  // Guards the three fields below, which the handler writes and the test thread reads. Tests may
  // read error and bytes without the lock once Wait() has succeeded: it saw the count under the
  // mutex, and no later call changes those two.
  std::mutex mutex;
  int calls = 0;
  error_code error;
  size_t bytes = 0;

  // The returned handler holds a bare pointer to this record, so the record has to outlive any
  // operation that could still call it.
  Connection::IoHandler Handler(std::function<void()> then = nullptr) {
    return [this, then](const error_code& ec, size_t n) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        // Only the first call's outcome is stored. A repeated call leaves error and bytes alone
        // but still raises the count, so a test can detect it through Calls().
        if (calls++ == 0) {
          error = ec;
          bytes = n;
        }
      }
      // Runs with the mutex released, so it may call Calls() itself. The count is already raised
      // by then, which means a thread in Wait() can wake before this has finished.
      if (then) then();
    };
  }
  int Calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
  bool Wait() {
    return WaitUntil([this] { return Calls() > 0; });
  }
};

// Builds a repeatable pattern, so the same arguments give the same bytes again for a later
// comparison. The i >> 8 term keeps it from repeating every 256 bytes, because 31 * 256 is a
// multiple of 256. With seed 7, byte 0 is 7 and byte 256 is 7 + 7936 + 1 = 7944, which truncates
// to 8. Data shifted by a whole 256-byte block therefore shows up as a mismatch.
boost::intrusive_ptr<SharedBuffer> Bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> data(n);
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 8));
  return boost::intrusive_ptr<SharedBuffer>(new SharedBuffer(data));
}

// A refused creation is recorded as a test failure and returned as a null pointer, since a fatal
// ASSERT cannot be used in a function that returns a value. Callers that could meet null assert on
// the result before using it.
boost::shared_ptr<Connection> NewConnection(TransportEnv& env, const std::string& uri,
                                            const ConnectionOptions& options = ConnectionOptions()) {
  auto made = env.transport()->NewConnection(Endpoint(uri), options);
  EXPECT_TRUE(made.has_value()) << made.error_message();
  return made.has_value() ? made.get_impl() : boost::shared_ptr<Connection>();
}

// Index of the first message containing `needle`, or -1.
int IndexOf(const LogCapture& capture, const std::string& needle) {
  // Works on its own copy of the list, so lines logged by other threads during the search cannot
  // shift the indexes.
  const auto messages = capture.Messages();
  for (size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].text.find(needle) != std::string::npos) return static_cast<int>(i);
  }
  return -1;
}

// The log is captured at trace level because the tests read state changes from it. Both members
// outlive the locals of a test body, so lines written while a local TransportEnv is torn down
// still reach the capture. The level object is declared last and therefore goes first, while the
// capture is still in place.
class StreamConnectionTest : public ::testing::Test {
 protected:
  LogCapture capture;
  ScopedLogLevel level{library_log_level, log_level::kTrace};
};

// ---- connecting to real peers ----

TEST_F(StreamConnectionTest, LiteralAndUnixEndpointsConnectWithoutResolvingAndEchoOneMebibyte) {
  TempDir dir;
  for (bool unix_family : {false, true}) {
    SCOPED_TRACE(unix_family ? "unix" : "tcp");
    // The capture spans both passes, so it is emptied here; otherwise the counts and index
    // comparisons below would pick up lines from the TCP pass during the UNIX one.
    capture.Clear();
    const std::string path = dir.File(unix_family ? "echo.sock" : "unused");
    std::unique_ptr<EchoPeer> peer = unix_family ? std::make_unique<EchoPeer>(path) : std::make_unique<EchoPeer>();
    const std::string uri = unix_family ? "unix://" + path : TcpUri("127.0.0.1", peer->port);
    TransportEnv env;
    auto connection = NewConnection(env, uri);
    ASSERT_TRUE(connection);
    // With nothing to resolve, the socket exists as soon as the connection is created, and it
    // shares the connection's id. A host name behaves differently: its socket appears only after
    // resolving and has an id of its own.
    ASSERT_TRUE(connection->Socket());
    const uint32_t sid = connection->Socket()->id;
    EXPECT_EQ(sid, connection->id);

    ASSERT_EQ(ConnectAndWait(connection), kSuccess);
    EXPECT_TRUE(connection->IsActive());
    EXPECT_EQ(NameOf(connection), "StreamConnection[" + std::to_string(connection->id) + " Connected to " + uri +
                                      " sid:" + std::to_string(sid) + "]");
    EXPECT_EQ(capture.CountText("Changing state to Resolving"), 0u);
    EXPECT_LT(IndexOf(capture, "Changing state to Connecting"), IndexOf(capture, "Changing state to Connected"));
    if (!unix_family) {
      auto line = capture.FindText("Connected from tcp://127.0.0.1:");
      ASSERT_TRUE(line);
      EXPECT_NE(line->text.find(" to server"), std::string::npos);
      EXPECT_EQ(line->level, log_level::kInfo);
    }
    // Neither plain TCP nor a UNIX socket has a TLS handshake, so the certificate getters must
    // give empty results on a connected stream instead of failing.
    EXPECT_FALSE(connection->GetRemotePemCertChain());
    EXPECT_EQ(connection->GetRemoteCertChain(), nullptr);
    EXPECT_FALSE(connection->GetRemoteAuthentication().certificate());
    const ConnectionInfo info = connection->GetInfo();
    EXPECT_EQ(info.side, ConnectionSide::Client);
    EXPECT_EQ(info.priority, ConnectionPriority::Normal);
    EXPECT_EQ(info.endpoint.uri, uri);

    const size_t size = 1 << 20;
    auto out = Bytes(size, 7);
    auto in = boost::intrusive_ptr<SharedBuffer>(new SharedBuffer());
    in->resize(size);
    IoRecord wrote, read;
    // Write and read are both started before either is waited for. A mebibyte can exceed what the
    // socket buffers hold, and a peer whose echoes nobody takes may stop reading, which would
    // leave the write stuck if the read came only after it.
    connection->Write(out, wrote.Handler());
    connection->Read(in, read.Handler());
    ASSERT_TRUE(wrote.Wait());
    ASSERT_TRUE(read.Wait());
    EXPECT_FALSE(wrote.error) << wrote.error.message();
    EXPECT_EQ(wrote.bytes, size);
    EXPECT_FALSE(read.error) << read.error.message();
    EXPECT_EQ(read.bytes, size);
    EXPECT_EQ(std::memcmp(in->data(), out->data(), size), 0);
    connection->Close(CloseReason::ByUser);
  }
}

TEST_F(StreamConnectionTest, HostNamePassesThroughResolvingWithoutSocketFirst) {
  EchoPeer peer;
  TransportEnv env;
  auto connection = NewConnection(env, TcpUri("localhost", peer.port));
  ASSERT_TRUE(connection);
  // Until an address is known there is no socket, and the name shows this as socket id -1.
  EXPECT_FALSE(connection->Socket());
  EXPECT_NE(NameOf(connection).find("sid:-1]"), std::string::npos);
  // The real resolver may answer ::1 first, where socat does not listen: the next address follows.
  ASSERT_EQ(ConnectAndWait(connection), kSuccess);
  // IndexOf gives -1 for a line that was never logged, and -1 would satisfy the EXPECT_LT that
  // follows, so the presence of the first line is checked on its own.
  EXPECT_GE(IndexOf(capture, "Changing state to Resolving"), 0);
  EXPECT_LT(IndexOf(capture, "Changing state to Resolving"), IndexOf(capture, "Changing state to Resolved"));
  EXPECT_LT(IndexOf(capture, "Changing state to Resolved"), IndexOf(capture, "Changing state to Connected"));
  ASSERT_TRUE(connection->Socket());
  // The socket was created after resolving, so it took a fresh id instead of sharing the
  // connection's as a literal endpoint does.
  EXPECT_NE(connection->Socket()->id, connection->id);
}

TEST_F(StreamConnectionTest, NextResolvedAddressAfterRefusalUsesNewSocket) {
  EchoPeer peer;
  TransportEnv env(TransportEnvOptions{false, true, 1});
  env.fake_resolver().SetAnswer("peer.test", {boost::asio::ip::make_address("127.0.0.2"),
                                              boost::asio::ip::make_address("127.0.0.1")});
  auto connection = NewConnection(env, TcpUri("peer.test", peer.port));
  ConnectRecorder recorder;
  connection->Connect(recorder.Handler());
  ASSERT_TRUE(recorder.Wait());
  EXPECT_EQ(recorder.Error(), kSuccess);
  EXPECT_EQ(capture.CountText("Couldn't connect to '" + TcpUri("127.0.0.2", peer.port) + "'"), 1u);
  EXPECT_EQ(StateOf(connection), "Connected");
  // Two sockets, each with a newer id than the connection.
  const auto messages = capture.Messages();
  std::vector<std::string> sids;
  // The text in front of "Changing state to Connecting" is the connection's name, which includes
  // the socket id. Two different prefixes therefore prove two different sockets. Requiring the
  // line to start with "StreamConnection[" leaves out other objects that log the same words.
  for (const auto& m : messages) {
    const size_t at = m.text.find("Changing state to Connecting");
    if (at != std::string::npos && m.text.find("StreamConnection[") == 0) sids.push_back(m.text.substr(0, at));
  }
  ASSERT_EQ(sids.size(), 2u);
  EXPECT_NE(sids[0], sids[1]);
  // The first socket's id is already above the connection's, so the second must be at least two
  // above it. With connection 10 and sockets 11 and 12, this checks 12 > 11, which the first
  // socket alone would fail.
  EXPECT_GT(connection->Socket()->id, connection->id + 1);
  EXPECT_NE(NameOf(connection).find(TcpUri("127.0.0.1", peer.port)), std::string::npos);
  env.RunOnLoop([] {});  // a second call would be queued behind the first
  env.RunOnLoop([] {});
  EXPECT_EQ(recorder.Calls(), 1);
}

TEST_F(StreamConnectionTest, ResolvingFailuresEndInError) {
  // Nothing listens on this port, so connects to it on loopback are refused right away and the
  // cases need no time-out.
  const uint16_t closed_port = kova::testing::FreeLoopbackPort();
  const error_code resolver_error(EAI_AGAIN, boost::system::generic_category());
  // Each case scripts the fake resolver and names the error the connect handler must receive,
  // category included, plus a log line that must appear exactly once.
  struct Case {
    const char* what;
    std::function<void(kova::testing::FakeHostNameResolver&)> script;
    error_code expected;
    const char* line;
  } cases[] = {
      {"both refused",
       [](kova::testing::FakeHostNameResolver& r) {
         // The address may be repeated, and each entry is refused. What the handler gets once the
         // list is used up is EHOSTUNREACH for the list as a whole, not the ECONNREFUSED of the
         // last attempt. An empty list ends the same way.
         r.SetAnswer("peer.test", {boost::asio::ip::make_address("127.0.0.1"),
                                   boost::asio::ip::make_address("127.0.0.1")});
       },
       error_code(EHOSTUNREACH, boost::system::system_category()), "Couldn't connect to any of the resolved endpoints"},
      {"empty list", [](kova::testing::FakeHostNameResolver& r) { r.SetEmptyAnswer("peer.test"); },
       error_code(EHOSTUNREACH, boost::system::system_category()), "Couldn't connect to any of the resolved endpoints"},
      {"resolver error", [&](kova::testing::FakeHostNameResolver& r) { r.SetError("peer.test", resolver_error); },
       resolver_error, "Couldn't resolve 'tcp://peer.test:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    capture.Clear();
    TransportEnv env(TransportEnvOptions{false, true, 1});
    c.script(env.fake_resolver());
    auto connection = NewConnection(env, TcpUri("peer.test", closed_port));
    EXPECT_EQ(ConnectAndWait(connection), c.expected);
    EXPECT_EQ(StateOf(connection), "Error");
    EXPECT_EQ(capture.CountText(c.line), 1u);
    // A connection that ended in Error keeps no socket, whether the failure came before or after
    // sockets were tried.
    EXPECT_FALSE(connection->Socket());
  }
}

TEST_F(StreamConnectionTest, ResolverAnswerAfterDestructionIsOnlyLogged) {
  TransportEnv env(TransportEnvOptions{false, true, 1});
  env.fake_resolver().SetAnswer("held.test", {boost::asio::ip::make_address("127.0.0.1")});
  // Holding the answer keeps the connection in Resolving until Release(), so the test can destroy
  // it at exactly that point.
  env.fake_resolver().Hold("held.test");
  auto connection = NewConnection(env, TcpUri("held.test", 1));
  ConnectRecorder recorder;
  connection->Connect(recorder.Handler());
  ASSERT_TRUE(WaitUntil([&] { return StateOf(connection) == "Resolving"; }));
  // The state can be seen as Resolving while the task that set it is still running and may hold a
  // reference. Letting that task finish first makes the reset below drop the last one.
  env.RunOnLoop([] {});
  connection.reset();  // the resolver holds the connection only weakly
  env.fake_resolver().Release("held.test");
  ASSERT_TRUE(WaitUntil([&] { return capture.CountText("Ignoring resolve handler - already destroyed") == 1; }));
  auto line = capture.FindText("Ignoring resolve handler - already destroyed");
  EXPECT_EQ(line->level, log_level::kDebug);
  // Destroying a connection in the middle of a connect drops the connect handler without calling
  // it, unlike Close(), which reports ENOTCONN.
  EXPECT_EQ(recorder.Calls(), 0);
}

TEST(StreamConnectionStateTest, StateTextsAndOutOfRangeMarker) {
  // The position in this array is the numeric value of the state, 0 for Init up to 9 for Deleted.
  // Adding or moving a state means changing the array, the loop bound and the first out-of-range
  // value, 10, together.
  const char* texts[] = {"Init",       "Accepting", "Resolving", "Resolved", "Connecting",
                         "Connected",  "Closing",   "Closed",    "Error",    "Deleted"};
  for (uint32_t i = 0; i < 10; ++i) {
    EXPECT_STREQ(StreamConnection::ConnectionStateToCStr(static_cast<StreamConnection::ConnectionState>(i)), texts[i]);
  }
  EXPECT_STREQ(StreamConnection::ConnectionStateToCStr(static_cast<StreamConnection::ConnectionState>(10)),
               "<StreamConnection::ConnectionState::INVALID>");
}

// ---- time-outs ----

TEST_F(StreamConnectionTest, GuardTimerEndsPendingConnectWithTimedOutOnce) {
  // The connect to this listener stays unanswered, so the guard timer is the only thing that can
  // end it. The clock is moved by hand, which makes the 50 ms limit exact and independent of
  // machine load.
  PendingConnectListener pending;
  TransportEnv env(TransportEnvOptions{true, false, 1});
  ConnectionOptions options;
  options.timeout = std::chrono::milliseconds(50);
  auto connection = NewConnection(env, TcpUri("127.0.0.1", pending.port()), options);
  ConnectRecorder recorder;
  connection->Connect(recorder.Handler());
  // Time may move only once the timer is armed. Advancing by 49 ms earlier would put the deadline
  // at 99 ms on the manual clock, and the final 1 ms step would not reach it.
  ASSERT_TRUE(WaitUntil([&] { return env.manual_timers()->ArmedCount() == 1; }));
  // 49 ms is one short of the limit and must change nothing; the further 1 ms below brings the
  // total to 50 and fires the timer.
  env.Advance(std::chrono::milliseconds(49));
  EXPECT_EQ(recorder.Calls(), 0);
  EXPECT_EQ(StateOf(connection), "Connecting");
  env.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(recorder.Wait());
  EXPECT_EQ(recorder.Error(), error_code(ETIMEDOUT, boost::system::generic_category()));
  EXPECT_EQ(StateOf(connection), "Error");
  EXPECT_EQ(capture.CountText("Starting connect guard timer for 50 milliseconds"), 1u);
  // Lets a second completion, such as one from the connect that was cut short, come through before
  // the count is checked.
  env.RunOnLoop([] {});
  EXPECT_EQ(recorder.Calls(), 1);
}

TEST_F(StreamConnectionTest, NoGuardTimerForZeroOrNegativeTimeout) {
  PendingConnectListener pending;
  // Zero and negative values both mean that no limit applies. A negative one must not be taken for
  // a deadline that has already passed.
  for (int ms : {0, -5}) {
    SCOPED_TRACE(ms);
    TransportEnv env(TransportEnvOptions{true, false, 1});
    ConnectionOptions options;
    options.timeout = std::chrono::milliseconds(ms);
    auto connection = NewConnection(env, TcpUri("127.0.0.1", pending.port()), options);
    connection->Connect([](const error_code&) {});
    ASSERT_TRUE(WaitUntil([&] { return StateOf(connection) == "Connecting"; }));
    // Connecting may become visible before the task that starts the connect has ended, so that
    // task is allowed to finish before an empty schedule is taken as proof that no timer was set.
    env.RunOnLoop([] {});
    EXPECT_TRUE(env.manual_timers()->Schedules().empty());
    connection->Close(CloseReason::ByUser);
  }
}

// ---- closing ----

TEST_F(StreamConnectionTest, CloseWhileResolvingOrConnectingGivesNotConnectedOnce) {
  PendingConnectListener pending;
  for (bool resolving : {true, false}) {
    SCOPED_TRACE(resolving ? "resolving" : "connecting");
    capture.Clear();
    TransportEnv env(TransportEnvOptions{false, true, 1});
    env.fake_resolver().SetAnswer("held.test", {boost::asio::ip::make_address("127.0.0.1")});
    // Used by the resolving pass only; the connecting pass goes to a literal address and waits on
    // the pending listener instead.
    env.fake_resolver().Hold("held.test");
    auto connection = NewConnection(
        env, resolving ? TcpUri("held.test", pending.port()) : TcpUri("127.0.0.1", pending.port()));
    ConnectRecorder recorder;
    connection->Connect(recorder.Handler());
    const std::string waiting = resolving ? "Resolving" : "Connecting";
    ASSERT_TRUE(WaitUntil([&] { return StateOf(connection) == waiting; }));

    std::atomic<int> closes{0};
    std::atomic<CloseReason> seen{CloseReason::Unknown};
    connection->SetOnClose([&](CloseReason reason) {
      // The reason is stored before the counter goes up. The test waits for the counter, so once
      // it reads 1 the stored reason is already there.
      seen = reason;
      ++closes;
    });
    // Starts as true so that the check below fails if the task never runs. Close() is called on
    // the loop thread itself, the place where a direct callback would be possible, to show that
    // the close handler still runs later and not inside Close(). Callers may thus close while
    // holding state that their close handler touches.
    bool inline_close = true;
    env.RunOnLoop([&] {
      connection->Close(CloseReason::ByUser);
      inline_close = closes.load() != 0;
    });
    EXPECT_FALSE(inline_close);
    ASSERT_TRUE(recorder.Wait());
    EXPECT_EQ(recorder.Error(), kNotConnected);
    ASSERT_TRUE(WaitUntil([&] { return closes.load() == 1; }));
    EXPECT_EQ(seen.load(), CloseReason::ByUser);
    EXPECT_EQ(StateOf(connection), "Closed");
    EXPECT_LT(IndexOf(capture, "Changing state to Closing"), IndexOf(capture, "Changing state to Closed"));
    // 107 is ENOTCONN on Linux, the same error the connect handler received.
    EXPECT_GE(IndexOf(capture, "Closed (reason: by user, error: 107-"), 0)
        << "closed line: " << (capture.FindText("Closed (reason") ? capture.FindText("Closed (reason")->text : "");
    if (resolving) {
      // The answer arrives after the connection is closed. It has to be dropped with a log line,
      // without restarting the connect or calling the handler again, which the counts below
      // confirm.
      env.fake_resolver().Release("held.test");
      ASSERT_TRUE(WaitUntil([&] { return capture.CountText("Ignoring ResolveHandler in non-resolving state") == 1; }));
    }
    env.RunOnLoop([] {});
    EXPECT_EQ(recorder.Calls(), 1);
    EXPECT_EQ(closes.load(), 1);
  }
}

TEST_F(StreamConnectionTest, SecondCloseKeepsFirstReasonAndLateOnCloseIsNeverCalled) {
  EchoPeer peer;
  TransportEnv env;
  auto connection = NewConnection(env, TcpUri("127.0.0.1", peer.port));
  ASSERT_EQ(ConnectAndWait(connection), kSuccess);
  std::atomic<int> first{0};
  connection->SetOnClose([&](CloseReason reason) {
    EXPECT_EQ(reason, CloseReason::ByUser);
    ++first;
  });
  connection->Close(CloseReason::ByUser);
  connection->Close(CloseReason::NetworkError);
  std::atomic<int> late{0};
  // Waits until the first close has been carried out, so the handler set next is registered on a
  // connection that is already closed.
  env.RunOnLoop([] {});
  connection->SetOnClose([&](CloseReason) { ++late; });
  connection->Close(CloseReason::ByPeer);
  env.RunOnLoop([] {});
  env.RunOnLoop([] {});
  EXPECT_EQ(first.load(), 1);
  EXPECT_EQ(late.load(), 0);
  // Two refused calls, NetworkError and ByPeer, leave one line each. The two counts below differ
  // on purpose: the one without a reason would also catch a second close that started under
  // another reason.
  EXPECT_EQ(capture.CountText("is already closed"), 2u);
  EXPECT_EQ(capture.CountText("Closing (reason: by user)"), 1u);
  EXPECT_EQ(capture.CountText("Closing (reason:"), 1u);
}

TEST_F(StreamConnectionTest, TransportHearsOfEveryEndButShutdownClose) {
  EchoPeer peer;
  // The expected number covers the whole life of the connection, closing and destruction together.
  // A connection closed by the user and then destroyed must be reported once, not twice, and one
  // closed for shutdown must stay unreported even when it is destroyed.
  struct Case {
    const char* what;
    boost::optional<CloseReason> reason;  // none: destroyed without a close
    int expected;
  } cases[] = {
      {"shutdown", CloseReason::Shutdown, 0},
      {"by user", CloseReason::ByUser, 1},
      {"network error", CloseReason::NetworkError, 1},
      {"destroyed", boost::none, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TransportEnv env;
    std::mutex mutex;
    std::vector<unsigned> ids;
    env.transport()->SetOnClose([&](unsigned id) {
      std::lock_guard<std::mutex> lock(mutex);
      ids.push_back(id);
    });
    auto connection = NewConnection(env, TcpUri("127.0.0.1", peer.port));
    const unsigned id = connection->id;
    ASSERT_EQ(ConnectAndWait(connection), kSuccess);
    if (c.reason) connection->Close(*c.reason);
    // The requested close is carried out before the last reference goes, so the close cases do not
    // turn into the case of destruction without a close.
    env.RunOnLoop([] {});
    connection.reset();
    env.RunOnLoop([] {});
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(ids.size(), static_cast<size_t>(c.expected));
    if (c.expected) {
      EXPECT_EQ(ids[0], id);
    }
  }
}

TEST_F(StreamConnectionTest, SecondConnectIsRefusedAndItsHandlerNeverRuns) {
  PendingConnectListener pending;
  TransportEnv env;
  auto connection = NewConnection(env, TcpUri("127.0.0.1", pending.port()));
  ConnectRecorder first, second;
  connection->Connect(first.Handler());
  connection->Connect(second.Handler());
  // The refusal of the second connect shows up in the log alone: its handler is not told. The
  // first connect stays pending because the listener never completes it.
  ASSERT_TRUE(WaitUntil([&] { return capture.CountText("Can't schedule async connect in Connecting state") == 1; }));
  connection->Close(CloseReason::ByUser);
  ASSERT_TRUE(first.Wait());
  env.RunOnLoop([] {});
  EXPECT_EQ(second.Calls(), 0);
  EXPECT_EQ(first.Calls(), 1);
}

TEST_F(StreamConnectionTest, ThrowingConnectHandlerAborts) {
  // A child process is needed because the expected outcome is an abort, which would otherwise take
  // the whole test program with it.
  auto result = kova::testing::RunInChild([] {
    // The fatal line goes to stderr, which the parent reads. An in-process listener: the kernel completes the connect, and nothing outlives the child.
    kova::Logger::SetSink(std::make_shared<kova::StderrLogSink>());
    boost::asio::io_context io;
    tcp::acceptor listener(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    TransportEnv env;
    auto connection = NewConnection(env, TcpUri("127.0.0.1", listener.local_endpoint().port()));
    connection->Connect([](const error_code&) { throw std::runtime_error("handler broke"); });
    // The handler runs on the loop thread, so the child's main thread has to stay alive long
    // enough for the throw to happen. Without an abort the sleep ends, the child exits normally
    // and the SIGABRT check fails.
    std::this_thread::sleep_for(std::chrono::seconds(10));
  });
  EXPECT_TRUE(result.KilledBy(SIGABRT)) << result.output;
  EXPECT_NE(result.output.find("Exception in ~handler_executor: handler broke"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("errorCode:NET9999"), std::string::npos) << result.output;
}

// ---- accepting ----

// An accepted connection around a socket that a TCP acceptor filled.
struct AcceptedPair {
  // Builds by hand what a server would do: open, bind, listen, accept into a fresh socket, then
  // wrap that socket in a connection. The transport creates neither object, so the ids are
  // supplied here.
  explicit AcceptedPair(TransportEnv& env) {
    const uint16_t port = kova::testing::FreeLoopbackPort();
    listen = Endpoint(TcpUri("127.0.0.1", port));
    acceptor = boost::make_shared<StreamAcceptorImpl<tcp>>(env.dispatcher().io_service(), listen,
                                                           StreamAcceptorImpl<tcp>::DesiredState::Init, AcceptorOptions());
    acceptor->open();
    acceptor->bind();
    acceptor->listen();
    auto socket = boost::make_shared<StreamSocketImpl<tcp>>(900000, listen, true, env.dispatcher().io_service(),
                                                             env.timers());
    std::promise<error_code> accepted;
    // The accept is started before the client connects. Its first handler is left empty; the
    // outcome comes through the second callback, which fulfils the promise.
    acceptor->async_accept(socket, StreamAcceptor::Handler(), [&](const error_code& ec) { accepted.set_value(ec); }, boost::none);
    client.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    auto accepted_result = accepted.get_future();
    // The wait is bounded so that a lost accept cannot hang the program. A constructor cannot use
    // a fatal ASSERT, so an exception ends the test instead.
    if (accepted_result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      throw std::runtime_error("the accept did not complete within 30 s");
    }
    EXPECT_EQ(accepted_result.get(), error_code());
    const boost::weak_ptr<NetTransport> transport = env.transport();
    StreamConnection::InternalDeps deps{env.dispatcher(), env.timers(), env.fake_resolver(), transport};
    // Connection::Accepted together with a socket that is already filled makes the connection
    // start in Accepting, where it stays until Accept() is called.
    connection = boost::make_shared<StreamConnection>(900001, socket, listen, ConnectionOptions(),
                                                      Connection::Accepted, deps);
  }
  ~AcceptedPair() { acceptor->async_close(); }
  Endpoint listen;
  boost::shared_ptr<StreamAcceptor> acceptor;
  // Declared before client because the socket is bound to this context and must be destroyed ahead
  // of it.
  boost::asio::io_context io;
  tcp::socket client{io};
  boost::shared_ptr<StreamConnection> connection;
};

TEST_F(StreamConnectionTest, AcceptCompletesAnAcceptedConnection) {
  TransportEnv env;
  AcceptedPair pair(env);
  EXPECT_EQ(StateOf(pair.connection), "Accepting");
  EXPECT_NE(NameOf(pair.connection).find(" on " + pair.listen.uri), std::string::npos);
  pair.connection->Accept();
  // Checked without waiting: Accept() has reached Connected by the time it returns.
  EXPECT_EQ(StateOf(pair.connection), "Connected");
  // The logged address is the remote one, so the port is the client's own local port and not the
  // one the acceptor listens on.
  const std::string from = "Accepted connection from tcp://127.0.0.1:" + std::to_string(pair.client.local_endpoint().port());
  EXPECT_EQ(capture.CountText(from), 1u);
  EXPECT_EQ(pair.connection->GetInfo().side, ConnectionSide::Server);
  // Bytes flow both ways.
  boost::asio::write(pair.client, boost::asio::buffer("ping", 4));
  auto in = boost::intrusive_ptr<SharedBuffer>(new SharedBuffer());
  in->resize(4);
  IoRecord read;
  pair.connection->Read(in, read.Handler());
  ASSERT_TRUE(read.Wait());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(in->data()), 4), "ping");
  pair.connection->Close(CloseReason::ByUser);
}

TEST_F(StreamConnectionTest, AcceptOutsideAcceptingChangesNothing) {
  PendingConnectListener pending;
  EchoPeer peer;
  struct Case {
    const char* state;
    bool ignored;  // debug line instead of NET500
  } cases[] = {{"Init", false},      {"Resolving", false}, {"Connecting", false},
               {"Connected", false}, {"Error", true},      {"Closed", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    TransportEnv env(TransportEnvOptions{false, true, 1});
    env.fake_resolver().Hold("held.test");
    env.fake_resolver().SetError("broken.test", error_code(EAI_FAIL, boost::system::generic_category()));
    const std::string state = c.state;
    std::string uri = TcpUri("127.0.0.1", peer.port);
    // Each URI pins the connection in one state: a held name stays in Resolving, the pending
    // listener keeps it in Connecting, and a name that fails to resolve ends in Error. Connected
    // uses the echo peer, and Init never calls Connect().
    if (state == "Resolving") uri = TcpUri("held.test", 1);
    if (state == "Connecting") uri = TcpUri("127.0.0.1", pending.port());
    if (state == "Error") uri = TcpUri("broken.test", 1);
    auto connection = NewConnection(env, uri);
    if (state != "Init") connection->Connect([](const error_code&) {});
    if (state == "Closed") connection->Close(CloseReason::ByUser);
    ASSERT_TRUE(WaitUntil([&] { return StateOf(connection) == state; }));
    // Clears the lines from reaching the state, so what is found below was logged in response to
    // Accept().
    capture.Clear();
    connection->Accept();
    EXPECT_EQ(StateOf(connection), state);
    if (c.ignored) {
      auto line = capture.FindText("Accept is ignored in " + state + " state");
      ASSERT_TRUE(line);
      EXPECT_EQ(line->level, log_level::kDebug);
    } else {
      auto line = capture.FindTag("errorCode:NET500");
      ASSERT_TRUE(line);
      EXPECT_NE(line->text.find("Accept must not be called in " + state + " state"), std::string::npos);
    }
    connection->Close(CloseReason::ByUser);
  }
}

// ---- reads and writes ----

TEST_F(StreamConnectionTest, ReadsAndWritesOutsideConnectedAreRefusedLater) {
  PendingConnectListener pending;
  struct State {
    const char* name;
    std::string uri;
  };
  // The Closed case goes to the pending listener so that its connect cannot complete before
  // Close() is called. The Init case never connects, so its port does not matter.
  const State states[] = {{"Init", TcpUri("127.0.0.1", 1)},
                          {"Connecting", TcpUri("127.0.0.1", pending.port())},
                          {"Error", TcpUri("broken.test", 1)},
                          {"Closed", TcpUri("127.0.0.1", pending.port())}};
  enum Op { kWrite, kRead, kReadUntil };
  for (const auto& s : states) {
    for (Op op : {kWrite, kRead, kReadUntil}) {
      SCOPED_TRACE(std::string(s.name) + " op " + std::to_string(op));
      TransportEnv env(TransportEnvOptions{false, true, 1});
      env.fake_resolver().SetError("broken.test", error_code(EAI_FAIL, boost::system::generic_category()));
      auto connection = NewConnection(env, s.uri);
      const std::string state = s.name;
      if (state != "Init") connection->Connect([](const error_code&) {});
      if (state == "Closed") connection->Close(CloseReason::ByUser);
      ASSERT_TRUE(WaitUntil([&] { return StateOf(connection) == state; }));
      capture.Clear();
      IoRecord record;
      // Starts at -1, a value Calls() cannot return, so a task that never ran cannot pass for a
      // handler that was not called.
      int calls_inside = -1;
      // The operation is started on the loop thread, where calling the handler directly would be
      // easiest. Counting the calls before the task ends shows that even a refusal reaches the
      // handler later, so a caller never finds its handler running inside its own Write() or
      // Read().
      env.RunOnLoop([&] {
        auto buffer = Bytes(16, 1);
        if (op == kWrite) connection->Write(buffer, record.Handler());
        if (op == kRead) connection->Read(buffer, record.Handler());
        if (op == kReadUntil) connection->ReadUntil(std::make_shared<boost::asio::streambuf>(), "\n", record.Handler());
        calls_inside = record.Calls();
      });
      EXPECT_EQ(calls_inside, 0);
      ASSERT_TRUE(record.Wait());
      EXPECT_EQ(record.error, kNotConnected);
      EXPECT_EQ(record.bytes, 0u);
      auto line = capture.FindTag(op == kWrite ? "errorCode:NET6" : "errorCode:NET5");
      ASSERT_TRUE(line);
      EXPECT_NE(line->text.find(op == kWrite ? "Couldn't write data - not connected" : "Couldn't read data - not connected"),
                std::string::npos);
      // A refused operation must not disturb the connection; in particular, one still connecting
      // goes on doing so.
      EXPECT_EQ(StateOf(connection), state);
      connection->Close(CloseReason::ByUser);
    }
  }
}

// A raw peer accepted from a plain asio acceptor in the test.
// Bytes the kernel still holds in the socket's send queue, not yet taken in by the other end.
int SendQueueOf(tcp::socket& socket) {
  // Both failure paths give -1, so a caller waiting for 0 cannot mistake a failed query for an
  // empty queue. For TCP the count includes bytes that were sent but not yet acknowledged, so 0
  // means the other end's kernel has them all.
  int queued = -1;
  if (::ioctl(socket.native_handle(), SIOCOUTQ, &queued) != 0) return -1;
  return queued;
}

// The listener is active from construction, so the kernel completes a connect before Accept() is
// called. That is why tests can wait for the connection first and call the blocking Accept()
// afterwards. The context is declared ahead of the acceptor and socket that are bound to it.
struct RawPeer {
  RawPeer() : acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {}
  uint16_t port() const { return acceptor.local_endpoint().port(); }
  void Accept() { acceptor.accept(socket); }
  boost::asio::io_context io;
  tcp::acceptor acceptor;
  tcp::socket socket{io};
};

TEST_F(StreamConnectionTest, PeerEndOfStreamClosesByPeerAfterUnregistering) {
  RawPeer peer;
  TransportEnv env;
  std::vector<std::string> order;
  std::mutex mutex;
  env.transport()->SetOnClose([&](unsigned) {
    std::lock_guard<std::mutex> lock(mutex);
    order.push_back("transport");
  });
  auto connection = NewConnection(env, TcpUri("127.0.0.1", peer.port()));
  ASSERT_EQ(ConnectAndWait(connection), kSuccess);
  peer.Accept();
  std::atomic<CloseReason> reason{CloseReason::Unknown};
  connection->SetOnClose([&](CloseReason r) { reason = r; });
  auto in = boost::intrusive_ptr<SharedBuffer>(new SharedBuffer());
  in->resize(64);
  IoRecord read;
  connection->Read(in, read.Handler([&] {
    std::lock_guard<std::mutex> lock(mutex);
    order.push_back("handler");
  }));
  // Drops the lines from connecting, so the severity check at the end covers just the end of the
  // stream.
  capture.Clear();
  peer.socket.close();
  ASSERT_TRUE(read.Wait());
  EXPECT_EQ(read.error, boost::asio::error::eof);
  // The read handler has been called by now and the connection is already Closed: it closes itself
  // before it hands the error over, so the handler may not count on using it further.
  EXPECT_EQ(StateOf(connection), "Closed");
  ASSERT_TRUE(WaitUntil([&] { return reason.load() == CloseReason::ByPeer; }));
  {
    std::lock_guard<std::mutex> lock(mutex);
    // The transport must have dropped the connection before the user's handler runs. A handler
    // that opens a replacement then finds the old entry gone.
    EXPECT_EQ(order, (std::vector<std::string>{"transport", "handler"}));
  }
  auto line = capture.FindText("ReadCallback - closing connection");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, log_level::kDebug);
  // A higher level number means less severe, so this demands that nothing at warning or above was
  // logged. A peer that simply ends its stream is a normal event.
  for (const auto& m : capture.Messages()) EXPECT_GT(m.level, log_level::kWarning) << m.text;
}

// With half_close the peer's end of stream only completes the read: the connection stays
// connected and what it writes afterwards still reaches the peer.
TEST_F(StreamConnectionTest, WithHalfCloseThePeersEndOfStreamEndsOnlyReading) {
  RawPeer peer;
  TransportEnv env;
  ConnectionOptions options;
  options.half_close = true;
  auto connection = NewConnection(env, TcpUri("127.0.0.1", peer.port()), options);
  ASSERT_EQ(ConnectAndWait(connection), kSuccess);
  peer.Accept();
  std::atomic<int> closes{0};
  connection->SetOnClose([&](CloseReason) { ++closes; });
  auto in = boost::intrusive_ptr<SharedBuffer>(new SharedBuffer());
  in->resize(64);
  IoRecord read;
  connection->ReadSome(in, read.Handler());
  // Ends the peer's sending direction only. Its receiving side stays open, which the later write
  // depends on; a full close would not allow that.
  peer.socket.shutdown(tcp::socket::shutdown_send);
  ASSERT_TRUE(read.Wait());
  EXPECT_EQ(read.error, boost::asio::error::eof);
  EXPECT_EQ(StateOf(connection), "Connected");
  IoRecord write;
  connection->Write(Bytes(1000, 7), write.Handler());
  ASSERT_TRUE(write.Wait());
  EXPECT_FALSE(write.error) << write.error.message();
  std::vector<uint8_t> got(1000);
  boost::asio::read(peer.socket, boost::asio::buffer(got));
  const auto sent = Bytes(1000, 7);
  EXPECT_EQ(std::vector<uint8_t>(sent->data(), sent->data() + sent->size()), got);
  // Checked after the write has gone through, so a close set off by the end of stream would have
  // had time to show. The explicit Close() below must then be the one that is counted.
  EXPECT_EQ(0, closes.load());
  connection->Close(CloseReason::ByUser);
  EXPECT_TRUE(WaitUntil([&] { return closes.load() == 1; }));
}

TEST_F(StreamConnectionTest, PeerResetDuringWriteClosesWithNetworkError) {
  RawPeer peer;
  TransportEnv env;
  auto connection = NewConnection(env, TcpUri("127.0.0.1", peer.port()));
  ASSERT_EQ(ConnectAndWait(connection), kSuccess);
  peer.Accept();
  std::atomic<CloseReason> reason{CloseReason::Unknown};
  connection->SetOnClose([&](CloseReason r) { reason = r; });
  IoRecord wrote;
  // 64 << 20 is 67,108,864 bytes. The peer never reads them, so they do not fit into the socket
  // buffers and the write is still outstanding when the reset arrives.
  connection->Write(Bytes(64 << 20, 3), wrote.Handler());
  // Reset once the write is under way: its first bytes have reached the peer.
  ASSERT_TRUE(WaitUntil([&] { return peer.socket.available() > 0; }));
  // Lingering with a time of zero makes close() send a reset instead of an orderly end of stream,
  // which is what the write has to run into.
  peer.socket.set_option(boost::asio::socket_base::linger(true, 0));
  peer.socket.close();
  ASSERT_TRUE(wrote.Wait());
  // Which of the two errors appears depends on timing: the first system call to notice the reset
  // reports connection_reset, while a send after that gives broken_pipe.
  EXPECT_TRUE(wrote.error == boost::asio::error::connection_reset || wrote.error == boost::asio::error::broken_pipe)
      << wrote.error.message();
  ASSERT_TRUE(WaitUntil([&] { return reason.load() == CloseReason::NetworkError; }));
  auto line = capture.FindText("WriteCallback - closing connection");
  ASSERT_TRUE(line);
  // A reset is logged as a warning, whereas an end of stream is logged at debug level.
  EXPECT_EQ(line->level, log_level::kWarning);
  EXPECT_EQ(StateOf(connection), "Closed");
}

TEST_F(StreamConnectionTest, ReadUntilReportsDelimiterEndAndKeepsTheRest) {
  RawPeer peer;
  TransportEnv env;
  auto connection = NewConnection(env, TcpUri("127.0.0.1", peer.port()));
  ASSERT_EQ(ConnectAndWait(connection), kSuccess);
  peer.Accept();
  boost::asio::write(peer.socket, boost::asio::buffer("abc\r\ndef", 8));
  // All eight bytes are on the connection's side before the read starts.
  ASSERT_TRUE(WaitUntil([&] { return SendQueueOf(peer.socket) == 0; }));
  auto stream = std::make_shared<boost::asio::streambuf>();
  IoRecord read;
  connection->ReadUntil(stream, "\r\n", read.Handler());
  ASSERT_TRUE(read.Wait());
  EXPECT_FALSE(read.error) << read.error.message();
  // The count runs through the end of the delimiter: three bytes of "abc" plus two of "\r\n" make
  // 5. Nothing is consumed from the buffer, so it still holds all 8 bytes, and the caller has to
  // consume the 5 before looking for the next line.
  EXPECT_EQ(read.bytes, 5u);
  EXPECT_EQ(stream->size(), 8u);
}

TEST_F(StreamConnectionTest, CloseWithReadOutstandingDropsHandlerAndSettlesCount) {
  RawPeer peer;
  TransportEnv env;
  auto connection = NewConnection(env, TcpUri("127.0.0.1", peer.port()));
  ASSERT_EQ(ConnectAndWait(connection), kSuccess);
  peer.Accept();
  auto socket = connection->Socket();
  ASSERT_TRUE(socket && socket->callback_count);
  // The counter is held separately so that it can be watched while the connection closes. It
  // counts the pending read as 1 and must return to 0 although the read's handler is never called.
  auto count = socket->callback_count;
  auto in = boost::intrusive_ptr<SharedBuffer>(new SharedBuffer());
  in->resize(64);
  IoRecord read;
  connection->Read(in, read.Handler());
  ASSERT_TRUE(WaitUntil([&] { return count->get_outstanding_count() == 1; }));
  connection->Close(CloseReason::ByUser);
  ASSERT_TRUE(WaitUntil([&] { return count->get_outstanding_count() == 0; }));
  // The socket's own state is read under its lock (is_open() is not safe across threads).
  auto tcp_socket = boost::dynamic_pointer_cast<StreamSocketImpl<tcp>>(socket);
  ASSERT_TRUE(tcp_socket);
  // The count reaching zero does not by itself show that the socket is closed, so that is awaited
  // separately before the references are dropped.
  ASSERT_TRUE(WaitUntil([&] { return tcp_socket->get_state() == StreamSocketImpl<tcp>::State::Closed; }));
  tcp_socket.reset();
  env.RunOnLoop([] {});
  EXPECT_EQ(read.Calls(), 0);
  // The test's own references go before the log is searched, so a line written when the connection
  // is destroyed is found as well. The prefix check below leaves out the same text logged by other
  // objects.
  socket.reset();
  connection.reset();
  size_t from_connection = 0;
  for (const auto& m : capture.Messages()) {
    if (m.text.find("StreamConnection[") == 0 && m.text.find("Pending callback count [0]") != std::string::npos) {
      ++from_connection;
      EXPECT_EQ(m.level, log_level::kInfo);
    }
  }
  EXPECT_EQ(from_connection, 1u);
}

// ---- many connections at once ----

TEST_F(StreamConnectionTest, ManyConnectionsFromSeveralThreadsSettleEveryCounter) {
  // Overrides the fixture's trace level for this test, which would otherwise capture the full
  // trace of 200 connections.
  ScopedLogLevel quiet(library_log_level, log_level::kWarning);
  EchoPeer peer;
  TransportEnv env(TransportEnvOptions{false, false, 2});
  constexpr int kThreads = 4;
  constexpr int kPerThread = 50;
  std::atomic<int> connect_calls{0}, wrote{0}, closed{0};
  // Sized before the threads start, so they can fill it without a lock: each thread writes its own
  // block of 50 slots. Thread 3 with i = 49 gets 3 * 50 + 49 = 199, the last one. Growing the
  // vector inside the threads would break this.
  std::vector<boost::shared_ptr<Connection>> all(kThreads * kPerThread);
  std::vector<std::shared_ptr<std::atomic<int>>> per(kThreads * kPerThread);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const int k = t * kPerThread + i;
        per[k] = std::make_shared<std::atomic<int>>(0);
        auto made = env.transport()->NewConnection(Endpoint(TcpUri("127.0.0.1", peer.port)), ConnectionOptions());
        ASSERT_TRUE(made.has_value());
        auto connection = made.get_impl();
        all[k] = connection;
        // Set before Connect(), because the handlers below can close the connection on a loop
        // thread at any moment after that, and a handler set after the close is never called.
        connection->SetOnClose([&](CloseReason) { ++closed; });
        auto mine = per[k];
        // The handler owns a reference to its connection and its counter, so neither depends on
        // the vectors. Both the failure path and the write path end in Close(), so the number of
        // closes reaches the total even if some connects fail.
        connection->Connect([&, connection, mine](const error_code& ec) {
          ++*mine;
          ++connect_calls;
          if (ec) {
            connection->Close(CloseReason::ByUser);
            return;
          }
          connection->Write(Bytes(256, 5), [&, connection](const error_code&, size_t) {
            ++wrote;
            connection->Close(CloseReason::ByUser);
          });
        });
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(WaitUntil([&] { return closed.load() == kThreads * kPerThread; }, std::chrono::seconds(60)));
  EXPECT_EQ(connect_calls.load(), kThreads * kPerThread);
  // The total alone could hide one handler that ran twice and another that never ran, so each
  // connection's own counter is checked too.
  for (const auto& c : per) EXPECT_EQ(c->load(), 1);
  env.RunOnLoop([] {});
  for (auto& connection : all) {
    EXPECT_EQ(StateOf(connection), "Closed");
    connection.reset();
  }
}

// ---- reads and writes started on the loop thread ----

// Started on the loop thread, a read or write goes to the socket in place: handlers that start
// the next operation from inside themselves, two writes outstanding at once, and a write made on
// the loop while a close requested from another thread still waits behind it.
TEST_F(StreamConnectionTest, OperationsStartedOnTheLoopThreadEachCallTheirHandlerOnce) {
  ScopedLogLevel quiet{library_log_level, log_level::kInfo};
  EchoPeer peer;
  TransportEnv env;
  auto connection = NewConnection(env, TcpUri("127.0.0.1", peer.port));
  ASSERT_TRUE(connection);
  ASSERT_EQ(ConnectAndWait(connection), kSuccess);

  // 200 round trips, each started by the previous read's handler.
  struct Chain {
    boost::shared_ptr<Connection> connection;
    boost::intrusive_ptr<SharedBuffer> in;
    // Also serves as the seed of the round's data. The seeds run from 200 down to 1 and all fit in
    // a byte, so no two rounds send the same bytes and a late echo of an earlier round would count
    // as a mismatch.
    int left = 200;
    std::atomic<int> writes{0}, reads{0}, mismatches{0};
    std::promise<error_code> done;
    // Performs one round trip: write, then read from the write's handler, then the next round from
    // the read's handler. With a single read outstanding at a time, one input buffer serves all
    // rounds. The handlers also capture out, which keeps the sent bytes available for the
    // comparison.
    void Next() {
      auto out = Bytes(64, static_cast<uint8_t>(left));
      connection->Write(out, [this, out](const error_code& ec, size_t) {
        ++writes;
        // Any error ends the chain here or in the read's handler without starting another
        // operation, so the promise is fulfilled exactly once; a second set_value would throw.
        if (ec) return done.set_value(ec);
        connection->Read(in, [this, out](const error_code& ec2, size_t n) {
          ++reads;
          if (ec2) return done.set_value(ec2);
          if (n != 64 || std::memcmp(in->data(), out->data(), 64) != 0) ++mismatches;
          if (--left == 0) return done.set_value(error_code());
          Next();
        });
      });
    }
  } chain;
  chain.connection = connection;
  chain.in = Bytes(64, 0);
  env.RunOnLoop([&] { chain.Next(); });
  auto finished = chain.done.get_future();
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(finished.get());
  EXPECT_EQ(chain.writes.load(), 200);
  EXPECT_EQ(chain.reads.load(), 200);
  EXPECT_EQ(chain.mismatches.load(), 0);

  // Two writes at once, then one read of both echoes.
  IoRecord first, second, both;
  auto in = Bytes(128, 0);
  env.RunOnLoop([&] {
    connection->Write(Bytes(64, 1), first.Handler());
    connection->Write(Bytes(64, 2), second.Handler());
    // The read asks for 128 bytes, the echoes of both 64-byte writes together, so it can complete
    // only if neither write was lost.
    connection->Read(in, both.Handler());
  });
  ASSERT_TRUE(first.Wait());
  ASSERT_TRUE(second.Wait());
  ASSERT_TRUE(both.Wait());
  EXPECT_FALSE(first.error);
  EXPECT_FALSE(second.error);
  EXPECT_FALSE(both.error);
  EXPECT_EQ(both.bytes, 128u);

  // The loop is held while another thread asks for the close, which is queued behind the
  // running task; the write made in that task reaches the socket first, and the close that
  // follows drops its handler, as for any operation a close cuts short.
  IoRecord late;
  std::promise<void> close_requested;
  std::thread closer;
  env.RunOnLoop([&] {
    closer = std::thread([&] {
      connection->Close(CloseReason::ByUser);
      close_requested.set_value();
    });
    // Waits on the loop thread for the other thread's Close() to return. This works only because
    // Close() queues its work; if it waited for the loop, the two threads would block each other.
    // The connection is therefore still active on the next line.
    close_requested.get_future().wait();
    EXPECT_TRUE(connection->IsActive());
    connection->Write(Bytes(64, 3), late.Handler());
  });
  closer.join();
  EXPECT_TRUE(WaitUntil([&] { return !connection->IsActive(); }));
  EXPECT_TRUE(WaitUntil([&] { return capture.CountText("socket.close()") > 0 || capture.CountText("DoClose") > 0; }));
  env.RunOnLoop([] {});
  EXPECT_EQ(late.Calls(), 0);
  // Tells the two ways of ending apart: the write was accepted and its handler dropped by the
  // close, not refused as not connected, which would have logged this line and called the handler.
  EXPECT_EQ(capture.CountText("Couldn't write data"), 0u);
}

}  // namespace
}  // namespace net
}  // namespace kova
