// kova::Resolver: the generic asynchronous key-to-value resolver. A caller asks for a key with a
// callback; the resolver answers at once when it can, or keeps the callback on a per-key entry,
// asks its subclass to look the key up (QueryImpl) and answers every waiting callback when the
// subclass reports a value (Add) or a failure (Failed). Used for host names here and for
// endpoint ids, service names and stubs by the RPC library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/functional/hash.hpp>
#include <boost/optional.hpp>
#include <boost/system/error_code.hpp>
#include <boost/unordered_map.hpp>

#include "common/policy.h"
#include "net/endpoint.h"
#include "platform/logging/logger.h"

namespace kova {
namespace policy {

// The policy argument of Resolver: how it locks and whether it keeps answers.
template <typename Threading, caching::Policy Caching>
struct ResolverPolicy {
  typedef Threading threading;
  static constexpr caching::Policy caching = Caching;
};

}  // namespace policy

// Where a resolver instance logs: the component and the threshold of the library that
// instantiates the template (the host-name resolver passes "kova-net" and its threshold).
struct ResolverLogTarget {
  const char* component;
  const std::atomic<int>* library_level;  // read at every message, so threshold changes apply at once
  // Both must outlive the resolver (a string literal and a library's threshold variable).
};

enum class ResolverEntryState : uint32_t {
  INIT = 0,
  RESOLVING = 1,
  RESOLVED = 2,
  CANCELLED = 3,
  FAILED = 4,
};

inline const char* ResolverEntryStateToCStr(ResolverEntryState state) {
  switch (state) {
    case ResolverEntryState::INIT:
      return "INIT";
    case ResolverEntryState::RESOLVING:
      return "RESOLVING";
    case ResolverEntryState::RESOLVED:
      return "RESOLVED";
    case ResolverEntryState::CANCELLED:
      return "CANCELLED";
    case ResolverEntryState::FAILED:
      return "FAILED";
  }
  return "<Resolver::Entry::State::INVALID>";
}

// Texts of keys and values in log lines.
inline const std::string& value_to_string(const std::string& value) { return value; }

inline std::string value_to_string(const std::vector<boost::asio::ip::address>& addresses) {
  std::string text = "[";
  for (size_t i = 0; i < addresses.size(); ++i) {
    if (i != 0) text += ", ";
    text += addresses[i].to_string();
  }
  text += "]";
  return text;
}

inline const std::string& value_to_string(const net::Endpoint& endpoint) { return endpoint.uri; }


namespace detail {

template <typename Threading>
struct resolver_lock;  // only the locked policy is provided: every resolver is shared by threads

template <>
struct resolver_lock<policy::threading::Locked> {
  typedef std::mutex mutex;
};

// The table's hash: boost's for every key type (endpoints provide hash_value), except strings,
// whose boost hash mixes byte by byte and would dominate a lookup of a typical host name.
template <typename Key>
struct resolver_hash : boost::hash<Key> {};

template <>
struct resolver_hash<std::string> : std::hash<std::string> {};

}  // namespace detail

// Lines of the resolver itself, and of an entry (through its resolver `r`).
#define KOVA_RESOLVER_LOG(level) KOVA_LOG(*log_.library_level, (level), log_.component)
#define KOVA_RESOLVER_LOG_R(level) KOVA_LOG(*r.log_.library_level, (level), r.log_.component)

// Every public operation holds the resolver's lock for its whole run, collects the answers it
// produces and delivers them through NotifyImpl after unlocking and before returning, on the
// calling thread, in the order they were produced. A callback may therefore call back into the
// resolver; QueryImpl, which runs under the lock, must only start work.
// Nothing throws except allocation and locking failures (std::system_error).
template <typename Key, typename Value, typename KeyEqual, typename Policy>
class Resolver {
 public:
  typedef std::function<void(const Key&, const boost::optional<Value>&,
                             const boost::system::error_code&)>
      Callback;

  // One answer waiting for delivery.
  struct notification {
    Callback callback;
    Key key;
    boost::optional<Value> value;
    boost::system::error_code error;
  };

