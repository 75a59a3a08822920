// Which RPC callers the proxy backend serves: a caller on this host (a UNIX connection, or TCP
// from a loopback address: 127.0.0.0/8, ::1, or IPv4-mapped 127.0.0.0/8) or a TLS caller whose
// certificate the listener validated. Anyone else could open connections to the backend's
// target from the network. Bytes in (the remote endpoint text), verdict out.
#pragma once

#include "net/endpoint.h"
#include "net/x509_certificate.h"

namespace kova {
namespace proxy {
namespace detail {

// `remote` is the caller's endpoint as the accepted connection names it ("tcp://<addr>:<port>",
// IPv6 without brackets, "unix://...", with "ssl-" before a TLS scheme).
bool IsLoopbackTcp(const net::Endpoint& remote);
bool IsTrustedCaller(const net::Endpoint& remote, const net::PeerAuthentication& peer);

}  // namespace detail
}  // namespace proxy
}  // namespace kova
