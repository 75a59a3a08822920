// The root key of one registry's tree and the visitors of the registry's two walks: collector
// closes every value's window, reporter_proxy hands every key to the reporters of its level.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "metrics/metric_key.h"

namespace kova {
namespace metrics {

class Reporter;

namespace impl {

class RootKey : public MetricKey {
 public:
  RootKey();
  ~RootKey() override;

  // Collects each key it is given and counts it (keys without a value too).
  class collector {
   public:
    explicit collector(uint64_t* count) : count_(count) {}
    void operator()(MetricKey& key);

   private:
    uint64_t* count_;
  };

  // Reports keys to the reporters of one level of the walk, under the path of that level.
  class reporter_proxy {
   public:
    reporter_proxy(std::vector<Reporter*> reporters, uint64_t* count, std::string path);
    ~reporter_proxy();
    reporter_proxy(reporter_proxy&&) = default;
    reporter_proxy& operator=(reporter_proxy&&) = default;

    // The key of this level: extends the path by its name (not for the root), then reports.
    void operator()(MetricKey& key);
    // An instance of this level's key, under the level's path with its name as the tags.
    void instance(MetricKey& key);
    // The proxy of the plain child `name`: each reporter's subkey, and a copy of the path.
    reporter_proxy child(const std::string& name);
    // done() on each reporter of the level.
    void done();

   private:
    void report(const MetricKey& key);

    std::vector<Reporter*> reporters_;
    uint64_t* count_;
    std::string path_;
  };

 private:
  // Only the collection walk closes windows.
  static CollectAccessKey collect_token() { return CollectAccessKey(); }
};

}  // namespace impl
}  // namespace metrics
}  // namespace kova
