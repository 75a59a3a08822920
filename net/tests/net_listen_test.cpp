/*
 * Tests how a NetTransport listens and accepts over TCP, Unix sockets and TLS, using real sockets
 * and clients. A typical test builds a TransportEnv, gives Listen the handler of an
 * AcceptRecorder, connects a client, waits for the recorded calls and then checks them together
 * with the captured log. The transport works on its own loop, so effects are polled for with
 * WaitUntil, and an empty RunOnLoop lets work already posted there run before a test asserts that
 * something did not happen. The log capture belongs to the fixture and spans a whole test, so
 * tests that loop over cases clear it at the start of each. The TLS tests extend the plain fixture
 * with certificates issued by a CA and a shared client loop.
 */
#include "net/net_transport_impl.h"

#include <sys/stat.h>

#include <openssl/x509_vfy.h>

#include <csignal>
#include <cstdio>
#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "common/buffer.h"
#include "net/exception.h"
#include "net/log.h"
#include "testing/child_process.h"
#include "testing/log_capture.h"
#include "testing/loop_thread.h"
#include "testing/net/tls_identities.h"
#include "testing/net/transport_env.h"
#include "testing/outside_program.h"
#include "testing/temp_dir.h"

namespace kova {
namespace net {
namespace {

using error_code = boost::system::error_code;
using kova::testing::LogCapture;
using kova::testing::OutsideProgram;
using kova::testing::ScopedLogLevel;
using kova::testing::TransportEnv;
using kova::testing::WaitUntil;
using tcp = boost::asio::ip::tcp;
using local = boost::asio::local::stream_protocol;

std::string TcpUri(const std::string& scheme, uint16_t port) {
  return scheme + "://127.0.0.1:" + std::to_string(port);
}

// Records every call of an accept handler and answers with a fixed verdict. Its handlers share
// the record, so they may outlive the recorder (a transport still holding one at its end).
class AcceptRecorder {
 public:
  // Holding the shared_ptr keeps the connection object alive as long as the record exists, so a
  // test can still ask for its state after the transport has closed it.
  struct Call {
    error_code ec;
    Endpoint endpoint;
    boost::shared_ptr<Connection> connection;
  };

  explicit AcceptRecorder(AcceptAction verdict = AcceptAction::Keep) : state_(std::make_shared<State>()) {
    state_->verdict = verdict;
  }

  NetTransport::AcceptHandler Handler() {
    std::shared_ptr<State> state = state_;
    return [state](const error_code& ec, const Endpoint& endpoint, const boost::shared_ptr<Connection>& connection) {
      std::lock_guard<std::mutex> lock(state->mutex);
      // The call becomes visible to the test thread before the verdict is returned. Whatever the
      // transport does with the verdict comes later, so a test that has seen the count rise must
      // still wait for those effects.
      state->calls.push_back(Call{ec, endpoint, connection});
      return state->verdict;
    };
  }
  size_t Count() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->calls.size();
  }
  // Waits for at least n calls, not exactly n. A test that needs an exact number compares Count()
  // afterwards, once the loop has had a chance to deliver extra calls.
  bool WaitFor(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return WaitUntil([&] { return Count() >= n; }, timeout);
  }
  // Returns a copy, so the caller can use it without the lock while the loop keeps appending. An
  // index that is not recorded yet throws std::out_of_range, so wait for the call first.
  Call At(size_t i) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->calls.at(i);
  }

 private:
  struct State {
    // Set once in the constructor, before a handler can exist, and only read after that; the mutex
    // is there for the growing list of calls.
    AcceptAction verdict = AcceptAction::Keep;
    std::mutex mutex;
    std::vector<Call> calls;
  };
  std::shared_ptr<State> state_;
};

// Connects a raw client on its own loop; returns the connect error.
error_code ConnectTcp(kova::testing::LoopThread& loop, tcp::socket& socket, uint16_t port) {
  // A successful connect only means that the kernel completed it through the listener's queue. The
  // accept handler may not have run yet, which is why callers go on to wait on their recorder.
  return loop.Run([&] {
    error_code ec;
    socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), ec);
    return ec;
  });
}

