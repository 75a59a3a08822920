// A hash map keyed by (NodeType, id) kept as one map per node type, so that a look-up by a
// type and an id reference builds no key (ids are longer than the short-string buffer, and the
// graph looks them up on every step).
// Threads: none of its own; the owner's rules apply.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <unordered_map>
#include <utility>

#include "upm/upm_types.h"

namespace kova {
namespace upm {
namespace detail {

template <class Value>
class TypedMap {
 public:
  using Map = std::unordered_map<std::string, Value>;
  static constexpr size_t kSlots = NODE_PROFILE + 1;

  // Types outside the enumeration share the INVALID slot.
  static size_t Slot(NodeType type) { return type < kSlots ? type : NODE_INVALID; }

  Value* Find(NodeType type, const std::string& id) {
    auto& map = maps_[Slot(type)];
    auto it = map.find(id);
    return it == map.end() ? nullptr : &it->second;
  }
  const Value* Find(NodeType type, const std::string& id) const {
    const auto& map = maps_[Slot(type)];
    auto it = map.find(id);
    return it == map.end() ? nullptr : &it->second;
  }
  // The entry, created from make() when absent.
  template <class Make>
  Value& FindOrMake(NodeType type, const std::string& id, Make&& make) {
    auto& map = maps_[Slot(type)];
    auto it = map.find(id);
    if (it == map.end()) it = map.emplace(id, make()).first;
    return it->second;
  }
  bool Insert(NodeType type, const std::string& id, Value value) {
    return maps_[Slot(type)].emplace(id, std::move(value)).second;
  }
  bool Erase(NodeType type, const std::string& id) { return maps_[Slot(type)].erase(id) != 0; }
  void Clear() {
    for (auto& map : maps_) map.clear();
  }
  size_t Size() const {
    size_t n = 0;
    for (const auto& map : maps_) n += map.size();
    return n;
  }
  // Removes every entry for which remove(type, id, value) holds.
  template <class Remove>
  void EraseIf(Remove&& remove) {
    for (size_t slot = 0; slot < kSlots; ++slot) {
      auto& map = maps_[slot];
      for (auto it = map.begin(); it != map.end();) {
        it = remove(static_cast<NodeType>(slot), it->first, it->second) ? map.erase(it) : std::next(it);
      }
    }
  }

 private:
  std::array<Map, kSlots> maps_;
};

}  // namespace detail
}  // namespace upm
}  // namespace kova
