// Shutting down the sending side of a proxy connection's socket, so that the peer reads the end
// of stream while this side still reads (a TCP half-close). Only plain TCP and UNIX sockets can;
// a TLS stream has no such state of its own.
// Threads: any; the shutdown itself runs on the socket's event loop.
#pragma once

#include "net/connection.h"
#include "net/endpoint.h"

namespace kova {
namespace proxy {
namespace detail {

// Whether a socket of this kind (the traits of its connect target, or of the endpoint that
// accepted it) can shut down one direction.
bool CanShutdownSending(const net::SchemeTraits& kind);
// Starts the shutdown; false when the socket cannot shut down one direction or is gone.
bool ShutdownSending(net::Connection& connection, const net::SchemeTraits& kind);

}  // namespace detail
}  // namespace proxy
}  // namespace kova