// Reads until end of stream or error (at most 5 s); returns the error that ended it.
error_code ReadToEnd(tcp::socket& socket) {
  // Received bytes are thrown away; only the way the stream ends matters. An orderly close by the
  // server gives eof, while a reset gives a different error.
  char buffer[256];
  error_code ec;
  ::timeval tv{5, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  while (!ec) socket.read_some(boost::asio::buffer(buffer), ec);
  return ec;
}

// The Send-Q column (the backlog) of the TCP listener on `port`, from `ss -ltn`.
std::string ListenBacklog(uint16_t port) {
  // The options drop the header line, keep listening TCP sockets only and print ports as numbers,
  // so the first line of output is already the listener itself.
  const std::string command = "ss -Hltn 'sport = :" + std::to_string(port) + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  // Failure is reported as an empty string, here and when no listener is found. It never equals an
  // expected number, so the calling assertion fails with a readable message.
  if (!pipe) return "";
  char line[512] = {0};
  std::string text;
  while (std::fgets(line, sizeof line, pipe)) text += line;
  ::pclose(pipe);
  char state[32] = {0};
  unsigned recv_q = 0, send_q = 0;
  // All three leading columns must parse. A line beginning "LISTEN 0 64" gives recv_q 0 and send_q
  // 64, so the result is "64".
  if (std::sscanf(text.c_str(), "%31s %u %u", state, &recv_q, &send_q) != 3) return "";
  return std::to_string(send_q);
}

// Fixture members are destroyed after the locals of a test body, so the log capture and the
// temporary directory outlive a TransportEnv created there and still cover what it does on its way
// out.
class NetListenTest : public ::testing::Test {
 protected:
  LogCapture capture;
  // The lowest level is needed because the tests look for texts at several severities, and a
  // filtered message would look like one that was never written.
  ScopedLogLevel level{library_log_level, log_level::kTrace};
  kova::testing::TempDir dir;
};

TEST_F(NetListenTest, TcpListenerHandsKeptConnectionsToTheHandlerAndTheTransportTable) {
  // Before the transport: its shutdown may still report closes.
  std::mutex mutex;
  // Filled by the close callback and read by the test thread, hence the mutex around both uses.
  std::vector<unsigned> closed;
  TransportEnv env;
  env.transport()->SetOnClose([&](unsigned id) {
    std::lock_guard<std::mutex> lock(mutex);
    closed.push_back(id);
  });
  AcceptRecorder recorder;
  const uint16_t port = kova::testing::FreeLoopbackPort();
  const Endpoint endpoint(TcpUri("tcp", port));
  env.transport()->Listen(endpoint, recorder.Handler());

  OutsideProgram nc({"nc", "127.0.0.1", std::to_string(port)});
  ASSERT_TRUE(recorder.WaitFor(1)) << nc.Output();
  const AcceptRecorder::Call call = recorder.At(0);
  EXPECT_FALSE(call.ec);
  EXPECT_EQ(call.endpoint.uri, endpoint.uri);
  ASSERT_TRUE(call.connection);
  EXPECT_TRUE(call.connection->IsActive());
  const ConnectionInfo info = call.connection->GetInfo();
  EXPECT_EQ(info.side, ConnectionSide::Server);
  EXPECT_EQ(info.local_endpoint.uri, endpoint.uri);
  // rfind with start position 0 can match only at the very beginning, so this is a prefix test.
  // The peer's port is chosen by the kernel and cannot be predicted.
  EXPECT_EQ(info.peer_endpoint.uri.rfind("tcp://127.0.0.1:", 0), 0u) << info.peer_endpoint.uri;
  EXPECT_NE(info.peer_endpoint.uri, endpoint.uri);
  EXPECT_TRUE(capture.FindText("Accepted connection " + std::to_string(call.connection->id)));

  // nc's end closes the kept connection (its read sees end of stream), which reaches SetOnClose.
  boost::shared_ptr<Connection> connection = call.connection;
  // The completion handler captures the pointer, so the buffer stays alive until the pending read
  // has finished, even after this test's own reference is gone.
  boost::intrusive_ptr<kova::SharedBuffer> buffer(new kova::SharedBuffer(std::vector<uint8_t>(16)));
  connection->ReadSome(buffer, [buffer](const error_code&, size_t) {});
  nc.Stop();
  // Looks for this connection's id rather than counting closes, so the check does not depend on
  // what else the transport reports.
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return std::find(closed.begin(), closed.end(), connection->id) != closed.end();
  }));
}

TEST_F(NetListenTest, FiftyClientsInARowAllReachTheHandler) {
  TransportEnv env;
  AcceptRecorder recorder;
  // Port 0: the listener reports the port the kernel chose.
  const Endpoint endpoint(TcpUri("tcp", 0));
  // Before Listen there is nothing to look up, so the result is empty.
  EXPECT_FALSE(env.transport()->BoundEndpoint(endpoint));
  env.transport()->Listen(endpoint, recorder.Handler());
  // The lookup key is the endpoint as it was requested, still with port 0; the returned endpoint
  // carries the real port and a URI rebuilt with it.
  const boost::optional<Endpoint> bound = env.transport()->BoundEndpoint(endpoint);
  ASSERT_TRUE(bound);
  const uint16_t port = bound->port;
  ASSERT_NE(port, 0);
  EXPECT_EQ(bound->uri, TcpUri("tcp", port));
  kova::testing::LoopThread loop;
  // The clients come strictly one after another: each is recorded before it is closed and the next
  // one connects. The listener therefore has to arm itself again after every accept, and for i = 4
  // the recorder must reach 5 calls.
  for (int i = 0; i < 50; ++i) {
    tcp::socket client(loop.io());
    ASSERT_FALSE(ConnectTcp(loop, client, port));
    ASSERT_TRUE(recorder.WaitFor(i + 1)) << i;
    loop.Run([&] { client.close(); });
  }
  for (size_t i = 0; i < 50; ++i) EXPECT_FALSE(recorder.At(i).ec);
}

