// The server program of the cross-process RPC tests: serves the test protocol (EchoTestImpl) on
// every endpoint URI of its command line through a server builder on a test stack, prints
// "listening" once the server started, and runs until SIGTERM or SIGINT.
//   echo_test_server [--cert PEM --key PEM] [--trust PEM]... [--log-level N] [--endpoint-id ID]... URI...
// TLS endpoints use the certificate and key as the server identity and trust the --trust
// certificates for the clients'. Each --endpoint-id is announced to the peers as a local
// endpoint id (a gateway in front resolves "kova://ID" through it).
#include <signal.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "net/x509_certificate.h"
#include "platform/logging/logger.h"
#include "rpc/log.h"
#include "rpc/server.h"
#include "testing/net/tls_identities.h"
#include "testing/rpc/echo_test_impl.h"
#include "testing/rpc/rpc_test_stack.h"

int main(int argc, char** argv) {
  std::string cert;
  std::string key;
  std::vector<std::string> trust;
  std::vector<std::string> endpoints;
  std::vector<std::string> endpoint_ids;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--cert" || arg == "--key" || arg == "--trust" || arg == "--log-level" ||
         arg == "--endpoint-id") &&
        i + 1 < argc) {
      const std::string value = argv[++i];
      if (arg == "--log-level") {
        kova::Logger::logLevel = std::stoi(value);
        kova::rpc::library_log_level = std::stoi(value);
      }
      if (arg == "--cert") cert = value;
      if (arg == "--key") key = value;
      if (arg == "--trust") trust.push_back(value);
      if (arg == "--endpoint-id") endpoint_ids.push_back(value);
    } else {
      endpoints.push_back(arg);
    }
  }
  if (endpoints.empty()) {
    std::fprintf(stderr, "usage: %s [--cert PEM --key PEM] [--trust PEM]... [--log-level N] [--endpoint-id ID]... URI...\n", argv[0]);
    return 2;
  }
  // Signals are taken by sigwait below, on this thread only.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  try {
    kova::testing::EchoTestImpl service;
    kova::testing::RpcTestStack stack(0);
    if (!cert.empty()) {
      auto builder = kova::testing::PolicyBuilder();
      builder->UsePrivateKey(kova::net::RSAPrivateKey::FromPemFile(key));
      builder->UseCertificate(kova::net::X509Certificate::FromPemFile(cert));
      for (const auto& path : trust) builder->TrustStore_AddCertificate(kova::net::X509Certificate::FromPemFile(path));
      stack.net->security().default_server_context(boost::intrusive_ptr<kova::net::SecurityContext>(builder->release()));
    }
    kova::rpc::ServerBuilder server_builder = stack.NewServerBuilder();
    server_builder.RegisterService(&service, kova::rpc::RpcServiceOptions());
    for (const auto& endpoint : endpoints) server_builder.AddListeningEndpoint(endpoint);
    for (const auto& id : endpoint_ids) server_builder.AddLocalEndpointId(id);
    std::unique_ptr<kova::rpc::Server> server(server_builder.BuildStarted());
    std::printf("listening\n");
    std::fflush(stdout);
    int signal = 0;
    sigwait(&signals, &signal);
    server.reset();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "echo_test_server: %s\n", e.what());
    return 1;
  }
  return 0;
}
