// The registry's two walks over a key tree. Both copy a key's children under the key's mutex and
// visit the copies without it, so threads that make keys or count are held up for one key at
// most. They keep their own stack of levels: a deep path cannot exhaust the thread's stack.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "metrics/metric_key.h"

namespace kova {
namespace metrics {
namespace detail {

// Depth first, each key before its children, children in table order. `visitor(key, depth)` is
// called for every key, the root included (depth 0; its children 1, ...). The levels' child lists
// keep their storage from one key to the next, so a walk allocates only when it meets a larger
// family or a deeper level.
template <class Visitor>
void traverse_with_depth(MetricKey& root, Visitor& visitor) {
  struct Level {
    std::vector<boost::intrusive_ptr<MetricKey>> children;
    size_t next = 0;
  };
  std::vector<Level> levels(1);
  size_t depth = 0;  // levels[0 .. depth) are in use
  auto enter = [&levels, &depth, &visitor](MetricKey& key) {
    visitor(key, depth);
    if (depth == levels.size()) levels.emplace_back();
    Level& level = levels[depth];
    level.children.clear();
    level.next = 0;
    key.children(&level.children);
    if (!level.children.empty()) ++depth;
  };
  enter(root);
  while (depth > 0) {
    Level& level = levels[depth - 1];
    if (level.next == level.children.size()) {
      level.children.clear();
      --depth;
      continue;
    }
    boost::intrusive_ptr<MetricKey> key = std::move(level.children[level.next++]);
    enter(*key);  // may grow `levels`: `level` is stale now
  }
}

// The same walk with `visitor(key)`.
template <class Visitor>
void traverse(MetricKey& root, Visitor& visitor) {
  auto without_depth = [&visitor](MetricKey& key, size_t) { visitor(key); };
  traverse_with_depth(root, without_depth);
}

// The publishing walk. For each key reached: `proxy(key)` reports it, `proxy.instance(child)`
// reports each instance child (whose own children are not visited), then for each plain child
// `proxy.child(name, &below)` makes `below` the proxy of its subtree, which is walked the same
// way; `proxy.done()` ends each level after its whole subtree. Proxy must be default
// constructible; the levels keep their proxies and child lists for reuse.
template <class Proxy>
void traverse_hierarchical(MetricKey& root, Proxy& root_proxy) {
  struct Level {
    Proxy proxy;
    std::vector<boost::intrusive_ptr<MetricKey>> children;
    size_t next = 0;
  };
  std::vector<Level> levels;
  size_t depth = 0;  // levels[0 .. depth) are in use; level 0 uses root_proxy
  auto proxy_at = [&levels, &root_proxy](size_t index) -> Proxy& {
    return index == 0 ? root_proxy : levels[index].proxy;
  };
  auto enter = [&levels, &depth, &proxy_at](MetricKey& key) {
    Proxy& proxy = proxy_at(depth);
    proxy(key);
    Level& level = levels[depth];
    level.children.clear();
    level.next = 0;
    key.children(&level.children);
    for (const boost::intrusive_ptr<MetricKey>& child : level.children) {
      if (child->is_instance()) proxy.instance(*child);
    }
    ++depth;
  };
  levels.emplace_back();
  enter(root);
  while (depth > 0) {
    Level& level = levels[depth - 1];
    while (level.next < level.children.size() && level.children[level.next]->is_instance()) {
      level.children[level.next++].reset();
    }
    if (level.next == level.children.size()) {
      proxy_at(depth - 1).done();
      level.children.clear();
      --depth;
      continue;
    }
    boost::intrusive_ptr<MetricKey> key = std::move(level.children[level.next++]);
    if (depth == levels.size()) levels.emplace_back();  // `level` is stale from here on
    proxy_at(depth - 1).child(key->name(), &proxy_at(depth));
    enter(*key);
  }
}

}  // namespace detail
}  // namespace metrics
}  // namespace kova
