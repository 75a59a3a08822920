/*
 * Drives StreamSocketImpl over TCP and Unix-domain sockets against live peers, and checks
 * endpoint_cast and the functions that turn a socket's ends into text. The test thread starts an
 * operation, the handler runs on the fixture's loop, and a Completion carries the result back
 * through a future. Sockets made by the fixture share one CallbackCount, which goes up when an
 * operation starts and must come back to zero before a close can finish. Where timing matters, a
 * step is run inside the loop or a manual timer factory stands in for the real one. Log lines are
 * part of what is checked, so several tests raise the library's log level first.
 */
#include "net/stream_socket_impl.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "common/timer.h"
#include "net/log.h"
#include "net/socket_endpoint.h"
#include "testing/common/manual_timer_factory.h"
#include "testing/log_capture.h"
#include "testing/loop_thread.h"
#include "testing/net/echo_server.h"
#include "testing/net/unsafe_hosts.h"
#include "testing/outside_program.h"
#include "testing/temp_dir.h"

namespace kova {
namespace net {
namespace {

using boost::asio::ip::tcp;
using boost::asio::local::stream_protocol;
using kova::testing::LogCapture;
using kova::testing::LoopThread;
using kova::testing::ManualTimerFactory;
using kova::testing::OutsideProgram;
using kova::testing::ScopedLogLevel;
using kova::testing::TempDir;
using kova::testing::WaitUntil;
using error_code = boost::system::error_code;

using TcpSocket = StreamSocketImpl<tcp>;
using UnixSocket = StreamSocketImpl<stream_protocol>;

std::string TcpUri(uint16_t port) { return "tcp://127.0.0.1:" + std::to_string(port); }

// The result of one completion, delivered to the test thread.
template <class... A>
struct Completion {
  // Must stay declared before future, whose initializer calls get_future() on it; members are
  // initialized in declaration order.
  std::promise<std::tuple<A...>> promise;
  std::future<std::tuple<A...>> future = promise.get_future();
  // Counts further calls too, though only the first one delivers a result. It is atomic because
  // the loop raises it while the test thread may read it.
  std::atomic<int> calls{0};
  // The result, or a failure and default values when nothing came within 10 s.
  std::tuple<A...> Get() {
    // The bounded wait turns a lost completion into a test failure instead of a hang.
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "completion did not arrive";
      // The default error_code means success, so it is the failure recorded above, not this value,
      // that marks the test as failed.
      return std::tuple<A...>();
    }
    // get() uses up the future, so a Completion can be read once; tests make a new one for each
    // operation.
    return future.get();
  }
  bool Ready() { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
};

using ConnectDone = Completion<error_code>;
using IoDone = Completion<error_code, size_t>;

// The connection's side of the contract: it owns the count and lowers it in its handlers.
StreamSocket::ConnectHandler OnConnect(const std::shared_ptr<ConnectDone>& done) {
  // The handler shares ownership of the completion, so a late call still finds it alive after the
  // test has given up waiting. A second set_value would throw on the loop, hence the guard on the
  // first call. The callback count is left alone here: it is already back at 0 when a successful
  // connect returns to the test.
  return [done](const error_code& ec) {
    if (done->calls++ == 0) done->promise.set_value(std::make_tuple(ec));
  };
}

// With count_down false the handler delivers its result but leaves the count raised, as a
// connection would that has not yet finished its own work. The back-off test depends on this to
// hold a close open.
StreamSocket::IoHandler OnIo(const std::shared_ptr<IoDone>& done, const std::shared_ptr<CallbackCount>& count,
                             bool count_down = true) {
  return [done, count, count_down](const error_code& ec, size_t n) {
    // Lowered before the promise is set, so a test that returns from Get() already sees the new
    // count.
    if (count_down) count->cb_invoked("test handler");
    if (done->calls++ == 0) done->promise.set_value(std::make_tuple(ec, n));
  };
}

// A raw asio listener and the end it accepted, to see what the socket does to its peer.
struct RawPeer {
  // Port 0 lets the kernel pick a free port, and this acceptor constructor also binds and listens,
  // so port() is usable at once. The io_context is not run: the peer works through blocking calls.
  RawPeer() : acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)), accepted(io) {}
  uint16_t port() const { return acceptor.local_endpoint().port(); }
  // Declared before the acceptor and the socket that are built on it, so it also outlives them.
  boost::asio::io_context io;
  tcp::acceptor acceptor;
  tcp::socket accepted;
};

// Member order matters: the timers are built on the loop's io_context, so the loop must come first
// and be destroyed after them.
class StreamSocketTest : public ::testing::Test {
 protected:
  StreamSocketTest() : timers(loop.io()), count(std::make_shared<CallbackCount>()) {}

