// TLS through an HTTP CONNECT proxy: the scripted fake proxy relaying to openssl s_server, the
// failures of the exchange, and real proxies (squid, tinyproxy) started with configurations of
// their own.
#include "net/proxy_socket.h"

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "net/tests/tls_socket_fixture.h"
#include "net/tls_stream_socket.h"
#include "testing/common/manual_timer_factory.h"
#include "testing/log_capture.h"
#include "testing/net/fake_connect_proxy.h"
#include "testing/net/unsafe_hosts.h"

namespace kova {
namespace net {
namespace tls_test {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using kova::testing::FakeConnectProxy;
using kova::testing::ManualTimerFactory;
using kova::testing::OutsideProgram;
using kova::testing::WaitUntil;
using Segment = FakeConnectProxy::Segment;

std::string ExpectedRequest(uint16_t port) {
  const std::string target = "127.0.0.1:" + std::to_string(port);
  return "CONNECT " + target + " HTTP/1.1\r\nHost: " + target +
         "\r\nUser-Agent: kova-net\r\nProxy-Connection: Keep-Alive\r\n\r\n";
}

// Shares the steps of a proxied connection between the tests: Through builds and opens an
// instance, Connect starts it and waits for its result, and ExpectTunnelledHandshake runs a whole
// session against a scripted proxy in front of an openssl server. The loop, timers, ids and TLS
// context come from TlsFixture.
class ProxySocketTest : public TlsFixture {
 protected:
  // A proxy instance for the target port through the proxy port, opened for the target.
  boost::shared_ptr<ProxySocket> Through(uint16_t proxy_port, uint16_t target_port, TimerFactory* factory = nullptr) {
    const Endpoint target(TcpUri("ssl", target_port));
    // Without a factory the instance runs on the fixture's timers; a test that has to control time
    // passes its own.
    auto s = boost::make_shared<ProxySocket>(next_id++, target, Endpoint(TcpUri("tcp", proxy_port)), false, loop.io(),
                                             ClientContext(), factory ? *factory : timers);
    s->open(target);
    return s;
  }

  // Connects and returns the first result.
  error_code Connect(const boost::shared_ptr<ProxySocket>& s, uint16_t target_port, Results& done,
                     boost::optional<std::chrono::milliseconds> guard = boost::none) {
    // The caller owns `done`, so it can still count results after this returns and notice a second
    // one for the same connect.
    s->async_connect(Endpoint(TcpUri("ssl", target_port)), done.Handler(), guard);
    return done.First();
  }

