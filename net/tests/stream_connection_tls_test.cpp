// TLS connections made by the transport: against openssl s_server over TCP and UNIX, the identity
// checked for a resolved host name, TLS through tinyproxy, failures that stop the address list,
// and the socket's own connect guard.
#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include <boost/algorithm/string.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <gtest/gtest.h>

#include "net/log.h"
#include "net/net_transport_impl.h"
#include "net/stream_connection.h"
#include "testing/log_capture.h"
#include "testing/loop_thread.h"
#include "testing/net/cert_factory.h"
#include "testing/net/pending_connect.h"
#include "testing/net/tls_identities.h"
#include "testing/net/transport_env.h"
#include "testing/outside_program.h"
#include "testing/temp_dir.h"

namespace kova {
namespace net {
namespace {

using boost::asio::ip::tcp;
using error_code = boost::system::error_code;
using kova::testing::CaIssuedPeers;
using kova::testing::ConnectAndWait;
using kova::testing::ConnectRecorder;
using kova::testing::LogCapture;
using kova::testing::OutsideProgram;
using kova::testing::ScopedLogLevel;
using kova::testing::StateOf;
using kova::testing::TransportEnv;
using kova::testing::TransportEnvOptions;
using kova::testing::WaitUntil;

// Boost compares the category as well as the value of two error codes, so a result equals this
// only if it carries 0 in the generic category. A default-constructed error_code is in the system
// category and would not match.
const error_code kSuccess(0, boost::system::generic_category());

class StreamConnectionTlsTest : public ::testing::Test {
 protected:
  // The body runs after dir and peers have been initialised, so the default pair can be written
  // here. Its empty prefix gives the plain names, such as srv.pem, that later calls without a
  // prefix read back.
  StreamConnectionTlsTest() { Write(peers, ""); }

  // PEM files of a CA-issued pair: <prefix>ca.pem, srv.pem, srv.key, chain.pem (the CA).
  void Write(const CaIssuedPeers& p, const std::string& prefix) {
    p.ca.WriteCertPem(dir.File(prefix + "ca.pem"));
    // The CA is written a second time under the name given to -cert_chain, which makes the server
    // send it after its leaf. That is why the chain checks expect two certificates.
    p.ca.WriteCertPem(dir.File(prefix + "chain.pem"));
    p.server.WriteCertPem(dir.File(prefix + "srv.pem"));
    p.server.WriteKeyPem(dir.File(prefix + "srv.key"));
  }

  // The client identity of `peers`, trusting its CA, as the transport's default client context.
  void UseClientContext(TransportEnv& env) {
    // The builder gives up a raw pointer through release(), and the intrusive_ptr below takes it
    // over. The tests that use this helper call it before NewConnection, so that the context is in
    // place when the connection is made.
    auto context = kova::testing::IdentityBuilder(peers.client)
                       ->TrustStore_AddCertificate(kova::testing::ToX509Certificate(peers.ca))
                       .release();
    env.security().default_client_context(boost::intrusive_ptr<SecurityContext>(context));
  }

  // openssl s_server listening on `where` ("-accept 127.0.0.1:N" or "-unix PATH").
  std::unique_ptr<OutsideProgram> SServer(const std::vector<std::string>& where, const std::string& prefix = "") {
    std::vector<std::string> argv = {"openssl", "s_server"};
    argv.insert(argv.end(), where.begin(), where.end());
    // -Verify with depth 1 makes s_server ask for a client certificate and treat it as required,
    // so the client context has to carry an identity and not just a trust store.
    for (const std::string& arg : std::vector<std::string>{"-cert", dir.File(prefix + "srv.pem"), "-key", dir.File(prefix + "srv.key"),
                                   "-cert_chain", dir.File(prefix + "chain.pem"), "-CAfile", dir.File(prefix + "ca.pem"),
                                   "-Verify", "1"}) {
      argv.push_back(arg);
    }
    return std::make_unique<OutsideProgram>(argv);
  }
  // Picks the port, stores it in `port` for the caller's URI, and returns once the server is
  // listening, so a connect cannot race its start. The check is an EXPECT because gtest's ASSERT
  // macros need a function that returns void.
  std::unique_ptr<OutsideProgram> TcpServer(uint16_t& port, const std::string& prefix = "") {
    port = kova::testing::FreeLoopbackPort();
    auto server = SServer({"-accept", "127.0.0.1:" + std::to_string(port)}, prefix);
    EXPECT_TRUE(server->WaitForTcpListen(port)) << server->Output();
    return server;
  }