  // A null factory selects the real timers; passing a ManualTimerFactory lets the test decide when
  // a delayed close retries. The shared count is attached after construction, and each call uses
  // up one id.
  template <class S>
  boost::shared_ptr<S> Make(const std::string& uri, bool accepted = false, TimerFactory* factory = nullptr) {
    auto s = boost::make_shared<S>(next_id++, Endpoint(uri), accepted, loop.io(), factory ? *factory : timers);
    s->callback_count = count;
    return s;
  }

  // An outgoing TCP socket connected to `peer`, whose accepted end is then taken.
  boost::shared_ptr<TcpSocket> ConnectTo(RawPeer& peer, TimerFactory* factory = nullptr) {
    auto s = Make<TcpSocket>(TcpUri(peer.port()), false, factory);
    // EXPECT rather than ASSERT, because an ASSERT needs a function that returns void.
    EXPECT_FALSE(Connect(s, TcpUri(peer.port())));
    // The kernel completes the handshake from the listen backlog, so the connect can finish before
    // this blocking accept takes the connection.
    peer.acceptor.accept(peer.accepted);
    return s;
  }

  // Blocks until the handler has run, so it belongs on the test thread; called from the loop it
  // would wait for a handler that needs that same loop.
  template <class S>
  error_code Connect(const boost::shared_ptr<S>& s, const std::string& uri) {
    auto done = std::make_shared<ConnectDone>();
    s->async_connect(Endpoint(uri), OnConnect(done), boost::none);
    return std::get<0>(done->Get());
  }

