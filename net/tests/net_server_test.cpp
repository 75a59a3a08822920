/*
 * Drives NetServer with real peers over TCP and UNIX sockets and checks which connections it hands
 * to its accept handler, which it keeps in its table and what it does with them on close, Stop and
 * destruction. The fixture supplies the handler, which records what it is shown, and a separate
 * loop thread for the client sockets. The handler and the test run on different threads, so the
 * records are guarded by a mutex and the tests poll them with WaitUntil. What goes on inside the
 * server is read from its log lines.
 */
#include "net/net_server.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <gtest/gtest.h>

#include "net/log.h"
#include "testing/log_capture.h"
#include "testing/loop_thread.h"
#include "testing/net/transport_env.h"
#include "testing/outside_program.h"
#include "testing/temp_dir.h"

namespace kova {
namespace net {
namespace {

using error_code = boost::system::error_code;
using kova::testing::LogCapture;
using kova::testing::ScopedLogLevel;
using kova::testing::TransportEnv;
using kova::testing::WaitUntil;
using tcp = boost::asio::ip::tcp;

// The servers are locals of the tests and are gone before the fixture, which the handler needs
// because it captures `this`.
class NetServerTest : public ::testing::Test {
 protected:
  // A handler answering `verdict` that keeps each connection it was shown alive.
  NetServer::Handler Handler(AcceptAction verdict = AcceptAction::Keep) {
    // The recorded pointer keeps a connection alive even if the server drops it, so a test can
    // still look at its state. The error code is ignored.
    return [this, verdict](const error_code&, const Endpoint& endpoint, const boost::shared_ptr<Connection>& c) {
      std::lock_guard<std::mutex> lock(mutex);
      seen.push_back(c);
      endpoints.push_back(endpoint.uri);
      return verdict;
    };
  }
  size_t Seen() {
    std::lock_guard<std::mutex> lock(mutex);
    return seen.size();
  }
  // Returns a copy of the pointer, so the connection stays valid after the lock is released. An
  // index not yet recorded throws, so wait for Seen() first.
  boost::shared_ptr<Connection> At(size_t i) {
    std::lock_guard<std::mutex> lock(mutex);
    return seen.at(i);
  }
  // Connects on the loop thread and returns the error, which converts to false on success; hence
  // the ASSERT_FALSE around the calls. Success only means the listener's queue took the peer, and
  // the handler may run later.
  error_code Connect(tcp::socket& socket, uint16_t port) {
    return loop.Run([&] {
      error_code ec;
      socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), ec);
      return ec;
    });
  }

  // Members are destroyed in reverse order: the recorded connections go first, then the loop, and
  // the capture last, so it still receives what they log on the way out.
  LogCapture capture;
  ScopedLogLevel level{library_log_level, log_level::kTrace};
  kova::testing::TempDir dir;
  kova::testing::LoopThread loop;
  std::mutex mutex;
  std::vector<boost::shared_ptr<Connection>> seen;
  std::vector<std::string> endpoints;
};

TEST_F(NetServerTest, OneHandlerServesTcpAndUnixEndpointsWithTheLastOptionsRecorded) {
  TransportEnv env;
  NetServer server(*env.transport());
  const uint16_t port = kova::testing::FreeLoopbackPort();
  // The subdirectory `s` does not exist yet, so listening there depends on the mkdir option.
  const std::string path = dir.File("s/s.sock");
  ConnectionOptions first, second;
  second.uds.mkdir = true;
  server.AddListeningEndpoint(Endpoint("tcp://127.0.0.1:" + std::to_string(port)), ConnectionOptions());
  server.AddListeningEndpoint(Endpoint("unix://" + path), first);
  // Without the second options' mkdir the UNIX listener could not start.
  server.AddListeningEndpoint(Endpoint("unix://" + path), second);
  server.Start(Handler());
  tcp::socket client(loop.io());
  ASSERT_FALSE(Connect(client, port));
  kova::testing::OutsideProgram socat({"socat", "-", "UNIX-CONNECT:" + path});
  ASSERT_TRUE(WaitUntil([&] { return Seen() == 2; })) << socat.Output();
  // The handler could still be writing the list. The UNIX endpoint is searched for instead of
  // taken by index, as the two peers may be accepted in either order.
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_NE(std::find(endpoints.begin(), endpoints.end(), "unix://" + path), endpoints.end());
  loop.Run([&] { client.close(); });
}

// A Start with an empty handler leaves the server idle, as the refused Stop shows. A Start without
// endpoints does succeed, and a second one is then refused with NET500.
TEST_F(NetServerTest, StartWithoutEndpointsAndRefusedStarts) {
  TransportEnv env;
  NetServer server(*env.transport());
  server.Start(NetServer::Handler());
  EXPECT_TRUE(capture.FindText("NetServer: empty accept handler"));
  EXPECT_FALSE(capture.FindText("NetServer: starting"));
  server.Stop();
  EXPECT_TRUE(capture.FindText("NetServer: won't stop - not running"));

  server.Start(Handler());
  EXPECT_TRUE(capture.FindText("NetServer: starting"));
  EXPECT_TRUE(capture.FindText("NetServer: started accepting connections"));
  server.Start(Handler());
  const auto again = capture.FindText("NetServer: already started");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->tag, "errorCode:NET500");
  EXPECT_EQ(again->level, log_level::kError);
}

