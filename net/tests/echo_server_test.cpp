/*
 * Sends 8 MiB through the echo server over TCP and then over a Unix socket and expects the same
 * bytes back. Each server lives in its own scope, so its destructor has run before the socket file
 * is looked for.
 */
#include "testing/net/echo_server.h"

#include <unistd.h>

#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace kova {
namespace testing {
namespace {

// Writes `size` bytes from one thread while another reads the echo: nothing may stall however
// much is in flight.
template <class Socket>
void RoundTrip(Socket& socket, size_t size) {
  std::vector<char> out(size), in(size);
  // The shift term moves the pattern every 512 bytes: i * 31 alone repeats after 256, but here
  // byte 0 gives 0 and byte 512 gives 1, so a lost or swapped block shows.
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>(i * 31 + (i >> 9));
  std::thread writer([&] { boost::asio::write(socket, boost::asio::buffer(out)); });
  boost::asio::read(socket, boost::asio::buffer(in));
  writer.join();
  EXPECT_EQ(in, out);
}

TEST(EchoServerTest, EchoesManyMebibytesOverTcpAndUnix) {
  boost::asio::io_context io;
  {
    EchoServer server;
    ASSERT_NE(server.port(), 0);
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
    RoundTrip(socket, 8 << 20);
    EXPECT_EQ(server.accepted(), 1u);
  }
  TempDir dir;
  const std::string path = dir.File("echo.sock");
  {
    EchoServer server(path);
    boost::asio::local::stream_protocol::socket socket(io);
    socket.connect(boost::asio::local::stream_protocol::endpoint(path));
    RoundTrip(socket, 8 << 20);
  }
  EXPECT_NE(::access(path.c_str(), F_OK), 0);  // removed with the server
}

}  // namespace
}  // namespace testing
}  // namespace kova
