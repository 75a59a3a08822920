// The configuration files the FIPS switch tries, in order, with the provider search path that
// goes with each; split out so tests can run the switch over files of their own.
#pragma once

#include <boost/system/error_code.hpp>

#include <string>
#include <vector>

namespace kova {
namespace crypto {
namespace detail {

struct FipsConfigCandidate {
  std::string config_file;
  std::string provider_search_path;
};

// The deployment's two fixed candidates, the one under /opt first.
const std::vector<FipsConfigCandidate>& fips_config_candidates();

// try_set_fips_mode over `candidates`: the first existing file is loaded.
boost::system::error_code try_set_fips_mode(bool enable, const std::vector<FipsConfigCandidate>& candidates);

}  // namespace detail
}  // namespace crypto
}  // namespace kova