TEST_F(NetListenTest, VerdictsOtherThanKeepCloseTheConnectionByUser) {
  struct Case {
    const char* name;
    bool empty_handler;
    // Kept as a plain integer so that a value such as 7 can be cast into AcceptAction and sent
    // through the same path as the ordinary verdicts.
    uint32_t verdict;
    bool dropped;
  };
  // The values 1 and 7 must both lead to a drop, while a listener without any handler keeps its
  // connection. In that last row the verdict goes unused, because the recorder's handler is not
  // installed.
  const Case cases[] = {{"drop", false, 1, true}, {"seven", false, 7, true}, {"empty", true, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the "Dropped connection" lines of the earlier rows would still be found and
    // break the negative check of the "empty" row.
    capture.Clear();
    TransportEnv env;
    AcceptRecorder recorder(static_cast<AcceptAction>(c.verdict));
    const uint16_t port = kova::testing::FreeLoopbackPort();
    const Endpoint endpoint(TcpUri("tcp", port));
    env.transport()->Listen(endpoint, c.empty_handler ? NetTransport::AcceptHandler() : recorder.Handler());
    kova::testing::LoopThread loop;
    tcp::socket client(loop.io());
    ASSERT_FALSE(ConnectTcp(loop, client, port));
    if (c.dropped) {
      // Expects exactly eof: a dropped client must see an orderly end of stream, not a reset.
      EXPECT_EQ(ReadToEnd(client), boost::asio::error::eof);
      ASSERT_TRUE(recorder.WaitFor(1));
      const auto dropped = capture.FindText("Dropped connection " + std::to_string(recorder.At(0).connection->id) +
                                            " on endpoint '" + endpoint.uri + "'");
      ASSERT_TRUE(dropped);
      EXPECT_EQ(dropped->level, log_level::kWarning);
      // The handler returns its verdict before the connection is closed, so the state may lag
      // behind the recorded call and has to be polled.
      EXPECT_TRUE(WaitUntil([&] { return kova::testing::StateOf(recorder.At(0).connection) == "Closed"; }));
    } else {
      ASSERT_TRUE(WaitUntil([&] { return capture.FindText("Accepted connection").has_value(); }));
      EXPECT_TRUE(capture.FindText("Not invoking empty AcceptHandler"));
      EXPECT_FALSE(capture.FindText("Dropped connection"));
    }
    loop.Run([&] { client.close(); });
  }
}

TEST_F(NetListenTest, ListeningTwiceKeepsTheFirstAcceptorAndSwapsTheHandlerAfterTheArmedAccept) {
  TransportEnv env;
  AcceptRecorder first, second;
  const uint16_t port = kova::testing::FreeLoopbackPort();
  const Endpoint endpoint(TcpUri("tcp", port));
  ConnectionOptions options;
  options.acceptor.backlog = 64;
  env.transport()->Listen(endpoint, options, first.Handler());
  // Reads the backlog back from the kernel, which shows that the option really reached the
  // listening socket.
  EXPECT_EQ(ListenBacklog(port), "64");
  ConnectionOptions other;
  other.acceptor.backlog = 5;
  env.transport()->Listen(endpoint, other, second.Handler());
  // Still 64 and not 5: the second Listen replaced the handler only, and its acceptor options were
  // not applied to the socket that was already open.
  EXPECT_EQ(ListenBacklog(port), "64");
  EXPECT_TRUE(capture.FindText("Listen - overriding acceptor handler for '" + endpoint.uri + "'"));

  kova::testing::LoopThread loop;
  for (int i = 0; i < 3; ++i) {
    tcp::socket client(loop.io());
    ASSERT_FALSE(ConnectTcp(loop, client, port));
    // Waiting for the exact sum makes the order certain. The accept armed by the first Listen
    // still carries the first handler, so client 0 goes to `first`; the later accepts use the new
    // handler, so clients 1 and 2 go to `second`, giving 1 and 2 calls.
    ASSERT_TRUE(WaitUntil([&] { return first.Count() + second.Count() == size_t(i + 1); }));
    loop.Run([&] { client.close(); });
  }
  EXPECT_EQ(first.Count(), 1u);
  EXPECT_EQ(second.Count(), 2u);
}

TEST_F(NetListenTest, UnixListenerCreatesItsDirectoriesAndGivesTheSocketItsPermissions) {
  TransportEnv env;
  AcceptRecorder recorder;
  // Neither "a" nor "a/b" exists at this point, so listening can succeed only if the mkdir option
  // creates both levels.
  const std::string path = dir.File("a/b/s.sock");
  ConnectionOptions options;
  options.uds.mkdir = true;
  options.uds.perm = 0600;
  env.transport()->Listen(Endpoint("unix://" + path), options, recorder.Handler());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask keeps the nine permission bits and drops the file type bits, which the line before
  // has tested.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  OutsideProgram socat({"socat", "-", "UNIX-CONNECT:" + path});
  ASSERT_TRUE(recorder.WaitFor(1)) << socat.Output();
  EXPECT_FALSE(recorder.At(0).ec);
}

TEST_F(NetListenTest, StopListeningTellsTheHandlerAfterReturningAndRefusesNewPeers) {
  TransportEnv env;
  AcceptRecorder recorder;
  const uint16_t port = kova::testing::FreeLoopbackPort();
  const Endpoint endpoint(TcpUri("tcp", port));
  env.transport()->Listen(endpoint, recorder.Handler());
  // Called on the loop, the posted notice cannot have run before the call returns.
  size_t seen_inside = 99;
  env.RunOnLoop([&] {
    env.transport()->StopListening(endpoint);
    seen_inside = recorder.Count();
  });
  EXPECT_EQ(seen_inside, 0u);
  ASSERT_TRUE(recorder.WaitFor(1));
  EXPECT_EQ(recorder.At(0).ec, boost::asio::error::operation_aborted);
  // A cancelled accept has no peer, so the handler gets the error and a null connection. Handlers
  // must check the error before they use the connection.
  EXPECT_FALSE(recorder.At(0).connection);
  EXPECT_TRUE(WaitUntil([&] { return capture.FindText("Accept on endpoint '" + endpoint.uri + "' was cancelled").has_value(); }));
  kova::testing::LoopThread loop;
  tcp::socket client(loop.io());
  EXPECT_EQ(ConnectTcp(loop, client, port), boost::asio::error::connection_refused);

  // Stopping an endpoint that is no longer listed is harmless for the caller: it logs a warning
  // and does not throw.
  env.transport()->StopListening(endpoint);
  const auto warning = capture.FindText("Can't stop listening on " + endpoint.uri + " - no such acceptor");
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->level, log_level::kWarning);
}

