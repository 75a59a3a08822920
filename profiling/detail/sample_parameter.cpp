#include "profiling/detail/sample_parameter.h"

#include <cerrno>
#include <cstdlib>

namespace kova {
namespace profiling {
namespace detail {

bool HeapSamplingRequested(const char* value) {
  // strtoull would take a sign, blanks or an empty text; only a bare number counts.
  if (value == nullptr || *value < '0' || *value > '9') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long number = std::strtoull(value, &end, 0);
  return errno == 0 && *end == '\0' && number != 0;
}

}  // namespace detail
}  // namespace profiling
}  // namespace kova
