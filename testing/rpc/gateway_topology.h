// Test helper: the three-process gateway topology. The server program (the echo test server,
// announcing an endpoint id) and the gateway program (forwarding on, keeping its upstream
// connection through a connection manager) run as outside programs; the test process is the
// client, a ProviderStack configured by ConfigureClient. Plain TCP or TLS on every leg; the
// gateway may reach the server through an in-process ByteRelay (a UNIX leg), which the test
// pauses or cuts (it serves one connection: after a cut the gateway cannot reconnect through
// it). Files (certificates, sockets) live in a temp dir of the topology's own. With TLS every
// listener also pins the client leaves it accepts (the server the gateway's and the client's,
// the gateway the client's), as the net layer's peer check wants them in the trust store.
//   GatewayTopology topology(options);
//   ASSERT_TRUE(topology.Start());           // server, gateway, upstream connected
//   topology.ConfigureClient(client, true);  // TLS: the client presents its certificate
//   ... stubs for "kova://X" through topology.gateway_uri() ...
//   topology.KillServer(); topology.StartServer(); topology.WaitUpstreamConnected(2);
// Threads: the test thread only; the relay runs its own loop. The destructor stops both
// programs (their whole process groups) and removes the files.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "testing/net/tls_identities.h"
#include "testing/outside_program.h"
#include "testing/rpc/provider_stack.h"
#include "testing/rpc/raw_rpc_peer.h"
#include "testing/temp_dir_core.h"

namespace kova {
namespace testing {

struct GatewayTopologyOptions {
  enum class Kind { kTcp, kTls };
  Kind kind = Kind::kTcp;
  std::string server_program;   // the echo test server (required)
  std::string gateway_program;  // the gateway node (required)
  bool relay = false;              // the gateway reaches the server through ByteRelay on UNIX paths
  bool insert_thumbprint = false;  // the gateway's "rpc.forwarding.insert_src_cert_thumbprint"
  int server_log_level = 0;        // 0: the program's default
  int gateway_log_level = 0;
  std::string server_endpoint_id = "X";   // announced by the server
  std::string gateway_endpoint_id = "G";  // the gateway's own local endpoint id
};

class GatewayTopology {
 public:
  // Makes the temp dir and, for TLS, a CA with server, client and gateway leaves as PEM files.
  // Throws std::runtime_error when a file cannot be written.
  explicit GatewayTopology(const GatewayTopologyOptions& options);
  ~GatewayTopology();
  GatewayTopology(const GatewayTopology&) = delete;
  GatewayTopology& operator=(const GatewayTopology&) = delete;

  // StartServer, StartGateway, then the gateway's first upstream connect; false at the first
  // step that did not happen within `timeout`.
  bool Start(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // (Re)starts the server on the same endpoints; true once it listens on both.
  bool StartServer(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool StartGateway(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // SIGKILL to the server and reaping it (its connections reset at once).
  void KillServer();
  // "upstream connected N" / "upstream closed N" in the gateway's output.
  bool WaitUpstreamConnected(int n, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool WaitUpstreamClosed(int n, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Stops the gateway, then the server (SIGTERM: each shuts its stack down) and returns what
  // both wrote, for checks on how they ended (a sanitizer's report, for instance).
  std::string StopPrograms();
  // How often `text` occurs in the gateway's output so far.
  size_t CountGatewayOutput(const std::string& text) const;

  // TLS: the stack's default client context trusts the CA and presents the client leaf when
  // `certificate` is set. Nothing for plain TCP.
  void ConfigureClient(ProviderStack& client, bool certificate) const;
  // The lower-case hex SHA-256 of the client leaf's DER form (empty for plain TCP).
  std::string ClientThumbprint() const;

  const std::string& server_uri() const { return server_uri_; }    // TCP or TLS over TCP
  const std::string& server_unix_uri() const { return server_unix_uri_; }
  const std::string& gateway_uri() const { return gateway_uri_; }  // TCP or TLS over TCP
  // A plain TCP listener of the gateway beside its TLS one, for clients without a certificate
  // (TLS listeners require one); the same as gateway_uri() for plain TCP.
  const std::string& gateway_plain_uri() const { return gateway_plain_uri_; }
  const std::string& upstream_uri() const { return upstream_uri_; }  // what the gateway connects to
  const GatewayTopologyOptions& options() const { return options_; }
  OutsideProgram* server() { return server_.get(); }
  OutsideProgram* gateway() { return gateway_.get(); }
  ByteRelay* relay() { return relay_.get(); }  // null without options.relay

 private:
  bool tls() const { return options_.kind == GatewayTopologyOptions::Kind::kTls; }

  GatewayTopologyOptions options_;
  TempDir dir_;
  std::unique_ptr<CaIssuedPeers> peers_;
  std::unique_ptr<TestCert> gateway_leaf_;
  uint16_t server_port_ = 0;
  uint16_t gateway_port_ = 0;
  std::string server_path_;
  std::string server_uri_;
  std::string server_unix_uri_;
  std::string gateway_uri_;
  std::string gateway_plain_uri_;
  std::string upstream_uri_;
  std::unique_ptr<ByteRelay> relay_;
  std::unique_ptr<OutsideProgram> server_;
  std::unique_ptr<OutsideProgram> gateway_;
};

}  // namespace testing
}  // namespace kova