  // What `openssl x509 -noout -fingerprint -sha256` prints for the server certificate, lower-cased
  // and without colons.
  std::string ServerFingerprint() {
    OutsideProgram x509({"openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", dir.File("srv.pem")});
    EXPECT_TRUE(x509.WaitForOutput("Fingerprint="));
    std::string text = x509.Output();
    // Keeps what follows the equals sign: "Fingerprint=AB:CD" ends up as "abcd" after the steps
    // below. Without an equals sign, npos + 1 wraps to 0 and the whole output is kept, which the
    // length check in the test is there to notice.
    text = text.substr(text.find('=') + 1);
    boost::algorithm::trim(text);
    boost::algorithm::erase_all(text, ":");
    return boost::algorithm::to_lower_copy(text);
  }

  LogCapture capture;
  // Trace is the level for the whole fixture; a test that needs other output puts a narrower
  // ScopedLogLevel on top of it.
  ScopedLogLevel level{library_log_level, log_level::kTrace};
  kova::testing::TempDir dir;
  CaIssuedPeers peers{kova::testing::CaIssuedPair()};
};

// Runs the same checks over TCP at trace level and over a UNIX socket at info level, since the log
// line about the server certificate differs between the two levels.
TEST_F(StreamConnectionTlsTest, ConnectsToOpensslServerOverTcpAndUnix) {
  const std::string fingerprint = ServerFingerprint();
  // A SHA-256 digest has 32 bytes, hence 64 hex digits once the colons are gone. This stops the
  // test before a badly parsed fingerprint is compared with anything.
  ASSERT_EQ(fingerprint.size(), 64u);
  for (bool unix_family : {false, true}) {
    SCOPED_TRACE(unix_family ? "ssl-unix" : "ssl");
    // The capture belongs to the fixture and outlives a pass, so without this the exact counts
    // below would include lines from the TCP pass.
    capture.Clear();
    ScopedLogLevel shown(library_log_level, unix_family ? log_level::kInfo : log_level::kTrace);
    uint16_t port = 0;
    const std::string path = dir.File("tls.sock");
    // Declared ahead of env, so the transport is torn down first and the server process is still
    // there while that happens.
    std::unique_ptr<OutsideProgram> server;
    if (unix_family) {
      server = SServer({"-unix", path});
      ASSERT_TRUE(server->WaitForUnixSocket(path)) << server->Output();
    } else {
      server = TcpServer(port);
    }
    TransportEnv env;
    UseClientContext(env);
    const std::string uri = unix_family ? "ssl-unix://" + path : "ssl://127.0.0.1:" + std::to_string(port);
    auto made = env.transport()->NewConnection(Endpoint(uri), ConnectionOptions());
    ASSERT_TRUE(made.has_value()) << made.error_message();
    auto connection = made.get_impl();
    ASSERT_EQ(ConnectAndWait(connection), kSuccess);
    EXPECT_EQ(capture.CountText("to server using protocol: TLSv1.3"), 1u);
    const PeerAuthentication auth = connection->GetRemoteAuthentication();
    ASSERT_TRUE(auth.certificate());
    ASSERT_TRUE(auth.certificate_sha256_digest());
    const auto& digest = *auth.certificate_sha256_digest();
    // The expected value comes from the openssl command line, so the digest is checked against a
    // separate computation and not against the library's own.
    EXPECT_EQ(kova::hex_string(digest.data(), digest.size()), fingerprint);
    if (unix_family) {
      EXPECT_EQ(capture.CountText("to server with certificate with sha256 fingerprint '" + fingerprint + "'"), 1u);
    } else {
      // At trace level the line carries the whole certificate dump instead.
      EXPECT_EQ(capture.CountText("to server with "), 1u);
      EXPECT_EQ(capture.CountText("sha256 fingerprint"), 0u);
    }
    const auto pem = connection->GetRemotePemCertChain();
    ASSERT_TRUE(pem);
    // The order matters: the leaf comes first and its issuer second, as the server sent them.
    EXPECT_EQ(*pem, peers.server.CertPem() + peers.ca.CertPem());
    STACK_OF(X509)* chain = connection->GetRemoteCertChain();
    ASSERT_NE(chain, nullptr);
    EXPECT_EQ(sk_X509_num(chain), 2);
    connection->Close(CloseReason::ByUser);
    // An empty task run on the loop after Close lets the close be processed there before the chain
    // getters are read again.
    env.RunOnLoop([] {});
    EXPECT_FALSE(connection->GetRemotePemCertChain());
    EXPECT_EQ(connection->GetRemoteCertChain(), nullptr);
    // The authentication stays after the close.
    EXPECT_TRUE(connection->GetRemoteAuthentication().certificate());
  }
}

TEST_F(StreamConnectionTlsTest, ResolvedHostNameIsTheIdentityChecked) {
  // This leaf names the host localhost and no address, whereas the default pair's leaf serves for
  // 127.0.0.1. The two let the cases below tell a name check from an address check.
  const CaIssuedPeers dns_peers = kova::testing::CaIssuedPair(kova::testing::PeerOptions(
      kova::testing::KeyType::kRsa2048, {"DNS:localhost"}));
  Write(dns_peers, "dns-");
  struct Case {
    const char* what;
    std::string prefix;
    std::string host;
    bool connects;
  } cases[] = {
      {"name leaf for the name", "dns-", "localhost", true},
      {"address leaf for the name", "", "localhost", false},
      {"address leaf for the address", "", "127.0.0.1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    capture.Clear();
    // Both leaves come from CAs the client trusts (the same factory keys, separate CAs).
    const CaIssuedPeers& issued = c.prefix.empty() ? peers : dns_peers;
    uint16_t port = 0;
    auto server = TcpServer(port, c.prefix);
    TransportEnv env(TransportEnvOptions{false, true, 1});
    env.fake_resolver().SetAnswer("localhost", {boost::asio::ip::make_address("127.0.0.1")});
    // The client identity stays the same while the trusted CA follows the case. A refusal can then
    // be put down to the host name and not to an unknown issuer.
    auto context = kova::testing::IdentityBuilder(peers.client)
                       ->TrustStore_AddCertificate(kova::testing::ToX509Certificate(issued.ca))
                       .release();
    env.security().default_client_context(boost::intrusive_ptr<SecurityContext>(context));
    auto connection = env.transport()
                          ->NewConnection(Endpoint("ssl://" + c.host + ":" + std::to_string(port)), ConnectionOptions())
                          .get_impl();
    const error_code ec = ConnectAndWait(connection);
    if (c.connects) {
      EXPECT_EQ(ec, kSuccess) << ec.message();
    } else {
      // The SSL category shows that TCP connected and the handshake was what failed; a refused or
      // timed-out connect would carry another category.
      EXPECT_EQ(ec.category(), boost::asio::error::get_ssl_category()) << ec.message();
      auto line = capture.FindTag("errorCode:NET1111");
      ASSERT_TRUE(line);
      EXPECT_NE(line->text.find("Certificate validation failed: 62-hostname mismatch"), std::string::npos) << line->text;
      EXPECT_EQ(StateOf(connection), "Error");
    }
  }
}

TEST_F(StreamConnectionTlsTest, HandshakesThroughTinyproxy) {
  uint16_t target = 0;
  auto server = TcpServer(target);
  const uint16_t port = kova::testing::FreeLoopbackPort();
  const std::string log_file = dir.File("tinyproxy.log");
  std::ostringstream conf;
  // ConnectPort limits CONNECT to the listed ports, so the randomly chosen server port has to be
  // written into the configuration or the proxy would refuse the tunnel.
  conf << "Listen 127.0.0.1\nPort " << port << "\nTimeout 30\nMaxClients 4\nAllow 127.0.0.1\n"
       << "ConnectPort " << target << "\nLogLevel Info\nLogFile \"" << log_file << "\"\n"
       << "PidFile \"" << dir.File("tinyproxy.pid") << "\"\n";
  kova::testing::WriteTextFile(dir.File("tinyproxy.conf"), conf.str());
  // With -d tinyproxy stays in the foreground, so the process held here is the one that listens
  // and not a parent that has already exited.
  OutsideProgram tinyproxy({"tinyproxy", "-d", "-c", dir.File("tinyproxy.conf")});
  ASSERT_TRUE(tinyproxy.WaitForTcpListen(port, std::chrono::seconds(20))) << tinyproxy.Output();

  TransportEnv env;
  UseClientContext(env);
  ConnectionOptions options;
  // The proxy hop is plain TCP while the target URI is ssl, so TLS runs inside the tunnel and the
  // certificate seen is the one from s_server.
  options.proxy = Endpoint("tcp://127.0.0.1:" + std::to_string(port));
  auto connection =
      env.transport()->NewConnection(Endpoint("ssl://127.0.0.1:" + std::to_string(target)), options).get_impl();
  ASSERT_EQ(ConnectAndWait(connection), kSuccess);
  EXPECT_TRUE(connection->GetRemoteAuthentication().certificate());
  EXPECT_EQ(capture.CountText("using protocol: TLSv1.3"), 1u);
  connection->Close(CloseReason::ByUser);
  // A direct connection to the target would pass the checks above too, so the proxy's own log is
  // the proof that it was used. The file is reopened on each try because another process writes it
  // in its own time.
  ASSERT_TRUE(WaitUntil([&] {
    std::ifstream in(log_file);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.find("CONNECT 127.0.0.1:" + std::to_string(target)) != std::string::npos;
  }));
}

// A loopback peer that counts its connections and fails every TLS handshake: as a TLS server
// whose certificate the client does not trust, or as a plaintext peer echoing what it gets.
class FailingPeer {
 public:
  enum Mode { kUntrustedTls, kPlainEcho };

  // Port 0 lets the system choose a free port, which port() reports. The thread starts in the
  // body, after every member it uses has been built, and works with blocking calls, so io_ is
  // never run.
  explicit FailingPeer(Mode mode)
      : mode_(mode), context_(boost::asio::ssl::context::tls_server), acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    const auto self_signed = kova::testing::CertFactory::SelfSigned();
    const std::string cert = self_signed.CertPem();
    const std::string key = self_signed.KeyPem();
    context_.use_certificate(boost::asio::buffer(cert), boost::asio::ssl::context::pem);
    context_.use_private_key(boost::asio::buffer(key), boost::asio::ssl::context::pem);
    thread_ = std::thread([this] { Run(); });
  }
  ~FailingPeer() {
    // The flag must be set before the wake-up connect: that connect releases the blocked accept,
    // and Run then sees stop_ and returns. In the other order Run could count the wake-up as a
    // client and go back to accept, leaving join() waiting.
    stop_ = true;
    tcp::socket wake(io_);
    error_code ignored;
    wake.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int accepted() const { return accepted_; }

 private:
  void Run() {
    while (true) {
      tcp::socket socket(io_);
      error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stop_) return;
      // Counted before any handshake, so an attempt that fails in TLS is included, while the
      // destructor's wake-up connection has already returned above.
      ++accepted_;
      timeval limit{2, 0};
      ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      if (mode_ == kUntrustedTls) {
        boost::asio::ssl::stream<tcp::socket&> tls(socket, context_);
        tls.handshake(boost::asio::ssl::stream_base::server, ec);
      } else {
        // Sends the client's own first bytes back. A ClientHello is not a valid answer from a
        // server, so the client's handshake fails without any certificate being involved.
        char bytes[4096];
        const size_t n = socket.read_some(boost::asio::buffer(bytes), ec);
        if (!ec) boost::asio::write(socket, boost::asio::buffer(bytes, n), ec);
      }
      socket.close(ec);
    }
  }

  Mode mode_;
  boost::asio::io_context io_;
  boost::asio::ssl::context context_;
  tcp::acceptor acceptor_;
  // stop_ and accepted_ are shared between the test's thread and the accept thread, hence atomic.
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

TEST_F(StreamConnectionTlsTest, TlsFailureOnFirstAddressStopsTheList) {
  for (auto mode : {FailingPeer::kUntrustedTls, FailingPeer::kPlainEcho}) {
    SCOPED_TRACE(mode == FailingPeer::kUntrustedTls ? "untrusted" : "plaintext");
    capture.Clear();
    FailingPeer peer(mode);
    TransportEnv env(TransportEnvOptions{false, true, 1});
    UseClientContext(env);
    // The name resolves to the same peer twice, so a client that went on to the next address would
    // succeed in connecting again and raise accepted() to 2.
    env.fake_resolver().SetAnswer("twice.test", {boost::asio::ip::make_address("127.0.0.1"),
                                                 boost::asio::ip::make_address("127.0.0.1")});
    auto connection =
        env.transport()->NewConnection(Endpoint("ssl://twice.test:" + std::to_string(peer.port())), ConnectionOptions())
            .get_impl();
    const error_code ec = ConnectAndWait(connection);
    EXPECT_EQ(ec.category(), boost::asio::error::get_ssl_category()) << ec.message();
    EXPECT_EQ(StateOf(connection), "Error");
    EXPECT_EQ(capture.CountText("ignoring next resolved endpoint."), 1u);
    EXPECT_EQ(capture.CountText("SSL failure 'ssl://127.0.0.1:"), 1u);
    // Gives the loop a turn after the failure was reported, so that a follow-up attempt already
    // queued there has its chance to start before the count is read.
    env.RunOnLoop([] {});
    EXPECT_EQ(peer.accepted(), 1);
  }
}

TEST_F(StreamConnectionTlsTest, TcpConnectTimeoutReachesTheTlsSocketGuard) {
  kova::testing::PendingConnectListener pending;
  TransportEnv env(TransportEnvOptions{true, false, 1});
  UseClientContext(env);
  ConnectionOptions options;
  options.tcp_connect_timeout = std::chrono::milliseconds(50);
  auto connection =
      env.transport()->NewConnection(Endpoint("ssl://127.0.0.1:" + std::to_string(pending.port())), options).get_impl();
  ConnectRecorder recorder;
  connection->Connect(recorder.Handler());
  // Connect runs asynchronously, so the test waits for the timer to be armed. Advancing the manual
  // clock earlier would move time before there was a deadline to reach.
  ASSERT_TRUE(WaitUntil([&] { return env.manual_timers()->ArmedCount() == 1; }));
  const auto schedules = env.manual_timers()->Schedules();
  ASSERT_EQ(schedules.size(), 1u);
  // One timer with exactly the configured delay shows that the 50 ms option is what guards the
  // connect. Advancing by the same 50 ms then reaches the deadline without real waiting.
  EXPECT_EQ(schedules[0].delay, std::chrono::milliseconds(50));
  env.Advance(std::chrono::milliseconds(50));
  ASSERT_TRUE(recorder.Wait());
  EXPECT_EQ(recorder.Error(), error_code(ETIMEDOUT, boost::system::generic_category()));
  env.RunOnLoop([] {});
  // The pending connect may still complete after the timeout has been reported; the handler must
  // not be called a second time for it.
  EXPECT_EQ(recorder.Calls(), 1);
}

}  // namespace
}  // namespace net
}  // namespace kova
