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

// Depth first, each key before its children, children in table order. `visitor(key)` is called
// for every key, the root included.
template <class Visitor>
void traverse(MetricKey& root, Visitor& visitor) {
  struct Level {
    std::vector<boost::intrusive_ptr<MetricKey>> children;
    size_t next = 0;
  };
  std::vector<Level> levels;
  std::vector<boost::intrusive_ptr<MetricKey>> scratch;
  visitor(root);
  root.children(&scratch);
  if (!scratch.empty()) levels.push_back(Level{std::move(scratch), 0});
  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.next == level.children.size()) {
      levels.pop_back();
      continue;
    }
    boost::intrusive_ptr<MetricKey> key = std::move(level.children[level.next++]);
    visitor(*key);
    scratch.clear();
    key->children(&scratch);
    if (!scratch.empty()) levels.push_back(Level{std::move(scratch), 0});  // `level` is stale now
  }
}

// The publishing walk. For each key reached: `proxy(key)` reports it, `proxy.instance(child)`
// reports each instance child (whose own children are not visited), then for each plain child
// `proxy.child(name)` gives the proxy of its subtree, which is walked the same way; `done()`
// ends each level after its whole subtree. Proxy must be movable.
template <class Proxy>
void traverse_hierarchical(MetricKey& root, Proxy&& root_proxy) {
  struct Level {
    Proxy proxy;
    std::vector<boost::intrusive_ptr<MetricKey>> children;
    size_t next;
  };
  std::vector<Level> levels;
  auto enter = [&levels](MetricKey& key, Proxy&& proxy) {
    proxy(key);
    std::vector<boost::intrusive_ptr<MetricKey>> children;
    key.children(&children);
    for (const boost::intrusive_ptr<MetricKey>& child : children) {
      if (child->is_instance()) proxy.instance(*child);
    }
    levels.push_back(Level{std::move(proxy), std::move(children), 0});
  };
  enter(root, std::move(root_proxy));
  while (!levels.empty()) {
    Level& level = levels.back();
    while (level.next < level.children.size() && level.children[level.next]->is_instance()) {
      level.children[level.next++].reset();
    }
    if (level.next == level.children.size()) {
      level.proxy.done();
      levels.pop_back();
      continue;
    }
    boost::intrusive_ptr<MetricKey> key = std::move(level.children[level.next++]);
    Proxy child = level.proxy.child(key->name());
    enter(*key, std::move(child));  // `level` is stale now
  }
}

}  // namespace detail
}  // namespace metrics
}  // namespace kova