  LoopThread loop;
  AsioTimerFactory timers;
  std::shared_ptr<CallbackCount> count;
  // The first socket of each test gets id 7, which is the number spelled out in the expected
  // names.
  uint32_t next_id = 7;
};

// An in-process echo peer on 127.0.0.1 (a port the kernel picks).
struct EchoPeer {
  // Reading the port from the server works because server is declared, and so built, before port.
  EchoPeer() : port(server.port()) {}
  kova::testing::EchoServer server;
  uint16_t port;
};

// An unconnected outgoing Unix socket shows an empty local end, hence the two spaces before the
// arrow, while TCP shows a question mark. An accepted socket puts its own address first and turns
// the arrow round.
TEST_F(StreamSocketTest, FreshNamesShowBothFamiliesAndDirections) {
  struct Case {
    bool unix_family;
    bool accepted;
    const char* uri;
    const char* name;
  } cases[] = {
      {true, false, "unix:///tmp/x.sock", "StreamSocket[7 Init f:-1 i:-1  -> unix:///tmp/x.sock]"},
      {true, true, "unix:///tmp/x.sock", "StreamSocket[7 Init f:-1 i:-1 unix:///tmp/x.sock <- ?]"},
      {false, false, "tcp://127.0.0.1:9", "StreamSocket[7 Init f:-1 i:-1 ? -> tcp://127.0.0.1:9]"},
      {false, true, "tcp://127.0.0.1:9", "StreamSocket[7 Init f:-1 i:-1 tcp://127.0.0.1:9 <- ?]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case makes a new socket, which would otherwise be named 8, 9 and so on.
    next_id = 7;
    if (c.unix_family) {
      EXPECT_EQ(Make<UnixSocket>(c.uri, c.accepted)->name(), c.name);
    } else {
      EXPECT_EQ(Make<TcpSocket>(c.uri, c.accepted)->name(), c.name);
    }
  }
  // A value outside the enumeration gives a fixed text rather than a null pointer or an empty
  // name.
  EXPECT_STREQ(TcpSocket::to_cstr(static_cast<TcpSocket::State>(7)), "<StreamSocket::State::INVALID>");
  EXPECT_STREQ(TcpSocket::to_cstr(TcpSocket::State::Deleted), "Deleted");
  EXPECT_EQ(TcpSocket::get_inode(-1), -1);
  EXPECT_EQ(TcpSocket::state_str(TcpSocket::State::Init, -1), "f:-1 i:-1 Init");
}

TEST_F(StreamSocketTest, TcpConnectFromInitLearnsTheLocalText) {
  LogCapture capture;
  // The state changes and count increases looked for below are logged under info, so the level has
  // to be lowered before connecting.
  ScopedLogLevel lvl(library_log_level, log_level::kTrace);
  EchoPeer peer;
  auto s = Make<TcpSocket>(TcpUri(peer.port));
  ASSERT_FALSE(s->is_open());
  ASSERT_FALSE(Connect(s, TcpUri(peer.port)));
  EXPECT_EQ(s->get_state(), TcpSocket::State::Connected);
  EXPECT_TRUE(s->is_open());
  EXPECT_EQ(count->get_outstanding_count(), 0);

  const auto own = s->socket_impl()->local_endpoint();
  EXPECT_EQ(s->local_endpoint(), TcpUri(own.port()));
  const int fd = s->socket_impl()->native_handle();
  EXPECT_EQ(s->name(), "StreamSocket[7 Connected f:" + std::to_string(fd) + " i:" +
                           std::to_string(TcpSocket::get_inode(fd)) + " 127.0.0.1:" + std::to_string(own.port()) +
                           " -> " + TcpUri(peer.port) + "]");
  // Init straight to Connected: the implicit open is no state of its own.
  EXPECT_FALSE(capture.FindText("Changing state to Open"));
  EXPECT_TRUE(capture.FindText("Changing state to Connected"));
  // The line carries the name from before the connect: still Init, no descriptor, local end
  // unknown. The count it reports as 1 is the one found at 0 above once the connect has completed.
  EXPECT_TRUE(capture.FindText("[async_connect StreamSocket[7 Init f:-1 i:-1 ? -> " + TcpUri(peer.port) +
                               "]] Outstanding rw callback count increased [1]"));
}

TEST_F(StreamSocketTest, TcpReadModesAgainstAnEchoPeer) {
  EchoPeer peer;
  auto s = Make<TcpSocket>(TcpUri(peer.port));
  // Opening by hand first covers the path from Open to Connected; the test above covers the path
  // straight from Init.
  s->open(Endpoint(TcpUri(peer.port)));
  EXPECT_EQ(s->get_state(), TcpSocket::State::Open);
  ASSERT_FALSE(Connect(s, TcpUri(peer.port)));

  // 1 MiB out and back, Full mode: byte-identical.
  std::vector<uint8_t> out(1 << 20);
  // The first term alone repeats every 256 bytes; the second adds one for each 4096-byte block.
  // Byte 0 is 0 and byte 4096 is 1, and the 256 blocks of the MiB all differ, so a swapped or
  // repeated block shows up in the comparison.
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 131 + (i >> 12));
  std::vector<uint8_t> in(out.size());
  auto wrote = std::make_shared<IoDone>();
  auto read = std::make_shared<IoDone>();
  s->async_write(boost::asio::buffer(static_cast<const void*>(out.data()), out.size()), OnIo(wrote, count));
  // Started before the write is waited for. The peer echoes while it receives, so with nobody
  // reading, both directions could fill up and the write would stall.
  s->async_read(boost::asio::buffer(in.data(), in.size()), OnIo(read, count), SocketReadMode::Full);
  EXPECT_EQ(wrote->Get(), std::make_tuple(error_code(), out.size()));
  EXPECT_EQ(read->Get(), std::make_tuple(error_code(), in.size()));
  EXPECT_TRUE(in == out);

  // Some: completes after the first receive, with what it returned.
  const std::string hello = "hello";
  std::vector<char> some(4096);
  auto wrote2 = std::make_shared<IoDone>();
  auto read2 = std::make_shared<IoDone>();
  s->async_write(boost::asio::buffer(hello), OnIo(wrote2, count));
  s->async_read(boost::asio::buffer(some), OnIo(read2, count), SocketReadMode::Some);
  wrote2->Get();
  const auto [ec, n] = read2->Get();
  EXPECT_FALSE(ec);
  // A single receive may return any part of the five bytes, so the test accepts 1 to 5 and
  // compares just that prefix.
  ASSERT_GE(n, 1u);
  ASSERT_LE(n, hello.size());
  EXPECT_EQ(std::string(some.data(), n), hello.substr(0, n));
  std::string rest = std::string(some.data(), n);
  // Reading the whole echo also empties the stream for the next step, where leftover bytes would
  // shift the delimiter's position.
  while (rest.size() < hello.size()) {  // the peer may echo in pieces
    auto more = std::make_shared<IoDone>();
    s->async_read(boost::asio::buffer(some), OnIo(more, count), SocketReadMode::Some);
    const auto [ec2, n2] = more->Get();
    ASSERT_FALSE(ec2);
    rest.append(some.data(), n2);
  }

  // Read-until: the size runs up to and including the delimiter; the buffer may hold more.
  const std::string request = "GET / HTTP/1.1\r\n\r\nbody";
  auto sb = std::make_shared<boost::asio::streambuf>();
  auto wrote3 = std::make_shared<IoDone>();
  auto until = std::make_shared<IoDone>();
  s->async_write(boost::asio::buffer(request), OnIo(wrote3, count));
  wrote3->Get();
  // All 22 bytes must have arrived before the read starts. Otherwise the read could stop at the
  // delimiter with part of the body still on its way, and the buffer size checked below would
  // vary.
  ASSERT_TRUE(WaitUntil([&] { return s->socket_impl()->available() >= request.size(); }));
  s->async_read_until(sb, "\r\n\r\n", OnIo(until, count));
  // The request has 22 bytes: 14 for the request line, 4 for the delimiter and 4 for the body. The
  // reported size is 18, while the buffer keeps all 22 because completing the read consumes
  // nothing.
  EXPECT_EQ(until->Get(), std::make_tuple(error_code(), request.size() - 4));
  EXPECT_EQ(sb->size(), request.size());
  EXPECT_EQ(count->get_outstanding_count(), 0);
}

bool HasRawControlByte(const std::string& text) {
  for (char c : text) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and would
    // wrongly count as below 0x20.
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return true;
  }
  return false;
}

