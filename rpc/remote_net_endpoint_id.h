// The endpoint id under which a peer reached at a network endpoint is known: "connection@" and
// the address (host:port for the TCP schemes, the UNIX path with every "/" made "|").
// Threads: pure function; any thread.
#pragma once

#include <string>

#include "net/endpoint.h"

namespace kova {
namespace rpc {

// "<INVALID>" for a scheme other than tcp, ssl, ssl-tcp, unix and ssl-unix.
std::string make_remote_net_endpoint_id(const kova::net::Endpoint& endpoint);

}  // namespace rpc
}  // namespace kova
