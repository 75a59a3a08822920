/*
 * Builds and tears down a tree of named nodes: path walks create missing children, and a key's
 * first reference also references its parent, so one handle on a leaf pins its whole path. When
 * the count of a non-root key falls to 0, the key stays in its parent's table with its value until
 * the parent's sweep or destructor removes it. Lookups and that removal take the same parent
 * mutex, so a key at 0 is either handed out again or removed, not both. A root has no parent and
 * is deleted by its last release.
 */
#include "metrics/metric_key.h"

#include <cstdlib>
#include <exception>
#include <utility>
#include <vector>

#include "common/string_format.h"
#include "metrics/detail/key_fault_hook.h"
#include "metrics/log.h"
#include "metrics/serializer.h"

namespace kova {
namespace metrics {

namespace detail {
void (*key_destructor_fault_hook)() = nullptr;
}  // namespace detail

// Keeps only a raw pointer to the parent. A reference counted here would keep the parent from ever
// reaching 0, even while nobody uses the child; add_ref takes it on the child's step from 0 to 1
// instead.
MetricKey::MetricKey(std::string name, const boost::intrusive_ptr<MetricKey>& parent, Type type)
    : type_(type), name_(std::move(name)), parent_(parent.get()) {
  KOVA_METRICS_LOG(kova::log_level::kTrace).put("%s: creating @ %p", name_for_log().c_str(), static_cast<void*>(this));
}

MetricKey::MetricKey(std::string name) : type_(Root), name_(std::move(name)), parent_(nullptr) {
  KOVA_METRICS_LOG(kova::log_level::kTrace).put("%s: creating @ %p", name_for_log().c_str(), static_cast<void*>(this));
}

namespace {
// Keys whose deletion a destructor further up this thread's stack will carry out. Deleting a
// subtree from one loop keeps the stack flat and holds one key mutex at a time, however deep
// the tree.
thread_local std::vector<MetricKey*>* pending_deletions = nullptr;
}  // namespace

MetricKey::~MetricKey() {
  try {
    // Runs inside the try block, so an exception from the hook ends like any other one here: a
    // fatal log line, then abort.
    if (detail::key_destructor_fault_hook) detail::key_destructor_fault_hook();
    std::vector<MetricKey*> released;
    {
      boost::lock_guard<boost::mutex> guard(mutex_);
      KOVA_METRICS_LOG(kova::log_level::kTrace)
          .put("%s: is being deleted (%zu subkeys) @ %p", name_for_log().c_str(), subkeys_.size(),
               static_cast<void*>(this));
      released.reserve(subkeys_.size());
      for (auto& entry : subkeys_) {
        MetricKey* child = entry.second;
        if (!child) continue;
        if (child->count_.load() != 0) child->sweep_released_subkeys();
        if (child->count_.load() == 0) {
          released.push_back(child);
          // Takes the key out of the table while the mutex is held; the delete itself happens
          // below, after the mutex is released.
          entry.second = nullptr;
        }
      }
      value_.reset();
    }
    // A destructor started by the loop below finds the pointer set and only hands its children
    // over. With unreferenced keys a and a/b under a dying root, the root's list starts as [a],
    // deleting a appends b, and the loop goes on with b at index 1.
    if (pending_deletions != nullptr) {
      pending_deletions->insert(pending_deletions->end(), released.begin(), released.end());
    } else {
      pending_deletions = &released;
      // Index and size are read anew on each turn because an append may reallocate the vector and
      // would invalidate iterators.
      for (size_t i = 0; i < released.size(); ++i) delete released[i];  // may append further keys
      pending_deletions = nullptr;
    }
  } catch (const std::exception& e) {
    KOVA_METRICS_LOG(kova::log_level::kFatal)
        .tag("errorCode:MXLIB9999")
        .put("Exception in %s: %s", "~MetricKey", e.what());
    std::abort();
  } catch (...) {
    KOVA_METRICS_LOG(kova::log_level::kFatal).tag("errorCode:MXLIB9999").put("Exception in %s", "~MetricKey");
    std::abort();
  }
}

std::string MetricKey::name_for_log() const { return string_format("MKey[%s %d]", name_.c_str(), count_.load()); }

void MetricKey::add_ref() {
  // Walks up iteratively: only a step from 0 to 1 references the parent.
  for (MetricKey* key = this; key != nullptr; key = key->parent_) {
    KOVA_METRICS_LOG(kova::log_level::kTrace).put("%s: add ref", key->name_for_log().c_str());
    // With a handle on a (count 1), the first reference to its child b takes b from 0 to 1 and a
    // from 1 to 2; a second one takes b to 2 and stops here.
    if (key->count_.fetch_add(1) != 0) return;
  }
}

void MetricKey::release() {
  MetricKey* key = this;
  while (key != nullptr) {
    KOVA_METRICS_LOG(kova::log_level::kTrace).put("%s: release", key->name_for_log().c_str());
    // Read before the decrement: once the count is 0 a sweep of the parent may delete the key.
    MetricKey* parent = key->parent_;
    int32_t count = key->count_.load();
    do {
      // A failed exchange reloads count, so this check is repeated before each attempt and racing
      // releases cannot push the count below 0.
      if (count <= 0) return;
    } while (!key->count_.compare_exchange_weak(count, count - 1));
    // Other references remain, so this key keeps the one reference it holds on its parent.
    if (count != 1) return;
    if (parent == nullptr) {
      delete key;
      return;
    }
    key = parent;
  }
}

boost::intrusive_ptr<MetricKey> MetricKey::key(const std::string& path) { return make_key(path, Key); }

boost::intrusive_ptr<MetricKey> MetricKey::instance(const std::string& name) {
  std::string component(name);
  for (char& c : component) {
    // make_key splits at "/", so without this "a/b" would give two nested instance keys instead of
    // the single child "a\b".
    if (c == '/') c = '\\';
  }
  return make_key(component, Instance);
}

boost::intrusive_ptr<MetricKey> MetricKey::make_key(const std::string& path, Type type) {
  // The same walk as over a tokenizer of "/" (empty components dropped), without building one:
  // a handle pays this once, on a path of a few short names.
  boost::intrusive_ptr<MetricKey> key(this);
  const std::string_view rest(path);
  size_t pos = 0;
  // For "a//b": pos 0 finds end 1 and takes "a", pos 2 finds end 2 and skips the empty component,
  // pos 3 runs to the end and takes "b".
  while (pos < rest.size()) {
    size_t end = rest.find('/', pos);
    if (end == std::string_view::npos) end = rest.size();
    // The false makes the pointer adopt the reference that find_or_create_child already took;
    // counting again would leak one. The child is referenced before the old key is let go, so the
    // path stays pinned throughout. The type applies only to keys created here; an existing child
    // keeps its own.
    if (end > pos) key.reset(key->find_or_create_child(rest.substr(pos, end - pos), type), false);
    pos = end + 1;
  }
  return key;
}

boost::intrusive_ptr<MetricKey> MetricKey::make_key(tokenizer::iterator current, tokenizer::iterator end,
                                                    Type type) {
  // The walk holds a reference on the key it stands on, so paths of any depth need no recursion.
  boost::intrusive_ptr<MetricKey> key(this);
  for (; current != end; ++current) {
    const std::string& token = *current;
    if (token.empty()) continue;
    key.reset(key->find_or_create_child(token, type), false);
  }
  return key;
}

// Under the mutex: the child named `token` (made when missing), with a new reference on it.
MetricKey* MetricKey::find_or_create_child(std::string_view token, Type type) {
  boost::lock_guard<boost::mutex> guard(mutex_);
  auto found = subkeys_.find(token);
  if (found != subkeys_.end() && found->second != nullptr) {
    found->second->add_ref();
    return found->second;
  }
  // The entry goes in as null first, so a constructor that throws can be undone by erasing it.
  auto inserted = subkeys_.emplace(std::string(token), nullptr);
  MetricKey*& entry = inserted.first->second;
  if (entry == nullptr) {
    KOVA_METRICS_LOG(kova::log_level::kTrace)
        .put("%s: adding subkey '%.*s'", name_for_log().c_str(), static_cast<int>(token.size()), token.data());
    try {
      // The caller must hold a reference on this key, as make_key does. On an unreferenced root,
      // dropping this temporary would bring the count back to 0 and delete the key while its mutex
      // is locked.
      boost::intrusive_ptr<MetricKey> self(this);
      entry = new MetricKey(std::string(token), self, type);
    } catch (...) {
      subkeys_.erase(inserted.first);
      throw;
    }
  }
  entry->add_ref();
  return entry;
}

void MetricKey::subkeys(subkey_map* out) const {
  KOVA_METRICS_LOG(kova::log_level::kTrace).put("%s: subkeys", name_for_log().c_str());
  boost::lock_guard<boost::mutex> guard(mutex_);
  for (const auto& entry : subkeys_) {
    // Taking the reference under the mutex matters for a child at count 0, which a concurrent
    // sweep of this key could otherwise delete.
    if (entry.second) out->emplace(entry.first, boost::intrusive_ptr<MetricKey>(entry.second));
  }
}

void MetricKey::children(std::vector<boost::intrusive_ptr<MetricKey>>* out) const {
  boost::lock_guard<boost::mutex> guard(mutex_);
  out->reserve(out->size() + subkeys_.size());
  for (const auto& entry : subkeys_) {
    if (entry.second) out->emplace_back(entry.second);
  }
}

void MetricKey::reset_value(const boost::intrusive_ptr<MetricValue>& value) {
  boost::lock_guard<boost::mutex> guard(mutex_);
  // Setting a first value or clearing one is silent, and the new value is stored whether or not
  // the types match.
  if (value_ && value && value_->type_code() != value->type_code()) {
    KOVA_METRICS_LOG(kova::log_level::kWarning).put("%s: changing value type!", name_for_log().c_str());
  }
  value_ = value;
}

void MetricKey::collect(const CollectAccessKey&) {
  boost::lock_guard<boost::mutex> guard(mutex_);
  // The value is called with the key mutex held and may take its own lock inside, so the order is
  // key first, then value. The mutex is not recursive: a value must not call back into its key.
  if (value_) value_->collect();
}

std::string MetricKey::value_string(bool live) const {
  boost::lock_guard<boost::mutex> guard(mutex_);
  return value_ ? value_->string(live) : std::string();
}

void MetricKey::serialize(Serializer& serializer, bool live) const {
  boost::lock_guard<boost::mutex> guard(mutex_);
  if (type_ == Instance) {
    serializer.set_name("instance");
    serializer.set_tags(name_);
  } else {
    serializer.set_name(name_);
  }
  if (value_) value_->serialize(serializer, live);
}

void MetricKey::sweep_released_subkeys() {
  KOVA_METRICS_LOG(kova::log_level::kTrace).put("%s: sweep_released_subkeys", name_for_log().c_str());
  boost::lock_guard<boost::mutex> guard(mutex_);
  for (auto it = subkeys_.begin(); it != subkeys_.end();) {
    MetricKey* child = it->second;
    if (child != nullptr && child->count_.load() != 0) child->sweep_released_subkeys();
    // The count is read again because the last handle may have gone during the descent. A null
    // entry is erased too, as deleting null does nothing.
    if (child == nullptr || child->count_.load() == 0) {
      delete child;
      it = subkeys_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace metrics
}  // namespace kova
