// The root key of one registry's tree and the visitors of the registry's two walks: collector
// closes every value's window, reporter_proxy hands every key to the reporters of its level.
#pragma once

#include <cstdint>
#include <memory>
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

  // Reports keys to the reporters of one level of the walk, under the path of that level. All
  // levels of one walk share the root proxy's path buffer: a level appends its key's name on
  // the way down and cuts it off again in done(), so a deep tree costs its depth once. They
  // also share one serializer, cleared for each key, so a key's record reuses the storage of
  // the one before.
  class reporter_proxy {
   public:
    reporter_proxy(std::vector<Reporter*> reporters, uint64_t* count, std::string path);
    // An empty proxy, to be filled by child().
    reporter_proxy();
    ~reporter_proxy();
    reporter_proxy(reporter_proxy&& other) noexcept;
    reporter_proxy& operator=(reporter_proxy&& other) noexcept;
    reporter_proxy(const reporter_proxy&) = delete;
    reporter_proxy& operator=(const reporter_proxy&) = delete;

    // The key of this level: extends the path by its name (not for the root), then reports.
    void operator()(MetricKey& key);
    // An instance of this level's key, under the level's path with its name as the tags.
    void instance(MetricKey& key);
    // Makes `below` the proxy of the plain child `name`: each reporter's subkey, the same count
    // and the same path buffer, from the end of this level's path.
    void child(const std::string& name, reporter_proxy* below);
    // done() on each reporter of the level; the path is cut back to where the level began.
    void done();

   private:
    void report(const MetricKey& key);

    // The buffers of one walk, owned by its root proxy (held on the heap, so the levels'
    // proxies may move).
    struct walk_buffers;

    std::vector<Reporter*> reporters_;
    uint64_t* count_;
    std::unique_ptr<walk_buffers> own_;  // the root proxy's
    walk_buffers* walk_;                 // the root proxy's own_
    size_t mark_ = 0;                    // the path's length before this level's key was appended
  };

 private:
  // Only the collection walk closes windows.
  static CollectAccessKey collect_token() { return CollectAccessKey(); }
};

}  // namespace impl
}  // namespace metrics
}  // namespace kova