// A host text is a caller's bytes: the socket's name shows its control bytes escaped in every
// line at every level (created, opened, connecting, closing), and printable text as written.
TEST_F(StreamSocketTest, HostTextsReachNoLineWithARawControlByte) {
  ScopedLogLevel level(library_log_level, log_level::kTrace);
  std::vector<kova::testing::UnsafeHost> hosts = kova::testing::UnsafeHosts();
  hosts.push_back({"ESC in a host name", "peer\x1b[31m.example.test"});
  for (const auto& c : hosts) {
    SCOPED_TRACE(c.name);
    LogCapture capture(log_level::kTrace);
    const std::string uri = "tcp://" + c.host + ":443";
    {
      auto s = Make<TcpSocket>(uri);
      auto done = std::make_shared<ConnectDone>();
      // The three calls run as one step on the loop. Each throwing call has its own try block, so
      // a host rejected as an address still reaches the close, whose log lines must be checked as
      // well.
      loop.Run([&] {
        try {
          s->open(Endpoint(uri));
        } catch (const std::exception&) {
        }
        try {
          s->async_connect(Endpoint(uri), OnConnect(done), boost::none);
        } catch (const std::exception&) {
        }
        s->async_close(false);
      });
      loop.Drain();
    }
    // Drained again after the socket's last reference here is gone, so that lines logged while the
    // loop lets go of it are captured too.
    loop.Drain();
    // Requires the lines of interest to be present; without this the scan below could pass on an
    // empty capture.
    for (const char* line : {" Created", " async_connect", " DoClose"}) EXPECT_TRUE(capture.FindText(line)) << line;
    for (const auto& m : capture.Messages()) EXPECT_FALSE(HasRawControlByte(m.text)) << m.text;
  }
  // Printable bytes, the backslash among them, stay as written.
  LogCapture capture(log_level::kTrace);
  auto s = Make<TcpSocket>("tcp://peer\\name.example.test:443");
  const auto created = capture.FindText(" Created");
  ASSERT_TRUE(created);
  EXPECT_NE(created->text.find("tcp://peer\\name.example.test:443"), std::string::npos) << created->text;
}

TEST_F(StreamSocketTest, TcpOverIpv6LoopbackHasNoBrackets) {
  {
    boost::asio::io_context probe;
    tcp::acceptor a(probe);
    error_code ec;
    a.open(tcp::v6(), ec);
    // Opening an IPv6 socket can succeed on a host that has no ::1 address, so the probe binds as
    // well before the test relies on it.
    if (!ec) a.bind(tcp::endpoint(boost::asio::ip::address_v6::loopback(), 0), ec);
    if (ec) GTEST_SKIP() << "no IPv6 loopback here: " << ec.message();
  }
  const uint16_t port = kova::testing::FreeLoopbackPort();
  OutsideProgram peer({"socat", "TCP6-LISTEN:" + std::to_string(port) + ",bind=[::1],reuseaddr", "PIPE"});
  ASSERT_TRUE(peer.WaitForTcp6Listen(port)) << peer.Output();
  const std::string uri = "tcp://[::1]:" + std::to_string(port);
  auto s = Make<TcpSocket>(uri);
  ASSERT_FALSE(Connect(s, uri));
  const auto own = s->socket_impl()->local_endpoint();
  // The URI is given with brackets, but the text built from the socket has none: the port simply
  // follows the last colon.
  EXPECT_EQ(s->local_endpoint(), "tcp://::1:" + std::to_string(own.port()));
  error_code ec;
  EXPECT_EQ(socket_remote_endpoint(*s->socket_impl(), ec), "tcp://::1:" + std::to_string(port));
  EXPECT_FALSE(ec);
}

TEST_F(StreamSocketTest, RefusedConnectReachesTheHandlerAndLeavesTheState) {
  const uint16_t port = kova::testing::FreeLoopbackPort();
  for (bool opened : {false, true}) {
    SCOPED_TRACE(opened);
    auto s = Make<TcpSocket>(TcpUri(port));
    if (opened) s->open(Endpoint(TcpUri(port)));
    EXPECT_EQ(Connect(s, TcpUri(port)), boost::asio::error::connection_refused);
    // A failed connect does not move the state: a socket that was opened by hand stays Open, and
    // one that was not stays Init.
    EXPECT_EQ(s->get_state(), opened ? TcpSocket::State::Open : TcpSocket::State::Init);
    EXPECT_EQ(count->get_outstanding_count(), 0);
    EXPECT_EQ(s->local_endpoint(), "");
  }
}

