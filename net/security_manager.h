// The keeper of a net provider's TLS security contexts: default client and server contexts and
// contexts stored under string ids. The transport takes contexts from it for every TLS connection
// and listener and registers the callback it runs when a server context's identity changes, so
// that connections accepted under the replaced context can be closed. Safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>

#include "common/pointers.h"
#include "net/security_context.h"

namespace kova {
namespace net {

class SecurityManager {
 public:
  virtual boost::intrusive_ptr<SecurityContext> default_client_context() = 0;
  // Empty when `id` (matched exactly) has no context; there is no fall-back to the default.
  virtual boost::intrusive_ptr<SecurityContext> get_client_context(const std::string& id) = 0;
  virtual boost::intrusive_ptr<SecurityContext> default_server_context() = 0;
  virtual boost::intrusive_ptr<SecurityContext> get_server_context(const std::string& id) = 0;
  virtual ~SecurityManager() = default;
};

class NetSecurityManager : public SecurityManager {
 public:
  class impl;

  // Builds default client and server contexts without certificate, trust or pins (they verify
  // no peer until replaced). Throws what the context builder throws.
  explicit NetSecurityManager(uint32_t id);
  ~NetSecurityManager() override;

  boost::intrusive_ptr<SecurityContext> default_client_context() override;
  boost::intrusive_ptr<SecurityContext> get_client_context(const std::string& id) override;
  boost::intrusive_ptr<SecurityContext> default_server_context() override;
  boost::intrusive_ptr<SecurityContext> get_server_context(const std::string& id) override;

  void default_client_context(const kova::not_null<boost::intrusive_ptr<SecurityContext>>& context);
  // Runs the update callback with "" when the old default had a certificate and the new one has
  // none or another one. An exception of the callback leaves after the context is stored.
  void default_server_context(const kova::not_null<boost::intrusive_ptr<SecurityContext>>& context);
  // Stores `context` under `id`; an empty context is stored as such.
  void reset_client_context(const std::string& id, const boost::intrusive_ptr<SecurityContext>& context);
  // Stores `context` under `id`, or removes the entry when it is empty. Runs the update callback
  // with `id` when the old context had a certificate and the new one has none or another one.
  void reset_server_context(const std::string& id, const boost::intrusive_ptr<SecurityContext>& context);
  // Replaces the single update callback (an empty function switches it off). It runs outside the
  // manager's lock, on the thread that replaced the context, and may call back into the manager.
  void register_server_ctx_update_cb(const std::function<void(const std::string&)>& callback);

 private:
  boost::shared_ptr<impl> impl_;
};

}  // namespace net
}  // namespace kova
