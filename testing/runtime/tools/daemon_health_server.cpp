// The server program of the daemon health tests: a runtime provider serving the health service
// on every endpoint URI of its command line, printing "listening" once the server started, and
// running on this thread until SIGTERM or SIGINT stops the provider.
//   daemon_health_server [--empty-version] [--second-service] [--raw-echo SIZE]... [--log-level N] URI...
// The version record is 4.2.1 build 77 ("4.2.1-77"), or empty with --empty-version;
// --second-service registers a second health service object, which the registry refuses;
// --raw-echo SIZE also echoes messages of SIZE bytes on a plain loopback TCP port (the
// benchmarks' baseline), printed as "raw SIZE PORT" before "listening".
#include <cstdio>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "bench/detail/raw_asio_peers.h"
#include "common/log.h"
#include "platform/logging/logger.h"
#include "rpc/log.h"
#include "rpc/server.h"
#include "runtime/asio_kova_provider.h"
#include "runtime/daemon_health_service.h"

namespace {

struct RawEcho {
  using Socket = boost::asio::ip::tcp::socket;
  RawEcho(boost::asio::io_context& io, size_t size) : io(io), size(size), listener(io) {}
  void Accept() {
    sockets.emplace_back(new Socket(io));
    Socket& socket = *sockets.back();
    listener.acceptor.async_accept(socket, [this, &socket](const boost::system::error_code& error) {
      if (error) return;
      socket.set_option(boost::asio::ip::tcp::no_delay(true));
      echoes.emplace_back(new kova::bench::Echo<Socket>(socket, size));
      echoes.back()->Start();
      Accept();
    });
  }
  boost::asio::io_context& io;
  const size_t size;
  kova::bench::Listener<boost::asio::ip::tcp> listener;
  std::vector<std::unique_ptr<Socket>> sockets;
  std::vector<std::unique_ptr<kova::bench::Echo<Socket>>> echoes;
};

}  // namespace

int main(int argc, char** argv) {
  bool empty_version = false;
  bool second_service = false;
  std::vector<std::string> endpoints;
  std::vector<size_t> raw_sizes;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--empty-version") {
      empty_version = true;
    } else if (arg == "--second-service") {
      second_service = true;
    } else if (arg == "--raw-echo" && i + 1 < argc) {
      raw_sizes.push_back(std::stoul(argv[++i]));
    } else if (arg == "--log-level" && i + 1 < argc) {
      const int level = std::stoi(argv[++i]);
      kova::Logger::logLevel = level;
      kova::rpc::library_log_level = level;
      kova::core::library_log_level = level;
    } else {
      endpoints.push_back(arg);
    }
  }
  if (endpoints.empty()) {
    std::fprintf(stderr, "usage: %s [--empty-version] [--second-service] [--log-level N] URI...\n", argv[0]);
    return 2;
  }
  try {
    ostrim::kova::ProductVersionMsg version;
    if (!empty_version) {
      version.set_major(4);
      version.set_minor(2);
      version.set_patch(1);
      version.set_build(77);
      version.set_text("4.2.1-77");
    }
    kova::AsioKovaProvider provider(boost::property_tree::ptree(), "daemon-health-server");
    kova::DaemonHealthService service(version);
    kova::DaemonHealthService second(ostrim::kova::ProductVersionMsg{});
    kova::rpc::ServerBuilder builder = provider.rpc().NewServerBuilder();
    builder.RegisterService(&service, kova::rpc::RpcServiceOptions());
    for (const auto& endpoint : endpoints) builder.AddListeningEndpoint(endpoint);
    std::unique_ptr<kova::rpc::Server> server(builder.BuildStarted());
    std::unique_ptr<kova::rpc::Server> refused;
    if (second_service) {
      refused.reset(provider.rpc().NewServerBuilder().RegisterService(&second, kova::rpc::RpcServiceOptions()).BuildStarted());
    }
    // The raw echoes run on a loop of their own, beside the provider; each accepts any number
    // of clients, one echo each.
    boost::asio::io_context raw_io;
    std::vector<std::unique_ptr<RawEcho>> raw_echoes;
    for (size_t size : raw_sizes) {
      raw_echoes.emplace_back(new RawEcho(raw_io, size));
      raw_echoes.back()->Accept();
      std::printf("raw %zu %u\n", size, static_cast<unsigned>(raw_echoes.back()->listener.acceptor.local_endpoint().port()));
    }
    std::thread raw_loop([&raw_io] { raw_io.run(); });
    std::printf("listening\n");
    std::fflush(stdout);
    provider.Run(1);
    raw_io.stop();
    raw_loop.join();
    refused.reset();
    server.reset();
    std::printf("stopped\n");
    std::fflush(stdout);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "daemon_health_server: %s\n", e.what());
    return 1;
  }
  return 0;
}
