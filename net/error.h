// The "kova.net" error category: the codes that the networking library itself puts into the
// boost::system::error_code values handed to connection, transport and resolver callbacks.
// Compare with `ec == kova::net::error::ShutDown`.
#pragma once

#include <string>

#include <boost/system/error_code.hpp>

namespace kova {
namespace net {
namespace error {

enum errors {
  Success = 0,
  Unknown = 1,
  TimedOut = 2,
  ShutDown = 3,
};

namespace detail {

// The one instance lives in libkova-net (see get_category); codes compare by its address.
class kova_net_category : public boost::system::error_category {
 public:
  const char* name() const noexcept override;
  // "Success", "Unknown", "Timed out", "Shut down"; "kova.net error" for any other value.
  std::string message(int value) const override;
};

}  // namespace detail

// The process-wide category instance, the same object for every library and executable.
const boost::system::error_category& get_category();

boost::system::error_code make_error_code(errors e);

}  // namespace error
}  // namespace net
}  // namespace kova

namespace boost {
namespace system {
template <>
struct is_error_code_enum<kova::net::error::errors> : std::true_type {};
}  // namespace system
}  // namespace boost
