// Shared pieces of the TLS socket and proxy tests: identities written as PEM files for the
// openssl programs, contexts of ours, a loop with its timer factory, and completions that
// count how often they were called.
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/optional.hpp>
#include <boost/system/error_code.hpp>
#include <gtest/gtest.h>

#include "common/timer.h"
#include "net/log.h"
#include "net/tls_stream_socket.h"
#include "testing/log_capture.h"
#include "testing/loop_thread.h"
#include "testing/net/cert_factory.h"
#include "testing/net/tls_identities.h"
#include "testing/outside_program.h"
#include "testing/temp_dir.h"

namespace kova {
namespace net {
namespace tls_test {

using namespace std::chrono_literals;
using error_code = boost::system::error_code;
using ContextPtr = boost::intrusive_ptr<SecurityContext>;
using TlsTcpSocket = StreamSocketImpl<ssl_protocol<boost::asio::ip::tcp>>;
using TlsUnixSocket = StreamSocketImpl<ssl_protocol<boost::asio::local::stream_protocol>>;
using ProxySocket = StreamSocketImpl<ssl_protocol<proxy_protocol<boost::asio::ip::tcp>>>;
using TlsTcpAcceptor = StreamAcceptorImpl<ssl_protocol<boost::asio::ip::tcp>>;
using TlsUnixAcceptor = StreamAcceptorImpl<ssl_protocol<boost::asio::local::stream_protocol>>;

// Every result a completion handler was given, in order.
class Results {
 public:
  boost::function<void(const error_code&)> Handler() {
    return [this](const error_code& ec) {
      std::lock_guard<std::mutex> lock(mutex_);
      results_.push_back(ec);
      cv_.notify_all();
    };
  }
  // The first result; a failure and a default code when none came within `timeout`.
  error_code First(std::chrono::milliseconds timeout = 15s) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [this] { return !results_.empty(); })) {
      ADD_FAILURE() << "no completion within the time allowed";
      return error_code();
    }
    return results_.front();
  }
  size_t Count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return results_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<error_code> results_;
};

inline std::string TcpUri(const std::string& scheme, uint16_t port) {
  return scheme + "://127.0.0.1:" + std::to_string(port);
}

class TlsFixture : public ::testing::Test {
 protected:
  TlsFixture() : timers(loop.io()) {
    peers.ca.WriteCertPem(dir.File("ca.pem"));
    peers.server.WriteCertPem(dir.File("srv.pem"));
    peers.server.WriteKeyPem(dir.File("srv.key"));
    peers.client.WriteCertPem(dir.File("cli.pem"));
    peers.client.WriteKeyPem(dir.File("cli.key"));
  }

  // A context with `identity` that trusts the test CA.
  ContextPtr Context(const kova::testing::TestCert& identity) {
    return kova::testing::IdentityBuilder(identity)
        ->TrustStore_AddCertificate(kova::testing::ToX509Certificate(peers.ca))
        .release();
  }
  ContextPtr ClientContext() { return Context(peers.client); }
  ContextPtr ServerContext() { return Context(peers.server); }

  // openssl s_server on a free loopback port with the test server identity, asking for a client
  // certificate, with `extra` arguments; waits until it listens.
  std::unique_ptr<kova::testing::OutsideProgram> SServer(uint16_t& port, std::vector<std::string> extra = {},
                                                         const std::string& cert = "srv.pem",
                                                         const std::string& key = "srv.key") {
    port = kova::testing::FreeLoopbackPort();
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                     "-cert", dir.File(cert), "-key", dir.File(key),
                                     "-CAfile", dir.File("ca.pem"), "-Verify", "1"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto program = std::make_unique<kova::testing::OutsideProgram>(argv);
    EXPECT_TRUE(program->WaitForTcpListen(port)) << program->Output();
    return program;
  }

  template <class S, class... A>
  boost::shared_ptr<S> Make(const std::string& uri, bool accepted, const ContextPtr& context, A&&... a) {
    return boost::make_shared<S>(next_id++, Endpoint(uri), std::forward<A>(a)..., accepted, loop.io(), context,
                                 timers);
  }

  // Declared first, so that they go only after the loop's thread has ended: its completions log.
  kova::testing::LogCapture capture;
  kova::testing::ScopedLogLevel net_level{library_log_level, log_level::kTrace};
  kova::testing::TempDir dir;
  kova::testing::CaIssuedPeers peers{kova::testing::CaIssuedPair()};
  kova::testing::LoopThread loop;
  AsioTimerFactory timers;
  uint32_t next_id = 1;
};

// Waits until the socket's state is `state`.
template <class S>
bool WaitForState(const boost::shared_ptr<S>& s, typename S::State state, std::chrono::milliseconds timeout = 10s) {
  return kova::testing::WaitUntil([&] { return s->get_state() == state; }, timeout);
}

}  // namespace tls_test
}  // namespace net
}  // namespace kova
