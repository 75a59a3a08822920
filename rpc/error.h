// The "kova.rpc" error category: codes that asynchronous RPC operations (resolvers, connection
// acquisition, stub resolution) hand to their callbacks, e.g.
// boost::system::error_code(kova::rpc::error::ShutDown, kova::rpc::error::get_rpc_category()).
#pragma once

#include <string>

#include <boost/system/error_code.hpp>

namespace kova {
namespace rpc {
namespace error {

enum errors {
  Success = 0,
  Unknown = 1,
  TimedOut = 2,
  ShutDown = 3,
};

namespace detail {

// One instance per process (get_rpc_category); codes compare by its address.
class rpc_category : public boost::system::error_category {
 public:
  const char* name() const noexcept override;
  // "Success", "Unknown", "Timed out", "Shut down"; "kova.rpc error" for any other value.
  std::string message(int value) const override;
};

}  // namespace detail

const boost::system::error_category& get_rpc_category();
// Points at get_rpc_category() once the library is initialised.
extern const boost::system::error_category* category;

boost::system::error_code make_error_code(errors e);

}  // namespace error
}  // namespace rpc
}  // namespace kova

namespace boost {
namespace system {
template <>
struct is_error_code_enum<kova::rpc::error::errors> : std::true_type {};
}  // namespace system
}  // namespace boost
