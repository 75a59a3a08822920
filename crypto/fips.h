// The FIPS switch of OpenSSL's default library context: picks the deployment's OpenSSL
// configuration, checks that a "fips" provider is usable and turns the default properties'
// FIPS mode on or off. Exported for daemons; no library of this repository calls it.
#pragma once

#include <boost/system/error_code.hpp>

namespace kova {
namespace crypto {

// Cleared on success, else the failure's code (an OpenSSL error, or generic not_supported when
// no usable "fips" provider exists and OpenSSL said nothing). Each step logs its own line.
// A path that cannot be examined for a reason other than absence throws
// boost::filesystem::filesystem_error.
boost::system::error_code try_set_fips_mode(bool enable);
// Throws kova::crypto::exception when try_set_fips_mode fails.
void set_fips_mode(bool enable);
// `ec` is always assigned try_set_fips_mode's result.
void set_fips_mode(bool enable, boost::system::error_code& ec);

}  // namespace crypto
}  // namespace kova
