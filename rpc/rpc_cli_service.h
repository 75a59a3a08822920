// kova::rpc::RpcCliService: answers command-line queries about a process's RPC layer over the
// generated ostrim::kova::rpc::RpcCliService service: the registered services, the RPC
// connections (with what their peers announced) and the open streams, as the transport lists
// them. It answers any caller: register it only on endpoints the deployer trusts (UNIX or
// authenticated ones).
//   RpcCliService cli(provider.transport());
//   builder.RegisterService(cli.service(), RpcServiceOptions());
// Failures: none; every call is answered with its response and SUCCESS.
// Threads: the methods run on the channel's thread (the user dispatcher); the transport must
// outlive the service.
#pragma once

#include <memory>

#include "ostrim/kova/rpc.kova.pb.h"
#include "rpc/transport.h"

namespace kova {
namespace rpc {

class RpcCliService {
 public:
  class impl;

  explicit RpcCliService(Transport& transport);
  ~RpcCliService();
  RpcCliService(const RpcCliService&) = delete;
  RpcCliService& operator=(const RpcCliService&) = delete;

  // For registration; owned by this object.
  ostrim::kova::rpc::RpcCliService::Service* service();

 private:
  std::unique_ptr<impl> impl_;
};

// Append one entry per visited item to the response they hold.
struct ServicesRspBuilder {
  ostrim::kova::rpc::RpcServicesRspMsg& response;
  void operator()(const std::string& service) const;
};
struct StreamsRspBuilder {
  ostrim::kova::rpc::RpcStreamsRspMsg& response;
  void operator()(const RpcStreamInfo& info) const;
};
struct ConnectionsRspBuilder {
  ostrim::kova::rpc::RpcConnectionsRspMsg& response;
  void operator()(const ConnectionInfo& info) const;
};

}  // namespace rpc
}  // namespace kova