  // Most operations answer one or two requests: those need no allocation.
  typedef boost::container::small_vector<notification, 2> notification_list;

  // Delivers its notifications through NotifyImpl when it ends. A callback that throws there
  // ends the process (the destructor is noexcept).
  class notifier {
   public:
    explicit notifier(Resolver& resolver) : resolver_(resolver) {}
    ~notifier() {
      for (auto& n : notifications_) resolver_.NotifyImpl(n.callback, n.key, n.value, n.error);
    }
    notifier(const notifier&) = delete;
    notifier& operator=(const notifier&) = delete;

    // Where the operation in progress queues its answers.
    notification_list& list() { return notifications_; }

   private:
    Resolver& resolver_;
    notification_list notifications_;
  };

  Resolver(std::string name, ResolverLogTarget log) : name_(std::move(name)), log_(log) {}
  virtual ~Resolver() = default;
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  const std::string& name() const { return name_; }

  // Answers at once from a resolved entry, a cancelled or failed entry (STORE_ALL) or the
  // default; otherwise waits for the key's query, starting it when none is in flight.
  // After Shutdown the callback gets no value and shutdown_error.
  void Resolve(const Key& key, const Callback& callback) {
    notifier n(*this);
    locked_section section(*this, n);
    KOVA_RESOLVER_LOG(kova::log_level::kDebug)
        .put("%s Trying to resolve '%s'", name_.c_str(), value_to_string(key).c_str());
    if (shut_down_) {
      KOVA_RESOLVER_LOG(kova::log_level::kDebug)
          .put("%s Inactive - failing request for '%s'", name_.c_str(), value_to_string(key).c_str());
      pending_->push_back(notification{callback, key, boost::none, shutdown_error_});
      return;
    }
    if (default_value_ && entries_.find(key) == entries_.end()) {
      pending_->push_back(notification{callback, key, default_value_, success()});
      return;
    }
    find_or_create(key)->request(callback);
  }

  // The key's current value, or the default for a key without an entry; never queries.
  boost::optional<Value> TryGet(const Key& key) {
    std::lock_guard<mutex_type> lock(mutex_);
    KOVA_RESOLVER_LOG(kova::log_level::kDebug)
        .put("%s Trying to get '%s'", name_.c_str(), value_to_string(key).c_str());
    if (shut_down_) {
      KOVA_RESOLVER_LOG(kova::log_level::kDebug)
          .put("%s Inactive - failing lookup for '%s'", name_.c_str(), value_to_string(key).c_str());
      return boost::none;
    }
    auto it = entries_.find(key);
    if (it != entries_.end()) {
      const Entry& entry = *it->second;
      if (entry.state_ == State::RESOLVED) {
        KOVA_RESOLVER_LOG(kova::log_level::kDebug).put("%s Returning '%s' for '%s'", name_.c_str(),
                                 value_to_string(entry.values_.back()).c_str(),
                                 value_to_string(key).c_str());
        return entry.values_.back();
      }
      KOVA_RESOLVER_LOG(kova::log_level::kDebug)
          .put("%s Returning <none> - entry for '%s' is not resolved", name_.c_str(), value_to_string(key).c_str());
      return boost::none;
    }
    if (default_value_) {
      KOVA_RESOLVER_LOG(kova::log_level::kDebug)
          .put("%s Returning default value '%s' for '%s'", name_.c_str(), value_to_string(*default_value_).c_str(),
               value_to_string(key).c_str());
      return default_value_;
    }
    KOVA_RESOLVER_LOG(kova::log_level::kDebug)
        .put("%s Returning <none> - entry for '%s' is not found", name_.c_str(), value_to_string(key).c_str());
    return boost::none;
  }

