/*
 * Instantiates the TLS socket and acceptor templates for the listed protocols, taking the member
 * bodies from the .ipp headers. The proxied protocol gets socket instances but no acceptor, so a
 * listener over it has no instance here.
 */
#include "net/tls_stream_socket.h"

#include "net/detail/ssl_socket.ipp"
#include "net/detail/stream_acceptor_impl.ipp"
#include "net/detail/stream_socket_impl.ipp"

namespace kova {
namespace net {

template class ssl_socket<boost::asio::ip::tcp>;
template class ssl_socket<boost::asio::local::stream_protocol>;
template class ssl_socket<proxy_protocol<boost::asio::ip::tcp>>;

template class StreamSocketImpl<ssl_protocol<boost::asio::ip::tcp>>;
template class StreamSocketImpl<ssl_protocol<boost::asio::local::stream_protocol>>;
template class StreamSocketImpl<ssl_protocol<proxy_protocol<boost::asio::ip::tcp>>>;
template class StreamAcceptorImpl<ssl_protocol<boost::asio::ip::tcp>>;
template class StreamAcceptorImpl<ssl_protocol<boost::asio::local::stream_protocol>>;

}  // namespace net
}  // namespace kova
