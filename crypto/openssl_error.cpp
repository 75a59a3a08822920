#include "crypto/openssl_error.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "common/string_format.h"

namespace kova {
namespace crypto {
namespace openssl {
namespace error {
namespace detail {

const char* kova_net_openssl_category::name() const noexcept { return "kova.net.openssl"; }

std::string kova_net_openssl_category::message(int value) const {
  // The texts of libssl's reasons are registered only once libssl is initialised; a process
  // that links this library but has made no TLS object yet would otherwise get "lib(20)".
  static const bool strings_loaded =
      OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) == 1;
  (void)strings_loaded;
  char buf[256];
  ERR_error_string_n(static_cast<unsigned long>(static_cast<long>(value)), buf, sizeof buf);
  return kova::string_format("%s", buf);
}

}  // namespace detail

const boost::system::error_category& get_category() {
  static const detail::kova_net_openssl_category instance;
  return instance;
}

const boost::system::error_category* category = &get_category();

boost::system::error_code last_error(boost::system::errc::errc_t fallback) {
  unsigned long e = ERR_get_error();
  if (e != 0) return make_error_code(e);
  return boost::system::errc::make_error_code(fallback);
}

}  // namespace error
}  // namespace openssl

std::string error_text(const boost::system::error_code& ec) {
  return kova::string_format("%s: %i-%s", ec.category().name(), ec.value(), ec.message().c_str());
}

void throw_on_error(const boost::system::error_code& ec) {
  if (ec) throw exception(error_text(ec));
}

}  // namespace crypto
}  // namespace kova
