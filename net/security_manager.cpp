/*
 * Keeps the TLS contexts in use, a default and a set by id for clients and for servers, and lets
 * them be replaced at run time. The public class only forwards to impl, where one mutex guards the
 * pointers and the callback. Getters hand out counted references, so a replaced context lives on
 * for those who still hold it. Replacing a server context also compares the old and new
 * certificates and, if the identity changed, runs the registered callback once the mutex is
 * released.
 */
#include "net/security_manager.h"

#include <cstdlib>
#include <exception>
#include <utility>

#include <boost/enable_shared_from_this.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/unordered_map.hpp>

#include "common/string_format.h"
#include "crypto/tls.h"
#include "net/log.h"

namespace kova {
namespace net {
namespace {

using ContextPtr = boost::intrusive_ptr<SecurityContext>;
using Callback = std::function<void(const std::string&)>;

// The result has no certificate, key, trusted certificates or pins. Replacing it as the default
// server context therefore does not run the callback, since IdentityChanged sees no identity to
// lose.
ContextPtr MakeDefaultContext() {
  return NetSecurityContext::Builder(boost::asio::ssl::context::tls, kova::crypto::tls::APPROVED_TLS12_CIPHER_SUITES,
                                     kova::crypto::tls::APPROVED_TLS13_CIPHER_SUITES,
                                     kova::crypto::tls::APPROVED_TLS_CURVES)
      .release();
}

// Whether replacing `old_context` by `new_context` changes the server identity peers see. Only an
// old context with a certificate has an identity to lose.
bool IdentityChanged(const ContextPtr& old_context, const ContextPtr& new_context) {
  if (!old_context || !old_context->get_certificate()) return false;
  if (!new_context || !new_context->get_certificate()) return true;
  // Compares the certificates, not the pointers or the contexts. A new context with an equal
  // certificate but other trusted certificates or another policy counts as unchanged, so the
  // callback is not run for it.
  return *new_context->get_certificate() != *old_context->get_certificate();
}

}  // namespace

class NetSecurityManager::impl : public boost::enable_shared_from_this<NetSecurityManager::impl> {
 public:
  explicit impl(uint32_t id)
      : name_(kova::string_format("NetSecurityManager[%u]", id)),
        default_client_(MakeDefaultContext()),
        default_server_(MakeDefaultContext()) {
    KOVA_NET_LOG(log_level::kTrace).put("%s is being created", name_.c_str());
    KOVA_NET_LOG(log_level::kTrace).put("%s is created", name_.c_str());
  }

  ~impl() {
    try {
      KOVA_NET_LOG(log_level::kTrace).put("%s is being destroyed", name_.c_str());
      Callback callback;
      {
        boost::lock_guard<boost::mutex> lock(mutex_);
        // Moved out under the lock and destroyed after it, so that destructors of whatever the
        // callback captured do not run while mutex_ is held.
        callback.swap(callback_);
      }
      callback = nullptr;
      KOVA_NET_LOG(log_level::kTrace).put("%s is destroyed", name_.c_str());
    } catch (const std::exception& e) {
      KOVA_NET_LOG(log_level::kFatal).tag("errorCode:NET9999").put("Exception in %s: %s", "~impl", e.what());
      // An exception must not leave a destructor; this logs it before ending the process.
      std::abort();
    } catch (...) {
      KOVA_NET_LOG(log_level::kFatal).tag("errorCode:NET9999").put("Exception in %s", "~impl");
      std::abort();
    }
  }

  ContextPtr default_client_context() {
    boost::lock_guard<boost::mutex> lock(mutex_);
    return default_client_;
  }

  ContextPtr get_client_context(const std::string& id) {
    boost::lock_guard<boost::mutex> lock(mutex_);
    auto it = client_contexts_.find(id);
    // An unknown id gives an empty pointer, not the default context; falling back is up to the
    // caller.
    return it == client_contexts_.end() ? ContextPtr() : it->second;
  }

  ContextPtr default_server_context() {
    boost::lock_guard<boost::mutex> lock(mutex_);
    return default_server_;
  }

  ContextPtr get_server_context(const std::string& id) {
    boost::lock_guard<boost::mutex> lock(mutex_);
    auto it = server_contexts_.find(id);
    return it == server_contexts_.end() ? ContextPtr() : it->second;
  }

  void default_client_context(const ContextPtr& context) {
    boost::lock_guard<boost::mutex> lock(mutex_);
    default_client_ = context;
  }

  void reset_client_context(const std::string& id, const ContextPtr& context) {
    boost::lock_guard<boost::mutex> lock(mutex_);
    // A null context is stored as an empty entry, which get_client_context reports just like a
    // missing id. Client changes never run the callback.
    client_contexts_[id] = context;
  }

