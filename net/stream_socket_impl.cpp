/*
 * Instantiates the UNIX and TCP sockets here, matching the header's extern template declarations.
 */
#include "net/stream_socket_impl.h"

#include "net/detail/stream_socket_impl.ipp"

namespace kova {
namespace net {

template class StreamSocketImpl<boost::asio::local::stream_protocol>;
template class StreamSocketImpl<boost::asio::ip::tcp>;

}  // namespace net
}  // namespace kova
