// OpenSSL failures as boost::system error codes of the one category "kova.net.openssl", and
// kova::crypto::exception, which every throwing form of the crypto library raises.
// Other libraries obtain the category only through get_category() or `category`.
#pragma once

#include <boost/system/error_code.hpp>

#include <stdexcept>
#include <string>

namespace kova {
namespace crypto {
namespace openssl {
namespace error {
namespace detail {

// name() "kova.net.openssl"; message(v) is OpenSSL's error string for v (sign-extended), made
// in storage of the call's own, so concurrent calls share nothing.
class kova_net_openssl_category : public boost::system::error_category {
 public:
  const char* name() const noexcept override;
  std::string message(int value) const override;
};

}  // namespace detail

// The single instance of the category.
const boost::system::error_category& get_category();
// Its address, set while the library is initialised.
extern const boost::system::error_category* category;

// OpenSSL 3 packs library and reason into 31 bits, so the conversion to int loses nothing.
inline boost::system::error_code make_error_code(unsigned long e) {
  return boost::system::error_code(static_cast<int>(e), get_category());
}

// The code of a call that has just failed: the first error of this thread's OpenSSL queue
// (taken off it), or, when OpenSSL queued none, the generic `fallback`, so a failure never
// reads as success. Callers empty the queue (ERR_clear_error) before the failing call.
boost::system::error_code last_error(
    boost::system::errc::errc_t fallback = boost::system::errc::invalid_argument);

}  // namespace error
}  // namespace openssl

class exception : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "<category name>: <value>-<message>", the text of every exception built from a code.
std::string error_text(const boost::system::error_code& ec);

// Throws kova::crypto::exception with error_text(ec) when ec tests as a failure.
void throw_on_error(const boost::system::error_code& ec);

}  // namespace crypto
}  // namespace kova
