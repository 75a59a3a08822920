#include "net/detail/http_connect.h"

#include <exception>

#include <boost/asio/ip/address.hpp>
#include <boost/system/errc.hpp>
#include <boost/system/system_error.hpp>

#include "common/string_format.h"
#include "net/detail/endpoint_text.h"
#include "net/log.h"

namespace kova {
namespace net {
namespace detail {

std::string connect_request(const Endpoint& target) {
  // make_address lets anything follow an IPv6 zone's "%": a CR LF there would add headers to
  // the request, or a second request, so the host is refused before anything is formatted.
  if (const char* problem = host_text_problem(target.host)) {
    throw boost::system::system_error(
        boost::system::errc::make_error_code(boost::system::errc::invalid_argument),
        string_format("CONNECT target with %s: '%s'", problem, escaped(target.host).c_str()));
  }
  const std::string host = to_string(target.host);
  std::string host_text = host;
  try {
    if (boost::asio::ip::make_address(host).is_v6()) host_text = "[" + host + "]";
  } catch (const std::exception& e) {
    KOVA_NET_LOG(log_level::kDebug)
        .put("Exception %s occurred while parsing the host address: %s", e.what(), host.c_str());
  }
  const unsigned port = target.port;
  return string_format(
      "CONNECT %s:%u HTTP/1.1\r\nHost: %s:%u\r\nUser-Agent: kova-net\r\nProxy-Connection: Keep-Alive\r\n\r\n",
      host_text.c_str(), port, host_text.c_str(), port);
}

namespace {

// Whether the first bytes of a status line can still be "HTTP/1.0 2dd" or "HTTP/1.1 2dd",
// followed by the end of the line or a blank and a reason phrase.
bool status_line_prefix_ok(boost::string_view line) {
  static const char kVersion[] = "HTTP/1.";
  const size_t version_size = sizeof(kVersion) - 1;
  for (size_t i = 0; i < line.size() && i < 13; ++i) {
    const char c = line[i];
    bool ok = false;
    if (i < version_size) {
      ok = c == kVersion[i];
    } else if (i == 7) {
      ok = c == '0' || c == '1';
    } else if (i == 8) {
      ok = c == ' ';
    } else if (i == 9) {
      ok = c == '2';
    } else if (i == 10 || i == 11) {
      ok = c >= '0' && c <= '9';
    } else {  // i == 12: the reason phrase's blank or the end of the line
      ok = c == ' ' || c == '\r';
    }
    if (!ok) return false;
  }
  return true;
}

}  // namespace

ConnectReplyCheck check_connect_reply(boost::string_view received, size_t limit) {
  ConnectReplyCheck check;
  const size_t line_end = received.find("\r\n");
  const boost::string_view line = received.substr(0, line_end);
  if (!status_line_prefix_ok(line) || (line_end != boost::string_view::npos && line.size() < 12)) {
    check.kind = ConnectReplyCheck::Kind::Refused;
    return check;
  }
  if (line_end != boost::string_view::npos) {
    // The status line's own CRLF may begin the empty line that ends the block.
    const size_t block_end = received.find("\r\n\r\n", line_end);
    if (block_end != boost::string_view::npos && block_end + 4 <= limit) {
      check.kind = ConnectReplyCheck::Kind::Established;
      check.header_size = block_end + 4;
      return check;
    }
  }
  if (received.size() >= limit) check.kind = ConnectReplyCheck::Kind::TooLong;
  return check;
}

}  // namespace detail
}  // namespace net
}  // namespace kova
