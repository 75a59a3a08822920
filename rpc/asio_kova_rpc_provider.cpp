/*
 * Builds the RPC stack bottom up in the constructor, each part from the ones made before it, and
 * releases it from the top down in the destructor. Settings are read once, during construction,
 * from the configuration tree and from the presence of a flag file. The builders then work on the
 * finished transport and registry. The transport is the part that can outlast the provider, so its
 * deleter holds shares in what it uses. Shutdown comes first, then destruction.
 */
#include "rpc/asio_kova_rpc_provider.h"

#include <memory>

#include <boost/make_shared.hpp>
#include <boost/optional.hpp>

#include "common/filesystem/filesystem.h"
#include "rpc/log.h"

namespace kova {
namespace rpc {

std::atomic<uint32_t> AsioKovaRpcProvider::ID{0};
KovaRpcConnectionWatcher* AsioKovaRpcProvider::rpc_connection_watcher_ = nullptr;
const char* const AsioKovaRpcProvider::kFlowControlFlagFile = "/etc/ostrim/kova/disable_flow_control";

namespace {

// A missing level in the tree returns the default options early. Property tree reads both "1" and
// "true" as true, while a value such as "yes" does not convert and so counts as false.
RpcMetrics::Options MetricsOptions(const boost::property_tree::ptree& config) {
  RpcMetrics::Options options;
  boost::optional<const boost::property_tree::ptree&> metrics = config.get_child_optional("metrics");
  if (!metrics) return options;
  boost::optional<const boost::property_tree::ptree&> rpc = metrics->get_child_optional("rpc");
  if (!rpc) return options;
  options.enable_per_endpoint = rpc->get_optional<bool>("enable_per_endpoint").value_or(false);
  return options;
}

// True when the flag file exists, or when looking for it fails.
bool FlowControlDisabled() {
  std::unique_ptr<kova::filesystem::FileSystem> fs(kova::filesystem::make_filesystem());
  boost::system::error_code ec;
  bool disabled = fs->Exists(AsioKovaRpcProvider::kFlowControlFlagFile, ec);
  // Value 2 is ENOENT, the ordinary case of no flag file, so it leaves flow control on. Another
  // code, such as 13 for denied permission, leaves the answer unknown and turns flow control off.
  if (ec && ec.value() != 2) {
    KOVA_RPC_LOG(log_level::kError)
        .tag("errorCode:RPC500")
        .put("Flow control global flag detection error:%s (%d). Flow control is disabled", ec.message().c_str(),
             ec.value());
    disabled = true;
  }
  if (disabled) {
    KOVA_RPC_LOG(log_level::kInfo).put("Flow control is globally disabled");
  }
  return disabled;
}

// Deletes the transport, then lets go of the parts it refers to: its posted shutdown may run
// after the provider is gone.
struct TransportDeleter {
  std::shared_ptr<RpcEndpointResolver> endpoint_resolver;
  std::shared_ptr<RpcServiceResolver> service_resolver;
  std::shared_ptr<RpcChannelFactory::UuidGenerator> uuids;
  boost::shared_ptr<RpcServiceRegistry> registry;

  // Runs when the last share in the transport goes, not necessarily in the provider's destructor.
  // The transport must be deleted first, while the registry and resolvers it was built on still
  // exist.
  void operator()(RpcTransport* transport) {
    delete transport;
    registry.reset();
    uuids.reset();
    service_resolver.reset();
    endpoint_resolver.reset();
  }
};

}  // namespace

AsioKovaRpcProvider::AsioKovaRpcProvider(kova::Dispatcher& user_dispatcher, kova::AsioDispatcher& internal_dispatcher,
                                         kova::TimerFactory& timers, metrics::MetricRegistry& metrics,
                                         net::NetTransport& net_transport, const boost::property_tree::ptree& config)
    : user_dispatcher_(user_dispatcher),
      internal_dispatcher_(internal_dispatcher),
      timers_(timers),
      metrics_(metrics),
      net_transport_(net_transport) {
  // A step that throws leaves the members built so far to their destructors.
  const uint32_t id = ID.fetch_add(1);
  uuids_ = std::make_shared<RpcChannelFactory::UuidGenerator>();
  metrics_options_ = MetricsOptions(config);
  rpc_metrics_ = boost::make_shared<RpcMetrics>(metrics_, metrics_options_);
  endpoint_resolver_ = std::make_shared<RpcEndpointResolver>(id, internal_dispatcher_);
  service_resolver_ = std::make_shared<RpcServiceResolver>(id, internal_dispatcher_);
  scheduler_ = boost::make_shared<RpcChannelScheduler>(id, user_dispatcher_);
  registry_ = boost::make_shared<RpcServiceRegistry>(id);
  channel_factory_ = boost::make_shared<RpcChannelFactory>(registry_, scheduler_, *uuids_, timers_);
  // Looked up once per provider: creating or removing the file later changes nothing for this one.
  flow_control_disabled_ = FlowControlDisabled();
  transport_options_.insert_src_cert_thumbprint =
      config.get_optional<bool>("rpc.forwarding.insert_src_cert_thumbprint").value_or(false);
  // The uuids are in the deleter because the channel factory, which the transport is given as a
  // shared pointer, was built on the bare object.
  transport_ = boost::shared_ptr<RpcTransport>(
      new RpcTransport(id, channel_factory_, *registry_, *service_resolver_, *endpoint_resolver_, user_dispatcher_,
                       internal_dispatcher_, timers_, net_transport_, rpc_metrics_, flow_control_disabled_,
                       transport_options_),
      TransportDeleter{endpoint_resolver_, service_resolver_, uuids_, registry_});
  stub_factory_ = boost::make_shared<StubFactory>(*transport_, *channel_factory_, user_dispatcher_, timers_);
}

// Users go before what they use: the stub factory was built on the transport and the channel
// factory, so it is released first.
AsioKovaRpcProvider::~AsioKovaRpcProvider() {
  stub_factory_.reset();
  // Drops only the provider's share; the deleter runs now only if no one else holds the transport.
  transport_.reset();
  channel_factory_.reset();
  registry_.reset();
  scheduler_.reset();
  rpc_metrics_.reset();
  uuids_.reset();
  service_resolver_.reset();
  endpoint_resolver_.reset();
}

ServerBuilder AsioKovaRpcProvider::NewServerBuilder() { return ServerBuilder(*transport_, *registry_); }

ConnectionKeeperBuilder AsioKovaRpcProvider::NewConnectionKeeperBuilder(const kova::net::Endpoint& endpoint) {
  return ConnectionKeeperBuilder(
      ConnectionKeeper::RpcInternals{user_dispatcher_, internal_dispatcher_, timers_, *transport_}, endpoint);
}

// The flag is set before the transport is told, so IsShutdown already returns true while the
// transport is closing. A repeated call leaves the flag true and still reaches the transport.
void AsioKovaRpcProvider::Shutdown() {
  bool expected = false;
  shut_down_.compare_exchange_strong(expected, true);
  transport_->Shutdown();
}

// Does not look at shut_down_, so keeping to the required order is up to the caller.
void AsioKovaRpcProvider::DropQueuedChannelWork() { scheduler_->DropQueuedWork(); }

}  // namespace rpc
}  // namespace kova