TEST_F(StreamSocketTest, BadEndpointsThrowAndLeaveNothingBehind) {
  TempDir dir;
  // Pads the path to 108 characters whatever the directory's length: with 20 characters, 20 + 1 +
  // 87 = 108. On Linux sun_path holds 108 bytes, so this is the shortest path that leaves no room
  // for the terminating zero. The directory's path must not exceed 107 characters, or the
  // subtraction wraps.
  const std::string long_path = dir.path() + "/" + std::string(107 - dir.path().size(), 'p');
  ASSERT_EQ(long_path.size(), 108u);
  auto u = Make<UnixSocket>("unix://" + long_path);
  EXPECT_THROW(u->open(Endpoint("unix://" + long_path)), boost::system::system_error);
  EXPECT_EQ(u->get_state(), UnixSocket::State::Init);
  EXPECT_FALSE(u->is_open());
  EXPECT_NE(access(long_path.c_str(), F_OK), 0);

  // A host that would need resolving: the call throws and the count is what it was before.
  count->cb_requested("held by the test");
  auto t = Make<TcpSocket>("tcp://localhost:80");
  EXPECT_THROW(t->open(Endpoint("tcp://localhost:80")), boost::system::system_error);
  EXPECT_THROW(t->async_connect(Endpoint("tcp://localhost:80"), [](const error_code&) {}, boost::none),
               boost::system::system_error);
  // Starting from 1 rather than 0 exposes both mistakes: a count left raised by the throwing
  // connect would give 2, and one lowered too often would give 0.
  EXPECT_EQ(count->get_outstanding_count(), 1);
  EXPECT_EQ(t->get_state(), TcpSocket::State::Init);

  // Open twice: the second throws with the location "open".
  t->open(Endpoint("tcp://127.0.0.1:80"));
  try {
    t->open(Endpoint("tcp://127.0.0.1:80"));
    ADD_FAILURE() << "second open did not throw";
  } catch (const boost::system::system_error& e) {
    // rfind with position 0 tests for a prefix. Boost puts the location, a colon and a space in
    // front of the error message.
    EXPECT_EQ(std::string(e.what()).rfind("open: ", 0), 0u) << e.what();
  }
  count->cb_invoked("held by the test");
}

// Reads on a raw socket until end of stream or error (blocking, with a receive time-out).
error_code ReadToEnd(tcp::socket& s) {
  timeval tv{5, 0};
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[256];
  error_code ec;
  while (!ec) s.read_some(boost::asio::buffer(buf), ec);
  return ec;
}

TEST_F(StreamSocketTest, CloseWithShutdownEndsClosedAndThePeerSeesEndOfStream) {
  LogCapture capture;
  ScopedLogLevel lvl(library_log_level, log_level::kTrace);
  RawPeer peer;
  auto s = ConnectTo(peer);

  s->async_close(true);
  // The second call must be a no-op apart from one debug line; the counts below check that a
  // single close was carried out.
  s->async_close(true);
  ASSERT_TRUE(WaitUntil([&] { return s->get_state() == TcpSocket::State::Closed; }));
  EXPECT_FALSE(s->is_open());
  EXPECT_EQ(ReadToEnd(peer.accepted), boost::asio::error::eof);
  EXPECT_TRUE(capture.FindText("calling socket.shutdown(both)"));
  EXPECT_TRUE(capture.FindText("socket.shutdown(): 0-Success"));
  EXPECT_EQ(capture.CountText("Not closing - already scheduled"), 1u);
  EXPECT_EQ(capture.CountText("] DoClose"), 1u);
  auto second = capture.FindText("Not closing - already scheduled");
  EXPECT_EQ(second->level, log_level::kDebug);
}

// With no counter, or with a counter at zero, there is nothing to wait for, so the close finishes
// within one drain of the loop. Shutdown is requested although nothing is connected, and the
// socket must still reach Closed.
TEST_F(StreamSocketTest, CloseWithoutCounterOrOnANeverOpenedSocket) {
  ManualTimerFactory manual;
  struct Case {
    bool counter;
    bool opened;
  } cases[] = {{false, true}, {true, false}, {false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.counter) + std::to_string(c.opened));
    auto s = Make<UnixSocket>("unix:///nonexistent/x.sock", false, &manual);
    if (!c.counter) s->callback_count.reset();
    if (c.opened) s->open(Endpoint("unix:///nonexistent/x.sock"));
    s->async_close(true);
    loop.Drain();
    EXPECT_EQ(s->get_state(), UnixSocket::State::Closed);
    EXPECT_FALSE(s->is_open());
  }
  // No delay was ever requested from the factory, so none of the closes went through the back-off.
  EXPECT_TRUE(manual.Schedules().empty());
}

