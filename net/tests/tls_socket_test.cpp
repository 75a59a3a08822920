// The TLS sockets over TCP and UNIX against the openssl programs and against each other.
#include "net/tls_stream_socket.h"

#include <openssl/ssl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "crypto/tls.h"
#include "net/log.h"
#include "net/tests/tls_socket_fixture.h"
#include "net/x509_certificate.h"
#include "testing/common/manual_timer_factory.h"
#include "testing/log_capture.h"

namespace kova {
namespace net {
namespace tls_test {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using kova::testing::CertFactory;
using kova::testing::CertOptions;
using kova::testing::LogCapture;
using kova::testing::ManualTimerFactory;
using kova::testing::OutsideProgram;
using kova::testing::ScopedLogLevel;
using kova::testing::WaitUntil;

// Asio reports a connection that ends without close_notify as stream_truncated, which lies outside
// the OpenSSL error category. Both forms count as a TLS failure here, while plain socket errors
// such as connection refused do not.
bool IsSslError(const error_code& ec) {
  return ec.category() == asio::error::get_ssl_category() || ec == asio::ssl::error::stream_truncated;
}

// A listening socket of our own whose accepted end the test drives by hand.
struct RawListener {
  // Port 0 lets the system pick a free port. This acceptor constructor also binds and listens, so
  // port() is valid at once and the kernel completes connects even before a test calls
  // async_accept.
  explicit RawListener(asio::io_context& io) : acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {}
  uint16_t port() const { return acceptor.local_endpoint().port(); }
  tcp::acceptor acceptor;
};

// The helpers start an operation on the loop and let the test thread wait in Results::First() for
// its outcome. Client and Listen leave that wait to the test, while Read and Write do it
// themselves and return when the operation is over.
class TlsSocketTest : public TlsFixture {
 protected:
  // Returns a socket that is open but not connected. The test starts async_connect itself, so that
  // it can choose the guard time and keep the Results object that records how often the handler
  // ran.
  boost::shared_ptr<TlsTcpSocket> Client(uint16_t port, const ContextPtr& context, const std::string& scheme = "ssl") {
    auto s = Make<TlsTcpSocket>(TcpUri(scheme, port), false, context);
    s->open(Endpoint(TcpUri(scheme, port)));
    return s;
  }

  // Our TLS listener on 127.0.0.1 (or a UNIX path) with one accept pending.
  template <class Acceptor, class Socket>
  struct Listener {
    boost::shared_ptr<Acceptor> acceptor;
    boost::shared_ptr<Socket> socket;
    // Outcome of the accept including the server's TLS handshake, so a client that is turned away
    // shows up here as an error. The listener is handed out by unique_ptr, so passing it on does
    // not move this object.
    Results connected;
    std::string uri;
  };

  // Builds a listener in the order open, bind, listen, because the real port exists only after the
  // bind. The guard limits the server side of the handshake, and without one a silent client
  // leaves the accept pending.
  template <class Acceptor, class Socket>
  std::unique_ptr<Listener<Acceptor, Socket>> Listen(const std::string& uri, const ContextPtr& context,
                                                     boost::optional<std::chrono::milliseconds> guard = boost::none) {
    auto l = std::make_unique<Listener<Acceptor, Socket>>();
    l->acceptor = boost::make_shared<Acceptor>(loop.io(), Endpoint(uri), Acceptor::DesiredState::Init,
                                               AcceptorOptions());
    l->acceptor->open();
    l->acceptor->bind();
    l->acceptor->listen();
    l->uri = uri;
    // TCP callers pass port 0, so the URI is rebuilt with the port the system chose. UNIX
    // endpoints have no port(), hence the compile-time branch, and their URI stays as given.
    if constexpr (!Socket::traits::unix_family) {
      l->uri = TcpUri("ssl", l->acceptor->acceptor_impl()->local_endpoint().port());
    }
    // Created after the URI is final, so the socket carries the real port. The flag is true for
    // the server side here and false for the sockets the tests use as clients.
    l->socket = Make<Socket>(l->uri, true, context);
    // The accept is pending before Listen returns, so a test may connect right away. There is just
    // this one accept, so each listener serves a single client.
    l->acceptor->async_accept(l->socket, {}, l->connected.Handler(), guard);
    return l;
  }

  uint16_t PortOf(const std::unique_ptr<Listener<TlsTcpAcceptor, TlsTcpSocket>>& l) {
    return l->acceptor->acceptor_impl()->local_endpoint().port();
  }

