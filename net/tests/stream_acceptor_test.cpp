/*
 * Takes StreamAcceptorImpl over TCP and Unix sockets through its states from Init to Closed, and
 * checks names, log lines, socket files and the results given to handlers. The io_context belongs
 * to a LoopThread, so handlers record into a locked Calls object while the test thread waits with
 * WaitUntil or loop.Drain(). Listen() performs the usual open, bind and listen sequence, and tests
 * of a single step or a failure make those calls themselves. Peers are plain Asio sockets or an
 * outside program, and bind failures that raise SIGTERM run in a child process.
 */
#include "net/stream_acceptor_impl.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/make_shared.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "common/timer.h"
#include "net/log.h"
#include "net/stream_socket_impl.h"
#include "testing/child_process.h"
#include "testing/log_capture.h"
#include "testing/loop_thread.h"
#include "testing/outside_program.h"
#include "testing/temp_dir.h"

namespace kova {
namespace net {
namespace {

using boost::asio::ip::tcp;
using boost::asio::local::stream_protocol;
using kova::testing::LogCapture;
using kova::testing::LoopThread;
using kova::testing::OutsideProgram;
using kova::testing::RunInChild;
using kova::testing::ScopedLogLevel;
using kova::testing::TempDir;
using kova::testing::WaitUntil;
using error_code = boost::system::error_code;

using TcpAcceptor = StreamAcceptorImpl<tcp>;
using UnixAcceptor = StreamAcceptorImpl<stream_protocol>;
using TcpSocket = StreamSocketImpl<tcp>;
using UnixSocket = StreamSocketImpl<stream_protocol>;

std::string TcpUri(uint16_t port) { return "tcp://127.0.0.1:" + std::to_string(port); }

bool IsSocketFile(const std::string& path) {
  struct stat st {};
  // lstat does not follow a symbolic link, so a link to a socket does not count, and a missing
  // path gives false.
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Leaves a socket file at `path` that nobody listens on (a stale one).
void MakeStaleSocketFile(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  // bind creates the file, and closing the descriptor afterwards does not remove it, which is what
  // makes it stale. A failed ASSERT here leaves only this helper, not the calling test.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  ASSERT_TRUE(IsSocketFile(path));
}

// Records the calls of one handler in order, for the test thread.
struct Calls {
  // Guards seen, which handlers fill on the loop thread while the test thread reads it.
  std::mutex mutex;
  std::vector<std::pair<std::string, error_code>> seen;
  // The returned handler keeps a raw pointer to this object, so a Calls must outlive the accepts
  // it was handed to. The label who lets one list show the order of the accept and connect
  // handlers.
  StreamAcceptor::Handler Record(const std::string& who) {
    return [this, who](const error_code& ec) {
      std::lock_guard<std::mutex> lock(mutex);
      seen.emplace_back(who, ec);
    };
  }
  size_t Size() {
    std::lock_guard<std::mutex> lock(mutex);
    return seen.size();
  }
  // Returns a copy, so the test can go through the entries without holding the lock.
  std::vector<std::pair<std::string, error_code>> Get() {
    std::lock_guard<std::mutex> lock(mutex);
    return seen;
  }
};

class StreamAcceptorTest : public ::testing::Test {
 protected:
  StreamAcceptorTest() : timers(loop.io()) {}

  // Starts in Init and goes through the steps by hand instead of asking for
  // DesiredState::Listening, which leaves room to set a socket option between open() and bind().
  template <class A>
  boost::shared_ptr<A> Listen(const std::string& uri, AcceptorOptions options = AcceptorOptions()) {
    auto a = boost::make_shared<A>(loop.io(), Endpoint(uri), A::DesiredState::Init, options);
    a->open();
    // The option needs an open descriptor and affects the bind that follows, so this line has to
    // stay between the two calls.
    a->acceptor_impl()->set_option(boost::asio::socket_base::reuse_address(true));
    a->bind();
    a->listen();
    return a;
  }

  // Must stay ahead of timers, whose constructor takes loop.io(); members are initialised in the
  // order of their declaration.
  LoopThread loop;
  AsioTimerFactory timers;
  TempDir dir;
};

TEST_F(StreamAcceptorTest, NamesAndIdsFollowTheProcessCounter) {
  LogCapture capture;
  ScopedLogLevel lvl(library_log_level, log_level::kTrace);
  // ID holds the number the next acceptor will get. The two acceptors below must therefore be the
  // next ones made in the process, getting id and id + 1.
  const uint32_t id = StreamAcceptor::ID.load();
  auto a = boost::make_shared<TcpAcceptor>(loop.io(), Endpoint(std::string("tcp://127.0.0.1:1234")),
                                           TcpAcceptor::DesiredState::Init, AcceptorOptions());
  auto b = boost::make_shared<TcpAcceptor>(loop.io(), Endpoint(std::string("tcp://127.0.0.1:1234")),
                                           TcpAcceptor::DesiredState::Init, AcceptorOptions());
  EXPECT_EQ(a->id, id);
  EXPECT_EQ(b->id, id + 1);
  const std::string n = std::to_string(id);
  EXPECT_EQ(a->name(), "StreamAcceptor[" + n + " Init tcp://127.0.0.1:1234]");
  EXPECT_TRUE(capture.FindText("StreamAcceptor[" + n + " Init tcp://127.0.0.1:1234] Is being created"));
  a->open();
  EXPECT_EQ(a->name(), "StreamAcceptor[" + n + " Open tcp://127.0.0.1:1234]");
  // The line is logged under the old name, still with Init, so it is written before the state
  // changes.
  EXPECT_TRUE(capture.FindText("StreamAcceptor[" + n + " Init tcp://127.0.0.1:1234] Changing state to Open"));
  // The value 6 matches no named state, so to_cstr must give its fallback text.
  EXPECT_STREQ(TcpAcceptor::to_cstr(static_cast<TcpAcceptor::State>(6)), "<StreamAcceptor::State::INVALID>");
}

TEST_F(StreamAcceptorTest, CallsOutsideTheirStatesDoNothingAndLogNothing) {
  LogCapture capture;
  ScopedLogLevel lvl(library_log_level, log_level::kTrace);
  const uint16_t port = kova::testing::FreeLoopbackPort();
  auto a = boost::make_shared<TcpAcceptor>(loop.io(), Endpoint(TcpUri(port)), TcpAcceptor::DesiredState::Init,
                                           AcceptorOptions());
  capture.Clear();
  a->bind();
  a->listen();
  Calls calls;
  auto s = boost::make_shared<TcpSocket>(1, Endpoint(TcpUri(port)), true, loop.io(), timers);
  // Clears again after the socket has been built, so the count below covers async_accept alone.
  capture.Clear();
  a->async_accept(s, calls.Record("accept"), calls.Record("connect"), boost::none);
  EXPECT_EQ(capture.Count(), 0u);
  EXPECT_EQ(a->get_state(), TcpAcceptor::State::Init);

  a->open();
  capture.Clear();
  a->open();
  EXPECT_EQ(capture.Count(), 0u);
  a->bind();
  a->listen();
  capture.Clear();
  // A second listen() on a listening acceptor is ignored just as the second open() was.
  a->listen();
  EXPECT_EQ(capture.Count(), 0u);
  EXPECT_EQ(a->get_state(), TcpAcceptor::State::Listening);
  a.reset();
  // Lets queued work finish first, so a handler wrongly stored by the early async_accept would
  // have been recorded by the check below.
  loop.Drain();
  EXPECT_EQ(calls.Size(), 0u);
}

TEST_F(StreamAcceptorTest, TcpAcceptHandsTheSocketItsPeer) {
  auto a = Listen<TcpAcceptor>("tcp://127.0.0.1:0");
  // Port 0 makes the kernel choose a free port, so the real number has to be read back from the
  // bound acceptor before a client can connect.
  const uint16_t port = a->acceptor_impl()->local_endpoint().port();
  // The URI names port 0; the name keeps it as given.
  auto s = boost::make_shared<TcpSocket>(3, Endpoint(TcpUri(port)), true, loop.io(), timers);
  Calls calls;
  a->async_accept(s, calls.Record("accept"), calls.Record("connect"), std::chrono::milliseconds(5));
  // The client connects with a blocking call, so its own io_context is never run.
  boost::asio::io_context raw_io;
  tcp::socket client(raw_io);
  client.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
  ASSERT_TRUE(WaitUntil([&] { return calls.Size() == 2; }));
  const auto seen = calls.Get();
  // Both handlers get success, and the order is fixed: accept first, then connect.
  EXPECT_EQ(seen[0], std::make_pair(std::string("accept"), error_code()));
  EXPECT_EQ(seen[1], std::make_pair(std::string("connect"), error_code()));
  // The peer is identified by the client's own local port, picked by the kernel during connect.
  const std::string peer = "tcp://127.0.0.1:" + std::to_string(client.local_endpoint().port());
  EXPECT_EQ(s->remote_endpoint(), peer);
  EXPECT_EQ(s->get_state(), TcpSocket::State::Connected);
  const int fd = s->socket_impl()->native_handle();
  // The expected name is built from the live descriptor and its inode, since neither number is
  // known in advance.
  EXPECT_EQ(s->name(), "StreamSocket[3 Connected f:" + std::to_string(fd) + " i:" +
                           std::to_string(TcpSocket::get_inode(fd)) + " " + TcpUri(port) + " <- 127.0.0.1:" +
                           std::to_string(client.local_endpoint().port()) + "]");
}

// Reads back the backlog the kernel really uses. For a listening TCP socket, ss shows it in the
// Send-Q column, and -H drops the header, so a line starting "LISTEN 0 128" gives 128. The result
// is 0 if ss can't be started or prints nothing for the port.
uint32_t ListenQueueOf(uint16_t port) {
  const std::string cmd = "ss -ltnH 'sport = :" + std::to_string(port) + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return 0;
  char line[512] = {};
  std::string out;
  while (std::fgets(line, sizeof line, p)) out += line;
  ::pclose(p);
  std::istringstream in(out);
  std::string state;
  uint32_t recv_q = 0;
  uint32_t send_q = 0;
  in >> state >> recv_q >> send_q;
  return send_q;
}

TEST_F(StreamAcceptorTest, BacklogFromTheOptionsOr128) {
  struct Case {
    boost::optional<uint32_t> backlog;
    // Linux caps a backlog at net.core.somaxconn, so the 128 of the first row needs a limit at
    // least that high.
    uint32_t expected;
  } cases[] = {{boost::none, 128}, {5u, 5}};
  for (const auto& c : cases) {
    AcceptorOptions options;
    options.backlog = c.backlog;
    auto a = Listen<TcpAcceptor>("tcp://127.0.0.1:0", options);
    EXPECT_EQ(ListenQueueOf(a->acceptor_impl()->local_endpoint().port()), c.expected);
    // The close is carried out on the loop, so the drain finishes it before the next row starts.
    a->async_close();
    loop.Drain();
  }
}

TEST_F(StreamAcceptorTest, UnixSocketFileIsRemovedBeforeCreateAndAfterStop) {
  LogCapture capture;
  ScopedLogLevel lvl(library_log_level, log_level::kTrace);
  const std::string path = dir.File("a.sock");
  const std::string uri = "unix://" + path;

  // No file: no error line.
  {
    auto a = boost::make_shared<UnixAcceptor>(loop.io(), Endpoint(uri), UnixAcceptor::DesiredState::Init,
                                              AcceptorOptions());
    // A file that isn't there is no error, although the attempt itself is still logged.
    EXPECT_FALSE(capture.FindTag("errorCode:NET31"));
    EXPECT_TRUE(capture.FindText("Attempting to unlink file before create"));
  }
  // A stale file goes at construction; the listener's own file goes once the close has run.
  MakeStaleSocketFile(path);
  // Binding a Unix socket to an existing path fails, and reuse_address does not change that, so
  // reaching Listening shows that the stale file was removed first.
  auto a = Listen<UnixAcceptor>(uri);
  EXPECT_FALSE(capture.FindTag("errorCode:NET31"));
  EXPECT_TRUE(IsSocketFile(path));
  a->async_close();
  loop.Drain();
  EXPECT_EQ(a->get_state(), UnixAcceptor::State::Closed);
  EXPECT_FALSE(IsSocketFile(path));
  // IsSocketFile() would also be false for another kind of file; access() shows that nothing is
  // left at the path.
  EXPECT_EQ(::access(path.c_str(), F_OK), -1);

  // Released while Listening: closes itself and removes its file.
  capture.Clear();
  auto b = Listen<UnixAcceptor>(uri);
  ASSERT_TRUE(IsSocketFile(path));
  // Drops the last reference. No drain follows, so the destructor must have closed the acceptor
  // and removed the file by the time it returns.
  b.reset();
  EXPECT_TRUE(capture.FindText("Attempting to close from destructor"));
  EXPECT_TRUE(capture.FindText("Changing state to Deleted"));
  EXPECT_TRUE(capture.FindText("Attempting to unlink file after stop"));
  EXPECT_EQ(::access(path.c_str(), F_OK), -1);
  EXPECT_FALSE(capture.FindTag("errorCode:NET31"));
}

TEST_F(StreamAcceptorTest, UnixPeersAreNamedByCredentialsOrTheirOwnPath) {
  const std::string path = dir.File("a.sock");
  const std::string uri = "unix://" + path;
  auto a = Listen<UnixAcceptor>(uri);
  // A client that has not bound a path has no address to show, so its name is the listener's URI
  // plus the credentials, as in "(pid:1234 uid:1000 gid:1000)". One that has bound a path is named
  // by that path.
  struct Case {
    bool bind_own;
  } cases[] = {{false}, {true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bind_own);
    auto s = boost::make_shared<UnixSocket>(9, Endpoint(uri), true, loop.io(), timers);
    Calls calls;
    a->async_accept(s, calls.Record("accept"), calls.Record("connect"), boost::none);
    const std::string own = dir.File("c.sock");
    // A separate process gives the peer a pid other than the test's own, so the check can tell the
    // two apart.
    OutsideProgram peer({"socat", "-", "UNIX-CONNECT:" + path + (c.bind_own ? ",bind=" + own : std::string())});
    ASSERT_TRUE(WaitUntil([&] { return calls.Size() == 2; })) << peer.Output();
    EXPECT_FALSE(calls.Get()[1].second);
    const std::string expected =
        c.bind_own ? "unix://" + own
                   : uri + "(pid:" + std::to_string(peer.pid()) + " uid:" + std::to_string(getuid()) +
                         " gid:" + std::to_string(getgid()) + ")";
    EXPECT_EQ(s->remote_endpoint(), expected);
    const int fd = s->socket_impl()->native_handle();
    EXPECT_EQ(s->name(), "StreamSocket[9 Connected f:" + std::to_string(fd) + " i:" +
                             std::to_string(UnixSocket::get_inode(fd)) + " " + uri + " <- " + expected + "]");
    // One listener serves both rows, so the finished connection is closed and its peer stopped
    // before the next accept.
    s->async_close(false);
    peer.Stop();
    ::unlink(own.c_str());
  }
}

TEST_F(StreamAcceptorTest, CloseWithAnAcceptPending) {
  LogCapture capture;
  ScopedLogLevel lvl(library_log_level, log_level::kTrace);
  auto a = Listen<TcpAcceptor>("tcp://127.0.0.1:0");
  const std::string uri = TcpUri(a->acceptor_impl()->local_endpoint().port());
  auto s = boost::make_shared<TcpSocket>(1, Endpoint(uri), true, loop.io(), timers);
  Calls calls;
  a->async_accept(s, calls.Record("accept"), calls.Record("connect"), boost::none);
  a->async_close();
  // The second close only logs that one is already scheduled; the counts below confirm that the
  // work was done once.
  a->async_close();
  ASSERT_TRUE(WaitUntil([&] { return calls.Size() == 2; }));
  loop.Drain();
  const auto seen = calls.Get();
  // An accept that was pending when the close ran fails for both handlers, again accept first. The
  // socket meant for it stays in Init and isn't closed along with the acceptor.
  EXPECT_EQ(seen[0], std::make_pair(std::string("accept"), error_code(boost::asio::error::operation_aborted)));
  EXPECT_EQ(seen[1], std::make_pair(std::string("connect"), error_code(boost::asio::error::operation_aborted)));
  EXPECT_EQ(a->get_state(), TcpAcceptor::State::Closed);
  EXPECT_EQ(s->get_state(), TcpSocket::State::Init);
  EXPECT_EQ(capture.CountText("Not closing - already scheduled"), 1u);
  EXPECT_EQ(capture.CountText("] DoClose"), 1u);

  // After the close: operation_aborted through the loop, no connect handler, socket untouched.
  for (bool drained : {false, true}) {
    auto b = Listen<TcpAcceptor>("tcp://127.0.0.1:0");
    auto t = boost::make_shared<TcpSocket>(2, Endpoint(uri), true, loop.io(), timers);
    Calls later;
    b->async_close();
    // Without the drain the close may be requested but not yet carried out; with it the acceptor
    // is already closed. Both must give the same result.
    if (drained) loop.Drain();
    // Running this on the loop thread makes the check inside reliable: a posted handler can't
    // start until this function returns, so an entry seen there could only come from an inline
    // call.
    loop.Run([&] {
      b->async_accept(t, later.Record("accept"), later.Record("connect"), boost::none);
      EXPECT_EQ(later.Size(), 0u);  // never inline
    });
    loop.Drain();
    // One entry means the connect handler was left out, unlike the case above where the accept was
    // already pending.
    ASSERT_EQ(later.Size(), 1u);
    EXPECT_EQ(later.Get()[0], std::make_pair(std::string("accept"), error_code(boost::asio::error::operation_aborted)));
    EXPECT_FALSE(t->is_open());
    EXPECT_EQ(t->get_state(), TcpSocket::State::Init);
  }
}

TEST_F(StreamAcceptorTest, AcceptIntoASocketClosedMeanwhileLeavesItClosed) {
  LogCapture capture;
  auto a = Listen<TcpAcceptor>("tcp://127.0.0.1:0");
  const uint16_t port = a->acceptor_impl()->local_endpoint().port();
  auto s = boost::make_shared<TcpSocket>(4, Endpoint(TcpUri(port)), true, loop.io(), timers);
  Calls calls;
  a->async_accept(s, calls.Record("accept"), calls.Record("connect"), boost::none);
  // Closes the target socket while the accept is waiting for it. The drain completes that before
  // the client connects, so the connection arrives for a socket that is already Closed.
  s->async_close(false);
  loop.Drain();
  ASSERT_EQ(s->get_state(), TcpSocket::State::Closed);
  boost::asio::io_context raw_io;
  tcp::socket client(raw_io);
  client.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
  ASSERT_TRUE(WaitUntil([&] { return calls.Size() == 1; }));
  // Gives a stray connect handler time to run before the count is checked again.
  loop.Drain();
  // The accept handler still reports success, because the acceptor did take a connection; only the
  // socket refused the step to Connected.
  EXPECT_EQ(calls.Get()[0], std::make_pair(std::string("accept"), error_code()));
  EXPECT_EQ(calls.Size(), 1u);  // the connect handler is not called
  EXPECT_EQ(s->get_state(), TcpSocket::State::Closed);
  EXPECT_EQ(s->remote_endpoint(), "");
  auto warning = capture.FindText("on_connect - state is Closed - already scheduled");
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->level, log_level::kWarning);
}

// Runs a bind failure in a child with a counting SIGTERM handler; returns what it printed.
std::atomic<int> g_sigterms{0};

// Meant for a child process, since it replaces the SIGTERM handler and does not restore it.
// Without that handler the signal's default action would end the process before anything was
// printed. The text starts with a summary such as "sigterms=1 state=Open net30=1", followed by the
// NET30 and NET31 log lines as level|tag|text.
template <class Acceptor>
std::string BindFailureInChild(boost::asio::io_context& io, const std::string& uri) {
  g_sigterms = 0;
  ::signal(SIGTERM, [](int) { ++g_sigterms; });
  LogCapture capture;
  auto a = boost::make_shared<Acceptor>(io, Endpoint(uri), Acceptor::DesiredState::Init, AcceptorOptions());
  a->open();
  a->bind();
  std::ostringstream out;
  // Read straight after bind(), so the signal has to have been delivered by the time that call
  // returns.
  out << "sigterms=" << g_sigterms.load() << " state=" << Acceptor::to_cstr(a->get_state())
      << " net30=" << capture.CountText("while trying to bind to endpoint") << "\n";
  for (const auto& m : capture.Messages()) {
    if (m.tag == "errorCode:NET30" || m.tag == "errorCode:NET31") out << m.level << "|" << m.tag << "|" << m.text << "\n";
  }
  return out.str();
}

TEST_F(StreamAcceptorTest, BindToAPortInUseLogsAndRaisesSigtermOnce) {
  boost::asio::io_context raw_io;
  // Binds and listens at once and lives to the end of the test, so the port stays taken while the
  // child tries it.
  tcp::acceptor taken(raw_io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  const uint16_t port = taken.local_endpoint().port();
  const auto result = RunInChild([port] {
    // The child builds its own io_context and does not use the fixture's loop.
    boost::asio::io_context io;
    std::fputs(BindFailureInChild<TcpAcceptor>(io, TcpUri(port)).c_str(), stdout);
    // Pushes out buffered text explicitly, so the output doesn't depend on how the child exits.
    std::fflush(stdout);
  });
  ASSERT_TRUE(result.ExitedWith(0)) << result.output;
  // A failed bind() doesn't throw here: it logs once, raises one SIGTERM and leaves the acceptor
  // in Open.
  EXPECT_NE(result.output.find("sigterms=1 state=Open net30=1"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("2|errorCode:NET30|Caught an exception[bind: Address already in use"), std::string::npos)
      << result.output;
  EXPECT_NE(result.output.find("while trying to bind to endpoint: " + TcpUri(port) + ", Raising SIGTERM signal"),
            std::string::npos)
      << result.output;
}

TEST_F(StreamAcceptorTest, UnixPathsThatAreNotSocketsAreLeftAlone) {
  // The parent of the path is a regular file: reported, and the acceptor is created all the same.
  const std::string file = dir.File("plain");
  { std::ofstream(file) << "keep me"; }
  {
    LogCapture capture;
    auto a = boost::make_shared<UnixAcceptor>(loop.io(), Endpoint("unix://" + file + "/a.sock"),
                                              UnixAcceptor::DesiredState::Init, AcceptorOptions());
    auto line = capture.FindTag("errorCode:NET31");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->level, log_level::kError);
    // On Linux, 20 is ENOTDIR: a component of the path is a file, not a directory.
    EXPECT_EQ(line->text, a->name() + " Failed to unlink file before create (error: 20)");
  }

  // The path names a regular file: error 88, the file untouched, then the bind fails.
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  const auto result = RunInChild([file] {
    boost::asio::io_context io;
    std::fputs(BindFailureInChild<UnixAcceptor>(io, "unix://" + file).c_str(), stdout);
    std::fflush(stdout);
  });
  ASSERT_TRUE(result.ExitedWith(0)) << result.output;
  EXPECT_NE(result.output.find("Failed to unlink file before create (error: 88)"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("sigterms=1 state=Open net30=1"), std::string::npos) << result.output;
  // The bind fails as if the address were taken, because for a Unix socket any existing file at
  // the path blocks it.
  EXPECT_NE(result.output.find("Caught an exception[bind: Address already in use"), std::string::npos) << result.output;
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  // The same inode together with the same contents rules out that the file was deleted and written
  // anew.
  EXPECT_EQ(after.st_ino, before.st_ino);
  std::ifstream in(file);
  std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(contents, "keep me");
}

TEST_F(StreamAcceptorTest, TooLongUnixPathThrowsFromOpen) {
  // Makes the path exactly 108 characters: with a directory of 20, that is 20 + 1 + 87. Linux has
  // 108 bytes for a Unix socket path and Asio keeps one for the terminating zero, so this is the
  // shortest length that fails. The directory itself must not exceed 107 characters, or the
  // unsigned subtraction would wrap.
  const std::string long_path = dir.path() + "/" + std::string(107 - dir.path().size(), 'q');
  ASSERT_EQ(long_path.size(), 108u);
  // Building the acceptor in Init does not throw; the length matters only once open() is called.
  auto a = boost::make_shared<UnixAcceptor>(loop.io(), Endpoint("unix://" + long_path),
                                            UnixAcceptor::DesiredState::Init, AcceptorOptions());
  EXPECT_THROW(a->open(), boost::system::system_error);
  EXPECT_EQ(a->get_state(), UnixAcceptor::State::Init);
  EXPECT_EQ(::access(long_path.c_str(), F_OK), -1);
  // With DesiredState::Open the constructor does the opening itself, so the same error comes out
  // of it.
  EXPECT_THROW(UnixAcceptor(loop.io(), Endpoint("unix://" + long_path), UnixAcceptor::DesiredState::Open,
                            AcceptorOptions()),
               boost::system::system_error);
}

TEST_F(StreamAcceptorTest, DesiredStatesOpenAndListening) {
  auto open = boost::make_shared<TcpAcceptor>(loop.io(), Endpoint(std::string("tcp://127.0.0.1:0")),
                                              TcpAcceptor::DesiredState::Open, AcceptorOptions());
  EXPECT_EQ(open->get_state(), TcpAcceptor::State::Open);
  EXPECT_TRUE(open->acceptor_impl()->is_open());

  const std::string path = dir.File("l.sock");
  // The constructor goes through open, bind and listen on its own, so the acceptor can take
  // connections as soon as it exists.
  auto listening = boost::make_shared<UnixAcceptor>(loop.io(), Endpoint("unix://" + path),
                                                    UnixAcceptor::DesiredState::Listening, AcceptorOptions());
  EXPECT_EQ(listening->get_state(), UnixAcceptor::State::Listening);
  boost::asio::io_context raw_io;
  stream_protocol::socket client(raw_io);
  // No async_accept has been issued; the kernel completes the connect from the listen queue.
  EXPECT_NO_THROW(client.connect(stream_protocol::endpoint(path)));

  // Binding a port in use is thrown out of the constructor in this form.
  boost::asio::io_context io2;
  // The final false leaves reuse_address off for the acceptor that occupies the port.
  tcp::acceptor taken(io2, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0), false);
  // Here the failure is thrown, whereas a direct bind() logs it and raises SIGTERM, so this case
  // can run without a child process.
  EXPECT_THROW(TcpAcceptor(loop.io(), Endpoint(TcpUri(taken.local_endpoint().port())),
                           TcpAcceptor::DesiredState::Listening, AcceptorOptions()),
               boost::system::system_error);
}

}  // namespace
}  // namespace net
}  // namespace kova
