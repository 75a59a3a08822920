// Networking end to end: a net server echoes whatever it reads on a UNIX socket and on a
// loopback TCP port, and a client connection on each endpoint sends a line and reads it back.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>

#include "common/buffer.h"
#include "net/connection.h"
#include "net/connection_options.h"
#include "net/endpoint.h"
#include "net/kova_net_provider.h"
#include "net/log.h"
#include "net/net_server.h"

using kova::SharedBuffer;
using kova::net::Connection;
using boost::system::error_code;

namespace {

// Reads whatever arrives and writes it back until the peer goes away.
void Echo(const boost::shared_ptr<Connection>& connection) {
  // Each round gets its own buffer, kept alive by the lambda until the read completes. Input
  // longer than 4096 bytes is echoed over several rounds.
  boost::intrusive_ptr<SharedBuffer> buffer(new SharedBuffer());
  buffer->resize(4096);
  connection->ReadSome(buffer, [connection, buffer](const error_code& ec, size_t n) {
    // Returning without a new read ends the chain, and the references to the connection held by
    // these lambdas go with it.
    if (ec || n == 0) return;
    // Write is given no length, so the reply is sized to exactly the n bytes that arrived.
    boost::intrusive_ptr<SharedBuffer> reply(new SharedBuffer());
    reply->resize(n);
    std::memcpy(reply->data(), buffer->data(), n);
    // The next read starts only after this write has completed, which keeps the echo in order with
    // one operation pending at a time.
    connection->Write(reply, [connection](const error_code& ec, size_t) {
      if (!ec) Echo(connection);
    });
  });
}

uint16_t FreeLoopbackPort() {
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port. The probe closes on return, so the server can then
  // bind that port.
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

// Connects to `uri`, sends `line`, reads the echo; returns what came back ("" on failure).
std::string RoundTrip(kova::net::NetTransport& transport, const std::string& uri, const std::string& line) {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::string answer;
  // Sets the answer and the flag under the mutex so the waiting thread sees both together.
  // Notifying with the lock held keeps that thread from returning, and destroying cv, before
  // notify_all is done.
  auto finish = [&](const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    answer = text;
    done = true;
    cv.notify_all();
  };

  auto made = transport.NewConnection(kova::net::Endpoint(uri), kova::net::ConnectionOptions());
  if (!made.has_value()) {
    std::fprintf(stderr, "cannot make a connection to %s: %s\n", uri.c_str(), made.error_message().c_str());
    return "";
  }
  boost::shared_ptr<Connection> connection = made.get_impl();
  boost::intrusive_ptr<SharedBuffer> out(new SharedBuffer());
  out->resize(line.size());
  std::memcpy(out->data(), line.data(), line.size());
  boost::intrusive_ptr<SharedBuffer> in(new SharedBuffer());
  // The echo is as long as the line, so this buffer has room for exactly the expected answer.
  in->resize(line.size());

  connection->Connect([&, connection](const error_code& ec) {
    if (ec) return finish("");
    // The write's own result is ignored; success is judged by the read alone.
    connection->Write(out, [](const error_code&, size_t) {});
    connection->Read(in, [&, connection](const error_code& ec, size_t n) {
      finish(ec ? std::string() : std::string(reinterpret_cast<const char*>(in->data()), n));
    });
  });
  std::unique_lock<std::mutex> lock(mutex);
  // The predicate covers spurious wake-ups and an answer that arrives before the wait begins. If
  // ten seconds pass without one, answer is still empty and the caller counts a failure.
  cv.wait_for(lock, std::chrono::seconds(10), [&] { return done; });
  connection->Close(kova::net::CloseReason::ByUser);
  return answer;
}

}  // namespace

int main() {
  kova::net::library_log_level = kova::log_level::kWarning;  // keep the demo's output readable
  // The transport below is a reference obtained from the provider, so the provider is declared
  // first and destroyed last.
  kova::net::KovaNetProvider provider{kova::net::KovaNetProvider::Options()};
  kova::net::NetTransport& transport = provider.net().transport();

  // The process id keeps the socket paths of demos running at the same time apart.
  const std::string unix_uri = "unix:///tmp/kova-echo-demo-" + std::to_string(getpid()) + ".sock";
  const std::string tcp_uri = "tcp://127.0.0.1:" + std::to_string(FreeLoopbackPort());

  kova::net::NetServer server(transport);
  server.AddListeningEndpoint(kova::net::Endpoint(unix_uri), kova::net::ConnectionOptions());
  server.AddListeningEndpoint(kova::net::Endpoint(tcp_uri), kova::net::ConnectionOptions());
  server.Start([](const error_code& ec, const kova::net::Endpoint&, const boost::shared_ptr<Connection>& c) {
    // A failed accept is skipped and Keep is returned either way. Echo's callbacks hold the shared
    // pointer, so nothing here has to store the connection.
    if (!ec && c) Echo(c);
    return kova::net::AcceptAction::Keep;
  });

  int failures = 0;
  for (const std::string& uri : {unix_uri, tcp_uri}) {
    const std::string line = "hello over " + uri + "\n";
    const std::string answer = RoundTrip(transport, uri, line);
    // The line ends in a newline and so does the fallback text, which is why the format has none.
    std::printf("%s -> %s", uri.c_str(), answer == line ? answer.c_str() : "(no echo)\n");
    if (answer != line) ++failures;
  }
  server.Stop();
  return failures == 0 ? 0 : 1;
}
