// The profile manager's public face. A daemon creates one on its configuration-database client
// (or lets it make one), registers observers of an entity type and some profile types, starts
// it, and is then told the effective-profile changes of that entity type; queries read the
// current effective profiles at any time.
//   kova::upm::UPMService service(client);
//   service.AddProfileMonitor(callback, kova::upm::ENTITY_LSP, {IPFIX_SWITCH_PROFILE}, 1);
//   service.Start();
// Errors: false and a log line (component "upm"); only construction may throw (mutex).
// Threads: AddProfileMonitor, Start and Stop on any thread; observers run on the database
// client's dispatcher thread, never under the service lock; queries from any thread.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "ostrim/kova/tarkdb.pb.h"
#include "tarkdb/tarkdb_client_interface.h"
#include "upm/upm_types.h"

namespace kova {
class AsioKovaProvider;

namespace upm {

using ObserverCallback = boost::function<void(const std::list<ProfileUpdate>&, bool)>;

class IUPMService {
 public:
  virtual ~IUPMService() {}
  // vdb must be 1; only before Start.
  virtual bool AddProfileMonitor(const ObserverCallback& callback, EntityType entity,
                                 const std::list<ProfileType>& types, uint16_t vdb) = 0;
  virtual bool Start() = 0;
  virtual void Stop() = 0;
  virtual bool QueryEffectiveProfile(EntityType entity, const std::string& id, ProfileType type,
                                     ProfileMsg* out) = 0;
  virtual bool QueryEffectiveProfile(EntityType entity, const std::string& id, std::list<ProfileMsg>* out) = 0;
  virtual bool QueryEffectiveProfile(EntityType entity, ProfileType type, std::list<ProfileUpdate>* out) = 0;
};

class UPMService : public IUPMService {
 public:
  class Impl;
  class SnicImpl;

  // Makes and owns a client of `endpoint` (started by Start).
  UPMService(const std::string& name, kova::AsioKovaProvider& provider, const std::string& endpoint);
  // Borrows the caller's client: only a weak pointer is kept.
  explicit UPMService(const boost::shared_ptr<kova::tarkdb::TarkDbClientInterface>& client);
  // Does not stop the service: callbacks still held by the client find it gone.
  ~UPMService() override;
  UPMService(const UPMService&) = delete;
  UPMService& operator=(const UPMService&) = delete;

  bool AddProfileMonitor(const ObserverCallback& callback, EntityType entity, const std::list<ProfileType>& types,
                         uint16_t vdb) override;
  bool Start() override;
  void Stop() override;
  bool QueryEffectiveProfile(EntityType entity, const std::string& id, ProfileType type, ProfileMsg* out) override;
  bool QueryEffectiveProfile(EntityType entity, const std::string& id, std::list<ProfileMsg>* out) override;
  bool QueryEffectiveProfile(EntityType entity, ProfileType type, std::list<ProfileUpdate>* out) override;

  // For tests and diagnostics.
  const boost::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  boost::shared_ptr<Impl> impl_;
};

}  // namespace upm
}  // namespace kova
