/*
 * Checks the text of a CONNECT request and the verdict on a proxy's reply, with plain strings and
 * no connection. The reply check looks at all bytes received so far, so a caller can repeat it as
 * more arrive: Incomplete asks for more, Refused and TooLong end the attempt. Established comes
 * with the header size, which tells where the tunnelled data begins.
 */
#include "net/detail/http_connect.h"

#include <string>

#include <gtest/gtest.h>

#include "net/log.h"
#include "testing/log_capture.h"

namespace kova {
namespace net {
namespace detail {
namespace {

using Kind = ConnectReplyCheck::Kind;

TEST(ConnectRequestTest, HostTextsAndFixedHeaders) {
  struct Case {
    const char* target;
    const char* host_text;
  } cases[] = {
      {"ssl://127.0.0.1:4433", "127.0.0.1:4433"},
      {"ssl://[::1]:443", "[::1]:443"},
      {"ssl://[fe80::1]:8443", "[fe80::1]:8443"},
      {"ssl://peer.example.test:9000", "peer.example.test:9000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const std::string host = c.host_text;
    EXPECT_EQ(connect_request(Endpoint(c.target)),
              "CONNECT " + host + " HTTP/1.1\r\nHost: " + host +
                  "\r\nUser-Agent: kova-net\r\nProxy-Connection: Keep-Alive\r\n\r\n");
  }
}

// The host is first tried as an address. A name fails that parse, which is logged, and the request
// is still built from it, as the test above shows.
TEST(ConnectRequestTest, HostNameLogsTheFailedAddressParse) {
  kova::testing::LogCapture capture;
  kova::testing::ScopedLogLevel level(library_log_level, kova::log_level::kTrace);
  connect_request(Endpoint("ssl://peer.example.test:9000"));
  EXPECT_TRUE(capture.FindText("occurred while parsing the host address: peer.example.test").has_value());
  // Without this the line logged for the name would still be there and fail the check for the
  // plain address.
  capture.Clear();
  connect_request(Endpoint("ssl://10.1.2.3:9000"));
  EXPECT_FALSE(capture.FindText("parsing the host address").has_value());
}

// header_size runs through the blank line: "HTTP/1.1 200 OK" is 15 bytes and the two line ends add
// 4, giving 19, even with three more bytes behind them. A bad status is refused as soon as its
// line is complete, as with 503, while a good one waits for the blank line.
TEST(ConnectReplyTest, VerdictOnWholeReplies) {
  struct Case {
    std::string reply;
    Kind kind;
    size_t header_size;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\n", Kind::Established, 19},
      {"HTTP/1.1 200 Connection established\r\n\r\n", Kind::Established, 39},
      {"HTTP/1.0 200 Connection established\r\nProxy-agent: x\r\n\r\n", Kind::Established, 55},
      {"HTTP/1.1 204\r\n\r\n", Kind::Established, 16},
      {"HTTP/1.1 200 OK\r\n\r\n\x16\x03\x03", Kind::Established, 19},
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", Kind::Refused, 0},
      {"HTTP/1.1 503 Service Unavailable\r\n", Kind::Refused, 0},
      {"HTTP/2 200\r\n\r\n", Kind::Refused, 0},
      {"HTTP/1.1 20\r\n\r\n", Kind::Refused, 0},
      {"HTTP/1.1 2000\r\n\r\n", Kind::Refused, 0},
      {"http/1.1 200 OK\r\n\r\n", Kind::Refused, 0},
      {"SSH-2.0-server\r\n", Kind::Refused, 0},
      {"HTTP/1.1 200 OK\r\n", Kind::Incomplete, 0},
      {"HTTP/1.1 200 OK\r\nVia: a\r\n", Kind::Incomplete, 0},
      {"HTTP/1.", Kind::Incomplete, 0},
      {"", Kind::Incomplete, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    const ConnectReplyCheck check = check_connect_reply(c.reply);
    EXPECT_EQ(check.kind, c.kind);
    EXPECT_EQ(check.header_size, c.header_size);
  }
}

TEST(ConnectReplyTest, EveryCutOfAGoodReplyWaitsForTheRest) {
  const std::string reply = "HTTP/1.0 200 OK\r\nProxy-agent: x\r\n\r\nTLS";
  // The reply has 38 bytes, of which 35 are headers. Cuts of 0 to 34 bytes are Incomplete; cuts of
  // 35 to 37 are Established with header_size 35.
  for (size_t n = 0; n < reply.size(); ++n) {
    SCOPED_TRACE(n);
    const ConnectReplyCheck check = check_connect_reply(boost::string_view(reply.data(), n));
    if (n < reply.size() - 3) {
      EXPECT_EQ(check.kind, Kind::Incomplete);
    } else {
      EXPECT_EQ(check.kind, Kind::Established);
      EXPECT_EQ(check.header_size, reply.size() - 3);
    }
  }
}

TEST(ConnectReplyTest, HeaderBlockBound) {
  const std::string head = "HTTP/1.1 200 OK\r\nX-Pad: ";
  std::string filler(kMaxConnectReplySize - head.size(), 'a');
  // At exactly kMaxConnectReplySize bytes without a blank line the reply can no longer fit, so it
  // is TooLong; one byte less still waits.
  EXPECT_EQ(check_connect_reply(head + filler).kind, Kind::TooLong);
  EXPECT_EQ(check_connect_reply(head + filler.substr(1)).kind, Kind::Incomplete);
  // A block that ends exactly at the bound is still accepted.
  const std::string fits = head + std::string(kMaxConnectReplySize - head.size() - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(fits.size(), kMaxConnectReplySize);
  EXPECT_EQ(check_connect_reply(fits).kind, Kind::Established);
}

}  // namespace
}  // namespace detail
}  // namespace net
}  // namespace kova
