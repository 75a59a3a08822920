// ConnectionOptions: the one option record of a connection or a listener (time-outs, acceptor
// settings, network stack, TCP keep-alive, no-delay and linger, UNIX socket file settings, TLS
// context id, HTTP CONNECT proxy), and the setters that turn it into socket options on TCP
// sockets, TCP acceptors and UNIX acceptors.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/optional.hpp>

#include "net/acceptor_options.h"
#include "net/endpoint.h"

namespace kova {
namespace net {

struct ConnectionOptions {
  // Settings of a UNIX listener's socket file.
  struct UdsOptions {
    bool mkdir = false;              // create the missing parent directories before binding
    boost::optional<uint32_t> perm;  // permission bits given to the socket file after binding

    // "{mkdir perm:0660}"; the defaults give "{}".
    std::string to_string() const;
  };

  // Guard time-out of an outgoing connect (used when positive); none by default.
  boost::optional<std::chrono::milliseconds> timeout;
  // Time-out of the socket's own connect step; none by default.
  boost::optional<std::chrono::milliseconds> tcp_connect_timeout;
  // Time-out of the TLS handshake of an accepted connection; none by default.
  boost::optional<std::chrono::milliseconds> ssl_handshake_timeout;
  AcceptorOptions acceptor;  // reuse_address on, no backlog
  std::string ns;            // network stack name; empty (default) for the default stack
  bool nodelay = true;       // TCP_NODELAY
  bool keepalive = false;    // SO_KEEPALIVE
  boost::optional<int32_t> keepalive_idle;      // seconds before the first probe; none
  boost::optional<int32_t> keepalive_count;     // unanswered probes before dropping; none
  boost::optional<int32_t> keepalive_interval;  // seconds between probes; none
  UdsOptions uds;
  boost::optional<int32_t> linger = -1;  // seconds of linger on close; negative: off. Default -1
  std::string sctx_id;                   // TLS security context id; empty for the default one
  boost::optional<Endpoint> proxy;       // HTTP CONNECT proxy for TLS over TCP; none
  // The peer's end of stream ends only reading: the read completes with eof and the connection
  // stays open for writing until closed. Off by default (the end of stream closes it).
  bool half_close = false;

  // "{timeout:5000ms acceptor:{reuse_address} linger:{off,0s} uds:{}}": present items only;
  // nodelay and proxy are never printed.
  std::string to_string() const;
};

// Setters. Each reports failure by exception: boost::system::system_error ("set_option: ...")
// or boost::filesystem::filesystem_error. Two failures are soft: TCP_NODELAY is ignored and a
// refused keep-alive tunable is logged as a warning. Nothing set before a failure is undone.

// On a TCP socket (plain or the one under TLS) just opened: network stack, no-delay,
// keep-alive and linger.
void SetSocketOpts(const ConnectionOptions& options, boost::asio::ip::tcp::socket& socket);
// On an opened, not yet bound TCP acceptor: the same, with address reuse.
void SetAcceptorOpts(const ConnectionOptions& options, boost::asio::ip::tcp::acceptor& acceptor);
// On an opened, not yet bound UNIX acceptor: address reuse only (`path` is not used).
void SetAcceptorOpts(const ConnectionOptions& options, boost::asio::local::stream_protocol::acceptor& acceptor,
                     const std::string& path);
// After binding a UNIX acceptor, before listening: the socket file's permission bits.
void ApplyUdsAcceptorFileOpts(const ConnectionOptions& options,
                              boost::asio::local::stream_protocol::acceptor& acceptor, const std::string& path);

// Marks the scope in which a socket or acceptor is opened and given its options; it has no
// effect of its own.
class ApplyConnOptions {
 public:
  explicit ApplyConnOptions(const ConnectionOptions& options);
  ~ApplyConnOptions();
  ApplyConnOptions(const ApplyConnOptions&) = delete;
  ApplyConnOptions& operator=(const ApplyConnOptions&) = delete;
};

}  // namespace net
}  // namespace kova
