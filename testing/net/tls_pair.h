// Test helper: two raw asio TLS streams connected to each other over loopback TCP or a UNIX
// socket pair, driven on one event loop, so TLS contexts can be tested (and measured) without the
// library's sockets. Each side's handshake result is reported; a side that fails closes its
// socket so the other one ends too.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

namespace kova {
namespace testing {

enum class TlsTransport { kTcp, kUnix };

struct TlsHandshakeResult {
  boost::system::error_code client;
  boost::system::error_code server;
  bool ok() const { return !client && !server; }
};

class LoopbackTlsPair {
 public:
  // Connects the two lower sockets at once; throws boost::system::system_error when it cannot.
  LoopbackTlsPair(boost::asio::ssl::context& client, boost::asio::ssl::context& server,
                  TlsTransport transport = TlsTransport::kTcp);
  ~LoopbackTlsPair();
  LoopbackTlsPair(const LoopbackTlsPair&) = delete;
  LoopbackTlsPair& operator=(const LoopbackTlsPair&) = delete;

  // The sessions, for settings before the handshake (expected peer IP, versions) and inspection
  // after it (negotiated cipher, peer chain).
  SSL* client_ssl();
  SSL* server_ssl();

  // Runs both handshakes to completion; a side still running after `timeout` reports
  // boost::asio::error::timed_out.
  TlsHandshakeResult Handshake(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One handshake over a fresh pair.
TlsHandshakeResult HandshakeTlsPair(boost::asio::ssl::context& client, boost::asio::ssl::context& server,
                                    TlsTransport transport = TlsTransport::kTcp,
                                    const std::function<void(SSL* client)>& client_setup = {});

}  // namespace testing
}  // namespace kova
