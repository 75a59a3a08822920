#include "proxy/detail/half_close.h"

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

template <class P>
bool ShutdownSend(void* stream) {
  boost::system::error_code error;
  net::protocol_traits<P>::lower(*static_cast<typename net::protocol_traits<P>::stream_type*>(stream))
      .shutdown(boost::asio::socket_base::shutdown_send, error);
  return !error;
}

}  // namespace

bool CanShutdownSending(const net::SchemeTraits& kind) { return kind.supported() && !kind.tls; }

bool ShutdownSending(net::Connection& connection, const net::SchemeTraits& kind) {
  if (!CanShutdownSending(kind)) return false;
  boost::shared_ptr<net::StreamSocket> socket = connection.Socket();
  if (!socket || !socket->is_open() || socket->socket() == nullptr) return false;
  return kind.unix_family() ? ShutdownSend<boost::asio::local::stream_protocol>(socket->socket())
                              : ShutdownSend<boost::asio::ip::tcp>(socket->socket());
}

}  // namespace detail
}  // namespace proxy
}  // namespace kova