  // Reads exactly `n` bytes from the socket (no callback count attached).
  template <class S>
  std::string Read(const boost::shared_ptr<S>& s, size_t n) {
    // The handler shares ownership of the buffer, so the memory stays valid until the read has
    // completed. The Results object is only captured by reference, which is why the function must
    // wait for it before returning.
    auto buffer = std::make_shared<std::string>(n, '\0');
    Results done;
    // Full mode calls the handler after all n bytes or on an error. Asking for more than the peer
    // sends would therefore keep the caller waiting.
    s->async_read(asio::buffer(&(*buffer)[0], n), [&done, buffer](const error_code& ec, size_t) { done.Handler()(ec); },
                  SocketReadMode::Full);
    // An error marks the test as failed but does not stop it. The returned string still has n
    // characters, with zero bytes where nothing arrived.
    EXPECT_FALSE(done.First());
    return *buffer;
  }
  template <class S>
  void Write(const boost::shared_ptr<S>& s, const std::string& text) {
    // The write gets its own copy of the text, kept alive by the handler, because async_write
    // refers to the memory and does not own it.
    auto data = std::make_shared<std::string>(text);
    Results done;
    s->async_write(asio::const_buffers_1(data->data(), data->size()), [&done, data](const error_code& ec, size_t) { done.Handler()(ec); });
    EXPECT_FALSE(done.First());
  }
};

// s_client in a shell that feeds it `input` from a file and keeps it connected at end of input.
std::unique_ptr<OutsideProgram> SClient(const std::string& dir_file_input, const std::string& args) {
  // With exec the shell is replaced by openssl, so the process being watched is s_client itself
  // and not a shell around it. The arguments reach the shell unquoted, so paths must not contain
  // blanks. Staying connected at end of input depends on the caller passing -ign_eof.
  return std::make_unique<OutsideProgram>(
      std::vector<std::string>{"sh", "-c", "exec openssl s_client " + args + " < " + dir_file_input});
}

TEST_F(TlsSocketTest, ClientAgainstSServer) {
  uint16_t port = 0;
  // SServer fills in the port. With -tlsextdebug the server prints the extensions it receives, and
  // without that the check for a missing server_name further down would prove nothing.
  auto server = SServer(port, {"-tlsextdebug"});
  auto s = Client(port, ClientContext());
  Results connected;
  s->async_connect(Endpoint(TcpUri("ssl", port)), connected.Handler(), boost::none);
  ASSERT_FALSE(connected.First()) << server->Output();
  EXPECT_TRUE(s->is_open());
  SSL* ssl = s->socket_impl()->native_handle();
  EXPECT_EQ(SSL_version(ssl), TLS1_3_VERSION);
  // The approved suites are one string, so a substring search tells whether the negotiated suite
  // is among them.
  EXPECT_NE(std::string(crypto::tls::APPROVED_TLS13_CIPHER_SUITES).find(SSL_get_cipher_name(ssl)), std::string::npos);
  const uint16_t local_port = s->socket_impl()->next_layer().local_endpoint().port();
  // The URI scheme is ssl, but the endpoint text names the transport as well and starts with
  // ssl-tcp.
  EXPECT_EQ(s->local_endpoint(), "ssl-tcp://127.0.0.1:" + std::to_string(local_port));
  EXPECT_EQ(static_cast<void*>(s->socket_impl()), s->socket());
  // The name ends with the local address, an arrow, the dialled URI and a closing bracket. The
  // local port is read from the system, so the text is compared with the real connection.
  EXPECT_NE(s->name().find(" 127.0.0.1:" + std::to_string(local_port) + " -> " + TcpUri("ssl", port) + "]"),
            std::string::npos)
      << s->name();

  Write(s, "hello from kova\n");
  EXPECT_TRUE(server->WaitForOutput("hello from kova")) << server->Output();
  // The client dials an address literal, and server_name may carry host names only, so the
  // extension must be absent.
  EXPECT_EQ(server->Output().find("server_name"), std::string::npos) << "the client sent SNI";
  s->async_close(true);
  ASSERT_TRUE(WaitForState(s, TlsTcpSocket::State::Closed));
  EXPECT_FALSE(s->is_open());
}

TEST_F(TlsSocketTest, IsOpenWaitsForTheHandshake) {
  // This peer completes the TCP connection but never speaks TLS, which holds the client in the
  // middle of its handshake for as long as the test needs.
  RawListener peer(loop.io());
  tcp::socket accepted(loop.io());
  std::atomic<bool> got{false};
  peer.acceptor.async_accept(accepted, [&](const error_code&) { got = true; });
  auto s = Client(peer.port(), ClientContext());
  Results connected;
  s->async_connect(Endpoint(TcpUri("ssl", peer.port())), connected.Handler(), 5000ms);
  ASSERT_TRUE(WaitUntil([&] { return got.load(); }));
  // Connected underneath, the client hello sent, no answer: not open.
  EXPECT_TRUE(s->socket_impl()->next_layer().is_open());
  EXPECT_FALSE(s->is_open());
  // The connect handler reports the end of the TLS handshake and not that of the TCP connect, so
  // it must not have run yet.
  EXPECT_EQ(connected.Count(), 0u);
  s->async_close(false);
  ASSERT_TRUE(WaitForState(s, TlsTcpSocket::State::Closed));
  loop.Run([&] { accepted.close(); });
}

// The exception comes from creating the socket, before any open or connect, so neither the port
// nor the path has to exist.
TEST_F(TlsSocketTest, EmptyContextIsRefused) {
  EXPECT_THROW(Make<TlsTcpSocket>("ssl://127.0.0.1:1", false, ContextPtr()), std::invalid_argument);
  EXPECT_THROW(Make<TlsUnixSocket>("ssl-unix:///tmp/x.sock", false, ContextPtr()), std::invalid_argument);
}

// Whose certificate the client accepts: the address dialled must be named by a CA-issued
// certificate; a pinned one is identified by its digest; UNIX has no address.
TEST_F(TlsSocketTest, PeerIdentity) {
  struct Case {
    const char* name;
    // Subject alternative names of the server certificate. An empty list gives a certificate that
    // names no address, which must only be accepted through its pinned digest.
    std::vector<std::string> server_names;
    bool pinned_self_signed;
    const char* host;  // "127.0.0.1", "::1" or "unix"
    // Expected outcome for both ends, since the client's refusal also makes the server's handshake
    // fail.
    bool ok;
  } cases[] = {
      {"CA-issued, names only 127.0.0.2", {"IP:127.0.0.2"}, false, "127.0.0.1", false},
      {"CA-issued, no address", {"DNS:localhost"}, false, "127.0.0.1", false},
      {"CA-issued, names ::1", {"IP:::1"}, false, "::1", true},
      {"CA-issued, names 127.0.0.1", {"IP:127.0.0.1"}, false, "127.0.0.1", true},
      {"pinned self-signed, no address", {}, true, "127.0.0.1", true},
      {"CA-issued over UNIX, names only 127.0.0.2", {"IP:127.0.0.2"}, false, "unix", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture.Clear();
    CertOptions options = kova::testing::PeerOptions(kova::testing::KeyType::kRsa2048, c.server_names);
    options.key_slot = 31;
    const kova::testing::TestCert cert =
        c.pinned_self_signed ? CertFactory::SelfSigned(options) : CertFactory::Issued(options, peers.ca);
    ContextPtr client;
    // A self-signed certificate has no CA that could vouch for it, so the client is given its
    // SHA-256 digest instead. This is the one case where the address is not compared although the
    // connection runs over TCP.
    if (c.pinned_self_signed) {
      client = kova::testing::IdentityBuilder(peers.client)
                   ->LocalStore_AddSHA256Digest(X509Certificate::SHA256Digest(cert.cert()))
                   .release();
    } else {
      client = ClientContext();
    }
    Results client_done;
    error_code server_result;
    if (std::string(c.host) == "unix") {
      const std::string uri = "ssl-unix://" + dir.File("id.sock");
      auto l = Listen<TlsUnixAcceptor, TlsUnixSocket>(uri, Context(cert));
      auto s = Make<TlsUnixSocket>(uri, false, client);
      s->async_connect(Endpoint(uri), client_done.Handler(), boost::none);
      EXPECT_EQ(!client_done.First(), c.ok) << client_done.First().message();
      server_result = l->connected.First();
      l->acceptor->async_close();
    } else {
      const std::string host = c.host;
      // The listener must use the same address family as the client, otherwise the connect fails
      // before any certificate is looked at.
      const std::string bind = host == "::1" ? "ssl://[::1]:0" : "ssl://127.0.0.1:0";
      auto l = Listen<TlsTcpAcceptor, TlsTcpSocket>(bind, Context(cert));
      const std::string uri =
          (host == "::1" ? "ssl://[::1]:" : "ssl://127.0.0.1:") + std::to_string(PortOf(l));
      auto s = Make<TlsTcpSocket>(uri, false, client);
      s->async_connect(Endpoint(uri), client_done.Handler(), boost::none);
      const error_code ec = client_done.First();
      EXPECT_EQ(!ec, c.ok) << ec.message();
      if (!c.ok) {
        EXPECT_TRUE(IsSslError(ec)) << ec.message();
        EXPECT_TRUE(capture.FindText("Certificate validation failed: 64-IP address mismatch").has_value());
        // The shorter search text finds the same kind of line, whose tag is then compared. If the
        // line is missing, the expectation above has already failed and there is nothing to
        // dereference.
        auto line = capture.FindText("Certificate validation failed: 64");
        if (line) {
          EXPECT_EQ(line->tag, "errorCode:NET1111");
        }
      }
      server_result = l->connected.First();
      l->acceptor->async_close();
    }
    // The client checks the certificate before it sends its own Finished message. A refusal
    // therefore reaches the server while it is still in the handshake, and both results must
    // agree.
    EXPECT_EQ(!server_result, c.ok) << server_result.message();
  }
}

TEST_F(TlsSocketTest, AcceptorAgainstSClient) {
  auto l = Listen<TlsTcpAcceptor, TlsTcpSocket>("ssl://127.0.0.1:0", ServerContext());
  kova::testing::WriteTextFile(dir.File("ping.txt"), "ping\n");
  // With -verify_return_error s_client gives up when our certificate does not verify, instead of
  // just printing the problem. With -ign_eof it stays connected after the one line of input and
  // can receive the answer.
  auto client = SClient(dir.File("ping.txt"), "-connect 127.0.0.1:" + std::to_string(PortOf(l)) + " -cert " +
                                                  dir.File("cli.pem") + " -key " + dir.File("cli.key") + " -CAfile " +
                                                  dir.File("ca.pem") + " -verify_return_error -ign_eof");
  ASSERT_FALSE(l->connected.First()) << client->Output();
  const auto s = l->socket;
  // A finished accept leaves the state at Accepting, so the state alone does not tell whether the
  // handshake is over. That is what is_open() is for.
  EXPECT_EQ(s->get_state(), TlsTcpSocket::State::Accepting);
  EXPECT_TRUE(s->is_open());
  EXPECT_EQ(Read(s, 5), "ping\n");
  Write(s, "pong\n");
  EXPECT_TRUE(client->WaitForOutput("pong")) << client->Output();
  EXPECT_NE(client->Output().find("Verify return code: 0 (ok)"), std::string::npos) << client->Output();
  // The peer's own port, as the system sees it.
  const uint16_t peer_port = s->socket_impl()->next_layer().remote_endpoint().port();
  EXPECT_EQ(s->remote_endpoint(), "ssl-tcp://127.0.0.1:" + std::to_string(peer_port));
  EXPECT_NE(s->name().find(" Accepting "), std::string::npos) << s->name();
  s->async_close(true);
  ASSERT_TRUE(WaitForState(s, TlsTcpSocket::State::Closed));
  l->acceptor->async_close();
}

TEST_F(TlsSocketTest, AcceptorRefusesClientWithoutCertificate) {
  auto l = Listen<TlsTcpAcceptor, TlsTcpSocket>("ssl://127.0.0.1:0", ServerContext());
  kova::testing::WriteTextFile(dir.File("ping.txt"), "ping\n");
  // No -cert and -key this time. Under TLS 1.3 such a client finishes its own handshake before the
  // server objects, so the refusal is read from the server's result and from the alert in the
  // client's output. With -ign_eof the client stays long enough to receive that alert.
  auto client = SClient(dir.File("ping.txt"), "-connect 127.0.0.1:" + std::to_string(PortOf(l)) + " -CAfile " +
                                                  dir.File("ca.pem") + " -verify_return_error -ign_eof");
  const error_code ec = l->connected.First();
  EXPECT_TRUE(IsSslError(ec)) << ec.message();
  EXPECT_TRUE(client->WaitForExit(15s));
  EXPECT_NE(client->Output().find("alert"), std::string::npos) << client->Output();
  loop.Drain();  // a second result would be queued right behind the first
  loop.Drain();
  EXPECT_EQ(l->connected.Count(), 1u);
  l->acceptor->async_close();
}

TEST_F(TlsSocketTest, UnixEndToEnd) {
  const std::string path = dir.File("tls.sock");
  const std::string uri = "ssl-unix://" + path;
  capture.Clear();
  auto l = Listen<TlsUnixAcceptor, TlsUnixSocket>(uri, ServerContext(), 2000ms);
  auto s = Make<TlsUnixSocket>(uri, false, ClientContext());
  s->callback_count = std::make_shared<CallbackCount>();
  Results connected;
  s->async_connect(Endpoint(uri), connected.Handler(), 2000ms);
  ASSERT_FALSE(connected.First());
  ASSERT_FALSE(l->connected.First());
  // The connect is counted as outstanding while it runs and must be counted down by the time its
  // handler has reported.
  EXPECT_EQ(s->callback_count->get_outstanding_count(), 0u);
  // The UNIX form of the connect label has no blank between the word and the name.
  EXPECT_TRUE(capture.FindText("[async_connectStreamSocket[").has_value());
  s->callback_count.reset();  // the reads and writes below count nothing down
  const std::string pid = std::to_string(::getpid());
  // The client end of a UNIX connection is not bound to a path, so the text has dots in its place.
  EXPECT_EQ(s->local_endpoint(), "ssl-unix://...(pid:" + pid + ")");
  // Both ends live in this process, so the peer credentials seen by the server are the test's own
  // pid, uid and gid.
  EXPECT_EQ(l->socket->remote_endpoint(), "ssl-unix://" + path + "(pid:" + pid + " uid:" + std::to_string(::getuid()) +
                                              " gid:" + std::to_string(::getgid()) + ")");
  Write(s, "to server");
  EXPECT_EQ(Read(l->socket, 9), "to server");
  Write(l->socket, "to client");
  EXPECT_EQ(Read(s, 9), "to client");
  // Both closes are started before either is waited for, so each end can answer the other's
  // close_notify. Waiting after the first one could take until the shutdown guard ends it.
  s->async_close(true);
  l->socket->async_close(true);
  EXPECT_TRUE(WaitForState(s, TlsUnixSocket::State::Closed));
  EXPECT_TRUE(WaitForState(l->socket, TlsUnixSocket::State::Closed));
  l->acceptor->async_close();
  // The socket file disappears some time after async_close has returned, so its absence is polled
  // for.
  EXPECT_TRUE(WaitUntil([&] { return ::access(path.c_str(), F_OK) != 0; }));
}

// What the peer sees of our close: close_notify only for a close with shutdown.
TEST_F(TlsSocketTest, CloseNotifyOnlyWithShutdown) {
  enum class How { kShutdown, kNoShutdown, kDestructor };
  for (How how : {How::kShutdown, How::kNoShutdown, How::kDestructor}) {
    SCOPED_TRACE(static_cast<int>(how));
    auto l = Listen<TlsTcpAcceptor, TlsTcpSocket>("ssl://127.0.0.1:0", ServerContext());
    kova::testing::WriteTextFile(dir.File("empty.txt"), "");
    // With -msg s_client prints each protocol message together with its direction, which is the
    // only view the test has of what our side sent.
    auto client = SClient(dir.File("empty.txt"), "-msg -ign_eof -connect 127.0.0.1:" + std::to_string(PortOf(l)) +
                                                     " -cert " + dir.File("cli.pem") + " -key " + dir.File("cli.key") +
                                                     " -CAfile " + dir.File("ca.pem"));
    ASSERT_FALSE(l->connected.First());
    // s_client prints this line after its handshake. Closing earlier could cut the handshake short
    // and blur what the close itself sends.
    ASSERT_TRUE(client->WaitForOutput("Verify return code")) << client->Output();
    auto s = l->socket;
    // Leaves s as the test's only reference, so that in the destructor case the reset below really
    // lets the socket go.
    l->socket.reset();
    switch (how) {
      case How::kShutdown: s->async_close(true); break;
      case How::kNoShutdown: s->async_close(false); break;
      case How::kDestructor: break;
    }
    if (how != How::kDestructor) {
      ASSERT_TRUE(WaitForState(s, TlsTcpSocket::State::Closed));
    }
    s.reset();
    EXPECT_TRUE(client->WaitForExit(15s)) << client->Output();
    const std::string out = client->Output();
    // The arrows "<<<" mark received messages. They are needed because the client may send a
    // close_notify of its own, which is printed with the arrows the other way round.
    const bool saw_close_notify = out.find("<<< TLS 1.3, Alert") != std::string::npos &&
                                  out.find("close_notify") != std::string::npos;
    EXPECT_EQ(saw_close_notify, how == How::kShutdown) << out;
    l->acceptor->async_close();
  }
}

// A peer that never answers close_notify (it stops reading) costs the loop nothing and the
// close at most the shutdown guard.
TEST_F(TlsSocketTest, CloseWithShutdownIsBoundedAgainstASilentPeer) {
  auto l = Listen<TlsTcpAcceptor, TlsTcpSocket>("ssl://127.0.0.1:0", ServerContext());
  // Nobody runs this io_context. The peer works with blocking calls on the test thread while the
  // loop serves the other end, and after the handshake it never reads again.
  asio::io_context peer_io;
  auto client_context = ClientContext();
  asio::ssl::stream<tcp::socket> peer(peer_io, client_context->ssl_context());
  peer.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), PortOf(l)));
  peer.handshake(asio::ssl::stream_base::client);
  ASSERT_FALSE(l->connected.First());

