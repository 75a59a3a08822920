#include "cli/metrics_cli_server.h"

#include <string>

namespace kova {
namespace cli {
namespace {

void CollectMetrics(const std::string& name, const boost::intrusive_ptr<metrics::MetricKey>& key,
                    MetricsCliServer::Response* response) {
  const std::string value = key->value_string(true);
  if (!value.empty()) {
    ostrim::kova::cli::MetricMsg* metric = response->add_metrics();
    metric->set_name(name);
    metric->set_value(value);
  }
  metrics::MetricKey::subkey_map children;
  key->subkeys(&children);
  for (const auto& child : children) {
    std::string child_name = name;
    if (child_name.empty() || child_name.back() != '/') child_name += '/';
    child_name += child.second->name();
    CollectMetrics(child_name, child.second, response);
  }
}

}  // namespace

MetricsCliServer::MetricsCliServer(AsioKovaProvider& provider)
    : MetricsCliServer(provider.rpc(), provider.metrics()) {}

MetricsCliServer::MetricsCliServer(rpc::KovaRpcProvider& rpc, metrics::MetricRegistry& registry)
    : rpc_(rpc), registry_(registry) {}

MetricsCliServer::~MetricsCliServer() {
  // Calls looked up after this find no method instead of running freed code.
  rpc_.registry().UnregisterService(this);
  server_.reset();
}

void MetricsCliServer::StartAsync() {
  rpc::RpcServiceOptions options;
  options.channel.priority = rpc::RPC_CHANNEL_PRIORITY_NORMAL;
  std::unique_ptr<rpc::Server> server(rpc_.NewServerBuilder().RegisterService(this, options).BuildStarted());
  server_ = std::move(server);
}

void MetricsCliServer::GetMetrics(rpc::CallContext*, const Request& request, const Handle& handle) {
  std::string path = request.has_path() ? request.path() : std::string();
  if (path.empty()) path = "/";
  Response response;
  CollectMetrics(path, registry_.key(path), &response);
  handle->writer()->Last(response);
}

}  // namespace cli
}  // namespace kova
