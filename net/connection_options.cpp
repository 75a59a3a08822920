/*
 * Renders a ConnectionOptions record as one line of text and forwards the option setters to the
 * templates in net::detail, choosing the instance by socket or acceptor type. The two halves meet
 * at run time: those templates call to_string() for their debug line before they touch a socket. A
 * UNIX listener needs two calls, one before binding and one after, because the permission bits
 * need a socket file that exists.
 */
#include "net/connection_options.h"

#include "common/string_format.h"
#include "net/detail/socket_options.h"

namespace kova {
namespace net {

namespace {

// Appends one item, with a blank before every item after the first.
void append_item(std::string& text, const std::string& item) {
  // The caller has already put the opening brace in `text`, so a length of 1 means no item yet:
  // "{" becomes "{mkdir", then "{mkdir perm:0660".
  if (text.size() > 1) text += ' ';
  text += item;
}

}  // namespace

std::string ConnectionOptions::UdsOptions::to_string() const {
  std::string text = "{";
  if (mkdir) append_item(text, "mkdir");
  if (perm) append_item(text, kova::string_format("perm:%04o", *perm));
  text += '}';
  return text;
}

std::string ConnectionOptions::to_string() const {
  std::string text = "{";
  // The cast gives "%li" the long it expects, whatever integer type the duration counts in.
  if (timeout) append_item(text, kova::string_format("timeout:%lims", static_cast<long>(timeout->count())));
  if (tcp_connect_timeout) {
    append_item(text, kova::string_format("tcp_connect_timeout:%lims", static_cast<long>(tcp_connect_timeout->count())));
  }
  if (ssl_handshake_timeout) {
    append_item(text,
                kova::string_format("ssl_handshake_timeout:%lims", static_cast<long>(ssl_handshake_timeout->count())));
  }
  append_item(text, "acceptor:" + acceptor.to_string());
  if (!ns.empty()) append_item(text, "ns:" + ns);
  if (keepalive) {
    // An absent tunable prints as 0, although the setter leaves it untouched; 30, 3 and 5 print as
    // "{30s+3*5s}".
    append_item(text, kova::string_format("keepalive:{%is+%i*%is}", keepalive_idle.value_or(0),
                                          keepalive_count.value_or(0), keepalive_interval.value_or(0)));
  }
  if (linger) {
    // Same sign test as in the setter: -1 prints "{off,0s}", while 0 is still on and prints
    // "{on,0s}".
    const bool on = *linger >= 0;
    append_item(text, kova::string_format("linger:{%s,%is}", on ? "on" : "off", on ? *linger : 0));
  }
  append_item(text, "uds:" + uds.to_string());
  if (!sctx_id.empty()) append_item(text, "sctx-id:" + sctx_id);
  text += '}';
  return text;
}

void SetSocketOpts(const ConnectionOptions& options, boost::asio::ip::tcp::socket& socket) {
  detail::SetSocketOptions(options, socket);
}

void SetAcceptorOpts(const ConnectionOptions& options, boost::asio::ip::tcp::acceptor& acceptor) {
  detail::SetSocketOptions(options, acceptor);
}

void SetAcceptorOpts(const ConnectionOptions& options, boost::asio::local::stream_protocol::acceptor& acceptor,
                     const std::string& /*path*/) {
  detail::SetUdsSocketOpts(options, acceptor);
}

// Works through `path` alone, and changes nothing when `uds.perm` is absent.
void ApplyUdsAcceptorFileOpts(const ConnectionOptions& options,
                              boost::asio::local::stream_protocol::acceptor& acceptor, const std::string& path) {
  detail::ApplyUdsFileOpts(options, acceptor, path);
}

ApplyConnOptions::ApplyConnOptions(const ConnectionOptions& /*options*/) {}

ApplyConnOptions::~ApplyConnOptions() = default;

}  // namespace net
}  // namespace kova
