/*
 * Sends back whatever bytes a client writes, over loopback TCP or a Unix socket. Each constructor
 * opens one acceptor, whose Accept handler starts an EchoLoop for the new connection and then
 * waits for the next one. The accept handlers use State through a raw pointer, so the destructor
 * closes the sockets and drains the loop before State goes.
 */
#include "testing/net/echo_server.h"

#include <unistd.h>

#include <atomic>
#include <list>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

namespace kova {
namespace testing {

namespace {

// One buffer serves both directions, so the next read starts only after the whole write is done.
// The handlers' shared pointers keep socket and buffer alive; after an error or end of stream
// nothing new starts, and releasing the last pointer closes the socket.
template <class Socket>
void EchoLoop(const std::shared_ptr<Socket>& socket, const std::shared_ptr<std::vector<char>>& buffer) {
  socket->async_read_some(boost::asio::buffer(*buffer), [socket, buffer](const boost::system::error_code& ec, size_t n) {
    if (ec) return;
    boost::asio::async_write(*socket, boost::asio::buffer(buffer->data(), n),
                             [socket, buffer](const boost::system::error_code& ec, size_t) {
                               if (!ec) EchoLoop(socket, buffer);
                             });
  });
}

}  // namespace

struct EchoServer::State {
  explicit State(boost::asio::io_context& io) : tcp(io), unix(io) {}
  boost::asio::ip::tcp::acceptor tcp;
  boost::asio::local::stream_protocol::acceptor unix;
  std::list<std::weak_ptr<boost::asio::ip::tcp::socket>> tcp_peers;
  std::list<std::weak_ptr<boost::asio::local::stream_protocol::socket>> unix_peers;
  std::atomic<size_t> accepted{0};

  template <class Acceptor, class Peers>
  void Accept(Acceptor& acceptor, Peers& peers) {
    using Socket = typename Acceptor::protocol_type::socket;
    auto socket = std::make_shared<Socket>(acceptor.get_executor());
    acceptor.async_accept(*socket, [this, &acceptor, &peers, socket](const boost::system::error_code& ec) {
      if (ec) return;  // closed at destruction
      // Counted before the first read, so a client that has received an echo is already included.
      ++accepted;
      peers.push_back(socket);
      EchoLoop(socket, std::make_shared<std::vector<char>>(64 * 1024));
      Accept(acceptor, peers);
    });
  }

  void CloseAll() {
    boost::system::error_code ignored;
    tcp.close(ignored);
    unix.close(ignored);
    for (auto& p : tcp_peers) {
      if (auto s = p.lock()) s->close(ignored);
    }
    for (auto& p : unix_peers) {
      if (auto s = p.lock()) s->close(ignored);
    }
  }
};

EchoServer::EchoServer() : state_(std::make_shared<State>(loop_.io())) {
  port_ = loop_.Run([this] {
    // Port 0 lets the system pick a free port, read back below once bound.
    boost::asio::ip::tcp::endpoint at(boost::asio::ip::make_address("127.0.0.1"), 0);
    state_->tcp.open(at.protocol());
    state_->tcp.set_option(boost::asio::socket_base::reuse_address(true));
    state_->tcp.bind(at);
    state_->tcp.listen();
    state_->Accept(state_->tcp, state_->tcp_peers);
    return state_->tcp.local_endpoint().port();
  });
}

// A leftover socket file would make bind fail, so it is removed first.
EchoServer::EchoServer(const std::string& path) : state_(std::make_shared<State>(loop_.io())), path_(path) {
  ::unlink(path.c_str());
  loop_.Run([this] {
    boost::asio::local::stream_protocol::endpoint at(path_);
    state_->unix.open(at.protocol());
    state_->unix.bind(at);
    state_->unix.listen();
    state_->Accept(state_->unix, state_->unix_peers);
  });
}

EchoServer::~EchoServer() {
  // Closing cancels pending operations; their handlers see an error and start nothing new, which
  // lets the loop run out of work.
  loop_.Run([this] { state_->CloseAll(); });
  loop_.Drain();
  if (!path_.empty()) ::unlink(path_.c_str());
}

size_t EchoServer::accepted() const { return state_->accepted.load(); }

}  // namespace testing
}  // namespace kova
