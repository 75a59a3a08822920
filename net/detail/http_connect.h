// The HTTP CONNECT exchange of the proxy socket as plain byte handling: the request for a
// target and the check of the proxy's reply, with no socket inside, so both can be tested byte
// by byte and the socket only moves bytes.
#pragma once

#include <cstddef>
#include <string>

#include <boost/utility/string_view.hpp>

#include "net/endpoint.h"

namespace kova {
namespace net {
namespace detail {

// Upper bound of a proxy's reply header block (status line, headers, empty line), in bytes.
constexpr size_t kMaxConnectReplySize = 8192;

// "CONNECT host:port HTTP/1.1\r\nHost: host:port\r\n...\r\n\r\n" for the target's host and
// port; an IPv6 literal is written in square brackets. A host that is no address is used as it
// stands (and logged at debug level). A host that must not reach a request line (a byte below
// 0x21 or 0x7F, a zone id that is not an interface name or number: host_text_problem) throws
// boost::system::system_error (invalid argument) with the host escaped in its text.
std::string connect_request(const Endpoint& target);

struct ConnectReplyCheck {
  enum class Kind {
    Incomplete,   // no verdict yet: read more
    Established,  // a 2xx status line and the whole header block
    Refused,      // not an "HTTP/1.0 2xx" or "HTTP/1.1 2xx" status line
    TooLong,      // no end of the header block within the bound
  };
  Kind kind = Kind::Incomplete;
  // Established: the length of the header block including its empty line; the bytes after it
  // belong to the tunnel.
  size_t header_size = 0;
};

// Judges everything received so far (from the first byte of the reply). A status line is
// refused as soon as its bytes cannot begin a 2xx reply of HTTP/1.0 or HTTP/1.1.
ConnectReplyCheck check_connect_reply(boost::string_view received, size_t limit = kMaxConnectReplySize);

}  // namespace detail
}  // namespace net
}  // namespace kova
