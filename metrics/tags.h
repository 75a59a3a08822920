// Tags: the ordered (key, value) pairs that turn one metric into per-instance metrics. A handle
// with tags puts its value on the instance subkey named by to_string() (see metric.h).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kova {
namespace metrics {

class tags {
 public:
  using pair_type = std::pair<std::string, std::string>;

  tags() = default;
  tags(std::string key, const char* value);

  // Appends a pair; pairs keep the order in which they were added and need not be unique.
  tags& add(std::string key, std::string value);

  bool empty() const { return pairs_.empty(); }
  const std::vector<pair_type>& pairs() const { return pairs_; }

  // "k1=v1,k2=v2" in list order, nothing escaped; "" for an empty list.
  std::string to_string() const;

 private:
  std::vector<pair_type> pairs_;
};

}  // namespace metrics
}  // namespace kova
