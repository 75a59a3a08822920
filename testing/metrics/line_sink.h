// Test helper: LineSink, a loopback TCP receiver on a free port that records every byte it is
// sent, one connection at a time. It can pause reading (so a sender's write stays in flight
// once the socket buffers fill), close the connection cleanly or reset it (SO_LINGER 0), and
// stop and start listening again on the same port. Its own thread runs its event loop.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace kova {
namespace testing {

class LineSink {
 public:
  LineSink();  // listening on 127.0.0.1 at a free port
  ~LineSink();
  LineSink(const LineSink&) = delete;
  LineSink& operator=(const LineSink&) = delete;

  uint16_t port() const { return port_; }
  std::string endpoint() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

  std::string Received() const;
  size_t ReceivedSize() const;  // without copying what was received
  void ClearReceived();         // forgets what was received so far
  size_t Connections() const;  // accepted so far

  void Pause();   // stop reading the current connection
  void Resume();  // read again
  void Close();   // orderly close of the current connection; accepting goes on
  void Reset();   // abortive close (RST) of the current connection; accepting goes on
  void StopListening();   // no more connections are accepted (the port is free)
  void StartListening();  // listen again on the same port

 private:
  void Accept();
  void Read();
  void Run(std::function<void()> job);  // on the sink's thread, waiting for it

  boost::asio::io_context io_;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  std::unique_ptr<boost::asio::ip::tcp::socket> socket_;
  uint16_t port_ = 0;
  bool paused_ = false;
  bool reading_ = false;
  char chunk_[4096];
  mutable std::mutex mutex_;
  std::string received_;
  size_t connections_ = 0;
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread thread_;
};

}  // namespace testing
}  // namespace kova