TEST_F(NetListenTest, StopAndListenAgainOnOneUnixPathKeepsTheNewListenerReachable) {
  TransportEnv env;
  AcceptRecorder recorder;
  const std::string path = dir.File("s.sock");
  const Endpoint endpoint("unix://" + path);
  env.transport()->Listen(endpoint, recorder.Handler());
  // Both calls run inside one task on the loop, so no completion can slip in between them. By the
  // time the old acceptor's cancelled accept completes, the new listener is already listed under
  // the same endpoint, which is the situation under test.
  env.RunOnLoop([&] {
    env.transport()->StopListening(endpoint);
    env.transport()->Listen(endpoint, recorder.Handler());
  });
  // The old acceptor's cancelled accept is dropped once, and its close leaves the new file.
  ASSERT_TRUE(WaitUntil([&] { return capture.CountText("not in listening list anymore") >= 1; }, std::chrono::seconds(1)));
  // Lets work already queued on the loop run first, so that a late removal of the socket file
  // would show up in the stat below.
  env.RunOnLoop([] {});
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  for (int i = 0; i < 2; ++i) {
    OutsideProgram socat({"socat", "-", "UNIX-CONNECT:" + path});
    ASSERT_TRUE(WaitUntil([&] {
      size_t ok = 0;
      // Counts only calls without an error, since StopListening also delivers an aborted call to
      // this same recorder. Each successful accept adds 1, so the sum must be 1 after the first
      // client and 2 after the second.
      for (size_t k = 0; k < recorder.Count(); ++k) ok += !recorder.At(k).ec;
      return ok == size_t(i + 1);
    })) << socat.Output();
  }
  // Checked after two more accepts, to show that the stale completion happened exactly once and
  // the new listener's own accepts are not mistaken for it.
  EXPECT_EQ(capture.CountText("not in listening list anymore"), 1u);
}

TEST_F(NetListenTest, BadEndpointsAreLoggedAndLeaveNothingListed) {
  TransportEnv env;
  AcceptRecorder recorder;
  // An unsupported scheme does not throw.
  EXPECT_NO_THROW(env.transport()->Listen(Endpoint("http://127.0.0.1:1"), recorder.Handler()));
  EXPECT_TRUE(capture.FindText("Unsupported acceptor type 'http'"));
  EXPECT_TRUE(capture.FindText("Failed to start listening on 'http://127.0.0.1:1'"));
  EXPECT_EQ(capture.FindTag("errorCode:NET7")->level, log_level::kError);

  // A regular file placed where a directory is needed, so that creating "file/sub" fails even
  // though mkdir is switched on.
  std::ofstream(dir.File("file")) << "x";
  struct Case {
    std::string uri;
    ConnectionOptions options;
  };
  ConnectionOptions missing_context;
  missing_context.sctx_id = "nope";
  ConnectionOptions mkdir;
  mkdir.uds.mkdir = true;
  // Three ways to fail after the scheme was accepted: an unknown context id, a path that is too
  // long and a directory that cannot be made. The long path is padded to exactly 108 characters,
  // so a prefix of 20 gets 88 more; on Linux that leaves no room for the terminating NUL in a
  // socket address. The prefix must stay shorter than 108, or the subtraction wraps around.
  const std::vector<Case> cases = {
      {TcpUri("ssl", kova::testing::FreeLoopbackPort()), missing_context},
      {"unix://" + dir.File("") + std::string(108 - dir.File("").size(), 'p'), ConnectionOptions()},
      {"unix://" + dir.File("file/sub/s.sock"), mkdir},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    capture.Clear();
    // Unlike the unsupported scheme above, these failures reach the caller as exceptions, in
    // addition to being logged.
    EXPECT_ANY_THROW(env.transport()->Listen(Endpoint(c.uri), c.options, recorder.Handler()));
    EXPECT_TRUE(capture.FindText("Failed to start listening on '" + c.uri + "'"));
    // Nothing stays listed: stopping finds no acceptor.
    env.transport()->StopListening(Endpoint(c.uri));
    EXPECT_TRUE(capture.FindText("no such acceptor"));
  }
  // The failures were told to the caller or the log only; the accept handler hears of none of
  // them.
  EXPECT_EQ(recorder.Count(), 0u);
}

TEST_F(NetListenTest, MissingServerContextNamesEveryFailedStep) {
  TransportEnv env;
  ConnectionOptions options;
  options.sctx_id = "nope";
  EXPECT_THROW(env.transport()->Listen(Endpoint(TcpUri("ssl", kova::testing::FreeLoopbackPort())), options,
                                       NetTransport::AcceptHandler()),
               kova::net::exception);
  // One failed Listen leaves several tagged log entries behind. The order in which they were
  // written is not checked.
  for (const char* tag : {"errorCode:NET100", "errorCode:NET1", "errorCode:NET3"}) {
    EXPECT_TRUE(capture.FindTag(tag)) << tag;
  }
}

TEST_F(NetListenTest, AfterShutdownListenOnlyLogs) {
  TransportEnv env;
  AcceptRecorder recorder;
  const uint16_t port = kova::testing::FreeLoopbackPort();
  const Endpoint endpoint(TcpUri("tcp", port));
  env.transport()->Listen(endpoint, recorder.Handler());
  env.transport()->Shutdown();
  // Gives the loop a turn, so the acceptor's closing, if it was posted, is done before the client
  // tries the port.
  env.RunOnLoop([] {});
  kova::testing::LoopThread loop;
  tcp::socket client(loop.io());
  EXPECT_EQ(ConnectTcp(loop, client, port), boost::asio::error::connection_refused);
  env.transport()->Listen(endpoint, recorder.Handler());
  EXPECT_TRUE(capture.FindText("Is shut down, not starting to listen on " + endpoint.uri));
  env.RunOnLoop([] {});
  // Covers both Listen calls: shutting down does not send the aborted notice that StopListening
  // delivers, and the second Listen never starts.
  EXPECT_EQ(recorder.Count(), 0u);
}