TEST_F(NetServerTest, TracksKeptConnectionsUntilTheyCloseOrTheServerStops) {
  TransportEnv env;
  auto server = std::make_unique<NetServer>(*env.transport());
  const uint16_t port = kova::testing::FreeLoopbackPort();
  const Endpoint endpoint("tcp://127.0.0.1:" + std::to_string(port));
  server->AddListeningEndpoint(endpoint, ConnectionOptions());
  server->Start(Handler());

  // A connection that closes by itself leaves the table.
  tcp::socket a(loop.io()), b(loop.io());
  ASSERT_FALSE(Connect(a, port));
  ASSERT_TRUE(WaitUntil([&] { return Seen() == 1; }));
  // Seen() reaches 1 while the handler is still running, before the server has its verdict.
  // Waiting for this line makes sure the connection was accepted before it is closed.
  ASSERT_TRUE(WaitUntil([&] { return capture.FindText("NetServer: accepted connection").has_value(); }));
  At(0)->Close(CloseReason::ByUser);
  ASSERT_TRUE(WaitUntil([&] {
    return capture.FindText("NetServer: removing closed connection " + std::to_string(At(0)->id)).has_value();
  }));

  // Stop closes the live one with Shutdown; a later peer is dropped.
  ASSERT_FALSE(Connect(b, port));
  ASSERT_TRUE(WaitUntil([&] { return Seen() == 2; }));
  // Same wait for the second connection: Stop must find it accepted, or there would be nothing for
  // it to close.
  ASSERT_TRUE(WaitUntil([&] { return capture.CountText("NetServer: accepted connection") == 2; }));
  const boost::shared_ptr<Connection> live = At(1);
  std::atomic<int> reason{-1};
  live->SetOnClose([&](CloseReason r) { reason = static_cast<int>(r); });
  server->Stop();
  ASSERT_TRUE(WaitUntil([&] { return reason == static_cast<int>(CloseReason::Shutdown); }));
  tcp::socket c(loop.io());
  // The port still accepts peers after Stop, because the transport goes on listening. The server
  // turns the peer away without asking the handler, so the number seen stays at 2.
  ASSERT_FALSE(Connect(c, port));
  ASSERT_TRUE(WaitUntil([&] { return capture.FindText("- not running").has_value(); }));
  EXPECT_EQ(Seen(), 2u);

  // The stopped-listener notice reaches the server as connection 0 from "unknown".
  env.transport()->StopListening(endpoint);
  ASSERT_TRUE(WaitUntil([&] {
    return capture.FindText("NetServer: accept handler for connection 0 from unknown").has_value();
  }));
  // The accept handler that logged the line above may still hold the server on the loop for a
  // moment, so the last owner can be that handler.
  server.reset();
  EXPECT_TRUE(WaitUntil([&] { return capture.FindText("NetServer: is destroyed").has_value(); }));
  loop.Run([&] {
    a.close();
    b.close();
    c.close();
  });
}

// All checks for absent lines come after the inner scope, so they also cover what the destructor
// logs.
TEST_F(NetServerTest, DropLeavesNoEntryAndDestroyingARunningServerStopsIt) {
  TransportEnv env;
  const uint16_t port = kova::testing::FreeLoopbackPort();
  {
    NetServer server(*env.transport());
    server.AddListeningEndpoint(Endpoint("tcp://127.0.0.1:" + std::to_string(port)), ConnectionOptions());
    server.Start(Handler(AcceptAction::Drop));
    tcp::socket client(loop.io());
    ASSERT_FALSE(Connect(client, port));
    ASSERT_TRUE(WaitUntil([&] { return Seen() == 1; }));
    ASSERT_TRUE(WaitUntil([&] { return capture.FindText("NetServer: rejected connection").has_value(); }));
    // A dropped connection must really be closed, not just forgotten. It can be inspected here
    // because the handler's record still owns it.
    ASSERT_TRUE(WaitUntil([&] { return kova::testing::StateOf(At(0)) == "Closed"; }));
    loop.Run([&] { client.close(); });
  }
  EXPECT_FALSE(capture.FindText("NetServer: accepted connection"));
  // No release line means the dropped connection had no table entry when the server stopped.
  EXPECT_FALSE(capture.FindText("NetServer: stop - releasing connection"));
  EXPECT_TRUE(capture.FindText("NetServer: is being destroyed"));
  // The destructor found the server running and stopped it; an idle one would have logged this
  // line.
  EXPECT_FALSE(capture.FindText("NetServer: won't stop - not running"));
}

}  // namespace
}  // namespace net
}  // namespace kova
