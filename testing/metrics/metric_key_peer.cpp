/*
 * Parses the reference count out of a key's log text, giving -1 for other shapes.
 */
#include "testing/metrics/metric_key_peer.h"

#include <cstdlib>

namespace kova {
namespace testing {

int KeyCount(const metrics::MetricKey& key) {
  const std::string text = key.name_for_log();
  if (text.size() < 3 || text.back() != ']') return -1;
  size_t space = text.rfind(' ');
  if (space == std::string::npos) return -1;
  // Takes what lies between the last blank and the bracket: in "MKey[cpu 3]" the size is 11 and
  // the blank at 8, so one character from 9, "3".
  const std::string number = text.substr(space + 1, text.size() - space - 2);
  char* end = nullptr;
  long value = std::strtol(number.c_str(), &end, 10);
  if (number.empty() || *end != '\0') return -1;
  return static_cast<int>(value);
}

}  // namespace testing
}  // namespace kova
