#include "net/proxy_socket.h"

#include <boost/asio/write.hpp>
#include <boost/system/errc.hpp>
#include <boost/system/system_error.hpp>
#include <boost/utility/string_view.hpp>

#include "net/detail/endpoint_text.h"
#include "net/detail/http_connect.h"
#include "net/log.h"

namespace kova {
namespace net {

using tcp_proxy_socket = proxy_socket<boost::asio::ip::tcp>;

void tcp_proxy_socket::async_connect(const endpoint_type&, const handler_type& handler) {
  // A target that cannot go into the request line is refused before the proxy is even reached.
  if (const char* problem = detail::endpoint_text_problem(target)) {
    KOVA_NET_LOG(log_level::kError)
        .tag("errorCode:NET1")
        .put("proxy_socket refusing destination '%s': %s", detail::escaped(target.uri).c_str(), problem);
    const boost::system::error_code ec = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
    boost::asio::post(get_executor(), [handler, ec] { handler(ec); });
    return;
  }
  if (!is_open()) {
    boost::system::error_code ec;
    open(proxy_address.protocol(), ec);
    if (ec) {
      boost::asio::post(get_executor(), [handler, ec] { handler(ec); });
      return;
    }
  }
  base_type::async_connect(proxy_address,
                           [this, handler](const boost::system::error_code& ec) { on_connect(ec, handler); });
}

void tcp_proxy_socket::on_connect(const boost::system::error_code& ec, const handler_type& handler) {
  if (ec) {
    handler(ec);
    return;
  }
  std::string text;
  try {
    text = detail::connect_request(target);
  } catch (const boost::system::system_error& e) {
    // The target was changed after async_connect checked it.
    KOVA_NET_LOG(log_level::kError).tag("errorCode:NET1").put("proxy_socket refusing destination: %s", e.what());
    handler(e.code());
    return;
  }
  KOVA_NET_LOG(log_level::kWarning).put("proxy_socket request %s", text.c_str());
  boost::intrusive_ptr<SharedBuffer> request(new SharedBuffer(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  // The whole request: a short send must not leave the proxy with half a request line.
  boost::asio::async_write(static_cast<base_type&>(*this), boost::asio::buffer(request->data(), request->size()),
                           [this, request, handler](const boost::system::error_code& result, std::size_t bytes) {
                             on_connect_write(result, bytes, request, handler);
                           });
}

void tcp_proxy_socket::on_connect_write(const boost::system::error_code& ec, std::size_t,
                                        const boost::intrusive_ptr<SharedBuffer>&, const handler_type& handler) {
  if (ec) {
    handler(ec);
    return;
  }
  boost::intrusive_ptr<SharedBuffer> reply(new SharedBuffer());
  reply->resize(detail::kMaxConnectReplySize);
  reply_size_ = 0;
  read_reply(reply, handler);
}

void tcp_proxy_socket::read_reply(const boost::intrusive_ptr<SharedBuffer>& reply, const handler_type& handler) {
  base_type::async_read_some(
      boost::asio::buffer(reply->data() + reply_size_, reply->size() - reply_size_),
      [this, reply, handler](const boost::system::error_code& ec, std::size_t bytes) {
        on_connect_read(ec, bytes, reply, handler);
      });
}

void tcp_proxy_socket::on_connect_read(const boost::system::error_code& ec, std::size_t bytes,
                                       const boost::intrusive_ptr<SharedBuffer>& reply, const handler_type& handler) {
  if (ec) {
    // A proxy that closes before the end of its header block ends with eof.
    handler(ec);
    return;
  }
  reply_size_ += bytes;
  const boost::string_view received(reinterpret_cast<const char*>(reply->data()), reply_size_);
  const detail::ConnectReplyCheck check = detail::check_connect_reply(received);
  using Kind = detail::ConnectReplyCheck::Kind;
  switch (check.kind) {
    case Kind::Incomplete:
      read_reply(reply, handler);
      return;
    case Kind::Refused:
    case Kind::TooLong:
    {
      const std::string text(received.substr(0, received.find("\r\n\r\n")));
      KOVA_NET_LOG(log_level::kWarning).put("proxy_socket response %s", text.c_str());
      handler(boost::system::errc::make_error_code(check.kind == Kind::Refused ? boost::system::errc::bad_message
                                                                                : boost::system::errc::message_size));
      return;
    }
    case Kind::Established:
      break;
  }
  const std::string header(received.substr(0, check.header_size));
  KOVA_NET_LOG(log_level::kWarning).put("proxy_socket response %s", header.c_str());
  early_.assign(received.data() + check.header_size, received.size() - check.header_size);
  early_offset_ = 0;
  KOVA_NET_LOG(log_level::kWarning).put("proxy_socket response %s", "OK");
  tunnel_established = true;
  handler(boost::system::error_code());
}

}  // namespace net
}  // namespace kova
