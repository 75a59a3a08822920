// The endpoint id under which a peer reached at a network endpoint is known: "connection@" and
// the address (host:port for the TCP schemes, the UNIX path with every "/" made "|").
// Stubs are keyed by "kova://" and such an id; the channel shows the connection's remote
// endpoint in place of one. Threads: pure functions; any thread.
#pragma once

#include <string>

#include "net/endpoint.h"

namespace kova {
namespace rpc {

// "<INVALID>" for a scheme other than tcp, ssl, ssl-tcp, unix and ssl-unix.
std::string make_remote_net_endpoint_id(const kova::net::Endpoint& endpoint);

// A "kova" endpoint unchanged; any other as "kova://" + make_remote_net_endpoint_id (so
// "kova://<INVALID>" for an unsupported scheme). Never fails.
kova::net::Endpoint make_stub_endpoint(const kova::net::Endpoint& endpoint);

// True exactly when the scheme is "kova" and the authority begins with "connection@".
bool is_remote_net_endpoint_id(const kova::net::Endpoint& endpoint);

}  // namespace rpc
}  // namespace kova
