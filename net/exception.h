// kova::net::exception, raised by every throwing form of the networking library's certificate,
// key and TLS-context code, and throw_error, which turns a failed error code into it.
#pragma once

#include <boost/system/error_code.hpp>

#include <stdexcept>

namespace kova {
namespace net {

class exception : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Returns when `ec` is no failure; else throws exception "<category>: <value>-<message>".
void throw_error(const boost::system::error_code& ec);

}  // namespace net
}  // namespace kova