TEST_F(StreamSocketTest, OutstandingCallbacksDelayTheCloseWithBackoff) {
  LogCapture capture;
  ScopedLogLevel lvl(library_log_level, log_level::kInfo);
  ManualTimerFactory manual;
  RawPeer peer;
  auto s = ConnectTo(peer, &manual);

  // A read and a write outstanding; the handlers are called but the test counts them down later.
  // Fill the way to the peer (which never reads) so that the write below has to wait.
  std::vector<uint8_t> filler(1 << 16);
  const int fd = s->socket_impl()->native_handle();
  // MSG_DONTWAIT makes send return -1 once the socket buffers are full, which ends the loop.
  while (::send(fd, filler.data(), filler.size(), MSG_DONTWAIT) > 0) {
  }
  std::vector<uint8_t> in(64);
  const std::string tail = "waits";
  auto read = std::make_shared<IoDone>();
  auto wrote = std::make_shared<IoDone>();
  s->async_read(boost::asio::buffer(in), OnIo(read, count, false), SocketReadMode::Full);
  s->async_write(boost::asio::buffer(tail), OnIo(wrote, count, false));
  EXPECT_EQ(count->get_outstanding_count(), 2);
  s->async_close(false);
  // Closing cancels both operations at once, but the handlers leave the count at 2. The socket
  // therefore stays in Closing with its descriptor open.
  EXPECT_EQ(std::get<0>(read->Get()), boost::asio::error::operation_aborted);
  EXPECT_EQ(std::get<0>(wrote->Get()), boost::asio::error::operation_aborted);
  loop.Drain();
  EXPECT_EQ(s->get_state(), TcpSocket::State::Closing);
  EXPECT_TRUE(s->is_open());

  // 10, 20, 40, ... 640 and then 1000 ms; only the 1000 ms steps log.
  const std::vector<long> expected = {10, 20, 40, 80, 160, 320, 640, 1000, 1000};
  // The close itself arms the first delay, and each advance fires one timer and arms the next.
  // Eight advances thus give nine schedules, the last still pending. The delay doubles until 1280
  // would follow 640, where it is capped at 1000.
  for (size_t i = 0; i + 1 < expected.size(); ++i) {
    loop.Run([&] { manual.Advance(std::chrono::milliseconds(expected[i])); });
    loop.Drain();
  }
  const auto schedules = manual.Schedules();
  ASSERT_EQ(schedules.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(schedules[i].delay).count(), expected[i]) << i;
  }
  // Two delays of 1000 ms have been requested by now, but the line has been logged once.
  EXPECT_EQ(capture.CountText("delayed socket close by:"), 1u);
  EXPECT_TRUE(capture.FindText("calling socket.close() outstanding callback count [2], delayed socket close by: 1000 ms"));
  EXPECT_TRUE(s->is_open());

  // The connection counts both down: the next retry closes.
  count->cb_invoked("read");
  count->cb_invoked("write");
  // Fires the ninth timer, which was left pending above; with the count at 0 this retry closes
  // instead of arming another.
  loop.Run([&] { manual.Advance(std::chrono::milliseconds(1000)); });
  loop.Drain();
  EXPECT_EQ(s->get_state(), TcpSocket::State::Closed);
  EXPECT_FALSE(s->is_open());
  EXPECT_EQ(manual.ArmedCount(), 0u);
}

TEST_F(StreamSocketTest, ConnectCompletingAfterCloseNeverCallsTheHandler) {
  LogCapture capture;
  RawPeer listening;
  const uint16_t closed_port = kova::testing::FreeLoopbackPort();
  // Covers a connect that would succeed and one that would be refused; after a close neither
  // outcome may reach the handler.
  for (uint16_t port : {listening.port(), closed_port}) {
    SCOPED_TRACE(port);
    capture.Clear();
    auto s = Make<TcpSocket>(TcpUri(port));
    auto done = std::make_shared<ConnectDone>();
    // Both calls in one step of the loop: the completion cannot run in between.
    loop.Run([&] {
      s->async_connect(Endpoint(TcpUri(port)), OnConnect(done), boost::none);
      s->async_close(false);
    });
    // The count must return to zero even though the handler is not called, or a close waiting on
    // it would keep retrying.
    ASSERT_TRUE(WaitUntil([&] { return s->get_state() == TcpSocket::State::Closed && count->get_outstanding_count() == 0; }));
    loop.Drain();
    EXPECT_EQ(done->calls, 0);
    // The shortened word matches both Closing and Closed, since either state may be current when
    // the completion arrives.
    auto warning = capture.FindText("on_connect - state is Clos");
    ASSERT_TRUE(warning);
    EXPECT_EQ(warning->level, log_level::kWarning);
    EXPECT_EQ(s->local_endpoint(), "");
  }
}

