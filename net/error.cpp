/*
 * Builds boost error codes from the errors enum, pairing each value with the one category object
 * that names it and supplies its text.
 */
#include "net/error.h"

namespace kova {
namespace net {
namespace error {

namespace detail {

const char* kova_net_category::name() const noexcept { return "kova.net"; }

std::string kova_net_category::message(int value) const {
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
      return "kova.net error";
  }
}

}  // namespace detail

const boost::system::error_category& get_category() {
  // Built on the first call, which C++ makes thread-safe for a local static.
  static const detail::kova_net_category instance;
  return instance;
}

boost::system::error_code make_error_code(errors e) {
  return boost::system::error_code(static_cast<int>(e), get_category());
}

}  // namespace error
}  // namespace net
}  // namespace kova
