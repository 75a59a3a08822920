// The lower socket of TLS through an HTTP CONNECT proxy: a TCP socket whose connect goes to the
// proxy and includes the CONNECT exchange for the target, so that the TLS stream above it
// handshakes with the target through the tunnel.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/function.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "common/buffer.h"
#include "net/endpoint.h"
#include "net/ssl_socket.h"

namespace kova {
namespace net {

template <>
class proxy_socket<boost::asio::ip::tcp> : public boost::asio::basic_stream_socket<boost::asio::ip::tcp> {
 public:
  using base_type = boost::asio::basic_stream_socket<boost::asio::ip::tcp>;
  using handler_type = boost::function<void(const boost::system::error_code&)>;

  explicit proxy_socket(boost::asio::io_context& io) : base_type(io) {}

  // Connects to proxy_address (opening the socket for its family when it is not open; `peer`
  // is not used), sends the CONNECT request for `target` and reads the reply's header block
  // (at most 8 KiB). The handler runs once: success with the tunnel established; the system's
  // connect, send or receive error; boost::asio::error::eof when the proxy closes before the end
  // of the header block; errc::bad_message for a status other than "HTTP/1.x 2xx";
  // errc::message_size when the header block does not end within 8 KiB. Bytes received after
  // the header block are returned first by the next reads. The handler must keep this socket
  // alive until it has run.
  void async_connect(const endpoint_type& peer, const handler_type& handler);

  // Reads serve the tunnel bytes that came with the proxy's reply before reading the socket.
  template <class MutableBufferSequence, class ReadToken>
  auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
    return boost::asio::async_initiate<ReadToken, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBufferSequence& b) {
          if (early_.empty()) {
            base_type::async_read_some(b, std::move(handler));
            return;
          }
          const std::size_t n = take_early(b);
          boost::asio::post(this->get_executor(),
                            boost::asio::append(std::move(handler), boost::system::error_code(), n));
        },
        token, buffers);
  }
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    if (early_.empty()) return base_type::read_some(buffers, ec);
    ec = boost::system::error_code();
    return take_early(buffers);
  }

  // The proxy's address and port; 0.0.0.0 port 0 until the socket instance sets it.
  endpoint_type proxy_address;
  // The peer to tunnel to.
  Endpoint target{std::string()};
  // Set once, when the proxy accepted the tunnel. Read from any thread.
  std::atomic<bool> tunnel_established{false};

 private:
  void on_connect(const boost::system::error_code& ec, const handler_type& handler);
  void on_connect_write(const boost::system::error_code& ec, std::size_t bytes,
                        const boost::intrusive_ptr<SharedBuffer>& request, const handler_type& handler);
  void read_reply(const boost::intrusive_ptr<SharedBuffer>& reply, const handler_type& handler);
  void on_connect_read(const boost::system::error_code& ec, std::size_t bytes,
                       const boost::intrusive_ptr<SharedBuffer>& reply, const handler_type& handler);

  template <class MutableBufferSequence>
  std::size_t take_early(const MutableBufferSequence& buffers) {
    std::size_t copied = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      boost::asio::mutable_buffer b(*it);
      const std::size_t n = std::min(b.size(), early_.size() - early_offset_);
      std::memcpy(b.data(), early_.data() + early_offset_, n);
      early_offset_ += n;
      copied += n;
      if (early_offset_ == early_.size()) break;
    }
    if (early_offset_ == early_.size()) {
      early_.clear();
      early_offset_ = 0;
    }
    return copied;
  }

  std::string early_;  // tunnel bytes received together with the reply
  std::size_t early_offset_ = 0;
  std::size_t reply_size_ = 0;
};

}  // namespace net
}  // namespace kova
