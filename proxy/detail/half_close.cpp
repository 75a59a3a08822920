#include "proxy/detail/half_close.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "net/protocol_traits.h"
#include "net/stream_socket.h"

namespace kova {
namespace proxy {
namespace detail {

namespace {

// Runs on the socket's own event loop, like every other operation of the socket.
template <class P>
void ShutdownSend(const boost::shared_ptr<net::StreamSocket>& socket) {
  auto& lower =
      net::protocol_traits<P>::lower(*static_cast<typename net::protocol_traits<P>::stream_type*>(socket->socket()));
  boost::asio::dispatch(lower.get_executor(), [socket, &lower] {
    boost::system::error_code ignored;  // a peer already gone shows in the next read or write
    if (socket->is_open()) lower.shutdown(boost::asio::socket_base::shutdown_send, ignored);
  });
}

}  // namespace

bool CanShutdownSending(const net::SchemeTraits& kind) { return kind.supported() && !kind.tls; }

bool ShutdownSending(net::Connection& connection, const net::SchemeTraits& kind) {
  if (!CanShutdownSending(kind)) return false;
  boost::shared_ptr<net::StreamSocket> socket = connection.Socket();
  if (!socket || socket->socket() == nullptr) return false;
  if (kind.unix_family()) {
    ShutdownSend<boost::asio::local::stream_protocol>(socket);
  } else {
    ShutdownSend<boost::asio::ip::tcp>(socket);
  }
  return true;
}

}  // namespace detail
}  // namespace proxy
}  // namespace kova
