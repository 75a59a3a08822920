/*
 * Keeps tag pairs in the order they were added and joins them into one text; a null value becomes
 * an empty string.
 */
#include "metrics/tags.h"

namespace kova {
namespace metrics {

tags::tags(std::string key, const char* value) { pairs_.emplace_back(std::move(key), value ? value : ""); }

tags& tags::add(std::string key, std::string value) {
  pairs_.emplace_back(std::move(key), std::move(value));
  return *this;
}

std::string tags::to_string() const {
  std::string text;
  for (const pair_type& pair : pairs_) {
    // Addresses are compared because a later pair may equal the first.
    if (&pair != &pairs_.front()) text += ',';
    text += pair.first;
    text += '=';
    text += pair.second;
  }
  return text;
}

}  // namespace metrics
}  // namespace kova
