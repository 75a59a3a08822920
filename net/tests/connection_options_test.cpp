/*
 * Checks that connection options print in a fixed form, survive copying and reach the kernel. The
 * text and copy tests work on the record alone. The socket tests open a real descriptor, apply the
 * options through SetSocketOpts or SetAcceptorOpts and read the result back with getsockopt, so
 * they show what the kernel holds and not what was asked for. UNIX acceptors take a second step,
 * ApplyUdsAcceptorFileOpts, which needs the socket file that bind creates. Failures differ: a
 * refused keep-alive tunable is only logged, while a network stack the kernel does not know
 * throws.
 */
#include "net/connection_options.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>

#include "net/detail/socket_options.h"
#include "net/log.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace kova {
namespace net {
namespace {

using std::chrono::milliseconds;
using testing::LogCapture;
using testing::ScopedLogLevel;

// Applies `change` to a default record, so a table row states just the fields in which it differs
// from the defaults.
ConnectionOptions With(const std::function<void(ConnectionOptions&)>& change) {
  ConnectionOptions o;
  change(o);
  return o;
}

TEST(ConnectionOptionsText, ItemsInOrderUnderTheirConditions) {
  struct Case {
    const char* name;
    ConnectionOptions options;
    const char* text;
  };
  // Linger has four forms here: the default and a negative value print {off,0s}, 0 prints {on,0s},
  // 7 prints {on,7s}, and an absent value drops the whole item. The uds item prints even when it
  // is empty.
  const Case cases[] = {
      {"defaults", ConnectionOptions(), "{acceptor:{reuse_address} linger:{off,0s} uds:{}}"},
      {"timeout", With([](ConnectionOptions& o) { o.timeout = milliseconds(5000); }),
       "{timeout:5000ms acceptor:{reuse_address} linger:{off,0s} uds:{}}"},
      {"three time-outs",
       With([](ConnectionOptions& o) {
         o.timeout = milliseconds(1);
         o.tcp_connect_timeout = milliseconds(2);
         o.ssl_handshake_timeout = milliseconds(3);
       }),
       "{timeout:1ms tcp_connect_timeout:2ms ssl_handshake_timeout:3ms acceptor:{reuse_address} linger:{off,0s} uds:{}}"},
      {"ns", With([](ConnectionOptions& o) { o.ns = "blue"; }),
       "{acceptor:{reuse_address} ns:blue linger:{off,0s} uds:{}}"},
      {"sctx-id", With([](ConnectionOptions& o) { o.sctx_id = "a"; }),
       "{acceptor:{reuse_address} linger:{off,0s} uds:{} sctx-id:a}"},
      {"keepalive idle only",
       With([](ConnectionOptions& o) {
         // The text reads idle + count * interval; the count and interval left unset here print as
         // 0, giving 30s+0*0s.
         o.keepalive = true;
         o.keepalive_idle = 30;
       }),
       "{acceptor:{reuse_address} keepalive:{30s+0*0s} linger:{off,0s} uds:{}}"},
      {"keepalive all",
       With([](ConnectionOptions& o) {
         o.keepalive = true;
         o.keepalive_idle = 30;
         o.keepalive_count = 4;
         o.keepalive_interval = 5;
       }),
       "{acceptor:{reuse_address} keepalive:{30s+4*5s} linger:{off,0s} uds:{}}"},
      {"tunables without keepalive",
       With([](ConnectionOptions& o) {
         // Without `keepalive` the tunables have no effect, so the item is left out even though
         // two of them are set.
         o.keepalive_idle = 30;
         o.keepalive_count = 4;
       }),
       "{acceptor:{reuse_address} linger:{off,0s} uds:{}}"},
      {"linger 0", With([](ConnectionOptions& o) { o.linger = 0; }), "{acceptor:{reuse_address} linger:{on,0s} uds:{}}"},
      {"linger 7", With([](ConnectionOptions& o) { o.linger = 7; }), "{acceptor:{reuse_address} linger:{on,7s} uds:{}}"},
      {"linger -5", With([](ConnectionOptions& o) { o.linger = -5; }),
       "{acceptor:{reuse_address} linger:{off,0s} uds:{}}"},
      {"linger absent", With([](ConnectionOptions& o) { o.linger = boost::none; }), "{acceptor:{reuse_address} uds:{}}"},
      {"nodelay and proxy never print",
       With([](ConnectionOptions& o) {
         o.nodelay = false;
         o.proxy = Endpoint("tcp://127.0.0.1:3128");
       }),
       "{acceptor:{reuse_address} linger:{off,0s} uds:{}}"},
      {"acceptor without reuse",
       With([](ConnectionOptions& o) {
         o.acceptor.reuse_address = false;
         o.acceptor.backlog = 64;
       }),
       "{acceptor:{backlog:64} linger:{off,0s} uds:{}}"},
      {"everything",
       With([](ConnectionOptions& o) {
         // Sets all the items that print, to fix their order: ns comes before keepalive and
         // linger, for example, while sctx-id comes last.
         o.timeout = milliseconds(1);
         o.tcp_connect_timeout = milliseconds(2);
         o.ssl_handshake_timeout = milliseconds(3);
         o.acceptor.backlog = 64;
         o.ns = "blue";
         o.keepalive = true;
         o.keepalive_idle = 30;
         o.keepalive_count = 4;
         o.keepalive_interval = 5;
         o.linger = 7;
         o.uds.mkdir = true;
         o.uds.perm = 0660;
         o.sctx_id = "a";
       }),
       "{timeout:1ms tcp_connect_timeout:2ms ssl_handshake_timeout:3ms acceptor:{reuse_address backlog:64} ns:blue "
       "keepalive:{30s+4*5s} linger:{on,7s} uds:{mkdir perm:0660} sctx-id:a}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.options.to_string(), c.text) << c.name;
}

TEST(ConnectionOptionsText, UdsOptions) {
  struct Case {
    bool mkdir;
    boost::optional<uint32_t> perm;
    const char* text;
  };
  // perm prints in octal, padded to four digits, so 7 gives 0007; boost::none leaves the item out.
  const Case cases[] = {
      {true, 0660u, "{mkdir perm:0660}"}, {false, 0600u, "{perm:0600}"}, {false, 7u, "{perm:0007}"},
      {true, boost::none, "{mkdir}"},     {false, boost::none, "{}"},
  };
  for (const auto& c : cases) {
    ConnectionOptions::UdsOptions uds;
    uds.mkdir = c.mkdir;
    uds.perm = c.perm;
    EXPECT_EQ(uds.to_string(), c.text);
  }
}

// to_string leaves the proxy out, so equal texts would not reveal a lost one; it is compared by
// host and port. Both the copy constructor and assignment are covered.
TEST(ConnectionOptionsRecord, CopiesEveryField) {
  ConnectionOptions a;
  a.ns = "blue";
  a.sctx_id = "ctx";
  a.proxy = Endpoint("tcp://127.0.0.1:3128");
  a.uds.perm = 0600;
  ConnectionOptions b(a);
  ConnectionOptions c;
  c = a;
  for (const ConnectionOptions* o : {&b, &c}) {
    EXPECT_EQ(o->to_string(), a.to_string());
    ASSERT_TRUE(o->proxy);
    EXPECT_EQ(o->proxy->host, "127.0.0.1");
    EXPECT_EQ(o->proxy->port, 3128);
  }
}

// The value starts at -1, so a failed getsockopt, besides recording a test failure, does not
// return a 0 that could pass for an option that is off.
int GetInt(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  EXPECT_EQ(getsockopt(fd, level, name, &value, &len), 0);
  return value;
}

struct ::linger GetLinger(int fd) {
  struct ::linger value = {-1, -1};
  socklen_t len = sizeof value;
  EXPECT_EQ(getsockopt(fd, SOL_SOCKET, SO_LINGER, &value, &len), 0);
  return value;
}

// What the setters left on a descriptor; tunables of -1 mean "the kernel's value, unchanged".
struct Expected {
  int nodelay;
  int keepalive;
  int reuse;
  int linger_on;
  int linger_seconds;
  int idle;
  int count;
  int interval;
};

class SocketOptionsTest : public ::testing::Test {
 protected:
  // These tunables come from system settings that differ between machines, so the tests compare
  // with what a fresh socket reports and not with fixed numbers.
  SocketOptionsTest() {
    // The kernel's own keep-alive tunables, read from a fresh socket.
    boost::asio::ip::tcp::socket probe(io_);
    probe.open(boost::asio::ip::tcp::v4());
    default_idle_ = GetInt(probe.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE);
    default_count_ = GetInt(probe.native_handle(), IPPROTO_TCP, TCP_KEEPCNT);
    default_interval_ = GetInt(probe.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL);
  }

  // On/off options are compared as zero or non-zero, because a system may report an enabled one as
  // a number other than 1. Linger seconds and tunables must match exactly, with a negative tunable
  // standing for the probed default.
  void Check(int fd, const Expected& e) {
    EXPECT_EQ(GetInt(fd, IPPROTO_TCP, TCP_NODELAY) != 0, e.nodelay != 0);
    EXPECT_EQ(GetInt(fd, SOL_SOCKET, SO_KEEPALIVE) != 0, e.keepalive != 0);
    EXPECT_EQ(GetInt(fd, SOL_SOCKET, SO_REUSEADDR) != 0, e.reuse != 0);
    const struct ::linger l = GetLinger(fd);
    EXPECT_EQ(l.l_onoff != 0, e.linger_on != 0);
    EXPECT_EQ(l.l_linger, e.linger_seconds);
    EXPECT_EQ(GetInt(fd, IPPROTO_TCP, TCP_KEEPIDLE), e.idle < 0 ? default_idle_ : e.idle);
    EXPECT_EQ(GetInt(fd, IPPROTO_TCP, TCP_KEEPCNT), e.count < 0 ? default_count_ : e.count);
    EXPECT_EQ(GetInt(fd, IPPROTO_TCP, TCP_KEEPINTVL), e.interval < 0 ? default_interval_ : e.interval);
  }

  boost::asio::io_context io_;
  int default_idle_ = 0;
  int default_count_ = 0;
  int default_interval_ = 0;
};

TEST_F(SocketOptionsTest, TcpSocketsAndAcceptors) {
  struct Case {
    const char* name;
    bool acceptor;
    ConnectionOptions options;
    Expected expected;
  };
  const auto keepalive_idle = [](ConnectionOptions& o) {
    o.keepalive = true;
    o.keepalive_idle = 30;
  };
  // The numbers follow the field order of Expected. {1, 1, 0, 0, 0, 30, -1, -1} means nodelay and
  // keep-alive on, reuse and linger off, idle 30 and the kernel's own count and interval. Address
  // reuse is expected on acceptors only: the two default rows differ just there.
  const Case cases[] = {
      {"socket defaults", false, ConnectionOptions(), {1, 0, 0, 0, 0, -1, -1, -1}},
      {"acceptor defaults", true, ConnectionOptions(), {1, 0, 1, 0, 0, -1, -1, -1}},
      {"acceptor without reuse", true, With([](ConnectionOptions& o) { o.acceptor.reuse_address = false; }),
       {1, 0, 0, 0, 0, -1, -1, -1}},
      {"nodelay off", false, With([](ConnectionOptions& o) { o.nodelay = false; }), {0, 0, 0, 0, 0, -1, -1, -1}},
      {"keepalive idle only", false, With(keepalive_idle), {1, 1, 0, 0, 0, 30, -1, -1}},
      {"keepalive all", false,
       With([&](ConnectionOptions& o) {
         keepalive_idle(o);
         o.keepalive_count = 4;
         o.keepalive_interval = 5;
       }),
       {1, 1, 0, 0, 0, 30, 4, 5}},
      {"acceptor keepalive all", true,
       With([&](ConnectionOptions& o) {
         keepalive_idle(o);
         o.keepalive_count = 4;
         o.keepalive_interval = 5;
       }),
       {1, 1, 1, 0, 0, 30, 4, 5}},
      {"tunables without keepalive", false, With([](ConnectionOptions& o) { o.keepalive_idle = 30; }),
       {1, 0, 0, 0, 0, -1, -1, -1}},
      {"linger 0", false, With([](ConnectionOptions& o) { o.linger = 0; }), {1, 0, 0, 1, 0, -1, -1, -1}},
      {"linger 7", false, With([](ConnectionOptions& o) { o.linger = 7; }), {1, 0, 0, 1, 7, -1, -1, -1}},
      {"acceptor linger 7", true, With([](ConnectionOptions& o) { o.linger = 7; }), {1, 0, 1, 1, 7, -1, -1, -1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.acceptor) {
      boost::asio::ip::tcp::acceptor acceptor(io_);
      acceptor.open(boost::asio::ip::tcp::v4());
      SetAcceptorOpts(c.options, acceptor);
      Check(acceptor.native_handle(), c.expected);
    } else {
      boost::asio::ip::tcp::socket socket(io_);
      socket.open(boost::asio::ip::tcp::v4());
      SetSocketOpts(c.options, socket);
      Check(socket.native_handle(), c.expected);
    }
  }
}

TEST_F(SocketOptionsTest, LogsTheOptionsAtDebugLevel) {
  LogCapture capture;
  ScopedLogLevel level(library_log_level, kova::log_level::kDebug);
  boost::asio::ip::tcp::socket socket(io_);
  socket.open(boost::asio::ip::tcp::v4());
  SetSocketOpts(ConnectionOptions(), socket);
  // One line holds the whole record, not just what a TCP socket uses: the acceptor and uds items
  // appear too.
  ASSERT_EQ(capture.Count(), 1u);
  EXPECT_EQ(capture.Messages()[0].level, kova::log_level::kDebug);
  EXPECT_EQ(capture.Messages()[0].component, "kova-net");
  EXPECT_EQ(capture.Messages()[0].text, "Setting socket options {acceptor:{reuse_address} linger:{off,0s} uds:{}}");
}

TEST_F(SocketOptionsTest, RefusedKeepaliveTunableWarnsOnceAndTheRestStillApplies) {
  struct Case {
    const char* option;
    boost::optional<int32_t> idle_value, count_value, interval_value;
    int value;  // of the refused one
  };
  // Each row has a value that Linux refuses with EINVAL: idle and interval must be 1 to 32767 and
  // the count 1 to 127. The rows with 0 also show that a tunable set to 0 is passed to the kernel,
  // not taken as absent.
  const Case cases[] = {
      {"TCP_KEEPIDLE", 0, boost::none, boost::none, 0},
      {"TCP_KEEPIDLE", 40000, boost::none, boost::none, 40000},
      {"TCP_KEEPCNT", boost::none, 0, boost::none, 0},
      {"TCP_KEEPCNT", boost::none, 128, boost::none, 128},
      {"TCP_KEEPINTVL", boost::none, boost::none, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.option) + " " + std::to_string(c.value));
    LogCapture capture;
    boost::asio::ip::tcp::socket socket(io_);
    socket.open(boost::asio::ip::tcp::v4());
    ConnectionOptions o;
    o.keepalive = true;
    o.keepalive_idle = c.idle_value;
    o.keepalive_count = c.count_value;
    o.keepalive_interval = c.interval_value;
    // Finding this value on the descriptor below shows that the refused tunable did not end the
    // setup.
    o.linger = 7;
    EXPECT_NO_THROW(SetSocketOpts(o, socket));
    // The text names the value and the descriptor, as in "Failed to set TCP_KEEPIDLE to 40000 for
    // fd 9 (error 22:Invalid argument)".
    const std::string expected = std::string("Failed to set ") + c.option + " to " + std::to_string(c.value) +
                                 " for fd " + std::to_string(socket.native_handle()) +
                                 " (error 22:Invalid argument)";
    ASSERT_EQ(capture.Count(), 1u);
    EXPECT_EQ(capture.Messages()[0].text, expected);
    EXPECT_EQ(capture.Messages()[0].level, kova::log_level::kWarning);
    const struct ::linger l = GetLinger(socket.native_handle());
    EXPECT_EQ(l.l_onoff, 1);
    EXPECT_EQ(l.l_linger, 7);
  }
}

// The ns step comes before the others, so its exception leaves the descriptor as open made it.
// Nodelay is the telling field: it is on by default, yet 0 is expected here, as is reuse on the
// acceptor.
TEST_F(SocketOptionsTest, NetworkStackUnknownToTheKernelThrowsAndStops) {
  ConnectionOptions o;
  o.ns = "blue";
  o.keepalive = true;
  o.linger = 7;
  boost::asio::ip::tcp::socket socket(io_);
  socket.open(boost::asio::ip::tcp::v4());
  try {
    SetSocketOpts(o, socket);
    FAIL() << "no exception";
  } catch (const boost::system::system_error& e) {
    // rfind with position 0 is a prefix test; the rest of the message is left open.
    EXPECT_EQ(std::string(e.what()).rfind("set_option: ", 0), 0u) << e.what();
  }
  Check(socket.native_handle(), {0, 0, 0, 0, 0, -1, -1, -1});

  boost::asio::ip::tcp::acceptor acceptor(io_);
  acceptor.open(boost::asio::ip::tcp::v4());
  EXPECT_THROW(SetAcceptorOpts(o, acceptor), boost::system::system_error);
  Check(acceptor.native_handle(), {0, 0, 0, 0, 0, -1, -1, -1});
}

// stat -c %a prints the permission bits in octal without a leading zero, so 0660 comes back as
// "660" once the newline is trimmed. An empty string means that popen failed or the command
// printed nothing.
std::string StatMode(const std::string& path) {
  FILE* pipe = popen(("stat -c %a '" + path + "'").c_str(), "r");
  if (pipe == nullptr) return "";
  char buffer[64] = {0};
  std::string out = fgets(buffer, sizeof buffer, pipe) ? buffer : "";
  pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

class UnixAcceptorOptionsTest : public testing::TempDirTest {
 protected:
  boost::asio::io_context io_;
};

TEST_F(UnixAcceptorOptionsTest, ReuseAddressOnlyAndPermissionsOfTheSocketFile) {
  struct Case {
    bool reuse;
    uint32_t perm;
    const char* mode;
  };
  const Case cases[] = {{true, 0660, "660"}, {false, 0600, "600"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // A new file name per row, because bind fails with "address in use" when the path already
    // exists.
    const std::string path = File("s" + std::to_string(n++) + ".sock");
    ConnectionOptions o;
    o.acceptor.reuse_address = c.reuse;
    // These options are set on purpose: the checks below expect keep-alive and linger to stay off,
    // since a UNIX acceptor takes just address reuse.
    o.nodelay = true;
    o.keepalive = true;
    o.keepalive_idle = 30;
    o.linger = 7;
    o.uds.perm = c.perm;
    boost::asio::local::stream_protocol::acceptor acceptor(io_);
    acceptor.open();
    ASSERT_NO_THROW(SetAcceptorOpts(o, acceptor, path));
    const int fd = acceptor.native_handle();
    EXPECT_EQ(GetInt(fd, SOL_SOCKET, SO_REUSEADDR) != 0, c.reuse);
    EXPECT_EQ(GetInt(fd, SOL_SOCKET, SO_KEEPALIVE), 0);
    const struct ::linger l = GetLinger(fd);
    EXPECT_EQ(l.l_onoff, 0);
    acceptor.bind(boost::asio::local::stream_protocol::endpoint(path));
    // Must follow bind, which creates the file; the mode is that file's, not the descriptor's.
    ApplyUdsAcceptorFileOpts(o, acceptor, path);
    EXPECT_EQ(StatMode(path), c.mode);
  }
}

TEST_F(UnixAcceptorOptionsTest, PermissionsOnAMissingFileThrow) {
  ConnectionOptions o;
  o.uds.perm = 0660;
  boost::asio::local::stream_protocol::acceptor acceptor(io_);
  acceptor.open();
  EXPECT_THROW(ApplyUdsAcceptorFileOpts(o, acceptor, File("missing.sock")), boost::filesystem::filesystem_error);
  // Without perm the file is not touched, so a missing one is fine.
  EXPECT_NO_THROW(ApplyUdsAcceptorFileOpts(ConnectionOptions(), acceptor, File("missing.sock")));
}

TEST_F(UnixAcceptorOptionsTest, PermissionValueAboveTheModeBitsStillReplacesTheBits) {
  const std::string path = File("p.sock");
  boost::asio::local::stream_protocol::acceptor acceptor(io_);
  acceptor.open();
  acceptor.bind(boost::asio::local::stream_protocol::endpoint(path));
  ConnectionOptions o;
  o.uds.perm = 0600;
  ApplyUdsAcceptorFileOpts(o, acceptor, path);
  // 010640 holds boost's "add permissions" flag bit: the bits must still become exactly 0640.
  o.uds.perm = 010640;
  ApplyUdsAcceptorFileOpts(o, acceptor, path);
  EXPECT_EQ(StatMode(path), "640");
}

TEST(SocketOptionsDetail, TunableHelperReportsAbsentSetAndRefused) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.open(boost::asio::ip::tcp::v4());
  LogCapture capture;
  // An absent value counts as success and leaves the socket alone; true therefore does not mean
  // that something was set.
  EXPECT_TRUE(detail::set_tcp_socket_option_if_nonzero(socket, TCP_KEEPCNT, "TCP_KEEPCNT", boost::none));
  EXPECT_TRUE(detail::set_tcp_socket_option_if_nonzero(socket, TCP_KEEPCNT, "TCP_KEEPCNT", 9));
  EXPECT_EQ(GetInt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPCNT), 9);
  // The kernel refuses -1, which gives false and the single warning counted below; the two calls
  // above logged nothing.
  EXPECT_FALSE(detail::set_tcp_socket_option_if_nonzero(socket, TCP_KEEPCNT, "TCP_KEEPCNT", -1));
  EXPECT_EQ(capture.Count(), 1u);
}

}  // namespace
}  // namespace net
}  // namespace kova