// Global because a signal handler must be a plain function: the lambda installed below may not
// capture anything.
int g_sigterms = 0;

TEST_F(NetListenTest, BindOnAPortInUseRaisesSigtermOnce) {
  // Signal handlers belong to the whole process, so this runs in a child. Test assertions made
  // there would not count in the parent, so each failure leaves with its own exit code instead: 2
  // for a wrong number of signals, 3 for a missing log entry.
  const auto result = kova::testing::RunInChild([] {
    LogCapture child_capture;
    std::signal(SIGTERM, [](int) { ++g_sigterms; });
    boost::asio::io_context io;
    // Takes a port chosen by the kernel and stays in scope while Listen runs, so the transport's
    // bind is certain to find it in use.
    tcp::acceptor taken(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    TransportEnv env;
    env.transport()->Listen(Endpoint(TcpUri("tcp", taken.local_endpoint().port())), NetTransport::AcceptHandler());
    if (g_sigterms != 1) std::_Exit(2);
    if (!child_capture.FindTag("errorCode:NET30")) std::_Exit(3);
  });
  EXPECT_TRUE(result.ExitedWith(0)) << result.exit_code << result.output;
}

// ---- TLS listeners ----

class TlsListenTest : public NetListenTest {
 protected:
  using ContextPtr = boost::intrusive_ptr<SecurityContext>;

  ContextPtr Context(const kova::testing::TestCert& identity, const std::vector<kova::testing::TestCert>& trusted) {
    auto builder = kova::testing::IdentityBuilder(identity);
    for (const auto& cert : trusted) builder->TrustStore_AddCertificate(kova::testing::ToX509Certificate(cert));
    return builder->release();
  }
  // A server context trusting the CA and, when `trust_client`, the client certificate itself.
  ContextPtr ServerContext(const kova::testing::TestCert& identity, bool trust_client) {
    // Listing the client certificate itself decides whether the listener keeps that client. With
    // the CA alone the same client is refused, although the CA issued its certificate.
    if (trust_client) return Context(identity, {peers.ca, peers.client});
    return Context(identity, {peers.ca});
  }

  // One in-process TLS client: connects, handshakes and returns the handshake's result; the
  // server certificate it saw goes to `server_cert` (PEM).
  struct Client {
    explicit Client(kova::testing::LoopThread& loop, boost::asio::ssl::context& context)
        : stream(loop.io(), context) {}
    boost::asio::ssl::stream<tcp::socket> stream;
  };
  // Returns the connect error without trying a handshake if the connect fails, and fills the
  // certificate only on success. Success describes the client's side alone: the listener may still
  // refuse the peer afterwards, as the case with only the CA trusted shows.
  error_code Handshake(Client& client, uint16_t port, std::string* server_cert_der = nullptr) {
    return loop.Run([&] {
      error_code ec;
      client.stream.lowest_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), ec);
      if (ec) return ec;
      client.stream.handshake(boost::asio::ssl::stream_base::client, ec);
      if (!ec && server_cert_der) {
        // This getter returns a reference of its own, which has to be given back with X509_free.
        X509* cert = SSL_get1_peer_certificate(client.stream.native_handle());
        // A null pointer asks i2d_X509 to allocate the output buffer itself, so it must be
        // released with OPENSSL_free after the copy.
        unsigned char* der = nullptr;
        const int len = i2d_X509(cert, &der);
        server_cert_der->assign(reinterpret_cast<char*>(der), len);
        OPENSSL_free(der);
        X509_free(cert);
      }
      return ec;
    });
  }

  kova::testing::CaIssuedPeers peers{kova::testing::CaIssuedPair()};
  // Shared by the clients of one test. As a fixture member it outlives the sockets and streams
  // declared in the test body, which must be gone before their loop is.
  kova::testing::LoopThread loop;
};

