// Listener settings inside the connection options. An acceptor keeps a copy and reads only
// `backlog`; the transport applies `reuse_address` to the listening descriptor itself.
#pragma once

#include <cstdint>
#include <string>

#include <boost/optional.hpp>

namespace kova {
namespace net {

struct AcceptorOptions {
  bool reuse_address = true;          // SO_REUSEADDR on the listening socket; default true
  boost::optional<uint32_t> backlog;  // listen queue length; absent: the acceptor uses 128

  // "{reuse_address backlog:64}"; the defaults give "{reuse_address}".
  std::string to_string() const;
};

}  // namespace net
}  // namespace kova
