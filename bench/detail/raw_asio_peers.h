// Raw asio peers that benchmarks put on the far end of a connection, the same for the variant
// under test and its raw-asio baseline: a loopback TCP or UNIX listener, a reader that drains
// a bulk transfer and an echo of fixed-size messages.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace kova {
namespace bench {

inline std::string TcpUri(uint16_t port) { return "tcp://127.0.0.1:" + std::to_string(port); }

// A listening acceptor on a fresh loopback port or UNIX path, with the URI to reach it.
template <class Proto>
struct Listener;

template <>
struct Listener<boost::asio::ip::tcp> {
  using tcp = boost::asio::ip::tcp;
  explicit Listener(boost::asio::io_context& io) : acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {}
  std::string Uri() const { return TcpUri(acceptor.local_endpoint().port()); }
  tcp::endpoint Address() const { return acceptor.local_endpoint(); }
  tcp::acceptor acceptor;
};

template <>
struct Listener<boost::asio::local::stream_protocol> {
  using stream_protocol = boost::asio::local::stream_protocol;
  explicit Listener(boost::asio::io_context& io) : path(MakePath()), acceptor(io, stream_protocol::endpoint(path)) {}
  ~Listener() { ::unlink(path.c_str()); }
  static std::string MakePath() {
    static int n = 0;
    std::string p = "/tmp/kova-bench-" + std::to_string(::getpid()) + "-" + std::to_string(n++) + ".sock";
    ::unlink(p.c_str());
    return p;
  }
  std::string Uri() const { return "unix://" + path; }
  stream_protocol::endpoint Address() const { return stream_protocol::endpoint(path); }
  std::string path;
  stream_protocol::acceptor acceptor;
};

// Reads everything it gets into a buffer of `buffer_size` bytes and signals once `expected`
// bytes have arrived. Stops quietly on an error.
template <class Socket>
struct Drain {
  Drain(Socket& s, size_t buffer_size) : socket(s), buffer(buffer_size) {}
  void Start(size_t bytes, std::promise<void>* signal) {
    expected = bytes;
    got = 0;
    done = signal;
    Read();
  }
  void Read() {
    socket.async_read_some(boost::asio::buffer(buffer), [this](const boost::system::error_code& ec, size_t n) {
      if (ec) return;
      got += n;
      if (got >= expected) {
        done->set_value();
        return;
      }
      Read();
    });
  }
  Socket& socket;
  std::vector<uint8_t> buffer;
  size_t expected = 0;
  size_t got = 0;
  std::promise<void>* done = nullptr;
};

// Echoes messages of a fixed size back, one at a time, until an error.
template <class Socket>
struct Echo {
  Echo(Socket& s, size_t size) : socket(s), buffer(size) {}
  void Start() {
    boost::asio::async_read(socket, boost::asio::buffer(buffer), [this](const boost::system::error_code& ec, size_t) {
      if (ec) return;
      boost::asio::async_write(socket, boost::asio::buffer(buffer), [this](const boost::system::error_code& ec2, size_t) {
        if (!ec2) Start();
      });
    });
  }
  Socket& socket;
  std::vector<uint8_t> buffer;
};

}  // namespace bench
}  // namespace kova