TEST_F(TlsListenTest, PeerCertificateDecidesBetweenKeepAndRefusal) {
  const kova::testing::TestCert untrusted_self = kova::testing::CaIssuedPair().client;
  struct Case {
    const char* name;
    bool trust_client;
    bool send_client_cert;
    bool kept;
  };
  const Case cases[] = {
      {"digest trusted", true, true, true},
      {"only CA trusted", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture.Clear();
    TransportEnv env;
    // Installed before Listen, because a TLS listener needs its server context as soon as it
    // starts.
    env.security().default_server_context(ServerContext(peers.server, c.trust_client));
    AcceptRecorder recorder;
    const uint16_t port = kova::testing::FreeLoopbackPort();
    env.transport()->Listen(Endpoint(TcpUri("ssl", port)), recorder.Handler());
    ContextPtr client_context = Context(peers.client, {peers.ca});
    Client client(loop, client_context->ssl_context());
    ASSERT_FALSE(Handshake(client, port));
    ASSERT_TRUE(recorder.WaitFor(1));
    const auto call = recorder.At(0);
    if (c.kept) {
      EXPECT_FALSE(call.ec);
      EXPECT_TRUE(WaitUntil([&] { return capture.FindText("Accepted connection").has_value(); }));
    } else {
      // Comparing two error codes includes their category. The handler has to receive the generic
      // code; asio's own connection_refused belongs to the system category and would not match.
      EXPECT_EQ(call.ec, boost::system::errc::make_error_code(boost::system::errc::connection_refused));
      // The expected text takes its wording from OpenSSL at run time, so the test does not depend
      // on how the linked library phrases this error.
      EXPECT_TRUE(capture.FindText(std::string("Certificate validation failed: 18-") +
                                   X509_verify_cert_error_string(18)));
      EXPECT_EQ(capture.FindTag("errorCode:NET1111")->level, log_level::kError);
      EXPECT_TRUE(capture.FindText("with stale default security context"));
      // A refused peer is still handed to the handler with its connection, but the transport
      // closes it regardless of the Keep verdict that the recorder returns.
      EXPECT_TRUE(WaitUntil([&] { return kova::testing::StateOf(call.connection) == "Closed"; }));
    }
    loop.Run([&] { client.stream.lowest_layer().close(); });
  }
  (void)untrusted_self;
}

TEST_F(TlsListenTest, FailedHandshakesAreReportedWithTheirError) {
  TransportEnv env;
  env.security().default_server_context(ServerContext(peers.server, true));
  AcceptRecorder recorder;
  const uint16_t port = kova::testing::FreeLoopbackPort();
  ConnectionOptions options;
  // Short enough for the silent client below to run into it well within the 5 seconds that the
  // test waits.
  options.ssl_handshake_timeout = std::chrono::milliseconds(500);
  env.transport()->Listen(Endpoint(TcpUri("ssl", port)), options, recorder.Handler());

  // Without a client certificate the handshake fails.
  ContextPtr anonymous = kova::testing::PolicyBuilder()->TrustStore_AddCertificate(kova::testing::ToX509Certificate(peers.ca)).release();
  Client client(loop, anonymous->ssl_context());
  // The result is ignored on purpose: this test is about what the server side reports.
  Handshake(client, port);
  ASSERT_TRUE(recorder.WaitFor(1));
  EXPECT_TRUE(recorder.At(0).ec);
  // In contrast to a cancelled accept, a failed handshake has a peer, so the connection is passed
  // along with the error.
  EXPECT_TRUE(recorder.At(0).connection);
  EXPECT_TRUE(WaitUntil([&] { return capture.FindText("from remote endpoint 'ssl-tcp://127.0.0.1:").has_value(); }));
  EXPECT_EQ(capture.FindTag("errorCode:NET4")->level, log_level::kError);
  loop.Run([&] { client.stream.lowest_layer().close(); });

  // A silent client meets the handshake time-out once.
  tcp::socket silent(loop.io());
  ASSERT_FALSE(ConnectTcp(loop, silent, port));
  // The recorder is shared with the failed handshake above, so the time-out is the second call, at
  // index 1.
  ASSERT_TRUE(recorder.WaitFor(2, std::chrono::seconds(5)));
  EXPECT_EQ(recorder.At(1).ec, boost::system::errc::make_error_code(boost::system::errc::timed_out));
  env.RunOnLoop([] {});
  // After another turn of the loop there must still be two calls: closing the connection after the
  // time-out must not lead to a second report for the same peer.
  EXPECT_EQ(recorder.Count(), 2u);
  loop.Run([&] { silent.close(); });
}

TEST_F(TlsListenTest, ReplacedServerContextClosesItsConnectionsAndRestartsTheListener) {
  TransportEnv env;
  env.security().default_server_context(ServerContext(peers.server, true));
  AcceptRecorder tls_recorder, tcp_recorder;
  const uint16_t port = kova::testing::FreeLoopbackPort();
  const uint16_t tcp_port = kova::testing::FreeLoopbackPort();
  const Endpoint endpoint(TcpUri("ssl", port));
  env.transport()->Listen(endpoint, tls_recorder.Handler());
  env.transport()->Listen(Endpoint(TcpUri("tcp", tcp_port)), tcp_recorder.Handler());

  ContextPtr client_context = Context(peers.client, {peers.ca});
  Client first(loop, client_context->ssl_context());
  ASSERT_FALSE(Handshake(first, port));
  ASSERT_TRUE(tls_recorder.WaitFor(1));
  tcp::socket plain(loop.io());
  ASSERT_FALSE(ConnectTcp(loop, plain, tcp_port));
  ASSERT_TRUE(tcp_recorder.WaitFor(1));
  const auto tls_connection = tls_recorder.At(0).connection;
  const auto tcp_connection = tcp_recorder.At(0).connection;

  // Another server certificate under the same CA.
  kova::testing::CertOptions other = kova::testing::PeerOptions();
  other.key_slot = 7;
  other.extended_key_usage = "serverAuth,clientAuth";
  const kova::testing::CaIssuedPeers second = kova::testing::CaIssuedPair(other);
  ContextPtr replaced = Context(second.server, {peers.ca, peers.client, second.ca});
  // Setting the context is the trigger: it closes the TLS connections made with the old one and
  // restarts the listener, with no further call from the test.
  env.security().default_server_context(replaced);

  ASSERT_TRUE(WaitUntil([&] { return kova::testing::StateOf(tls_connection) == "Closed"; }));
  EXPECT_TRUE(capture.FindText("due to security context update"));
  // The second call is the end of the old acceptor, not a new peer, which is why it carries
  // operation_aborted and no connection.
  ASSERT_TRUE(tls_recorder.WaitFor(2));
  EXPECT_EQ(tls_recorder.At(1).ec, boost::asio::error::operation_aborted);
  EXPECT_FALSE(tls_recorder.At(1).connection);
  // A plain TCP connection depends on no security context, so the update must leave it alone.
  EXPECT_TRUE(tcp_connection->IsActive());

  // The restarted listener presents the new certificate.
  ContextPtr second_client = Context(peers.client, {peers.ca, second.ca});
  std::string seen;
  // The restart happens on the transport's loop, so early attempts may find the port closed. Every
  // attempt builds a new Client, because a TLS stream cannot be used for a second handshake.
  ASSERT_TRUE(WaitUntil([&] {
    Client next(loop, second_client->ssl_context());
    const bool ok = !Handshake(next, port, &seen);
    loop.Run([&] { next.stream.lowest_layer().close(); });
    return ok;
  }));
  // Compares the complete DER encodings, so only the very certificate of the new context passes,
  // not merely one from the same issuer.
  const std::string expected = second.server.CertDer();
  EXPECT_EQ(seen, expected);
  loop.Run([&] {
    first.stream.lowest_layer().close();
    plain.close();
  });
}

TEST_F(TlsListenTest, StoppedOrContextlessTlsListenersStayDown) {
  TransportEnv env;
  env.security().default_server_context(ServerContext(peers.server, true));
  // Two listeners on two contexts, one default and one named, so that each can lose its footing
  // without touching the other.
  env.security().reset_server_context("s", ServerContext(peers.server, true));
  AcceptRecorder recorder;
  const uint16_t port = kova::testing::FreeLoopbackPort();
  const uint16_t named_port = kova::testing::FreeLoopbackPort();
  const Endpoint endpoint(TcpUri("ssl", port));
  env.transport()->Listen(endpoint, recorder.Handler());
  ConnectionOptions named;
  named.sctx_id = "s";
  env.transport()->Listen(Endpoint(TcpUri("ssl", named_port)), named, recorder.Handler());

  // A stopped listener is not restarted by an update of its context.
  env.transport()->StopListening(endpoint);
  kova::testing::CertOptions other = kova::testing::PeerOptions();
  other.key_slot = 7;
  env.security().default_server_context(ServerContext(kova::testing::CaIssuedPair(other).server, true));
  env.RunOnLoop([] {});
  // A second turn of the loop catches work that was posted only while the first turn was running.
  env.RunOnLoop([] {});
  EXPECT_TRUE(capture.FindText("No listeners found with security context id 'default'"));
  tcp::socket client(loop.io());
  EXPECT_EQ(ConnectTcp(loop, client, port), boost::asio::error::connection_refused);

  // Removing the named context of a running listener ends that listener, not the process.
  env.security().reset_server_context("s", ContextPtr());
  ASSERT_TRUE(WaitUntil([&] { return capture.FindTag("errorCode:NET3").has_value(); }));
  EXPECT_TRUE(capture.FindTag("errorCode:NET100"));
  env.RunOnLoop([] {});
  tcp::socket named_client(loop.io());
  EXPECT_EQ(ConnectTcp(loop, named_client, named_port), boost::asio::error::connection_refused);
}

TEST_F(TlsListenTest, PeerWhoseHandshakeEndsAfterShutdownIsClosedWithShutdown) {
  TransportEnv env;
  env.security().default_server_context(ServerContext(peers.server, true));
  AcceptRecorder recorder;
  const uint16_t port = kova::testing::FreeLoopbackPort();
  env.transport()->Listen(Endpoint(TcpUri("ssl", port)), recorder.Handler());
  ContextPtr client_context = Context(peers.client, {peers.ca});
  Client client(loop, client_context->ssl_context());
  // Connects at TCP level only, without Handshake(), so that the server is left waiting for the
  // first TLS bytes when Shutdown comes.
  ASSERT_FALSE(loop.Run([&] {
    error_code ec;
    client.stream.lowest_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), ec);
    return ec;
  }));
  // The TCP accept is done once the acceptor is armed again; the handshake has not started.
  ASSERT_TRUE(WaitUntil([&] { return capture.CountText(" async_accept") >= 2; }));
  env.transport()->Shutdown();
  // What the client gets back is not checked, since the server may close at any point of the
  // exchange. The attempt merely drives the pending handshake on the server to its end.
  loop.Run([&] {
    error_code ec;
    client.stream.handshake(boost::asio::ssl::stream_base::client, ec);
    return ec;
  });
  // The pre-made connection of the pending handshake is closed with Shutdown, never handed out.
  EXPECT_TRUE(capture.FindText("Shutdown - releasing connection"));
  env.RunOnLoop([] {});
  // The streamed operands are evaluated only if the comparison fails. Then at least one call
  // exists, so At(0) does not throw on an empty record.
  EXPECT_EQ(recorder.Count(), 0u) << recorder.At(0).ec.message() << " on " << recorder.At(0).endpoint.uri;
  loop.Run([&] { client.stream.lowest_layer().close(); });
}

