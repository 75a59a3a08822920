#include "crypto/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>
#include <cstring>

#include "crypto/log.h"
#include "crypto/openssl_error.h"

namespace kova {
namespace crypto {

boost::system::error_code fips_random_device::generate(uint8_t* data, size_t size) {
  // RAND_bytes takes its count as an int: larger requests go in INT_MAX-sized pieces.
  size_t done = 0;
  do {
    size_t chunk = size - done < static_cast<size_t>(INT_MAX) ? size - done : static_cast<size_t>(INT_MAX);
    // Errors an earlier call left on this thread's queue must not be reported as this one's.
    ERR_clear_error();
    if (RAND_bytes(data + done, static_cast<int>(chunk)) != 1) {
      boost::system::error_code ec = openssl::error::last_error();
      ERR_clear_error();
      KOVA_CRYPTO_LOG(log_level::kError)
          .tag("errorCode:CRYPTO10")
          .put("fips_random_device: RAND_bytes failed while generating %zu bytes: x%x-%s", size,
               static_cast<unsigned>(ec.value()), ec.message().c_str());
      return ec;
    }
    done += chunk;
  } while (done < size);
  return boost::system::error_code();
}

fips_random_device::result_type fips_random_device::operator()(boost::system::error_code& ec) {
  uint8_t bytes[sizeof(result_type)];
  ec = generate(bytes, sizeof bytes);
  result_type value = 0xFFFFFFFF;
  if (!ec) std::memcpy(&value, bytes, sizeof value);
  return value;
}

fips_random_device::result_type fips_random_device::operator()() {
  boost::system::error_code ec;
  result_type value = (*this)(ec);
  throw_on_error(ec);
  return value;
}

}  // namespace crypto
}  // namespace kova
