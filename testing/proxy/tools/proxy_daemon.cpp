// The daemon program of the proxy's end-to-end tests: a runtime provider with either a proxy
// frontend or a proxy backend, printing "listening" once it serves and running until SIGTERM or
// SIGINT stops the provider.
//   proxy_daemon [--log-level N] frontend LISTEN_URI PROXY_URI
//   proxy_daemon [--log-level N] backend TARGET_URI RPC_LISTEN_URI...
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "common/log.h"
#include "platform/logging/logger.h"
#include "proxy/proxy_backend.h"
#include "proxy/proxy_frontend.h"
#include "rpc/log.h"
#include "rpc/proxy_log.h"
#include "rpc/server.h"
#include "rpc/server_builder.h"
#include "runtime/asio_kova_provider.h"

// Sorts the arguments into log level and positional words, builds one side of the proxy on a
// provider, then blocks in the provider's loop. Exit status is 2 for wrong usage, 1 for an
// exception during set-up or running, and 0 after a normal stop.
int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // The option may stand anywhere among the arguments. Without a value after it, it counts as a
    // positional word.
    if (arg == "--log-level" && i + 1 < argc) {
      const int level = std::stoi(argv[++i]);
      // The libraries hold separate log levels, so the one number is copied into all four.
      kova::Logger::logLevel = level;
      kova::rpc::library_log_level = level;
      kova::proxy::library_log_level = level;
      kova::core::library_log_level = level;
    } else {
      args.push_back(arg);
    }
  }
  // The mode word counts too: a frontend takes exactly two URIs, a backend its target and at least
  // one listening URI.
  const bool frontend = args.size() == 3 && args[0] == "frontend";
  const bool backend = args.size() >= 3 && args[0] == "backend";
  if (!frontend && !backend) {
    std::fprintf(stderr, "usage: %s [--log-level N] frontend LISTEN PROXY | backend TARGET RPC_LISTEN...\n", argv[0]);
    return 2;
  }
  try {
    kova::AsioKovaProvider provider(boost::property_tree::ptree(), "proxy-daemon");
    std::unique_ptr<kova::proxy::ProxyFrontend> front;
    std::unique_ptr<kova::proxy::ProxyBackend> back;
    std::unique_ptr<kova::rpc::Server> listener;
    if (frontend) {
      front.reset(new kova::proxy::ProxyFrontend(provider));
      front->Start(kova::net::Endpoint(args[1]), kova::net::Endpoint(args[2]));
    } else {
      kova::proxy::ProxyBackend::Options options;
      options.endpoint = kova::net::Endpoint(args[1]);
      back.reset(new kova::proxy::ProxyBackend(provider, options));
      kova::rpc::ServerBuilder builder = provider.rpc().NewServerBuilder();
      // Listening URIs start at index 2, after the mode word and the target.
      for (size_t i = 2; i < args.size(); ++i) builder.AddListeningEndpoint(args[i]);
      listener.reset(builder.BuildStarted());
    }
    std::printf("listening\n");
    // Stdout is fully buffered when it is a pipe, so without the flush a waiting test would not
    // see the line while the daemon runs.
    std::fflush(stdout);
    provider.Run(1);
    // The proxy objects and the listener go while the provider still exists, and before "stopped"
    // is printed. Leaving it to scope exit would destroy the listener first.
    front.reset();
    back.reset();
    listener.reset();
    std::printf("stopped\n");
    std::fflush(stdout);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "proxy_daemon: %s\n", e.what());
    return 1;
  }
  return 0;
}