  // The script is taken by value because the relay port and the step after the reply are
  // overwritten here; callers choose just the reply. The ASSERT macros leave this helper alone,
  // not the calling test, so a loop over cases goes on after a failed one.
  void ExpectTunnelledHandshake(FakeConnectProxy::Script script) {
    uint16_t port = 0;
    auto server = SServer(port);
    script.relay_port = port;
    script.after = FakeConnectProxy::After::kRelay;
    FakeConnectProxy proxy(script);
    auto s = Through(proxy.port(), port);
    Results done;
    ASSERT_FALSE(Connect(s, port, done)) << server->Output();
    EXPECT_TRUE(s->is_open());
    // The flag lives in the lower socket, below the TLS layer, and must be set by the time a TLS
    // connect has succeeded.
    EXPECT_TRUE(s->socket_impl()->next_layer().tunnel_established);
    ASSERT_EQ(proxy.Requests().size(), 1u);
    EXPECT_EQ(proxy.Requests()[0], ExpectedRequest(port));
    const auto& lower = s->socket_impl()->next_layer();
    // On the TCP level the peer is the proxy, not the target. The instance's own texts mix both:
    // the local address is that of the connection to the proxy, while the name ends with the
    // target.
    EXPECT_EQ(lower.remote_endpoint().port(), proxy.port());
    EXPECT_EQ(s->local_endpoint(), "ssl-tcp://127.0.0.1:" + std::to_string(lower.local_endpoint().port()));
    // The name: the local end of the connection to the proxy, then the target.
    EXPECT_NE(s->name().find(" 127.0.0.1:" + std::to_string(lower.local_endpoint().port()) + " -> " +
                             TcpUri("ssl", port) + "]"),
              std::string::npos)
        << s->name();
    s->async_close(true);
    ASSERT_TRUE(WaitForState(s, ProxySocket::State::Closed));
  }
};

// Varies the reply where a parser could be too strict: other reason texts, HTTP/1.0, and an extra
// header. The split case cuts the status code between "2" and "00" and sends the closing blank
// line on its own, so both the code and the end of the block have to be recognised across several
// reads.
TEST_F(ProxySocketTest, RepliesThatOpenATunnel) {
  struct Case {
    const char* name;
    std::vector<Segment> reply;
  } cases[] = {
      {"200 OK", {{"HTTP/1.1 200 OK\r\n\r\n", 0ms}}},
      {"200 Connection established", {{"HTTP/1.1 200 Connection established\r\n\r\n", 0ms}}},
      {"HTTP/1.0 with a header", {{"HTTP/1.0 200 OK\r\nProxy-agent: x\r\n\r\n", 0ms}}},
      {"status line split", {{"HTTP/1.1 2", 0ms}, {"00 OK\r\n", 100ms}, {"\r\n", 50ms}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeConnectProxy::Script script;
    script.reply = c.reply;
    ExpectTunnelledHandshake(script);
  }
}

// Holds the connect between its two stages. The proxy relays to a listener that accepts but does
// not speak TLS, so the tunnel comes up while the handshake keeps waiting for an answer.
TEST_F(ProxySocketTest, NotOpenBetweenTunnelAndHandshake) {
  tcp::acceptor silent(loop.io(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket accepted(loop.io());
  // The handler has nothing to do; `accepted` keeps the connection open so that the handshake
  // stays pending instead of failing.
  silent.async_accept(accepted, [](const error_code&) {});
  FakeConnectProxy proxy(FakeConnectProxy::Relay(silent.local_endpoint().port()));
  auto s = Through(proxy.port(), silent.local_endpoint().port());
  Results done;
  s->async_connect(Endpoint(TcpUri("ssl", silent.local_endpoint().port())), done.Handler(), boost::none);
  ASSERT_TRUE(WaitUntil([&] { return s->socket_impl()->next_layer().tunnel_established.load(); }));
  // An established tunnel is not yet an open socket: is_open and the connect handler both wait for
  // the handshake on top of it.
  EXPECT_FALSE(s->is_open());
  EXPECT_EQ(done.Count(), 0u);
  s->async_close(false);
  ASSERT_TRUE(WaitForState(s, ProxySocket::State::Closed));
  // asio sockets must not be used from two threads at once, so these are closed from within the
  // loop that runs their operations.
  loop.Run([&] {
    accepted.close();
    silent.close();
  });
}

// Bytes that arrive behind the header block belong to the tunnel: the next reads get them.
TEST_F(ProxySocketTest, BytesAfterTheHeaderBlockAreReadFirst) {
  FakeConnectProxy::Script script;
  // Header block and tunnel bytes are sent as one segment, so a read that looks for the end of the
  // headers can pick up "TUNNEL" as well.
  script.reply = {{"HTTP/1.1 200 OK\r\nVia: test\r\n\r\nTUNNEL", 0ms}};
  script.after = FakeConnectProxy::After::kSilent;
  FakeConnectProxy proxy(script);
  proxy_socket<tcp> lower(loop.io());
  // The lower socket takes its destinations from these two members, which must be set before
  // async_connect. The endpoint passed to that call is a default one; the connection goes to
  // proxy_address.
  lower.proxy_address = tcp::endpoint(asio::ip::address_v4::loopback(), proxy.port());
  lower.target = Endpoint("ssl://127.0.0.1:9");
  Results connected;
  auto handler = connected.Handler();
  loop.Run([&] { lower.async_connect(tcp::endpoint(), handler); });
  ASSERT_FALSE(connected.First());
  std::string got;
  // Six bytes are read through a four-byte buffer, as "TUNN" and "EL" when the first read fills
  // it. What the first read leaves behind must therefore be kept for the second, not dropped.
  for (int i = 0; i < 2; ++i) {
    std::array<char, 4> buffer{};
    Results read;
    size_t n = 0;
    loop.Run([&] {
      lower.async_read_some(asio::buffer(buffer), [&](const error_code& ec, size_t bytes) {
        // The byte count is stored before the result is reported, so `n` is already valid when
        // First returns.
        n = bytes;
        read.Handler()(ec);
      });
    });
    ASSERT_FALSE(read.First());
    got.append(buffer.data(), n);
  }
  EXPECT_EQ(got, "TUNNEL");
  loop.Run([&] { lower.close(); });
}

// Gives each way the exchange can break its own error: a refusal is bad_message, an oversized
// header block message_size, and a connection closed before the block is complete eof. The padded
// reply has 24 bytes ahead of 9000 letters, 9024 in total, which passes the 8192 limit without a
// blank line.
TEST_F(ProxySocketTest, ExchangeFailures) {
  struct Case {
    const char* name;
    std::vector<Segment> reply;
    FakeConnectProxy::After after;
    error_code expected;
  } cases[] = {
      {"407", {{"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", 0ms}}, FakeConnectProxy::After::kSilent,
       boost::system::errc::make_error_code(boost::system::errc::bad_message)},
      {"no end within 8 KiB", {{"HTTP/1.1 200 OK\r\nX-Pad: " + std::string(9000, 'a'), 0ms}},
       FakeConnectProxy::After::kSilent, boost::system::errc::make_error_code(boost::system::errc::message_size)},
      {"closes without replying", {}, FakeConnectProxy::After::kClose, asio::error::eof},
      {"closes in the header block", {{"HTTP/1.1 200 OK\r\nVia", 0ms}}, FakeConnectProxy::After::kClose,
       asio::error::eof},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeConnectProxy::Script script;
    script.reply = c.reply;
    script.after = c.after;
    FakeConnectProxy proxy(script);
    // Port 9 appears just in the request text; these scripts do not relay, so nothing has to
    // listen there.
    auto s = Through(proxy.port(), 9);
    Results done;
    EXPECT_EQ(Connect(s, 9, done), c.expected);
    EXPECT_FALSE(s->socket_impl()->next_layer().tunnel_established);
    s->async_close(false);
    ASSERT_TRUE(WaitForState(s, ProxySocket::State::Closed));
    // Checked after the close, because closing a failed instance must not complete the connect a
    // second time.
    EXPECT_EQ(done.Count(), 1u);
  }
}

// Time stands still until the test advances it. That allows a check that the connect is still
// pending after the request went out, and then a step of exactly the 500 ms guard to end it.
TEST_F(ProxySocketTest, SilentProxyTimesOutOnce) {
  FakeConnectProxy::Script script;
  script.after = FakeConnectProxy::After::kSilent;
  FakeConnectProxy proxy(script);
  ManualTimerFactory manual;
  auto s = Through(proxy.port(), 9, &manual);
  // Installed before the connect, so that the callbacks the connect creates can be counted; the
  // last line of the test expects none outstanding.
  s->callback_count = std::make_shared<CallbackCount>();
  Results done;
  s->async_connect(Endpoint(TcpUri("ssl", 9)), done.Handler(), 500ms);
  // A request can be listed while its text is still empty, so the wait also asks for content.
  // Advancing earlier could end the connect before the exchange had begun.
  ASSERT_TRUE(WaitUntil([&] { return proxy.Requests().size() == 1 && !proxy.Requests()[0].empty(); }));
  EXPECT_EQ(done.Count(), 0u);
  loop.Run([&] { manual.Advance(500ms); });
  EXPECT_EQ(done.First(), boost::system::errc::make_error_code(boost::system::errc::timed_out));
  s->async_close(false);
  ASSERT_TRUE(WaitForState(s, ProxySocket::State::Closed));
  // Lets handlers that are still queued run first; otherwise a late second result or a callback
  // still held would escape the two checks below.
  loop.Drain();
  EXPECT_EQ(done.Count(), 1u);
  EXPECT_EQ(s->callback_count->get_outstanding_count(), 0u);
}

// The constructor rejects a proxy given by host name, as it needs a numeric address, and a missing
// TLS context. The two use different exception types: system_error for the address,
// invalid_argument for the context.
TEST_F(ProxySocketTest, ProxyEndpoints) {
  EXPECT_THROW(boost::make_shared<ProxySocket>(1, Endpoint("ssl://127.0.0.1:9"), Endpoint("tcp://proxy.local:3128"),
                                               false, loop.io(), ClientContext(), timers),
               boost::system::system_error);
  EXPECT_THROW(boost::make_shared<ProxySocket>(1, Endpoint("ssl://127.0.0.1:9"), Endpoint("tcp://127.0.0.1:3128"),
                                               false, loop.io(), ContextPtr(), timers),
               std::invalid_argument);
  // Opened for an IPv6 target, the descriptor cannot reach an IPv4 proxy.
  FakeConnectProxy proxy(FakeConnectProxy::Script{});
  const Endpoint target("ssl://[::1]:9");
  auto s = boost::make_shared<ProxySocket>(2, target, Endpoint(TcpUri("tcp", proxy.port())), false, loop.io(),
                                           ClientContext(), timers);
  s->open(target);
  Results done;
  s->async_connect(target, done.Handler(), boost::none);
  const error_code ec = done.First();
  EXPECT_TRUE(ec) << ec.message();
  // Which errno the system reports is left open. The category shows that the failure came from a
  // system call and not from the proxy exchange, and the count below that no connection reached
  // the proxy.
  EXPECT_EQ(ec.category(), boost::system::system_category());
  EXPECT_EQ(proxy.Connections(), 0u);
}

// The proxy and target texts enter the lines of the instance's creation and its name: control
// bytes escaped at every level, printable text as written.
TEST_F(ProxySocketTest, TargetTextsReachNoLineWithARawControlByte) {
  // At trace level the most detailed lines are written too, so the byte check covers them.
  kova::testing::ScopedLogLevel level(library_log_level, log_level::kTrace);
  std::vector<kova::testing::UnsafeHost> hosts = kova::testing::UnsafeHosts();
  hosts.push_back({"ESC in a host name", "peer\x1b[31m.example.test"});
  const ContextPtr context = ClientContext();
  for (const auto& c : hosts) {
    SCOPED_TRACE(c.name);
    kova::testing::LogCapture capture;
    const Endpoint target("ssl://" + c.host + ":443");
    {
      // The inner block destroys the instance while the capture is still active, which brings the
      // lines of its destruction under the check. open may throw for these hosts; that is accepted
      // here because the subject is the log text.
      auto s = boost::make_shared<ProxySocket>(next_id++, target, Endpoint(TcpUri("tcp", 3128)), false, loop.io(),
                                               context, timers);
      try {
        s->open(target);
      } catch (const boost::system::system_error&) {
      }
    }
    loop.Drain();
    EXPECT_TRUE(capture.FindText("proxy_socket destination "));
    EXPECT_TRUE(capture.FindText(" Created"));
    for (const auto& m : capture.Messages()) {
      // The cast matters where char is signed: a byte such as 0xC3 would be negative, compare
      // below 0x20 and be reported as a control byte. 0x7f is DEL, the one ASCII control byte
      // above the printable range.
      for (char byte : m.text) EXPECT_FALSE(static_cast<unsigned char>(byte) < 0x20 || byte == 0x7f) << m.text;
    }
  }
  kova::testing::LogCapture capture;
  // The C++ literal holds a single backslash, and the line must show a single one too: printable
  // text is not escaped, even where it looks like the start of an escape.
  const Endpoint target("ssl://peer\\name.example.test:443");
  auto s = boost::make_shared<ProxySocket>(next_id++, target, Endpoint(TcpUri("tcp", 3128)), false, loop.io(),
                                           context, timers);
  const auto line = capture.FindText("proxy_socket destination ");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->text, "proxy_socket destination ssl://peer\\name.example.test:443");
}

// Checks the refusal at two levels, in the lower socket's async_connect and in the instance's
// open. A working proxy is configured throughout, so its zero connections at the end mean that the
// refusal came before any network traffic.
TEST_F(ProxySocketTest, ATargetThatCouldAddHeadersNeverReachesTheProxy) {
  FakeConnectProxy proxy(FakeConnectProxy::Script{});
  const ContextPtr context = ClientContext();
  for (const auto& c : kova::testing::UnsafeHosts()) {
    SCOPED_TRACE(c.name);
    const Endpoint target("ssl://" + c.host + ":443");
    kova::testing::LogCapture capture;
    // The lower socket alone: its own check, whatever the instance above let through.
    proxy_socket<tcp> lower(loop.io());
    lower.proxy_address = tcp::endpoint(asio::ip::make_address("127.0.0.1"), proxy.port());
    lower.target = target;
    Results done;
    loop.Run([&] { lower.async_connect(tcp::endpoint(), done.Handler()); });
    EXPECT_EQ(done.First(), boost::system::errc::invalid_argument);
    EXPECT_FALSE(lower.is_open());
    EXPECT_FALSE(lower.tunnel_established);
    const auto line = capture.FindText("proxy_socket refusing destination '");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->level, log_level::kError);
    EXPECT_NE(line->text.find("ssl://"), std::string::npos) << line->text;
    for (char byte : line->text) EXPECT_FALSE(static_cast<unsigned char>(byte) < 0x20 || byte == 0x7f) << line->text;
    // The request line is missing from the log as well, so the target was turned down before a
    // request was reported.
    EXPECT_FALSE(capture.FindText("proxy_socket request"));

    // The instance refuses the same target when it is opened for it, before any connect.
    auto s = boost::make_shared<ProxySocket>(next_id++, target, Endpoint(TcpUri("tcp", proxy.port())), false,
                                             loop.io(), context, timers);
    // Written out instead of using EXPECT_THROW because the error code inside the exception is
    // checked too.
    try {
      s->open(target);
      ADD_FAILURE() << "opened";
    } catch (const boost::system::system_error& e) {
      EXPECT_EQ(e.code(), boost::system::errc::invalid_argument);
    }
  }
  loop.Drain();
  EXPECT_EQ(proxy.Connections(), 0u);
  EXPECT_TRUE(proxy.Requests().empty());

  // The escaped log form of the injection: readable, one line.
  kova::testing::LogCapture capture;
  proxy_socket<tcp> lower(loop.io());
  // The zone part carries line breaks: put unescaped into a request, the text after "%0" would end
  // the line and continue as a header of its own.
  lower.target = Endpoint("ssl://[fe80::1%0\r\nProxy-Authorization: Basic Zm9vOmJhcg==\r\n]:443");
  Results done;
  loop.Run([&] { lower.async_connect(tcp::endpoint(), done.Handler()); });
  // Waits for the refusal so that its log line exists before the search; the error itself was
  // checked in the loop above.
  done.First();
  EXPECT_TRUE(capture.FindText(
      "proxy_socket refusing destination 'ssl://[fe80::1%0\\r\\nProxy-Authorization: Basic Zm9vOmJhcg==\\r\\n]:443': "
      "a control byte in the text"));
}

// Real proxies, each with a configuration and data directory of its own in the test's folder.
class RealProxyTest : public ProxySocketTest {
 protected:
  // Writes `text` to a file in the test folder.
  std::string Config(const std::string& name, const std::string& text) {
    kova::testing::WriteTextFile(dir.File(name), text);
    return dir.File(name);
  }

  // Uses just what the instance itself shows, since a real proxy keeps no list of requests for the
  // test. is_open is enough, as it stays false until the handshake through the tunnel is done.
  void ExpectTunnel(uint16_t proxy_port, uint16_t target_port) {
    auto s = Through(proxy_port, target_port);
    Results done;
    ASSERT_FALSE(Connect(s, target_port, done));
    EXPECT_TRUE(s->is_open());
    s->async_close(true);
    ASSERT_TRUE(WaitForState(s, ProxySocket::State::Closed));
  }
};

TEST_F(RealProxyTest, Squid) {
  uint16_t target = 0;
  auto server = SServer(target);
  const uint16_t port = kova::testing::FreeLoopbackPort();
  const std::string root = dir.File("squid");
  // Run as root, squid works as its own unprivileged user: let it reach its folder.
  ::chmod(dir.path().c_str(), 0711);
  ::mkdir(root.c_str(), 0700);
  ::chmod(root.c_str(), 0777);
  std::ostringstream conf;
  // Squid applies http_access rules in order and stops at the first match, so the allow line must
  // come before "deny all". Together they admit CONNECT to the test server's port and nothing
  // else. Pid file, logs and core dumps go to the test's own folder, and port 0 turns ICP and HTCP
  // off.
  conf << "http_port 127.0.0.1:" << port << "\n"
       << "acl test_target port " << target << "\n"
       << "acl CONNECT method CONNECT\n"
       << "http_access allow CONNECT test_target\n"
       << "http_access deny all\n"
       << "cache deny all\n"
       << "cache_mem 8 MB\n"
       << "pid_filename " << root << "/squid.pid\n"
       << "access_log stdio:" << root << "/access.log\n"
       << "cache_log " << root << "/cache.log\n"
       << "cache_store_log none\n"
       << "coredump_dir " << root << "\n"
       << "netdb_filename none\n"
       << "shutdown_lifetime 0 seconds\n"
       << "visible_hostname localhost\n"
       << "dns_nameservers 127.0.0.1\n"
       << "udp_incoming_address 127.0.0.1\n"
       << "udp_outgoing_address 127.0.0.1\n"
       << "icp_port 0\n"
       << "htcp_port 0\n"
       << "pinger_enable off\n";
  const std::string file = Config("squid.conf", conf.str());
  // With -N squid stays in the foreground as one process, so the object that started it can also
  // stop it.
  OutsideProgram squid({"squid", "-N", "-f", file});
  ASSERT_TRUE(squid.WaitForTcpListen(port, 20s)) << squid.Output();
  ExpectTunnel(port, target);
  // Squid logs a CONNECT when the tunnel ends, and stopping it first also gets the log written out
  // before it is read. The entry proves that the connection went through squid and not straight to
  // the server.
  squid.Stop();
  std::ifstream log(root + "/access.log");
  const std::string access((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(access.find("CONNECT 127.0.0.1:" + std::to_string(target)), std::string::npos) << access;
}

TEST_F(RealProxyTest, Tinyproxy) {
  uint16_t target = 0;
  auto server = SServer(target);
  const uint16_t port = kova::testing::FreeLoopbackPort();
  std::ostringstream conf;
  // ConnectPort restricts CONNECT to the test server's port, and Allow admits the loopback client.
  conf << "Listen 127.0.0.1\n"
       << "Port " << port << "\n"
       << "Timeout 30\n"
       << "MaxClients 4\n"
       << "Allow 127.0.0.1\n"
       << "ConnectPort " << target << "\n"
       << "LogLevel Info\n"
       << "PidFile \"" << dir.File("tinyproxy.pid") << "\"\n";
  const std::string file = Config("tinyproxy.conf", conf.str());
  // -d keeps tinyproxy in the foreground, under the control of the object that started it.
  OutsideProgram tinyproxy({"tinyproxy", "-d", "-c", file});
  ASSERT_TRUE(tinyproxy.WaitForTcpListen(port, 20s)) << tinyproxy.Output();
  ExpectTunnel(port, target);
}

}  // namespace
}  // namespace tls_test
}  // namespace net
}  // namespace kova
