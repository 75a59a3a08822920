// A 32-bit uniform random bit generator over OpenSSL's generator (RAND_bytes), for consumers
// such as the random UUID generator that need every 32-bit output whole.
#pragma once

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>

namespace kova {
namespace crypto {

class fips_random_device {
 public:
  using result_type = uint32_t;

  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return 0xFFFFFFFF; }

  // Fills `size` bytes (in chunks OpenSSL accepts); cleared code on success, else the OpenSSL
  // error and an "errorCode:CRYPTO10" line. A failure never leaves a success over unfilled bytes.
  boost::system::error_code generate(uint8_t* data, size_t size);
  // The 4 random bytes in host order; 0xFFFFFFFF when the draw failed. `ec` is always assigned.
  result_type operator()(boost::system::error_code& ec);
  // Throws kova::crypto::exception when the draw fails.
  result_type operator()();
};

}  // namespace crypto
}  // namespace kova
