// The texts by which sockets name their two ends ("tcp://%s:%u", "unix://%s", UNIX peers by
// their process, user and group ids) and the conversion of an Endpoint into a TCP address.
// No name is ever resolved here.
#pragma once

#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/error_code.hpp>

#include "net/endpoint.h"

namespace kova {
namespace net {

using local_stream_socket = boost::asio::basic_stream_socket<boost::asio::local::stream_protocol>;
using tcp_stream_socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp>;

namespace detail {
// "unix://<path>", or "unix://...(pid:<own pid>)" for an unnamed end.
std::string local_endpoint_string(const boost::asio::local::stream_protocol::endpoint& ep);
// The peer text from endpoints already looked up: the peer's path when it has one, else the own
// path (or "...") with the peer credentials of `fd`, or "unix://..." without credentials.
std::string socket_remote_endpoint(const boost::asio::local::stream_protocol::endpoint& peer,
                                   const boost::asio::local::stream_protocol::endpoint& own, const int& fd);
}  // namespace detail

// UNIX ends. The throwing forms raise boost::system::system_error ("local_endpoint" or
// "remote_endpoint"); the error-code forms return "error" and set `ec` when a lookup fails.
std::string socket_local_endpoint(local_stream_socket& socket);
std::string socket_local_endpoint(local_stream_socket& socket, boost::system::error_code& ec);
std::string socket_remote_endpoint(local_stream_socket& socket);
std::string socket_remote_endpoint(local_stream_socket& socket, boost::system::error_code& ec);

// TCP ends: "tcp://<address>:<port>" (IPv6 without brackets); "error" with `ec` set on failure.
std::string socket_local_endpoint(tcp_stream_socket& socket, boost::system::error_code& ec);
std::string socket_remote_endpoint(tcp_stream_socket& socket, boost::system::error_code& ec);

// The endpoint's host and port as a socket address: "*" is 0.0.0.0, anything else must be a
// literal IPv4 or IPv6 address; throws boost::system::system_error (invalid argument) otherwise,
// also for a host holding a control byte or blank, or a zone id that is not an interface name
// or number.
template <class SocketEndpoint>
SocketEndpoint endpoint_cast(const Endpoint& e);

template <>
boost::asio::ip::tcp::endpoint endpoint_cast<boost::asio::ip::tcp::endpoint>(const Endpoint& e);

// The endpoint's path as a UNIX socket address; throws boost::system::system_error: invalid
// argument for a path holding a control byte, name too long for one over 107 bytes.
template <>
boost::asio::local::stream_protocol::endpoint endpoint_cast<boost::asio::local::stream_protocol::endpoint>(
    const Endpoint& e);

}  // namespace net
}  // namespace kova
