// The log name of a keep-alive or a ping: `prefix` + `suffix`, or, for an empty suffix,
// `prefix` + "[<connection id> ]" while the connection is alive and `prefix` + "[ ]" once it is gone.
#pragma once

#include <string>

#include <boost/weak_ptr.hpp>

namespace kova {
namespace rpc {

class Connection;

namespace detail {

std::string WatcherName(const char* prefix, const boost::weak_ptr<Connection>& connection, const std::string& suffix);

}  // namespace detail
}  // namespace rpc
}  // namespace kova