  capture.Clear();
  auto s = l->socket;
  const auto start = std::chrono::steady_clock::now();
  s->async_close(true);
  std::atomic<bool> ran{false};
  // A handler posted after the close must run soon, which shows that the shutdown waits
  // asynchronously. The Closing state checked next shows that it is in fact still waiting for the
  // peer.
  asio::post(loop.io(), [&] { ran = true; });
  EXPECT_TRUE(WaitUntil([&] { return ran.load(); }, 500ms)) << "the loop is blocked";
  EXPECT_EQ(s->get_state(), TlsTcpSocket::State::Closing);
  ASSERT_TRUE(WaitForState(s, TlsTcpSocket::State::Closed, kTlsShutdownGuard + 3s));
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound proves that the close waited for the guard and did not skip the shutdown. It
  // allows 50 ms for timer and clock differences.
  EXPECT_GE(took, kTlsShutdownGuard - 50ms);
  EXPECT_LT(took, kTlsShutdownGuard + 2s);
  EXPECT_TRUE(capture.FindText("socket.shutdown(): 110-").has_value());
  l->acceptor->async_close();
}

TEST_F(TlsSocketTest, NoSessionTicketUnderTls12) {
  auto l = Listen<TlsTcpAcceptor, TlsTcpSocket>("ssl://127.0.0.1:0", ServerContext());
  kova::testing::WriteTextFile(dir.File("empty.txt"), "");
  {
    // Without -ign_eof the client quits at the end of its empty input, having saved the session to
    // s.pem for the check below.
    auto client = SClient(dir.File("empty.txt"), "-tls1_2 -sess_out " + dir.File("s.pem") + " -connect 127.0.0.1:" +
                                                     std::to_string(PortOf(l)) + " -cert " + dir.File("cli.pem") +
                                                     " -key " + dir.File("cli.key") + " -CAfile " + dir.File("ca.pem"));
    ASSERT_FALSE(l->connected.First()) << client->Output();
    EXPECT_TRUE(client->WaitForExit(15s)) << client->Output();
  }
  OutsideProgram sess({"openssl", "sess_id", "-in", dir.File("s.pem"), "-noout", "-text"});
  EXPECT_TRUE(sess.WaitForExit(15s));
  const std::string out = sess.Output();
  // Besides the version this proves that sess_id printed a session at all. Without it, the search
  // for a missing ticket would also succeed on empty output.
  EXPECT_NE(out.find("Protocol  : TLSv1.2"), std::string::npos) << out;
  EXPECT_EQ(out.find("TLS session ticket"), std::string::npos) << out;
  l->acceptor->async_close();
}

TEST_F(TlsSocketTest, ServerHandshakeGuardAgainstASilentPeer) {
  auto l = Listen<TlsTcpAcceptor, TlsTcpSocket>("ssl://127.0.0.1:0", ServerContext(), 500ms);
  tcp::socket silent(loop.io());
  // The kernel completes this connect, and then not a single byte is sent, so only the guard can
  // end the server's handshake.
  silent.connect(tcp::endpoint(asio::ip::address_v4::loopback(), PortOf(l)));
  const auto start = std::chrono::steady_clock::now();
  const error_code ec = l->connected.First();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(ec, boost::system::errc::make_error_code(boost::system::errc::timed_out));
  EXPECT_EQ(ec.value(), 110);
  // The guard may have started slightly before the clock was read, so the lower bound is 400 ms
  // and not the full 500 ms.
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 5000ms);  // well below the 15 s a missing guard would take, with room for a loaded machine
  // The cancelled handshake ends without a second report, also once the owner closes.
  l->socket->async_close(false);
  ASSERT_TRUE(WaitForState(l->socket, TlsTcpSocket::State::Closed));
  loop.Drain();  // what the close queued has run
  loop.Drain();
  EXPECT_EQ(l->connected.Count(), 1u);
  EXPECT_FALSE(l->socket->socket_impl()->handshake_done);
  loop.Run([&] { silent.close(); });
  l->acceptor->async_close();
}

