// The short stream id of object names and log lines.
#pragma once

#include <string>

#include <boost/uuid/uuid.hpp>

namespace kova {
namespace rpc {

// Bytes 10-15 of the id, in storage order, as 12 lower-case hex digits.
std::string UuidTail(const boost::uuids::uuid& id);

}  // namespace rpc
}  // namespace kova