TEST_F(TlsListenTest, ARearmThatCannotMakeItsConnectionEndsOnlyThatListener) {
  TransportEnv env;
  env.security().reset_server_context("s", ServerContext(peers.server, true));
  // No restart: the removal below reaches only the re-arm of the running listener.
  env.security().register_server_ctx_update_cb({});
  AcceptRecorder recorder;
  const uint16_t port = kova::testing::FreeLoopbackPort();
  ConnectionOptions named;
  named.sctx_id = "s";
  const Endpoint endpoint(TcpUri("ssl", port));
  env.transport()->Listen(endpoint, named, recorder.Handler());
  env.security().reset_server_context("s", ContextPtr());

  // The armed accept still had its socket and context: this peer is served.
  ContextPtr client_context = Context(peers.client, {peers.ca});
  Client client(loop, client_context->ssl_context());
  EXPECT_FALSE(Handshake(client, port));
  // The failure appears only after this peer was accepted: the listener then prepares the
  // connection for its next accept, asks for context "s" and no longer finds it.
  ASSERT_TRUE(WaitUntil([&] { return capture.FindText("Failed to accept connection on '" + endpoint.uri + "': ").has_value(); }));
  EXPECT_TRUE(capture.FindText("Failed to accept connection on '" + endpoint.uri + "'"));
  EXPECT_TRUE(capture.FindTag("errorCode:NET100"));
  env.RunOnLoop([] {});
  tcp::socket late(loop.io());
  // The failed re-arm closes the listening socket, so later peers are refused at once instead of
  // waiting in a queue that nobody serves.
  EXPECT_EQ(ConnectTcp(loop, late, port), boost::asio::error::connection_refused);
  // The transport goes on.
  EXPECT_TRUE(env.transport()->NewConnection(Endpoint("tcp://127.0.0.1:1"), ConnectionOptions()).has_value());
  loop.Run([&] { client.stream.lowest_layer().close(); });
}

