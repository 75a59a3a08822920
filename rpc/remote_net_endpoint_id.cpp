/*
 * Turns a network address into the id that keys a stub, and recognises such ids again. The scheme
 * is not part of the id, so tcp and ssl endpoints with the same host and port share one.
 */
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

kova::net::Endpoint make_stub_endpoint(const kova::net::Endpoint& endpoint) {
  if (endpoint.scheme == "kova") return endpoint;
  return kova::net::Endpoint("kova://" + make_remote_net_endpoint_id(endpoint));
}

bool is_remote_net_endpoint_id(const kova::net::Endpoint& endpoint) {
  return endpoint.scheme == "kova" && endpoint.authority.starts_with("connection@");
}

}  // namespace rpc
}  // namespace kova
