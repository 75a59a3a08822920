/*
 * Connects two TLS streams inside one process and drives both ends of the handshake on a single
 * io_context. The constructor sets up the transport and engages either the TCP or the UNIX pair of
 * streams; later calls pick the pair by testing which one is engaged. Handshake runs the loop on
 * the calling thread, so no handler runs outside that call.
 */
#include "testing/net/tls_pair.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/optional.hpp>

namespace kova {
namespace testing {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;

// The io_context is declared first and so destroyed last, after the streams that use it. Just one
// transport's pair is ever engaged, and the accessors rely on that when they fall back to the UNIX
// streams.
struct LoopbackTlsPair::Impl {
  asio::io_context io;
  boost::optional<ssl::stream<asio::ip::tcp::socket>> tcp_client, tcp_server;
  boost::optional<ssl::stream<asio::local::stream_protocol::socket>> unix_client, unix_server;

  SSL* client_ssl() { return tcp_client ? tcp_client->native_handle() : unix_client->native_handle(); }
  SSL* server_ssl() { return tcp_server ? tcp_server->native_handle() : unix_server->native_handle(); }

  template <typename Stream>
  TlsHandshakeResult Run(Stream& client, Stream& server, std::chrono::milliseconds timeout) {
    // An unset optional means the handler has not run yet, which a plain error_code could not tell
    // from success.
    boost::optional<boost::system::error_code> client_ec, server_ec;
    client.async_handshake(ssl::stream_base::client, [&](const boost::system::error_code& ec) {
      client_ec = ec;
      // Closing the socket ends the other side's pending read, so it need not wait out the whole
      // time limit.
      if (ec) client.lowest_layer().close();
    });
    server.async_handshake(ssl::stream_base::server, [&](const boost::system::error_code& ec) {
      server_ec = ec;
      if (ec) server.lowest_layer().close();
    });
    // An io_context that ran out of work stays stopped, and a run would return at once without
    // this restart.
    io.restart();
    io.run_for(timeout);
    if (!client_ec || !server_ec) {
      // Stop what is still pending, then let its handlers run so nothing refers to this frame.
      boost::system::error_code ignored;
      client.lowest_layer().close(ignored);
      server.lowest_layer().close(ignored);
      io.restart();
      io.run();
    }
    TlsHandshakeResult result;
    result.client = client_ec && *client_ec ? *client_ec : (client_ec ? boost::system::error_code() : asio::error::timed_out);
    result.server = server_ec && *server_ec ? *server_ec : (server_ec ? boost::system::error_code() : asio::error::timed_out);
    return result;
  }
};

LoopbackTlsPair::LoopbackTlsPair(ssl::context& client, ssl::context& server, TlsTransport transport)
    : impl_(new Impl) {
  if (transport == TlsTransport::kTcp) {
    asio::ip::tcp::acceptor acceptor(impl_->io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    impl_->tcp_client.emplace(impl_->io, client);
    impl_->tcp_server.emplace(impl_->io, server);
    // The blocking connect can finish before accept is called because the kernel completes it
    // through the listen queue; this is why one thread can do both in turn.
    impl_->tcp_client->lowest_layer().connect(acceptor.local_endpoint());
    acceptor.accept(impl_->tcp_server->lowest_layer());
  } else {
    impl_->unix_client.emplace(impl_->io, client);
    impl_->unix_server.emplace(impl_->io, server);
    asio::local::connect_pair(impl_->unix_client->lowest_layer(), impl_->unix_server->lowest_layer());
  }
}

LoopbackTlsPair::~LoopbackTlsPair() = default;

SSL* LoopbackTlsPair::client_ssl() { return impl_->client_ssl(); }
SSL* LoopbackTlsPair::server_ssl() { return impl_->server_ssl(); }

TlsHandshakeResult LoopbackTlsPair::Handshake(std::chrono::milliseconds timeout) {
  if (impl_->tcp_client) return impl_->Run(*impl_->tcp_client, *impl_->tcp_server, timeout);
  return impl_->Run(*impl_->unix_client, *impl_->unix_server, timeout);
}

TlsHandshakeResult HandshakeTlsPair(ssl::context& client, ssl::context& server, TlsTransport transport,
                                    const std::function<void(SSL* client)>& client_setup) {
  LoopbackTlsPair pair(client, server, transport);
  // Runs before the handshake, while settings on the client session can still affect it.
  if (client_setup) client_setup(pair.client_ssl());
  return pair.Handshake();
}

}  // namespace testing
}  // namespace kova
