/*
 * Accepts loopback connections and records what they send through handlers that start the next
 * accept or read themselves. Sockets and the paused_ and reading_ flags are touched only on the
 * loop thread, which public calls reach through Run. The received bytes and the connection count
 * are read from other threads, so the mutex guards them.
 */
#include "testing/metrics/line_sink.h"

#include <future>

#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>

namespace kova {
namespace testing {

using boost::asio::ip::tcp;

LineSink::LineSink() {
  work_.reset(new boost::asio::executor_work_guard<boost::asio::io_context::executor_type>(io_.get_executor()));
  thread_ = std::thread([this] { io_.run(); });
  StartListening();
}

LineSink::~LineSink() {
  // The sockets go while the loop still runs, on the thread that uses them.
  Run([this] {
    acceptor_.reset();
    socket_.reset();
  });
  work_.reset();
  io_.stop();
  thread_.join();
}

void LineSink::Run(std::function<void()> job) {
  std::promise<void> done;
  // Capturing by reference works because the caller blocks until the job is done; calling Run from
  // the loop thread would therefore deadlock.
  boost::asio::post(io_, [&] {
    job();
    done.set_value();
  });
  done.get_future().wait();
}

std::string LineSink::Received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

size_t LineSink::ReceivedSize() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_.size();
}

void LineSink::ClearReceived() {
  std::lock_guard<std::mutex> lock(mutex_);
  received_.clear();
}

size_t LineSink::Connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_;
}

void LineSink::StartListening() {
  Run([this] {
    acceptor_.reset(new tcp::acceptor(io_));
    tcp::endpoint at(boost::asio::ip::address_v4::loopback(), port_);
    acceptor_->open(at.protocol());
    acceptor_->set_option(boost::asio::socket_base::reuse_address(true));
    acceptor_->bind(at);
    acceptor_->listen();
    // The first bind uses port 0 and the system picks one; storing it makes a later StartListening
    // bind the same port.
    port_ = acceptor_->local_endpoint().port();
    Accept();
  });
}

void LineSink::StopListening() {
  Run([this] { acceptor_.reset(); });
}

void LineSink::Accept() {
  if (!acceptor_) return;
  auto socket = std::make_shared<tcp::socket>(io_);
  acceptor_->async_accept(*socket, [this, socket](const boost::system::error_code& ec) {
    if (ec) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++connections_;
    }
    socket_.reset(new tcp::socket(std::move(*socket)));
    // A read still pending on the old socket returns early without clearing this flag, so it is
    // cleared here or the new connection would never be read.
    reading_ = false;
    Read();
    Accept();
  });
}

void LineSink::Read() {
  // At most one read is pending, since all reads share chunk_. A read already pending when Pause
  // is called can still record up to 4096 bytes.
  if (!socket_ || paused_ || reading_) return;
  reading_ = true;
  tcp::socket* current = socket_.get();
  socket_->async_read_some(boost::asio::buffer(chunk_), [this, current](const boost::system::error_code& ec, size_t n) {
    if (current != socket_.get()) return;  // a replaced or closed connection
    reading_ = false;
    if (n > 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      received_.append(chunk_, n);
    }
    if (ec) {
      socket_.reset();
      return;
    }
    Read();
  });
}

void LineSink::Pause() {
  Run([this] { paused_ = true; });
}

void LineSink::Resume() {
  Run([this] {
    paused_ = false;
    Read();
  });
}

void LineSink::Close() {
  Run([this] {
    if (!socket_) return;
    boost::system::error_code ignored;
    socket_->shutdown(tcp::socket::shutdown_both, ignored);
    socket_->close(ignored);
    socket_.reset();
  });
}

void LineSink::Reset() {
  Run([this] {
    if (!socket_) return;
    boost::system::error_code ignored;
    // Must be set before close: a zero linger time makes close drop unsent data and send RST.
    socket_->set_option(boost::asio::socket_base::linger(true, 0), ignored);
    socket_->close(ignored);
    socket_.reset();
  });
}

}  // namespace testing
}  // namespace kova
