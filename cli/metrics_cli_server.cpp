#include "cli/metrics_cli_server.h"

#include <string>
#include <vector>

#include "metrics/detail/key_traversal.h"

namespace kova {
namespace cli {
namespace {

// Gives each valued key of a walk its entry, named by the queried path and the names on the way
// down. The walk keeps its own stack, so a path of any depth costs heap, not the serving
// thread's stack; the name is one buffer cut back to its parent's length at each key.
class MetricCollector {
 public:
  MetricCollector(const std::string& name, MetricsCliServer::Response* response)
      : name_(name), response_(response) {}

  void operator()(metrics::MetricKey& key, size_t depth) {
    if (depth > 0) {
      name_.resize(ends_[depth - 1]);
      if (name_.empty() || name_.back() != '/') name_ += '/';
      name_ += key.name();
    }
    ends_.resize(depth);
    ends_.push_back(name_.size());
    const std::string value = key.value_string(true);
    if (!value.empty()) {
      ostrim::kova::cli::MetricMsg* metric = response_->add_metrics();
      metric->set_name(name_);
      metric->set_value(value);
    }
  }

 private:
  std::string name_;
  std::vector<size_t> ends_;  // the name's length at each depth of the current key's path
  MetricsCliServer::Response* response_;
};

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
  const boost::intrusive_ptr<metrics::MetricKey> key = registry_.key(path);
  MetricCollector collector(path, &response);
  metrics::detail::traverse_with_depth(*key, collector);
  handle->writer()->Last(response);
}

}  // namespace cli
}  // namespace kova