TEST_F(StreamSocketTest, DestroyingAConnectedSocketClosesWithoutShutdown) {
  LogCapture capture;
  ScopedLogLevel lvl(library_log_level, log_level::kTrace);
  RawPeer peer;
  auto s = ConnectTo(peer);
  s.reset();
  // The loop may still hold the socket for a moment (the connect completion letting go of it), so
  // the destructor can run there, a little later.
  ASSERT_TRUE(WaitUntil([&] { return capture.FindText("Changing state to Deleted").has_value(); }));
  auto line = capture.FindText("Attempting to close from destructor");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, log_level::kTrace);
  EXPECT_FALSE(capture.FindText("calling socket.shutdown(both)"));
  EXPECT_TRUE(capture.FindText("Pending callback count [0]"));
  EXPECT_TRUE(capture.FindText("Changing state to Deleted"));
  // Closing the descriptor is enough for the peer to see an orderly end here, as no unread data is
  // left that would cause a reset.
  EXPECT_EQ(ReadToEnd(peer.accepted), boost::asio::error::eof);
}

TEST_F(StreamSocketTest, UnixClientAgainstAListeningPeer) {
  TempDir dir;
  const std::string path = dir.File("l.sock");
  OutsideProgram peer({"socat", "UNIX-LISTEN:" + path + ",fork", "PIPE"});
  ASSERT_TRUE(peer.WaitForUnixSocket(path)) << peer.Output();
  auto s = Make<UnixSocket>("unix://" + path);
  s->open(Endpoint("unix://" + path));
  // Open but unconnected: the local text already names the process, the peer text fails.
  error_code ec;
  // The client is not bound to a path, so its local text falls back to the process id.
  EXPECT_EQ(socket_local_endpoint(*s->socket_impl(), ec), "unix://...(pid:" + std::to_string(getpid()) + ")");
  EXPECT_FALSE(ec);
  EXPECT_EQ(socket_remote_endpoint(*s->socket_impl(), ec), "error");
  EXPECT_TRUE(ec);
  // The overload without an error code throws where the other one returns the text "error".
  EXPECT_THROW(socket_remote_endpoint(*s->socket_impl()), boost::system::system_error);

  ASSERT_FALSE(Connect(s, "unix://" + path));
  const std::string own = "unix://...(pid:" + std::to_string(getpid()) + ")";
  EXPECT_EQ(s->local_endpoint(), own);
  // The peer has a path, so it is shown by that alone, without the credentials used for unnamed
  // peers.
  EXPECT_EQ(socket_remote_endpoint(*s->socket_impl()), "unix://" + path);
  EXPECT_EQ(socket_local_endpoint(*s->socket_impl()), own);
  const int fd = s->socket_impl()->native_handle();
  EXPECT_EQ(s->name(), "StreamSocket[7 Connected f:" + std::to_string(fd) + " i:" +
                           std::to_string(UnixSocket::get_inode(fd)) + " " + own + " -> unix://" + path + "]");

  // Echo through the peer.
  const std::string text = "over unix";
  std::string back(text.size(), '\0');
  auto wrote = std::make_shared<IoDone>();
  auto read = std::make_shared<IoDone>();
  s->async_write(boost::asio::buffer(text), OnIo(wrote, count));
  s->async_read(boost::asio::buffer(&back[0], back.size()), OnIo(read, count), SocketReadMode::Full);
  EXPECT_EQ(read->Get(), std::make_tuple(error_code(), text.size()));
  EXPECT_EQ(back, text);
}