  // Answers the requests waiting for `key`. DO_NOT_STORE then forgets the key (and keeps
  // nothing when nobody asked); STORE_ALL keeps the value as the key's current one.
  void Add(const Key& key, const Value& value) {
    notifier n(*this);
    locked_section section(*this, n);
    KOVA_RESOLVER_LOG(kova::log_level::kDebug)
        .put("%s Adding mapping from '%s' to '%s'", name_.c_str(), value_to_string(key).c_str(),
             value_to_string(value).c_str());
    if (shut_down_) {
      KOVA_RESOLVER_LOG(kova::log_level::kDebug)
          .put("%s Inactive - ignoring mapping update from '%s' to '%s'", name_.c_str(), value_to_string(key).c_str(),
               value_to_string(value).c_str());
      return;
    }
    if (!kStoreAll) {
      auto it = entries_.find(key);
      if (it == entries_.end()) {
        KOVA_RESOLVER_LOG(kova::log_level::kDebug)
            .put("%s Not adding mapping update from '%s' to '%s' due to caching policy", name_.c_str(),
                 value_to_string(key).c_str(), value_to_string(value).c_str());
        return;
      }
      // The entry is erased right after answering, so its value can be handed over.
      it->second->hand_over_value_ = true;
      it->second->resolved(value, false);
      entries_.erase(it);
      return;
    }
    find_or_create(key)->resolved(value, false);
  }

  // Sets the answer for keys without an entry and answers every entry still resolving with it.
  void AddDefault(const Value& value) {
    notifier n(*this);
    locked_section section(*this, n);
    KOVA_RESOLVER_LOG(kova::log_level::kDebug)
        .put("%s Adding default mapping to '%s'", name_.c_str(), value_to_string(value).c_str());
    if (shut_down_) {
      KOVA_RESOLVER_LOG(kova::log_level::kDebug)
          .put("%s Inactive - ignoring default mapping update to '%s'", name_.c_str(), value_to_string(value).c_str());
      return;
    }
    default_value_ = value;
    for (auto& kv : entries_) {
      if (kv.second->state_ == State::RESOLVING) kv.second->resolved(value, false);
    }
  }

