/*
 * Pairs the numeric codes with one shared category object: make_error_code puts a value and that
 * object into a boost error_code, and message turns the value back into text.
 */
#include "rpc/error.h"

namespace kova {
namespace rpc {
namespace error {

namespace detail {

const char* rpc_category::name() const noexcept { return "kova.rpc"; }

std::string rpc_category::message(int value) const {
  switch (value) {
    case Success:
      return "Success";
    case Unknown:
      return "Unknown";
    case TimedOut:
      return "Timed out";
    case ShutDown:
      return "Shut down";
    default:
      return "kova.rpc error";
  }
}

}  // namespace detail

const boost::system::error_category& get_rpc_category() {
  // Built on the first call, so code running during static initialisation can already ask for it.
  static const detail::rpc_category instance;
  return instance;
}

const boost::system::error_category* category = &get_rpc_category();

boost::system::error_code make_error_code(errors e) {
  return boost::system::error_code(static_cast<int>(e), get_rpc_category());
}

}  // namespace error
}  // namespace rpc
}  // namespace kova