// An asterisk stands for the IPv4 wildcard, while an empty host is rejected. Without brackets the
// last colon separates the port, so fe80::1:8080 is address fe80::1 and port 8080. Names that
// would need a lookup fail with invalid_argument, as does a Unix URI.
TEST(EndpointCastTest, LiteralsOnlyNoResolution) {
  struct Case {
    const char* uri;
    const char* address;  // nullptr: throws
    uint16_t port;
  } cases[] = {
      {"tcp://*:1234", "0.0.0.0", 1234},
      {"tcp://127.0.0.1:80", "127.0.0.1", 80},
      {"tcp://[::1]:5000", "::1", 5000},
      {"tcp://fe80::1:8080", "fe80::1", 8080},
      {"tcp://localhost:80", nullptr, 0},
      {"tcp://example.com:80", nullptr, 0},
      {"tcp://:80", nullptr, 0},
      {"tcp://", nullptr, 0},
      {"unix:///x.sock", nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    const Endpoint e{std::string(c.uri)};
    if (c.address) {
      const auto ep = endpoint_cast<tcp::endpoint>(e);
      EXPECT_EQ(ep.address().to_string(), c.address);
      EXPECT_EQ(ep.port(), c.port);
    } else {
      try {
        endpoint_cast<tcp::endpoint>(e);
        ADD_FAILURE() << "no exception";
      } catch (const boost::system::system_error& err) {
        EXPECT_EQ(err.code(), boost::asio::error::invalid_argument);
      }
    }
  }
}

TEST(EndpointCastTest, ControlBytesAndOddZoneIdsAreNoAddress) {
  // make_address alone takes whatever follows "%" as a zone id.
  for (const auto& c : kova::testing::UnsafeHosts()) {
    SCOPED_TRACE(c.name);
    try {
      endpoint_cast<tcp::endpoint>(Endpoint("tcp://" + c.host + ":80"));
      ADD_FAILURE() << "no exception";
    } catch (const boost::system::system_error& err) {
      EXPECT_EQ(err.code(), boost::asio::error::invalid_argument);
      // The message is checked as well, because it could otherwise carry the rejected host's raw
      // bytes into a log.
      const std::string what = err.what();
      for (char byte : what) EXPECT_FALSE(static_cast<unsigned char>(byte) < 0x20 || byte == 0x7f) << what;
    }
  }
  for (const auto& c : kova::testing::SafeZoneHosts()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(endpoint_cast<tcp::endpoint>(Endpoint("tcp://" + c.host + ":80")).port(), 80);
  }

  using local = boost::asio::local::stream_protocol;
  // A space is an ordinary path character and is kept; the loop below shows that newline, carriage
  // return and DEL are refused.
  EXPECT_EQ(endpoint_cast<local::endpoint>(Endpoint("unix:///run/a b.sock")).path(), "/run/a b.sock");
  for (const std::string uri : {"unix:///run/a\nb.sock", "unix:///run/a\rb.sock", "unix:///run/a\x7f.sock"}) {
    SCOPED_TRACE(uri);
    try {
      endpoint_cast<local::endpoint>(Endpoint(uri));
      ADD_FAILURE() << "no exception";
    } catch (const boost::system::system_error& err) {
      EXPECT_EQ(err.code(), boost::asio::error::invalid_argument);
      const std::string what = err.what();
      for (char byte : what) EXPECT_FALSE(static_cast<unsigned char>(byte) < 0x20 || byte == 0x7f) << what;
    }
  }
  // The path is a slash and 120 letters, 121 characters in all, which is too long for a Unix
  // socket address.
  EXPECT_THROW(endpoint_cast<local::endpoint>(Endpoint("unix:///" + std::string(120, 'x'))), boost::system::system_error);
}

TEST(SocketEndpointTest, UnconnectedTcpPeerTextIsError) {
  boost::asio::io_context io;
  tcp::socket s(io);
  error_code ec;
  EXPECT_EQ(socket_remote_endpoint(s, ec), "error");
  EXPECT_TRUE(ec);
  s.open(tcp::v4());
  // Cleared so that the next check sees the code set by the second call and not one left from the
  // first.
  ec.clear();
  EXPECT_EQ(socket_remote_endpoint(s, ec), "error");
  EXPECT_EQ(ec, boost::asio::error::not_connected);
}

TEST(SocketEndpointTest, UnnamedUnixPairIsNamedByCredentials) {
  boost::asio::io_context io;
  stream_protocol::socket a(io);
  stream_protocol::socket b(io);
  // Both ends belong to this process and neither has a path, so the expected credentials are the
  // test's own.
  boost::asio::local::connect_pair(a, b);
  const std::string creds = "(pid:" + std::to_string(getpid()) + " uid:" + std::to_string(getuid()) +
                            " gid:" + std::to_string(getgid()) + ")";
  EXPECT_EQ(socket_remote_endpoint(a), "unix://..." + creds);
  error_code ec;
  EXPECT_EQ(socket_remote_endpoint(b, ec), "unix://..." + creds);
  EXPECT_FALSE(ec);
  // With the first endpoint unnamed, the path comes from the second and the descriptor's
  // credentials are added.
  EXPECT_EQ(detail::socket_remote_endpoint(stream_protocol::endpoint(), stream_protocol::endpoint("/srv/l.sock"),
                                           a.native_handle()),
            "unix:///srv/l.sock" + creds);
  // A path in the first endpoint is used directly, and a descriptor of -1 adds no credentials.
  EXPECT_EQ(detail::socket_remote_endpoint(stream_protocol::endpoint("/peer.sock"), stream_protocol::endpoint(), -1),
            "unix:///peer.sock");
  // No credentials to be had from a descriptor that is no socket.
  EXPECT_EQ(detail::socket_remote_endpoint(stream_protocol::endpoint(), stream_protocol::endpoint(), -1), "unix://...");
}

}  // namespace
}  // namespace net
}  // namespace kova
