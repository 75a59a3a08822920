/*
 * Turns a failing error code into a thrown exception carrying its text.
 */
#include "net/exception.h"

#include "crypto/openssl_error.h"

namespace kova {
namespace net {

void throw_error(const boost::system::error_code& ec) {
  if (ec) throw exception(kova::crypto::error_text(ec));
}

}  // namespace net
}  // namespace kova