  void RemoveDefault() {
    notifier n(*this);
    locked_section section(*this, n);
    KOVA_RESOLVER_LOG(kova::log_level::kDebug).put("%s Removing default mapping", name_.c_str());
    if (shut_down_) {
      KOVA_RESOLVER_LOG(kova::log_level::kDebug).put("%s Inactive - ignoring default mapping update", name_.c_str());
      return;
    }
    if (!default_value_) return;
    default_value_ = boost::none;
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second->flag_) {
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Answers the key's waiting requests with no value and generic ECANCELED. DO_NOT_STORE
  // forgets the key; STORE_ALL keeps it cancelled until Remove.
  void Cancel(const Key& key) {
    notifier n(*this);
    locked_section section(*this, n);
    KOVA_RESOLVER_LOG(kova::log_level::kDebug)
        .put("%s Canceling requests for '%s'", name_.c_str(), value_to_string(key).c_str());
    cancel_one(key, !kStoreAll);
  }

  void CancelAll() {
    notifier n(*this);
    locked_section section(*this, n);
    KOVA_RESOLVER_LOG(kova::log_level::kDebug).put("%s Canceling all requests", name_.c_str());
    cancel_all(canceled_error(), !kStoreAll);
  }

  // As Cancel, and the key is forgotten under both policies.
  void Remove(const Key& key) {
    notifier n(*this);
    locked_section section(*this, n);
    KOVA_RESOLVER_LOG(kova::log_level::kDebug)
        .put("%s Removing requests for '%s'", name_.c_str(), value_to_string(key).c_str());
    cancel_one(key, true);
  }

  void RemoveAll() {
    notifier n(*this);
    locked_section section(*this, n);
    KOVA_RESOLVER_LOG(kova::log_level::kDebug).put("%s Removing all requests", name_.c_str());
    cancel_all(canceled_error(), true);
  }

  // Answers the key's waiting requests with no value and `error`. DO_NOT_STORE forgets the
  // key; STORE_ALL keeps it failed until Remove.
  void Failed(const Key& key, const boost::system::error_code& error) {
    notifier n(*this);
    locked_section section(*this, n);
    KOVA_RESOLVER_LOG(kova::log_level::kDebug)
        .put("%s Failing requests for '%s'", name_.c_str(), value_to_string(key).c_str());
    auto it = entries_.find(key);
    if (it == entries_.end()) {
      KOVA_RESOLVER_LOG(kova::log_level::kDebug).put("%s No entry '%s'", name_.c_str(), value_to_string(key).c_str());
      return;
    }
    it->second->failed(error);
    if (!kStoreAll) entries_.erase(it);
  }

  // STORE_ALL only: forgets one value of the key (the first equal one). The previous value
  // becomes current when the current one goes; the key is forgotten with its last value. An
  // entry that is not resolved, or a value the key does not map to, changes nothing.
  template <bool StoreAll = Policy::caching == policy::caching::STORE_ALL,
            typename = typename std::enable_if<StoreAll>::type>
  void RemoveMapping(const Key& key, const Value& value) {
    KOVA_RESOLVER_LOG(kova::log_level::kDebug)
        .put("%s Removing mapping from '%s' to '%s'", name_.c_str(), value_to_string(key).c_str(),
             value_to_string(value).c_str());
    notifier n(*this);
    locked_section section(*this, n);
    auto it = entries_.find(key);
    if (it == entries_.end()) {
      KOVA_RESOLVER_LOG(kova::log_level::kDebug).put("%s No entry '%s'", name_.c_str(), value_to_string(key).c_str());
      return;
    }
    if (it->second->remove(value)) entries_.erase(it);
  }

  // Answers every waiting request with shutdown_error and refuses all later work; for good.
  void Shutdown() {
    notifier n(*this);
    locked_section section(*this, n);
    if (shut_down_) {
      KOVA_RESOLVER_LOG(kova::log_level::kDebug).put("%s Already shutdown", name_.c_str());
      return;
    }
    KOVA_RESOLVER_LOG(kova::log_level::kInfo).put("%s Shutting down - removing all requests", name_.c_str());
    shut_down_ = 1;
    cancel_all(shutdown_error_, true);
  }

 protected:
  // Delivers one answer; runs without the lock. The default calls the callback directly (an
  // empty callback throws std::bad_function_call).
  virtual void NotifyImpl(const Callback& callback, const Key& key, const boost::optional<Value>& value,
                          const boost::system::error_code& error) {
    callback(key, value, error);
  }

  // Starts the lookup of a key that has just begun resolving. Runs under the lock: it must only
  // start work and report later through Add or Failed, never from inside this call.
  virtual void QueryImpl(const Key& /*key*/) {}

  // Runs `fn` under the resolver's lock, serialized with every QueryImpl call; `fn` must not
  // call the resolver's public operations.
  template <typename Fn>
  void RunLocked(Fn&& fn) {
    std::lock_guard<mutex_type> lock(mutex_);
    fn();
  }

  // Handed to callbacks refused or cancelled because of shutdown; a subclass may replace it in
  // its constructor. Generic ECANCELED by default.
  boost::system::error_code shutdown_error_{ECANCELED, boost::system::generic_category()};

 private:
  typedef ResolverEntryState State;
  typedef typename detail::resolver_lock<typename Policy::threading>::mutex mutex_type;
  static constexpr bool kStoreAll = Policy::caching == policy::caching::STORE_ALL;
  static_assert(Policy::caching == policy::caching::DO_NOT_STORE ||
                    Policy::caching == policy::caching::STORE_ALL,
                "Resolver supports the DO_NOT_STORE and STORE_ALL caching policies");

  static boost::system::error_code success() { return {0, boost::system::generic_category()}; }
  static boost::system::error_code canceled_error() {
    return {ECANCELED, boost::system::generic_category()};
  }

  // The per-key record and its state machine; every member runs under the resolver's lock.
  class Entry : public std::enable_shared_from_this<Entry> {
   public:
    Entry(Resolver& resolver, const Key& key) : resolver_(resolver), key_(key) {
      Resolver& r = resolver_;
      KOVA_RESOLVER_LOG_R(kova::log_level::kTrace)
          .put("%s Entry[%s] created", r.name_.c_str(), value_to_string(key_).c_str());
      on_enter(State::INIT);
    }
    ~Entry() {
      Resolver& r = resolver_;
      KOVA_RESOLVER_LOG_R(kova::log_level::kTrace)
          .put("%s Entry[%s] destroyed", r.name_.c_str(), value_to_string(key_).c_str());
    }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    void request(const Callback& callback) {
      Resolver& r = resolver_;
      switch (state_) {
        case State::RESOLVED:
          KOVA_RESOLVER_LOG_R(kova::log_level::kDebug)
              .put("%s Request for '%s' is already resolved to '%s' - delivering", r.name_.c_str(), key_text().c_str(),
                   value_to_string(values_.back()).c_str());
          r.pending_->push_back(notification{callback, key_, current(), error_});
          break;
        case State::INIT:
          change_state(State::RESOLVING);
          // The request then waits like any other one for the query just started.
          save(callback);
          break;
        case State::RESOLVING:
          save(callback);
          break;
        case State::CANCELLED:
          KOVA_RESOLVER_LOG_R(kova::log_level::kDebug)
              .put("%s Request for '%s' is already cancelled - delivering", r.name_.c_str(), key_text().c_str());
          r.pending_->push_back(notification{callback, key_, boost::none, error_});
          break;
        case State::FAILED:
          KOVA_RESOLVER_LOG_R(kova::log_level::kWarning)
              .put("%s Request for '%s' is already failed with error %i-%s - delivering", r.name_.c_str(),
                   key_text().c_str(), error_.value(), error_.message().c_str());
          r.pending_->push_back(notification{callback, key_, boost::none, error_});
          break;
      }
    }

    void resolved(const Value& value, bool flag) {
      Resolver& r = resolver_;
      switch (state_) {
        case State::INIT:
        case State::RESOLVING:
          values_.push_back(value);
          flag_ = flag;
          change_state(State::RESOLVED);
          break;
        case State::RESOLVED:
          if (!kStoreAll) {
            KOVA_RESOLVER_LOG_R(kova::log_level::kDebug)
                .put("%s Ignoring resolve update for '%s' in %s state for DO_NOT_STORE policy", r.name_.c_str(),
                     key_text().c_str(), ResolverEntryStateToCStr(state_));
          } else {
            values_.push_back(value);
            KOVA_RESOLVER_LOG_R(kova::log_level::kDebug)
                .put("%s Updating mapping from '%s' to '%s' (prev: '%s')", r.name_.c_str(), key_text().c_str(),
                     value_to_string(values_.back()).c_str(), value_to_string(values_[values_.size() - 2]).c_str());
          }
          break;
        case State::CANCELLED:
        case State::FAILED:
          KOVA_RESOLVER_LOG_R(kova::log_level::kDebug)
              .put("%s Cannot resolve request for '%s' - already in %s state", r.name_.c_str(), key_text().c_str(),
                   ResolverEntryStateToCStr(state_));
          break;
      }
    }

    void cancel(const boost::system::error_code& error) {
      Resolver& r = resolver_;
      switch (state_) {
        case State::RESOLVING:
          error_ = error;
          change_state(State::CANCELLED);
          break;
        case State::RESOLVED:
        case State::CANCELLED:
        case State::FAILED:
          KOVA_RESOLVER_LOG_R(kova::log_level::kDebug)
              .put("%s Cannot cancel request for '%s' (with error %i-%s) - already in %s state", r.name_.c_str(),
                   key_text().c_str(), error.value(), error.message().c_str(), ResolverEntryStateToCStr(state_));
          break;
        case State::INIT:
          break;
      }
    }

    void failed(const boost::system::error_code& error) {
      Resolver& r = resolver_;
      switch (state_) {
        case State::RESOLVING:
          error_ = error;
          change_state(State::FAILED);
          break;
        case State::RESOLVED:
          KOVA_RESOLVER_LOG_R(kova::log_level::kDebug)
              .put("%s Already resolved '%s' to '%s' - ignoring failure", r.name_.c_str(), key_text().c_str(),
                   value_to_string(values_.back()).c_str());
          break;
        default:
          break;
      }
    }

    // STORE_ALL only: drops the first value equal to `value`; true when the entry is to be
    // erased (its last value went).
    template <bool StoreAll = kStoreAll, typename = typename std::enable_if<StoreAll>::type>
    bool remove(const Value& value) {
      Resolver& r = resolver_;
      switch (state_) {
        case State::RESOLVED: {
          auto found = values_.end();
          for (auto v = values_.begin(); v != values_.end(); ++v) {
            if (value_to_string(*v) == value_to_string(value)) {
              found = v;
              break;
            }
          }
          if (found == values_.end()) {
            KOVA_RESOLVER_LOG_R(kova::log_level::kDebug)
                .put("%s Couldn't find mapping from '%s' to '%s'", r.name_.c_str(), key_text().c_str(),
                     value_to_string(value).c_str());
            return false;
          }
          const bool was_current = found + 1 == values_.end();
          values_.erase(found);
          if (values_.empty()) {
            error_ = canceled_error();
            change_state(State::CANCELLED);
            return true;
          }
          if (was_current) {
            KOVA_RESOLVER_LOG_R(kova::log_level::kDebug)
                .put("%s Updating mapping from '%s' to '%s' (prev: '%s')", r.name_.c_str(), key_text().c_str(),
                     value_to_string(values_.back()).c_str(), value_to_string(value).c_str());
          }
          return false;
        }
        case State::RESOLVING:
          KOVA_RESOLVER_LOG_R(kova::log_level::kDebug)
              .put("%s Cannot remove mapping for '%s' in %s state", r.name_.c_str(), key_text().c_str(),
                   ResolverEntryStateToCStr(state_));
          return false;
        case State::CANCELLED:
        case State::FAILED:
          KOVA_RESOLVER_LOG_R(kova::log_level::kDebug)
              .put("%s Cannot remove mapping for '%s' - already in %s state", r.name_.c_str(), key_text().c_str(),
                   ResolverEntryStateToCStr(state_));
          return false;
        default:
          return false;
      }
    }

    Resolver& resolver_;
    const Key& key_;  // the key of the entry's table node
    State state_ = State::INIT;
    boost::container::small_vector<Value, 1> values_;  // the current value is the last one
    bool flag_ = false;
    boost::system::error_code error_{EINVAL, boost::system::generic_category()};
    boost::container::small_vector<Callback, 1> requests_;  // in arrival order
    // Set when the entry is erased right after its answer, which may then take the value.
    bool hand_over_value_ = false;

   private:
    std::string key_text() const { return value_to_string(key_); }
    boost::optional<Value> current() const {
      if (values_.empty()) return boost::none;
      return values_.back();
    }

    void save(const Callback& callback) {
      Resolver& r = resolver_;
      KOVA_RESOLVER_LOG_R(kova::log_level::kDebug)
          .put("%s Saving request for '%s' resolution", r.name_.c_str(), key_text().c_str());
      requests_.push_back(callback);
    }

    void change_state(State next) {
      Resolver& r = resolver_;
      if (next == state_) {
        KOVA_RESOLVER_LOG_R(kova::log_level::kDebug)
            .put("%s Entry[%s] won't change state to %s - already there", r.name_.c_str(), key_text().c_str(),
                 ResolverEntryStateToCStr(next));
        return;
      }
      KOVA_RESOLVER_LOG_R(kova::log_level::kTrace)
          .put("%s Entry[%s] exiting %s state", r.name_.c_str(), key_text().c_str(), ResolverEntryStateToCStr(state_));
      KOVA_RESOLVER_LOG_R(kova::log_level::kTrace)
          .put("%s Entry[%s] changing state %s to %s", r.name_.c_str(), key_text().c_str(),
               ResolverEntryStateToCStr(state_), ResolverEntryStateToCStr(next));
      state_ = next;
      on_enter(next);
    }

    void on_enter(State state) {
      Resolver& r = resolver_;
      KOVA_RESOLVER_LOG_R(kova::log_level::kTrace)
          .put("%s Entry[%s] entering %s state", r.name_.c_str(), key_text().c_str(), ResolverEntryStateToCStr(state));
      switch (state) {
        case State::INIT:
          break;
        case State::RESOLVING:
          r.QueryImpl(key_);
          break;
        case State::RESOLVED:
          KOVA_RESOLVER_LOG_R(kova::log_level::kDebug)
              .put("%s Resolved from '%s' to '%s'", r.name_.c_str(), key_text().c_str(),
                   value_to_string(values_.back()).c_str());
          error_ = success();
          notify();
          break;
        case State::CANCELLED:
          KOVA_RESOLVER_LOG_R(kova::log_level::kDebug)
              .put("%s Canceled resolution of '%s' with error %i-%s", r.name_.c_str(), key_text().c_str(),
                   error_.value(), error_.message().c_str());
          notify();
          break;
        case State::FAILED:
          KOVA_RESOLVER_LOG_R(kova::log_level::kWarning)
              .put("%s Failed to resolve '%s' with error  %i-%s", r.name_.c_str(), key_text().c_str(), error_.value(),
                   error_.message().c_str());
          notify();
          break;
      }
    }

    void notify() {
      Resolver& r = resolver_;
      KOVA_RESOLVER_LOG_R(kova::log_level::kDebug)
          .put("%s Fulfill %zu request(s) for '%s' with status %i-%s", r.name_.c_str(), requests_.size(),
               key_text().c_str(), error_.value(), error_.message().c_str());
      if (requests_.empty()) return;
      boost::optional<Value> value;
      if (hand_over_value_ && !values_.empty()) {
        value = std::move(values_.back());
      } else {
        value = current();
      }
      const size_t last = requests_.size() - 1;
      for (size_t i = 0; i < last; ++i) r.pending_->push_back(notification{std::move(requests_[i]), key_, value, error_});
      r.pending_->push_back(notification{std::move(requests_[last]), key_, std::move(value), error_});
      requests_.clear();
    }
  };

  // Holds the lock for an operation and points the resolver's pending answers at the notifier's
  // list; the notifier, declared before it, delivers them after the lock is released (also
  // when the operation ends by exception).
  class locked_section {
   public:
    locked_section(Resolver& resolver, notifier& n) : resolver_(resolver), lock_(resolver.mutex_) {
      resolver_.pending_ = &n.list();
    }
    ~locked_section() { resolver_.pending_ = nullptr; }
    locked_section(const locked_section&) = delete;
    locked_section& operator=(const locked_section&) = delete;

   private:
    Resolver& resolver_;
    std::unique_lock<mutex_type> lock_;
  };

  // One hash lookup for both cases. The entry refers to the key stored in its table node, which
  // stays in place until the node is erased; the entry dies with the node (the table holds the
  // only lasting reference), before the key.
  const std::shared_ptr<Entry>& find_or_create(const Key& key) {
    auto inserted = entries_.try_emplace(key);
    std::shared_ptr<Entry>& entry = inserted.first->second;
    if (inserted.second) {
      try {
        entry = std::make_shared<Entry>(*this, inserted.first->first);
      } catch (...) {
        entries_.erase(inserted.first);
        throw;
      }
    }
    return entry;
  }

  void cancel_one(const Key& key, bool erase) {
    auto it = entries_.find(key);
    if (it == entries_.end()) {
      KOVA_RESOLVER_LOG(kova::log_level::kDebug).put("%s No entry '%s'", name_.c_str(), value_to_string(key).c_str());
      return;
    }
    it->second->cancel(canceled_error());
    if (erase) entries_.erase(it);
  }

  void cancel_all(const boost::system::error_code& error, bool erase) {
    for (auto& kv : entries_) kv.second->cancel(error);
    if (erase) entries_.clear();
  }

  std::string name_;
  ResolverLogTarget log_;
  mutex_type mutex_;
  boost::unordered_map<Key, std::shared_ptr<Entry>, detail::resolver_hash<Key>, KeyEqual> entries_;
  uint32_t shut_down_ = 0;
  boost::optional<Value> default_value_;
  // The answers produced by the operation in progress: the list of its notifier, set while the
  // lock is held.
  notification_list* pending_ = nullptr;
};

}  // namespace kova

#undef KOVA_RESOLVER_LOG
#undef KOVA_RESOLVER_LOG_R