  void default_server_context(const ContextPtr& context) {
    Callback callback;
    {
      boost::lock_guard<boost::mutex> lock(mutex_);
      ContextPtr old_context = default_server_;
      default_server_ = context;
      // Only a copy is taken here. The call waits until the lock is gone, because boost::mutex is
      // not recursive and a callback that asks this manager for a context would deadlock.
      if (callback_ && IdentityChanged(old_context, context)) callback = callback_;
    }
    if (callback) {
      KOVA_NET_LOG(log_level::kDebug).put("%s Executing invalidation callback for default context", name_.c_str());
      // The new context is already in place, so an exception from the callback reaches the caller
      // but undoes nothing. Another thread may have replaced the context again by now.
      callback(std::string());
    }
  }

  // A non-null context adds or replaces the entry, and null removes it. Adding under a new id
  // leaves old_context empty and runs no callback. Replacing certificate A by B, or removing an
  // entry that has a certificate, runs it with the id; removing an unknown id does nothing.
  void reset_server_context(const std::string& id, const ContextPtr& context) {
    Callback callback;
    {
      boost::lock_guard<boost::mutex> lock(mutex_);
      ContextPtr old_context;
      auto it = server_contexts_.find(id);
      if (context) {
        if (it == server_contexts_.end()) {
          server_contexts_.emplace(id, context);
        } else {
          // The old pointer has to be saved before the assignment or the erase, since
          // IdentityChanged needs its certificate afterwards.
          old_context = std::move(it->second);
          it->second = context;
        }
      } else if (it != server_contexts_.end()) {
        old_context = std::move(it->second);
        server_contexts_.erase(it);
      }
      if (callback_ && IdentityChanged(old_context, context)) callback = callback_;
    }
    if (callback) {
      KOVA_NET_LOG(log_level::kDebug)
          .put("%s Executing invalidation callback for context '%s'", name_.c_str(), id.c_str());
      callback(id);
    }
  }

  void register_server_ctx_update_cb(const Callback& callback) {
    // Copying a std::function can allocate and throw, so it happens before the lock. After the
    // swap `copy` holds the previous callback and destroys it once the lock is released.
    Callback copy(callback);
    {
      boost::lock_guard<boost::mutex> lock(mutex_);
      // Replaces the single callback; an empty one turns notification off. A thread that copied
      // the previous callback before the swap may still call it after this method has returned, so
      // what it captured must stay valid that long.
      copy.swap(callback_);
    }
  }

 private:
  const std::string name_;
  // Guards the fields declared after it. name_ is const and is read without it.
  boost::mutex mutex_;
  ContextPtr default_client_;
  boost::unordered_map<std::string, ContextPtr> client_contexts_;
  ContextPtr default_server_;
  boost::unordered_map<std::string, ContextPtr> server_contexts_;
  Callback callback_;
};

NetSecurityManager::NetSecurityManager(uint32_t id) : impl_(boost::make_shared<impl>(id)) {}

NetSecurityManager::~NetSecurityManager() = default;

boost::intrusive_ptr<SecurityContext> NetSecurityManager::default_client_context() {
  return impl_->default_client_context();
}

boost::intrusive_ptr<SecurityContext> NetSecurityManager::get_client_context(const std::string& id) {
  return impl_->get_client_context(id);
}

boost::intrusive_ptr<SecurityContext> NetSecurityManager::default_server_context() {
  return impl_->default_server_context();
}

boost::intrusive_ptr<SecurityContext> NetSecurityManager::get_server_context(const std::string& id) {
  return impl_->get_server_context(id);
}

// not_null keeps a null pointer out of the two defaults, while the reset methods take a plain
// pointer because null has a meaning there.
void NetSecurityManager::default_client_context(const kova::not_null<boost::intrusive_ptr<SecurityContext>>& context) {
  impl_->default_client_context(context.get());
}

void NetSecurityManager::default_server_context(const kova::not_null<boost::intrusive_ptr<SecurityContext>>& context) {
  impl_->default_server_context(context.get());
}

void NetSecurityManager::reset_client_context(const std::string& id,
                                              const boost::intrusive_ptr<SecurityContext>& context) {
  impl_->reset_client_context(id, context);
}

void NetSecurityManager::reset_server_context(const std::string& id,
                                              const boost::intrusive_ptr<SecurityContext>& context) {
  impl_->reset_server_context(id, context);
}

void NetSecurityManager::register_server_ctx_update_cb(const std::function<void(const std::string&)>& callback) {
  impl_->register_server_ctx_update_cb(callback);
}

}  // namespace net
}  // namespace kova
