/*
 * Turns what a Transport lists into protobuf replies for three queries: connections, streams and
 * services. Each query method makes an empty response and a builder that holds a reference to it,
 * hands the builder to the transport, which calls it for the items it visits, then sends the
 * response through the call's writer. The builders keep no state of their own, and the calls share
 * only the transport reference.
 */
#include "rpc/rpc_cli_service.h"

#include <boost/uuid/uuid_io.hpp>

#include "rpc/log.h"

namespace kova {
namespace rpc {

namespace {

// The stream info's side or state plus one for 0, 1 and 2; 0 (unknown) otherwise.
int Shifted(int value) { return value >= 0 && value <= 2 ? value + 1 : 0; }

// `field` is one of the message's mutable_ accessors, which create their submessage when called,
// so one helper serves all three endpoint fields.
void FillEndpoint(const net::Endpoint& endpoint, ostrim::kova::net::EndpointMsg* (ostrim::kova::net::NetConnectionInfoMsg::*field)(),
                  ostrim::kova::net::NetConnectionInfoMsg* msg) {
  // Returning before the accessor runs leaves the field absent instead of present with an empty
  // uri.
  if (endpoint.uri.empty()) return;
  (msg->*field)()->set_uri(endpoint.uri);
}

}  // namespace

void ServicesRspBuilder::operator()(const std::string& service) const { response.add_services(service); }

void StreamsRspBuilder::operator()(const RpcStreamInfo& info) const {
  ostrim::kova::rpc::RpcStreamInfoMsg* msg = response.add_streams();
  msg->set_id(boost::uuids::to_string(info.id));
  msg->set_priority(static_cast<int32_t>(info.priority));
  msg->set_service(info.service);
  if (info.dst) msg->set_dst(*info.dst);
  if (info.src) msg->set_src(*info.src);
  // A side of 0 goes out as 1 and a state of 2 as 3; a value such as 7 goes out as 0.
  msg->set_side(static_cast<ostrim::kova::rpc::RpcStreamInfoMsg::Side>(Shifted(static_cast<int>(info.side))));
  msg->set_state(static_cast<ostrim::kova::rpc::RpcStreamInfoMsg::State>(Shifted(static_cast<int>(info.state))));
  msg->set_conn_id(info.conn_id);
  if (info.target_conn_id) msg->set_target_conn_id(*info.target_conn_id);
}

void ConnectionsRspBuilder::operator()(const ConnectionInfo& info) const {
  ostrim::kova::rpc::RpcConnectionInfoMsg* msg = response.add_connections();
  msg->set_id(info.id);
  // Ids and services share the one repeated field, ids first and with nothing to tell them apart:
  // two ids and one service give three entries.
  for (const auto& id : info.remote_endpoint_ids) msg->add_remote(id);
  for (const auto& service : info.remote_services) msg->add_remote(service);
  ostrim::kova::net::NetConnectionInfoMsg* net = msg->mutable_net();
  net->set_id(info.net.id);
  FillEndpoint(info.net.endpoint, &ostrim::kova::net::NetConnectionInfoMsg::mutable_endpoint, net);
  FillEndpoint(info.net.local_endpoint, &ostrim::kova::net::NetConnectionInfoMsg::mutable_local_endpoint, net);
  FillEndpoint(info.net.peer_endpoint, &ostrim::kova::net::NetConnectionInfoMsg::mutable_peer_endpoint, net);
  const net::PeerAuthentication& authentication = info.net.peer_authentication;
  // The mutable_ calls below create the submessages, so they run only when there is something to
  // put in them.
  if (authentication.certificate() || authentication.certificate_sha256_digest()) {
    ostrim::kova::net::X509Msg* x509 = net->mutable_peer_authentication()->mutable_certificate();
    if (authentication.certificate()) x509->set_pem(authentication.certificate()->ToPemData());
    if (authentication.certificate_sha256_digest()) {
      const auto& digest = *authentication.certificate_sha256_digest();
      // The raw digest bytes, not hex text; the explicit size keeps any zero bytes.
      x509->set_sha256(std::string(reinterpret_cast<const char*>(digest.data()), digest.size()));
    }
  }
}

class RpcCliService::impl : public ostrim::kova::rpc::RpcCliService::Service {
 public:
  explicit impl(Transport& transport) : transport_(transport) {}

  void GetConnections(
      CallContext*, const ostrim::kova::rpc::RpcConnectionsReqMsg&,
      const boost::intrusive_ptr<CallHandle<ostrim::kova::rpc::RpcConnectionsRspMsg>>& handle) override {
    ostrim::kova::rpc::RpcConnectionsRspMsg response;
    ConnectionsRspBuilder builder{response};
    // The builder and response are locals used by reference, so the transport must finish its
    // visits before this call returns.
    transport_.EnumerateConnections(boost::ref(builder));
    handle->writer()->Last(response);
  }

  void GetStreams(CallContext*, const ostrim::kova::rpc::RpcStreamsReqMsg&,
                  const boost::intrusive_ptr<CallHandle<ostrim::kova::rpc::RpcStreamsRspMsg>>& handle) override {
    ostrim::kova::rpc::RpcStreamsRspMsg response;
    StreamsRspBuilder builder{response};
    transport_.EnumerateStreams(boost::ref(builder));
    handle->writer()->Last(response);
  }

  void GetServices(CallContext*, const ostrim::kova::rpc::RpcServicesReqMsg&,
                   const boost::intrusive_ptr<CallHandle<ostrim::kova::rpc::RpcServicesRspMsg>>& handle) override {
    ostrim::kova::rpc::RpcServicesRspMsg response;
    ServicesRspBuilder builder{response};
    // Having no services is logged as an error, but the caller still gets an empty response.
    if (transport_.EnumerateServices(boost::ref(builder)) == 0) {
      KOVA_RPC_LOG(log_level::kError).tag("errorCode:RPC500").put("KovaRpcCli: no rpc service running");
    }
    handle->writer()->Last(response);
  }

 private:
  Transport& transport_;
};

RpcCliService::RpcCliService(Transport& transport) : impl_(new impl(transport)) {}

// Defined here because unique_ptr needs the complete impl type to delete it.
RpcCliService::~RpcCliService() = default;

ostrim::kova::rpc::RpcCliService::Service* RpcCliService::service() { return impl_.get(); }

}  // namespace rpc
}  // namespace kova
