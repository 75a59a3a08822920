// The byte-stream socket under every net connection (TCP, UNIX, TLS over either, TLS through an
// HTTP CONNECT proxy). A connection owns one by boost::shared_ptr, shares its CallbackCount with
// it, connects or accepts it, reads and writes through it and closes it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/function.hpp>
#include <boost/optional.hpp>
#include <boost/system/error_code.hpp>

#include "net/callback_count.h"
#include "net/endpoint.h"

namespace kova {
namespace net {

enum class SocketReadMode {
  Full = 0,  // completes when the whole buffer is filled (or on error, end of stream included)
  Some = 1,  // completes with whatever one receive returned
};

class StreamSocket {
 public:
  using error_code = boost::system::error_code;
  using ConnectHandler = boost::function<void(const error_code&)>;
  using IoHandler = boost::function<void(const error_code&, size_t)>;

  explicit StreamSocket(uint32_t socket_id) : id(socket_id) {}
  StreamSocket(const StreamSocket&) = delete;
  StreamSocket& operator=(const StreamSocket&) = delete;

  // Creates the descriptor for the endpoint's protocol. Throws boost::system::system_error
  // ("open") when it cannot be created (also when already open) and what the endpoint
  // conversion throws (UNIX path over 107 bytes, TCP host neither "*" nor a literal address).
  virtual void open(const Endpoint& endpoint) = 0;
  // Called by the acceptor once an accept into socket() completed with `ec`; `handler` (may be
  // empty) gets the outcome on the event loop. `guard` bounds a TLS server handshake.
  virtual void on_accept(const error_code& ec, const ConnectHandler& handler,
                         const boost::optional<std::chrono::milliseconds>& guard) = 0;
  // Connects; counts one callback. The handler runs once on the event loop, except that a failed
  // connect after async_close is dropped. Throws what the endpoint conversion throws, leaving
  // the count as it was.
  virtual void async_connect(const Endpoint& endpoint, const ConnectHandler& handler,
                             const boost::optional<std::chrono::milliseconds>& timeout) = 0;
  // Reads, read-until and writes count one callback each; the caller's handler counts it down.
  virtual void async_read(boost::asio::mutable_buffers_1 buffer, const IoHandler& handler, SocketReadMode mode) = 0;
  // The caller keeps `buffer` alive until the handler has run.
  virtual void async_read_until(const std::shared_ptr<boost::asio::streambuf>& buffer, const std::string& delimiter,
                                const IoHandler& handler) = 0;
  virtual void async_write(boost::asio::const_buffers_1 buffer, const IoHandler& handler) = 0;
  // Cancels what is pending and closes on the event loop once no callback is outstanding;
  // `shutdown` shuts both directions down first. Returns at once; a second call does nothing.
  virtual void async_close(bool shutdown) = 0;
  virtual bool is_open() const = 0;
  // Endpoint texts: empty until learnt, "error" when the lookup failed.
  virtual const std::string& local_endpoint() = 0;
  virtual const std::string& remote_endpoint() = 0;
  // The underlying stream object (the asio socket, or the TLS stream of the TLS instances).
  virtual void* socket() = 0;
  virtual ~StreamSocket() = default;

  const uint32_t id;
  // Set by the owning connection before it starts any operation; empty otherwise.
  std::shared_ptr<CallbackCount> callback_count;
};

}  // namespace net
}  // namespace kova