TEST_F(TlsSocketTest, ClientConnectGuardAgainstAFullBacklog) {
  // A listener that never accepts, its queue already taken by connects of our own.
  tcp::acceptor full(loop.io(), tcp::v4());
  full.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  full.listen(0);
  const uint16_t port = full.local_endpoint().port();
  std::vector<std::unique_ptr<tcp::socket>> fillers;
  std::atomic<int> queued{0};
  // One of these connects fills the queue and the others keep trying, so the queue stays taken.
  // The sockets must live until the end of the test.
  for (int i = 0; i < 4; ++i) {
    fillers.push_back(std::make_unique<tcp::socket>(loop.io()));
    fillers.back()->async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                  [&queued](const error_code& ec) {
                                    if (!ec) ++queued;
                                  });
  }
  // A completed connect sits in the accept queue, which backlog 0 lets hold just that one.
  ASSERT_TRUE(WaitUntil([&] { return queued.load() >= 1; }));

  // Time in this factory moves only through Advance, so the timeout can be tested without waiting
  // for it. The socket is constructed directly because the factory has to be passed in.
  ManualTimerFactory manual;
  auto s = boost::make_shared<TlsTcpSocket>(7, Endpoint(TcpUri("ssl", port)), false, loop.io(), ClientContext(), manual);
  s->callback_count = std::make_shared<CallbackCount>();
  s->open(Endpoint(TcpUri("ssl", port)));
  Results connected;
  s->async_connect(Endpoint(TcpUri("ssl", port)), connected.Handler(), 500ms);
  // There is no wait before this check, so the timer must be scheduled within async_connect
  // itself.
  ASSERT_EQ(manual.Schedules().size(), 1u);
  EXPECT_EQ(manual.Schedules()[0].delay, std::chrono::milliseconds(500));
  loop.Drain();
  EXPECT_EQ(connected.Count(), 0u) << "the backlog was not full";
  loop.Run([&] { manual.Advance(500ms); });
  EXPECT_EQ(connected.First(), boost::system::errc::make_error_code(boost::system::errc::timed_out));
  EXPECT_EQ(s->callback_count->get_outstanding_count(), 0u);
  s->async_close(false);
  ASSERT_TRUE(WaitForState(s, TlsTcpSocket::State::Closed));
  // Closing ends the connect attempt that was still open. Its late completion must neither call
  // the handler again nor count down a second time, which the two checks after this cover.
  loop.Drain();
  EXPECT_EQ(connected.Count(), 1u);
  EXPECT_EQ(s->callback_count->get_outstanding_count(), 0u);
  loop.Run([&] {
    for (auto& f : fillers) f->close();
    full.close();
  });
}

