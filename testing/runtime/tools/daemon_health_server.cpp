// The server program of the daemon health tests: a runtime provider serving the health service
// on every endpoint URI of its command line, printing "listening" once the server started, and
// running on this thread until SIGTERM or SIGINT stops the provider.
//   daemon_health_server [--empty-version] [--second-service] [--log-level N] URI...
// The version record is 4.2.1 build 77 ("4.2.1-77"), or empty with --empty-version;
// --second-service registers a second health service object, which the registry refuses.
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "common/log.h"
#include "platform/logging/logger.h"
#include "rpc/log.h"
#include "rpc/server.h"
#include "runtime/asio_kova_provider.h"
#include "runtime/daemon_health_service.h"

int main(int argc, char** argv) {
  bool empty_version = false;
  bool second_service = false;
  std::vector<std::string> endpoints;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--empty-version") {
      empty_version = true;
    } else if (arg == "--second-service") {
      second_service = true;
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
    std::printf("listening\n");
    std::fflush(stdout);
    provider.Run(1);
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
