// The metric key tree: every metric of a process lives on a node named by a "/"-separated path
// below the registry's root key. Keys are created on first use, shared through
// boost::intrusive_ptr and counted by a reference count of their own; a key nobody references
// stays in the tree (with its value) until its parent sweeps it after a publishing pass.
#pragma once

#include <atomic>
#include <functional>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/intrusive_ptr.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/tokenizer.hpp>
#include <boost/unordered_map.hpp>

#include "metrics/metric_value.h"

namespace kova {
namespace testing {
class MetricKeyTestPeer;
}  // namespace testing

namespace metrics {

class Serializer;
namespace impl {
class RootKey;
}  // namespace impl

namespace detail {
// Factories for MetricKey::get_or_create_value.
template <class T>
struct create0 {  // a default-constructed T
  boost::intrusive_ptr<MetricValue> operator()() const { return boost::intrusive_ptr<MetricValue>(new T()); }
};
template <class T, class A>
struct create1 {  // a T constructed from one stored argument (a unit text, say)
  explicit create1(A arg) : arg(std::move(arg)) {}
  boost::intrusive_ptr<MetricValue> operator()() const { return boost::intrusive_ptr<MetricValue>(new T(arg)); }
  A arg;
};
}  // namespace detail

class MetricKey {
 public:
  enum Type : int32_t { Root = 1, Key = 2, Instance = 3 };

  // Token that collect() requires: only the registry's collection walk (and tests) make one.
  class CollectAccessKey {
   private:
    CollectAccessKey() = default;
    friend class MetricKey;
    friend class impl::RootKey;
    friend class ::kova::testing::MetricKeyTestPeer;
  };

  using tokenizer = boost::tokenizer<boost::char_separator<char>>;
  using subkey_map = boost::unordered_map<std::string, boost::intrusive_ptr<MetricKey>>;

  // A child of `parent`; holds no reference on it until its own first reference.
  MetricKey(std::string name, const boost::intrusive_ptr<MetricKey>& parent, Type type);
  // A parentless root ("/" for the registry's); deletes itself when its count reaches 0.
  explicit MetricKey(std::string name);
  virtual ~MetricKey();
  MetricKey(const MetricKey&) = delete;
  MetricKey& operator=(const MetricKey&) = delete;

  // Reference counting behind boost::intrusive_ptr. The first reference also references the
  // parent, the last one releases it; release at count 0 does nothing.
  void add_ref();
  void release();

  // The key at `path` below this one, made on the way where missing (empty components are
  // dropped; "" and "/" give this key). Returns a new reference.
  boost::intrusive_ptr<MetricKey> key(const std::string& path);
  // The instance child named `name` with every "/" replaced by "\" ("" gives this key).
  boost::intrusive_ptr<MetricKey> instance(const std::string& name);
  boost::intrusive_ptr<MetricKey> make_key(const std::string& path, Type type);
  boost::intrusive_ptr<MetricKey> make_key(tokenizer::iterator current, tokenizer::iterator end, Type type);

  const std::string& name() const { return name_; }
  // "MKey[<name> <count>]"
  std::string name_for_log() const;
  bool is_instance() const { return type_ == Instance; }
  Type type() const { return type_; }

  // Adds every child (released ones too) to *out as a new reference; names already in *out
  // keep their entry.
  void subkeys(subkey_map* out) const;
  // Appends every child, as a new reference taken under this key's mutex, in table order.
  // The traversals visit the copies without holding the mutex.
  void children(std::vector<boost::intrusive_ptr<MetricKey>>* out) const;

  // The key's value; when it has none, the factory's result becomes its value. The caller
  // checks the type.
  template <class Factory>
  boost::intrusive_ptr<MetricValue> get_or_create_value(const Factory& factory) {
    boost::lock_guard<boost::mutex> guard(mutex_);
    if (!value_) value_ = factory();
    return value_;
  }
  // Replaces the value (null clears it); a change of type code is logged as a warning.
  void reset_value(const boost::intrusive_ptr<MetricValue>& value);

  // Closes the value's live window (when the key has a value).
  void collect(const CollectAccessKey& token);
  // The value's text of the live or the last collected window; "" without a value.
  std::string value_string(bool live) const;
  // set_name (or "instance" and set_tags for an instance key), then the value's serialize.
  void serialize(Serializer& serializer, bool live) const;
  // Deletes the children whose count is 0, descending into referenced ones (without recursion:
  // any depth is swept on a flat stack, holding one key mutex of the walk at a time).
  void sweep_released_subkeys();

 private:
  // Child names are looked up by view, so a path walk copies no component.
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const { return std::hash<std::string_view>()(name); }
  };
  struct NameEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
  };

  MetricKey* find_or_create_child(std::string_view token, Type type);
  // One step of the sweep, under this key's mutex: deletes the released children and appends
  // the referenced ones to *referenced, each as a new reference.
  void sweep_level(std::vector<boost::intrusive_ptr<MetricKey>>* referenced);
  // Under this key's mutex: drops the reference `child` and then deletes the child (erasing its
  // entry) when its count is 0.
  void delete_if_released(boost::intrusive_ptr<MetricKey>& child);

  const Type type_;
  const std::string name_;
  MetricKey* const parent_;
  boost::intrusive_ptr<MetricValue> value_;
  boost::unordered_map<std::string, MetricKey*, NameHash, NameEqual> subkeys_;
  mutable boost::mutex mutex_;
  std::atomic<int32_t> count_{0};
};

inline void intrusive_ptr_add_ref(MetricKey* key) { key->add_ref(); }
inline void intrusive_ptr_release(MetricKey* key) { key->release(); }

}  // namespace metrics
}  // namespace kova
