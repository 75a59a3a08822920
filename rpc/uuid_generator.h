// Random (version 4) UUIDs drawn fresh from the FIPS random device, one per stream: the
// provider's Locked instance names every client channel's stream; a Lockless instance serves
// one single-threaded client. Neither copied nor moved: the generator refers to the device.
#pragma once

#include <mutex>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>

#include "common/policy.h"
#include "crypto/random.h"

namespace kova {
namespace uuids {

namespace detail {
template <typename ThreadingPolicy>
struct UuidGeneratorLock;

template <>
struct UuidGeneratorLock<kova::policy::threading::Locked> {
  template <typename F>
  auto Run(F&& f) -> decltype(f()) {
    std::lock_guard<std::mutex> guard(mutex);
    return f();
  }
  std::mutex mutex;
};

template <>
struct UuidGeneratorLock<kova::policy::threading::Lockless> {
  template <typename F>
  auto Run(F&& f) -> decltype(f()) {
    return f();
  }
};
}  // namespace detail

// `Device` is a 32-bit uniform random bit generator; tests script it.
template <typename ThreadingPolicy, typename Device = kova::crypto::fips_random_device>
class UuidGenerator {
 public:
  UuidGenerator() : generator_(&device_) {}
  UuidGenerator(const UuidGenerator&) = delete;
  UuidGenerator& operator=(const UuidGenerator&) = delete;

  // Four device draws. A device failure (kova::crypto::exception from the FIPS device) reaches
  // the caller; the Locked form releases its mutex, so the next call can succeed.
  boost::uuids::uuid operator()() {
    return lock_.Run([this] { return generator_(); });
  }

 private:
  detail::UuidGeneratorLock<ThreadingPolicy> lock_;
  Device device_;
  boost::uuids::basic_random_generator<Device> generator_;
};

extern template class UuidGenerator<kova::policy::threading::Locked>;
extern template class UuidGenerator<kova::policy::threading::Lockless>;

}  // namespace uuids
}  // namespace kova