TEST_F(TlsListenTest, OnlyTheFirstListenerOfAContextIdIsRestarted) {
  TransportEnv env;
  env.security().default_server_context(ServerContext(peers.server, true));
  AcceptRecorder first, second;
  const Endpoint a(TcpUri("ssl", kova::testing::FreeLoopbackPort()));
  // Uses a different TLS scheme, but neither listener names a context, so both depend on the
  // default one.
  const Endpoint b(TcpUri("ssl-tcp", kova::testing::FreeLoopbackPort()));
  env.transport()->Listen(a, first.Handler());
  env.transport()->Listen(b, second.Handler());
  kova::testing::CertOptions other = kova::testing::PeerOptions();
  other.key_slot = 7;
  env.security().default_server_context(ServerContext(kova::testing::CaIssuedPair(other).server, true));
  ASSERT_TRUE(first.WaitFor(1));
  EXPECT_EQ(first.At(0).ec, boost::asio::error::operation_aborted);
  // One line comes from the call above and the second from the restart, so the count must reach
  // exactly 2.
  ASSERT_TRUE(WaitUntil([&] { return capture.CountText("Listen(" + a.uri + ")") == 2; }));
  env.RunOnLoop([] {});
  // The second listener was started once and never restarted. Its recorder stays empty too, so it
  // was not stopped either and got no aborted call.
  EXPECT_EQ(capture.CountText("Listen(" + b.uri + ")"), 1u);
  EXPECT_EQ(second.Count(), 0u);
}

TEST_F(TlsListenTest, SslUnixListenerChecksItsPeerToo) {
  TransportEnv env;
  env.security().default_server_context(ServerContext(peers.server, true));
  AcceptRecorder recorder;
  const std::string path = dir.File("tls.sock");
  env.transport()->Listen(Endpoint("ssl-unix://" + path), recorder.Handler());
  ContextPtr client_context = Context(peers.client, {peers.ca});
  // Built by hand because the Client helper and Handshake() work on TCP sockets only.
  boost::asio::ssl::stream<local::socket> stream(loop.io(), client_context->ssl_context());
  const error_code ec = loop.Run([&] {
    error_code e;
    stream.lowest_layer().connect(local::endpoint(path), e);
    if (!e) stream.handshake(boost::asio::ssl::stream_base::client, e);
    return e;
  });
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(recorder.WaitFor(1));
  EXPECT_FALSE(recorder.At(0).ec);
  EXPECT_TRUE(WaitUntil([&] { return capture.FindText("Accepted connection").has_value(); }));
  loop.Run([&] { stream.lowest_layer().close(); });
}

TEST_F(TlsListenTest, APeerResettingDuringTheHandshakeIsReportedAndClosed) {
  TransportEnv env;
  env.security().default_server_context(ServerContext(peers.server, true));
  AcceptRecorder recorder;
  const uint16_t port = kova::testing::FreeLoopbackPort();
  env.transport()->Listen(Endpoint(TcpUri("ssl", port)), recorder.Handler());
  tcp::socket client(loop.io());
  ASSERT_FALSE(ConnectTcp(loop, client, port));
  loop.Run([&] {
    // Sends the beginning of a handshake and nothing more, so the server is still reading when the
    // reset arrives. The length is given explicitly because the literal contains a NUL byte and
    // ends with another that must not be sent.
    boost::asio::write(client, boost::asio::buffer("\x16\x03\x01\x00\x05", 5));
    // With a linger time of 0, close() discards the connection with a reset instead of ending it
    // in an orderly way, so the server sees an error in the middle of its handshake.
    client.set_option(boost::asio::socket_base::linger(true, 0));
    client.close();
  });
  ASSERT_TRUE(recorder.WaitFor(1));
  EXPECT_TRUE(recorder.At(0).ec);
  ASSERT_TRUE(recorder.At(0).connection);
  // The peer's address is named when the socket learnt it before the reset ("error" otherwise).
  const auto line = capture.FindTag("errorCode:NET4");
  ASSERT_TRUE(line);
  EXPECT_NE(line->text.find("failed with error"), std::string::npos);
  EXPECT_NE(line->text.find("from remote endpoint '"), std::string::npos) << line->text;
  // The recorder answers Keep, yet a connection whose handshake failed must still end up closed.
  EXPECT_TRUE(WaitUntil([&] { return kova::testing::StateOf(recorder.At(0).connection) == "Closed"; }));
}

}  // namespace
}  // namespace net
}  // namespace kova
