#include "crypto/fips.h"

#include <openssl/conf.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <boost/filesystem/operations.hpp>

#include <cstring>

#include "crypto/detail/fips_config.h"
#include "crypto/log.h"
#include "crypto/openssl_error.h"

namespace kova {
namespace crypto {
namespace detail {
namespace {

const char* const kFipsProvider = "fips";

void NoteFipsDigest(EVP_MD* md, void* arg) {
  const OSSL_PROVIDER* provider = EVP_MD_get0_provider(md);
  if (provider && std::strcmp(OSSL_PROVIDER_get0_name(provider), kFipsProvider) == 0) *static_cast<bool*>(arg) = true;
}

// True when some digest can be fetched from the provider named "fips". A provider that is
// merely declared (or failed to initialise) must not count as usable.
bool FipsProviderServes() {
  bool found = false;
  EVP_MD_do_all_provided(nullptr, NoteFipsDigest, &found);
  ERR_clear_error();  // the walk may queue errors of other providers' algorithms
  return found;
}

// Whether a usable "fips" provider is there, loading it when the configuration did not.
// On failure `ec` holds the code to report.
bool FipsProviderAvailable(boost::system::error_code& ec) {
  ERR_clear_error();
  OSSL_PROVIDER* loaded = nullptr;
  if (OSSL_PROVIDER_available(nullptr, kFipsProvider) != 1) {
    // retain_fallbacks = 1: a failed or partial load must not switch the default provider off.
    loaded = OSSL_PROVIDER_try_load(nullptr, kFipsProvider, 1);
    if (!loaded) {
      ec = openssl::error::last_error(boost::system::errc::not_supported);
      return false;
    }
  }
  if (FipsProviderServes()) return true;
  if (loaded) OSSL_PROVIDER_unload(loaded);
  ec = boost::system::errc::make_error_code(boost::system::errc::not_supported);
  return false;
}

}  // namespace

const std::vector<FipsConfigCandidate>& fips_config_candidates() {
  static const std::vector<FipsConfigCandidate> candidates = {
      {"/opt/ostrim/kova-shared/lib64/openssl.cnf", "/opt/ostrim/kova-shared/lib64/"},
      {"/etc/ostrim/kova-ssl/openssl.cnf", "/usr/lib/ostrim/kova-shared/lib64"},
  };
  return candidates;
}

boost::system::error_code try_set_fips_mode(bool enable, const std::vector<FipsConfigCandidate>& candidates) {
  boost::system::error_code result;
  bool configured = false;
  for (const auto& candidate : candidates) {
    if (!boost::filesystem::exists(candidate.config_file)) continue;
    // What these two report is not examined: the provider check below decides.
    OSSL_PROVIDER_set_default_search_path(nullptr, candidate.provider_search_path.c_str());
    OSSL_LIB_CTX_load_config(nullptr, candidate.config_file.c_str());
    configured = true;
    break;
  }
  if (!configured) {
    KOVA_CRYPTO_LOG(log_level::kError).tag("errorCode:CRYPTO1").put("FIPS: openssl.cnf file is not found");
  }

  if (!FipsProviderAvailable(result)) {
    KOVA_CRYPTO_LOG(log_level::kError)
        .tag("errorCode:CRYPTO1")
        .put("FIPS: provider is not avilable: x%x-%s", static_cast<unsigned>(result.value()), result.message().c_str());
    return result;
  }

  const char* state = enable ? "enabled" : "disabled";
  if ((EVP_default_properties_is_fips_enabled(nullptr) != 0) == enable) {
    KOVA_CRYPTO_LOG(log_level::kInfo).put("FIPS: FIPS current mode: %s", state);
    return result;
  }
  ERR_clear_error();
  if (EVP_default_properties_enable_fips(nullptr, enable ? 1 : 0) == 1) {
    KOVA_CRYPTO_LOG(log_level::kInfo).put("FIPS: Successfully %s FIPS mode", state);
    return result;
  }
  result = openssl::error::last_error();
  KOVA_CRYPTO_LOG(log_level::kError)
      .tag("errorCode:CRYPTO1")
      .put("FIPS: Failed to %s FIPS mode: x%x-%s", enable ? "enable" : "disable", static_cast<unsigned>(result.value()),
           result.message().c_str());
  return result;
}

}  // namespace detail

boost::system::error_code try_set_fips_mode(bool enable) {
  return detail::try_set_fips_mode(enable, detail::fips_config_candidates());
}

void set_fips_mode(bool enable) { throw_on_error(try_set_fips_mode(enable)); }

void set_fips_mode(bool enable, boost::system::error_code& ec) { ec = try_set_fips_mode(enable); }

}  // namespace crypto
}  // namespace kova