// No time, zero and a negative time all mean that there is no guard. The connect is refused
// quickly, so the test ends without a timer, and the empty schedule shows that none was set up.
TEST_F(TlsSocketTest, NoGuardWithoutAPositiveTime) {
  RawListener closed(loop.io());
  const uint16_t port = closed.port();
  loop.Run([&] { closed.acceptor.close(); });  // refused from now on
  for (const boost::optional<std::chrono::milliseconds>& guard :
       {boost::optional<std::chrono::milliseconds>(), boost::make_optional(0ms), boost::make_optional(-5ms)}) {
    ManualTimerFactory manual;
    auto s = boost::make_shared<TlsTcpSocket>(8, Endpoint(TcpUri("ssl", port)), false, loop.io(), ClientContext(),
                                              manual);
    Results connected;
    s->async_connect(Endpoint(TcpUri("ssl", port)), connected.Handler(), guard);
    EXPECT_EQ(connected.First(), asio::error::connection_refused);
    EXPECT_TRUE(manual.Schedules().empty());
    s->async_close(false);
    ASSERT_TRUE(WaitForState(s, TlsTcpSocket::State::Closed));
  }
}

// Peers that must fail the client handshake, each reported once as a TLS error.
TEST_F(TlsSocketTest, HandshakeFailuresAgainstSServer) {
  CertOptions weak = kova::testing::PeerOptions(kova::testing::KeyType::kRsa1024);
  weak.key_slot = 32;
  // The certificate and the key file come from two separate calls. They fit together only if the
  // shared key slot gives the same key both times, so the options must not change in between.
  CertFactory::Issued(weak, peers.ca).WriteCertPem(dir.File("c1024.pem"));
  CertFactory::Issued(weak, peers.ca).WriteKeyPem(dir.File("c1024.key"));
  struct Case {
    const char* name;
    // Extra s_server arguments. Security level 0 lets the server offer weak keys and old protocol
    // versions that OpenSSL may otherwise refuse, so that the refusal comes from our client.
    std::vector<std::string> args;
    const char* cert;
    const char* key;
    bool with_client_cert;
    const char* log_text;  // expected in our log, when not empty
  } cases[] = {
      {"RSA-1024 server", {"-cipher", "DEFAULT@SECLEVEL=0"}, "c1024.pem", "c1024.key", true,
       "Certificate validation failed: 66-EE certificate key too weak"},
      {"TLS 1.1 only", {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, "srv.pem", "srv.key", true, ""},
      {"X25519 only", {"-groups", "X25519"}, "srv.pem", "srv.key", true, ""},
      {"no shared TLS 1.2 suite", {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"}, "srv.pem", "srv.key", true, ""},
      {"no client certificate", {}, "srv.pem", "srv.key", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture.Clear();
    uint16_t port = 0;
    auto server = SServer(port, c.args, c.cert, c.key);
    // The context without a certificate still trusts the CA. The server's certificate passes, and
    // the missing client certificate is the only reason left for a failure.
    ContextPtr context = c.with_client_cert
                             ? ClientContext()
                             : kova::testing::PolicyBuilder()
                                   ->TrustStore_AddCertificate(kova::testing::ToX509Certificate(peers.ca))
                                   .release();
    auto s = Client(port, context);
    Results connected;
    s->async_connect(Endpoint(TcpUri("ssl", port)), connected.Handler(), 5000ms);
    error_code ec = connected.First();
    if (!ec && !c.with_client_cert) {
      // Under TLS 1.3 the client is done before the server judges its (missing) certificate;
      // the server's alert ends the first read.
      auto buffer = std::make_shared<std::array<char, 16>>();
      Results read;
      s->async_read(asio::buffer(*buffer), [&read, buffer](const error_code& e, size_t) { read.Handler()(e); },
                    SocketReadMode::Some);
      // The read's error takes the place of the successful connect result, so all cases meet the
      // same check. If the connect itself had failed, this branch would be skipped.
      ec = read.First();
    }
    EXPECT_TRUE(IsSslError(ec)) << ec.message() << "\n" << server->Output();
    if (*c.log_text) {
      EXPECT_TRUE(capture.FindText(c.log_text).has_value());
    }
    s->async_close(false);
    ASSERT_TRUE(WaitForState(s, TlsTcpSocket::State::Closed));
    // Checked after the close, so a second report caused by closing would be noticed too.
    EXPECT_EQ(connected.Count(), 1u);
    EXPECT_FALSE(s->is_open());
  }
}

TEST_F(TlsSocketTest, PlaintextAndVanishingPeers) {
  {
    SCOPED_TRACE("plaintext echo");
    const uint16_t port = kova::testing::FreeLoopbackPort();
    // PIPE makes socat send back whatever it receives, so the client gets its own hello as the
    // answer.
    OutsideProgram socat({"socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr", "PIPE"});
    ASSERT_TRUE(socat.WaitForTcpListen(port));
    auto s = Client(port, ClientContext());
    Results connected;
    s->async_connect(Endpoint(TcpUri("ssl", port)), connected.Handler(), boost::none);
    const error_code ec = connected.First();
    EXPECT_EQ(ec.category(), asio::error::get_ssl_category()) << ec.message();
    const std::string text = ec.message();
    // Our own hello comes back: refused as a record of the wrong version or length, or as a
    // handshake message a client never receives.
    EXPECT_TRUE(text.find("wrong version number") != std::string::npos ||
                text.find("packet length too long") != std::string::npos ||
                text.find("unexpected message") != std::string::npos)
        << text;
  }
  {
    SCOPED_TRACE("peer closes mid-handshake");
    RawListener peer(loop.io());
    tcp::socket accepted(loop.io());
    auto hello = std::make_shared<std::array<char, 16384>>();
    peer.acceptor.async_accept(accepted, [&, hello](const error_code& ec) {
      if (ec) return;
      // The hello is read before closing. Closing a TCP socket with unread data sends a reset, and
      // the client would then see a connection error instead of a truncated stream.
      accepted.async_read_some(asio::buffer(*hello), [&, hello](const error_code&, size_t) { accepted.close(); });
    });
    auto s = Client(peer.port(), ClientContext());
    Results connected;
    s->async_connect(Endpoint(TcpUri("ssl", peer.port())), connected.Handler(), boost::none);
    EXPECT_EQ(connected.First(), asio::ssl::error::stream_truncated);
  }
}

}  // namespace
}  // namespace tls_test
}  // namespace net
}  // namespace kova
