/*
 * Lays out the addresses, certificates and optional relay of a client, gateway and server setup,
 * then runs gateway and server as outside programs whose command lines are built from that layout.
 * The constructor fixes ports, paths and URIs once, so a restarted program comes back at the same
 * place. Start brings the server up first, then the gateway, and the gateway's printed lines tell
 * the test what its upstream connection does. The wait, stop and count methods accept a program
 * that isn't running; teardown goes from the gateway back to the relay.
 */
#include "testing/rpc/gateway_topology.h"

#include <signal.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace kova {
namespace testing {
namespace {

// Apart from the slots of the CA and the other leaves (a leaf sharing its issuer's key would
// verify as self-signed).
constexpr int kGatewayKeySlot = 29;

std::string Scheme(bool tls, bool unix_socket) {
  if (unix_socket) return tls ? "ssl-unix://" : "unix://";
  return tls ? "ssl-tcp://" : "tcp://";
}

std::string Loopback(bool tls, uint16_t port) { return Scheme(tls, false) + "127.0.0.1:" + std::to_string(port); }

}  // namespace

GatewayTopology::GatewayTopology(const GatewayTopologyOptions& options)
    : options_(options), server_path_(dir_.File("server.sock")) {
  // Three different ports (the kernel may hand the same free port out twice in a row).
  std::vector<uint16_t> ports;
  while (ports.size() < 3) {
    const uint16_t port = FreeLoopbackPort();
    if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
  }
  server_port_ = ports[0];
  gateway_port_ = ports[1];
  server_uri_ = Loopback(tls(), server_port_);
  server_unix_uri_ = Scheme(tls(), true) + server_path_;
  gateway_uri_ = Loopback(tls(), gateway_port_);
  gateway_plain_uri_ = tls() ? Loopback(false, ports[2]) : gateway_uri_;
  // The relay copies bytes without reading them, so with TLS the gateway still speaks ssl-unix and
  // its handshake is with the server behind the relay.
  upstream_uri_ = options_.relay ? Scheme(tls(), true) + dir_.File("relay.sock") : server_uri_;
  if (tls()) {
    peers_.reset(new CaIssuedPeers(CaIssuedPair()));
    CertOptions gateway = PeerOptions();
    gateway.common_name = "gateway";
    gateway.key_slot = kGatewayKeySlot;
    gateway_leaf_.reset(new TestCert(CertFactory::Issued(gateway, peers_->ca)));
    peers_->ca.WriteCertPem(dir_.File("ca.pem"));
    peers_->server.WriteCertPem(dir_.File("server.pem"));
    peers_->server.WriteKeyPem(dir_.File("server.key"));
    // Certificate only: the client is the test process and uses its key from peers_, while the
    // programs just need the leaf to trust.
    peers_->client.WriteCertPem(dir_.File("client.pem"));
    gateway_leaf_->WriteCertPem(dir_.File("gateway.pem"));
    gateway_leaf_->WriteKeyPem(dir_.File("gateway.key"));
  }
  // The relay connects to server_path_ only when it accepts the gateway, so it can listen before
  // the server exists.
  if (options_.relay) relay_.reset(new ByteRelay(dir_.File("relay.sock"), server_path_));
}

GatewayTopology::~GatewayTopology() {
  gateway_.reset();
  server_.reset();
  relay_.reset();
}

// Each wait gets the full timeout, not a share: three in StartServer, two in StartGateway and one
// here, so 20 s can add up to 120 s.
bool GatewayTopology::Start(std::chrono::milliseconds timeout) {
  return StartServer(timeout) && StartGateway(timeout) && WaitUpstreamConnected(1, timeout);
}

bool GatewayTopology::StartServer(std::chrono::milliseconds timeout) {
  // Drops the old program before the new one is created; reset(new ...) alone would start the new
  // one first, while the old still held the port and socket path.
  server_.reset();
  std::vector<std::string> argv = {options_.server_program, "--endpoint-id", options_.server_endpoint_id};
  if (options_.server_log_level > 0) {
    argv.insert(argv.end(), {"--log-level", std::to_string(options_.server_log_level)});
  }
  if (tls()) {
    argv.insert(argv.end(), {"--cert", dir_.File("server.pem"), "--key", dir_.File("server.key"), "--trust",
                             dir_.File("ca.pem"), "--trust", dir_.File("gateway.pem"), "--trust",
                             dir_.File("client.pem")});
  }
  argv.insert(argv.end(), {server_uri_, server_unix_uri_});
  server_.reset(new OutsideProgram(argv));
  return server_->WaitForOutput("listening", timeout) && server_->WaitForTcpListen(server_port_, timeout) &&
         server_->WaitForUnixSocket(server_path_, timeout);
}

bool GatewayTopology::StartGateway(std::chrono::milliseconds timeout) {
  gateway_.reset();
  std::vector<std::string> argv = {options_.gateway_program, "--endpoint-id", options_.gateway_endpoint_id,
                                   "--upstream", upstream_uri_, "--listen", gateway_uri_};
  // For plain TCP gateway_plain_uri_ equals gateway_uri_, so a second --listen would ask for the
  // same port twice.
  if (tls()) argv.insert(argv.end(), {"--listen", gateway_plain_uri_});
  if (options_.insert_thumbprint) argv.push_back("--insert-thumbprint");
  if (options_.gateway_log_level > 0) {
    argv.insert(argv.end(), {"--log-level", std::to_string(options_.gateway_log_level)});
  }
  if (tls()) {
    // Its server leaf towards clients, its own leaf towards the server.
    argv.insert(argv.end(), {"--cert", dir_.File("server.pem"), "--key", dir_.File("server.key"), "--client-cert",
                             dir_.File("gateway.pem"), "--client-key", dir_.File("gateway.key"), "--trust",
                             dir_.File("ca.pem"), "--trust", dir_.File("client.pem")});
  }
  gateway_.reset(new OutsideProgram(argv));
  return gateway_->WaitForOutput("listening", timeout) && gateway_->WaitForTcpListen(gateway_port_, timeout);
}

void GatewayTopology::KillServer() {
  if (!server_) return;
  ::kill(server_->pid(), SIGKILL);
  server_->WaitForExit();
  server_.reset();
}

bool GatewayTopology::WaitUpstreamConnected(int n, std::chrono::milliseconds timeout) {
  // The trailing newline ends the number: without it, waiting for 1 would also match "upstream
  // connected 10".
  return gateway_ && gateway_->WaitForOutput("upstream connected " + std::to_string(n) + "\n", timeout);
}

bool GatewayTopology::WaitUpstreamClosed(int n, std::chrono::milliseconds timeout) {
  return gateway_ && gateway_->WaitForOutput("upstream closed " + std::to_string(n) + "\n", timeout);
}

std::string GatewayTopology::StopPrograms() {
  std::string output;
  if (gateway_) {
    // Output is read after Stop so that it includes what the program wrote while shutting down.
    gateway_->Stop();
    output += "gateway:\n" + gateway_->Output();
    gateway_.reset();
  }
  if (server_) {
    server_->Stop();
    output += "server:\n" + server_->Output();
    server_.reset();
  }
  return output;
}

// Counts matches that don't overlap: "aa" occurs twice in "aaaa". Empty text returns 0 early,
// since find would match it at the same position forever.
size_t GatewayTopology::CountGatewayOutput(const std::string& text) const {
  if (!gateway_ || text.empty()) return 0;
  const std::string output = gateway_->Output();
  size_t count = 0;
  for (size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + text.size())) ++count;
  return count;
}

void GatewayTopology::ConfigureClient(ProviderStack& client, bool certificate) const {
  if (!tls()) return;
  auto builder = certificate ? IdentityBuilder(peers_->client) : PolicyBuilder();
  builder->TrustStore_AddCertificate(ToX509Certificate(peers_->ca));
  client.net->security().default_client_context(boost::intrusive_ptr<net::SecurityContext>(builder->release()));
}

std::string GatewayTopology::ClientThumbprint() const {
  if (!tls()) return std::string();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (X509_digest(peers_->client.cert(), EVP_sha256(), digest, &size) != 1) return std::string();
  std::string hex;
  char byte[3];
  for (unsigned int i = 0; i < size; ++i) {
    // Two digits per byte keep leading zeros (0x0a gives "0a"), so the 32-byte digest becomes 64
    // characters; byte[3] holds the two digits and the terminator.
    std::snprintf(byte, sizeof(byte), "%02x", digest[i]);
    hex += byte;
  }
  return hex;
}

}  // namespace testing
}  // namespace kova
