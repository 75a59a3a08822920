// The gateway program of the three-process RPC tests: a process built only from the RPC
// provider, with forwarding on, listening on its URIs and keeping one connection to its
// upstream server through a connection manager (reconnecting with short back-offs).
//   gateway_node [--cert PEM --key PEM] [--client-cert PEM --client-key PEM] [--trust PEM]...
//                [--insert-thumbprint] [--endpoint-id ID]... [--log-level N]
//                --upstream URI --listen URI...
// The --cert identity serves TLS listeners (trusting the --trust certificates for clients'
// certificates, which stay optional); the --client-cert identity is presented upstream.
// Prints "listening" once its listeners are up, then "upstream connected N" and "upstream
// closed N" for the Nth connect and close of the upstream connection; runs until SIGTERM/SIGINT.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "net/x509_certificate.h"
#include "platform/logging/logger.h"
#include "rpc/connection_manager.h"
#include "rpc/log.h"
#include "rpc/proxy_log.h"
#include "rpc/server.h"
#include "testing/net/tls_identities.h"
#include "testing/rpc/provider_stack.h"

namespace {

struct Arguments {
  std::string cert, key, client_cert, client_key, upstream;
  std::vector<std::string> trust, listen, endpoint_ids;
  bool insert_thumbprint = false;
};

void Print(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

boost::intrusive_ptr<kova::net::SecurityContext> Identity(const std::string& cert, const std::string& key,
                                                          const std::vector<std::string>& trust) {
  auto builder = kova::testing::PolicyBuilder();
  if (!cert.empty()) {
    builder->UsePrivateKey(kova::net::RSAPrivateKey::FromPemFile(key));
    builder->UseCertificate(kova::net::X509Certificate::FromPemFile(cert));
  }
  for (const auto& path : trust) builder->TrustStore_AddCertificate(kova::net::X509Certificate::FromPemFile(path));
  return boost::intrusive_ptr<kova::net::SecurityContext>(builder->release());
}

}  // namespace

int main(int argc, char** argv) {
  Arguments args;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--insert-thumbprint") {
      args.insert_thumbprint = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "gateway_node: %s needs a value\n", arg.c_str());
      return 2;
    }
    const std::string value = argv[++i];
    if (arg == "--cert") args.cert = value;
    else if (arg == "--key") args.key = value;
    else if (arg == "--client-cert") args.client_cert = value;
    else if (arg == "--client-key") args.client_key = value;
    else if (arg == "--trust") args.trust.push_back(value);
    else if (arg == "--upstream") args.upstream = value;
    else if (arg == "--listen") args.listen.push_back(value);
    else if (arg == "--endpoint-id") args.endpoint_ids.push_back(value);
    else if (arg == "--log-level") {
      kova::Logger::logLevel = std::stoi(value);
      kova::rpc::library_log_level = std::stoi(value);
      kova::proxy::library_log_level = std::stoi(value);
    } else {
      std::fprintf(stderr, "gateway_node: unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  if (args.upstream.empty() || args.listen.empty()) {
    std::fprintf(stderr, "usage: %s [options] --upstream URI --listen URI...\n", argv[0]);
    return 2;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  try {
    boost::property_tree::ptree config;
    config.put("rpc.forwarding.insert_src_cert_thumbprint", args.insert_thumbprint);
    kova::testing::ProviderStack stack(config);
    if (!args.cert.empty()) stack.net->security().default_server_context(Identity(args.cert, args.key, args.trust));
    if (!args.trust.empty() || !args.client_cert.empty()) {
      stack.net->security().default_client_context(Identity(args.client_cert, args.client_key, args.trust));
    }
    stack.provider->rpc_transport().EnableForwarding();
    kova::rpc::ServerBuilder builder = stack.provider->NewServerBuilder();
    for (const auto& uri : args.listen) builder.AddListeningEndpoint(uri);
    for (const auto& id : args.endpoint_ids) builder.AddLocalEndpointId(id);
    std::unique_ptr<kova::rpc::Server> server(builder.BuildStarted());
    Print("listening");

    std::atomic<int> connects{0};
    std::atomic<int> closes{0};
    kova::rpc::ConnectionParams params;
    // Short back-offs: the tests restart the upstream server and wait for the gateway.
    params.retry_policy = kova::RetryPolicy(std::chrono::milliseconds(50), std::chrono::milliseconds(200), 2.0,
                                            kova::RetryPolicy::kUnlimited);
    params.reconnect_policy = kova::rpc::ReconnectPolicy(
        kova::rpc::ReconnectPolicy::RECONNECT,
        kova::RetryPolicy(std::chrono::milliseconds(50), std::chrono::milliseconds(200), 2.0,
                          kova::RetryPolicy::kUnlimited));
    params.connect_cb = [&connects](const kova::rpc::ConnectionInfo&) {
      Print("upstream connected " + std::to_string(++connects));
    };
    params.close_cb = [&closes](kova::net::Endpoint, kova::rpc::CloseReason) {
      Print("upstream closed " + std::to_string(++closes));
    };
    {
      kova::rpc::ConnectionManager manager(*stack.provider);
      manager.RequestConnection(kova::net::Endpoint(args.upstream), params);
      int signal = 0;
      sigwait(&signals, &signal);
    }
    server.reset();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "gateway_node: %s\n", e.what());
    return 1;
  }
  return 0;
}
