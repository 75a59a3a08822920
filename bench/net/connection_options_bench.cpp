// SetSocketOpts with no-delay, keep-alive, its three tunables and linger on a freshly opened TCP
// socket, against the same six setsockopt calls on a raw descriptor.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/connection_options.h"

namespace {

kova::net::ConnectionOptions Options() {
  kova::net::ConnectionOptions o;
  o.nodelay = true;
  o.keepalive = true;
  o.keepalive_idle = 30;
  o.keepalive_count = 4;
  o.keepalive_interval = 5;
  o.linger = 7;
  return o;
}

void BM_SetSocketOpts(benchmark::State& state) {
  boost::asio::io_context io;
  const kova::net::ConnectionOptions options = Options();
  for (auto _ : state) {
    boost::asio::ip::tcp::socket socket(io);
    socket.open(boost::asio::ip::tcp::v4());
    kova::net::SetSocketOpts(options, socket);
  }
}
BENCHMARK(BM_SetSocketOpts);

// The socket is opened (and closed) the same way as above, so only the option calls differ.
void BM_RawSetsockopt(benchmark::State& state) {
  boost::asio::io_context io;
  for (auto _ : state) {
    boost::asio::ip::tcp::socket socket(io);
    socket.open(boost::asio::ip::tcp::v4());
    const int fd = socket.native_handle();
    int one = 1, idle = 30, count = 4, interval = 5;
    struct ::linger l = {1, 7};
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
}
BENCHMARK(BM_RawSetsockopt);

}  // namespace

BENCHMARK_MAIN();
