#include "rpc/remote_net_endpoint_id.h"

#include <algorithm>

namespace kova {
namespace rpc {

std::string make_remote_net_endpoint_id(const kova::net::Endpoint& endpoint) {
  const boost::string_ref scheme = endpoint.scheme;
  if (scheme == "tcp" || scheme == "ssl" || scheme == "ssl-tcp") {
    return "connection@" + std::string(endpoint.host.data(), endpoint.host.size()) + ":" +
           std::to_string(static_cast<unsigned>(endpoint.port));
  }
  if (scheme == "unix" || scheme == "ssl-unix") {
    std::string path(endpoint.path.data(), endpoint.path.size());
    std::replace(path.begin(), path.end(), '/', '|');
    return "connection@" + path;
  }
  return "<INVALID>";
}

}  // namespace rpc
}  // namespace kova
