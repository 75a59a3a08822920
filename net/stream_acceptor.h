// The listening side of the networking library: one listening socket for one endpoint, accepting
// into sockets its caller makes and handing each to that socket's on_accept. The transport
// drives it: open, bind, listen, one pending async_accept at a time, async_close.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include <boost/function.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "net/endpoint.h"
#include "net/stream_socket.h"

namespace kova {
namespace net {

class StreamAcceptor {
 public:
  using Handler = boost::function<void(const boost::system::error_code&)>;

  explicit StreamAcceptor(const Endpoint& ep) : id(ID.fetch_add(1)), endpoint(ep) {}
  StreamAcceptor(const StreamAcceptor&) = delete;
  StreamAcceptor& operator=(const StreamAcceptor&) = delete;

  // Throws boost::system::system_error ("open") on failure, and what the endpoint conversion
  // throws (UNIX path over 107 bytes, TCP host neither "*" nor a literal address).
  virtual void open() = 0;
  // Never throws a std::exception: a failure is logged (NET30) and raises SIGTERM.
  virtual void bind() = 0;
  // Throws boost::system::system_error ("listen") on failure.
  virtual void listen() = 0;
  // Accepts one connection into `socket` (unopened, same protocol). `accept_handler` (may be
  // empty) gets the accept's result; the socket's on_accept then gets `connect_handler` and
  // `guard`. After async_close, `accept_handler` gets operation_aborted through the event loop.
  virtual void async_accept(const boost::shared_ptr<StreamSocket>& socket, const Handler& accept_handler,
                            const Handler& connect_handler,
                            const boost::optional<std::chrono::milliseconds>& guard) = 0;
  // Cancels pending accepts and closes on the event loop; a second call does nothing.
  virtual void async_close() = 0;
  virtual ~StreamAcceptor() = default;
  // What the listening socket is bound to: for TCP the endpoint with the port the kernel chose
  // (so a listener given port 0 can be reached), the scheme kept; `endpoint` for UNIX, before
  // bind and after close. Never throws.
  virtual Endpoint bound_endpoint() const { return endpoint; }

  // Process-wide: the first acceptor of a process has id 0.
  static std::atomic<uint32_t> ID;

  const uint32_t id;
  const Endpoint endpoint;
};

}  // namespace net
}  // namespace kova
