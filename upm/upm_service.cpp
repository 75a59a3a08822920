/*
 * Puts a thin public service in front of a shared implementation object: registration, start, stop
 * and queries are handed to impl_, and queries go on from there to decoder_. The two constructors
 * differ in who keeps the database client alive: one creates a client that the implementation
 * owns, the other takes the caller's client and holds it weakly. Both then call Init before the
 * service can be used. Code that needs the client asks GetClient, which hides this difference and
 * can return null, so its result must be checked.
 */
#include "upm/upm_service.h"

#include <boost/make_shared.hpp>

#include "net/endpoint.h"
#include "tarkdb/tarkdb_client.h"
#include "upm/log.h"
#include "upm/snic_impl.h"

namespace kova {
namespace upm {

using kova::tarkdb::TarkDbClientInterface;

UPMService::UPMService(const std::string& name, kova::AsioKovaProvider& provider, const std::string& endpoint) {
  KOVA_UPM_LOG(log_level::kInfo).put("UPMService: Initiate new tarkdb client %s", name.c_str());
  boost::shared_ptr<TarkDbClientInterface> client = boost::make_shared<kova::tarkdb::TarkDbClient>(
      name, kova::net::Endpoint(endpoint), provider, nullptr, true, true, false);
  // Init is a separate step, run once the shared_ptr holds the fully built object, and not part of
  // its constructor.
  impl_ = boost::make_shared<SnicImpl>(Impl::kOwned, client);
  KOVA_UPM_LOG(log_level::kInfo).put("UPMService: SnicImpl constructed w/o client");
  impl_->Init();
}

UPMService::UPMService(const boost::shared_ptr<TarkDbClientInterface>& client) {
  // A null client is logged but does not stop construction: the weak reference stays empty and
  // GetClient later returns null.
  if (!client) {
    KOVA_UPM_LOG(log_level::kError).tag(kErrorTag).put("UPMService: Tarkdb client is nullptr");
  }
  impl_ = boost::make_shared<SnicImpl>(Impl::kBorrowed, client);
  KOVA_UPM_LOG(log_level::kInfo).put("UPMService: SnicImpl constructed with client");
  impl_->Init();
}

UPMService::~UPMService() = default;

bool UPMService::AddProfileMonitor(const ObserverCallback& callback, EntityType entity,
                                   const std::list<ProfileType>& types, uint16_t vdb) {
  return impl_->AddProfileMonitor(callback, entity, types, vdb);
}

bool UPMService::Start() {
  const bool started = impl_->Start();
  if (started) {
    KOVA_UPM_LOG(log_level::kInfo).put("started");
  }
  return started;
}

void UPMService::Stop() {
  impl_->Stop();
  KOVA_UPM_LOG(log_level::kInfo).put("stopped");
}

bool UPMService::QueryEffectiveProfile(EntityType entity, const std::string& id, ProfileType type, ProfileMsg* out) {
  return impl_->QueryEffectiveProfile(entity, id, type, out);
}

bool UPMService::QueryEffectiveProfile(EntityType entity, const std::string& id, std::list<ProfileMsg>* out) {
  return impl_->QueryEffectiveProfile(entity, id, out);
}

bool UPMService::QueryEffectiveProfile(EntityType entity, ProfileType type, std::list<ProfileUpdate>* out) {
  return impl_->QueryEffectiveProfile(entity, type, out);
}

// ---- Impl ----------------------------------------------------------------------------------

UPMService::Impl::Impl(int kind, const boost::shared_ptr<TarkDbClientInterface>& client) : client_kind_(kind) {
  // Only one of the two members is set, and client_kind_ remembers which. A borrowed client must
  // be kept alive by the caller, since the weak reference does not do so.
  if (kind == kOwned) {
    owned_client_ = client;
  } else {
    borrowed_client_ = client;
  }
}

UPMService::Impl::~Impl() = default;

boost::shared_ptr<TarkDbClientInterface> UPMService::Impl::GetClient() {
  if (client_kind_ == kOwned) return owned_client_;
  if (client_kind_ == kBorrowed) {
    // lock() either gives a strong reference or null in one step, so a client that was obtained
    // here cannot vanish while the caller still holds the result.
    boost::shared_ptr<TarkDbClientInterface> client = borrowed_client_.lock();
    if (!client) {
      KOVA_UPM_LOG(log_level::kDebug).put("UPMService::Start: Tarkdb client is already destroyed");
    }
    return client;
  }
  KOVA_UPM_LOG(log_level::kError).tag(kErrorTag).put("UPMService::Start: No valid tarkdb client");
  return nullptr;
}

ostrim::kova::tarkdb::MonitorStatementMsg UPMService::Impl::BuildMonitorStatement(
    ostrim::kova::tarkdb::ObjectType type, bool flag) {
  ostrim::kova::tarkdb::MonitorStatementMsg statement;
  statement.mutable_statement()->set_object_type(type);
  statement.set_flag(flag);
  return statement;
}

// The queries do not take mutex_, unlike observer_count; they rely on decoder_ alone for running
// alongside updates.
bool UPMService::Impl::QueryEffectiveProfile(EntityType entity, const std::string& id, ProfileType type,
                                             ProfileMsg* out) const {
  return decoder_->QueryEffectiveProfile(entity, id, type, out);
}

bool UPMService::Impl::QueryEffectiveProfile(EntityType entity, const std::string& id,
                                             std::list<ProfileMsg>* out) const {
  return decoder_->QueryEffectiveProfile(entity, id, out);
}

bool UPMService::Impl::QueryEffectiveProfile(EntityType entity, ProfileType type,
                                             std::list<ProfileUpdate>* out) const {
  return decoder_->QueryEffectiveProfile(entity, type, out);
}

size_t UPMService::Impl::observer_count() {
  // The size is read before the lock is released, but observers may come or go right after, so the
  // result is only a snapshot.
  boost::mutex::scoped_lock lock(mutex_);
  return observers_.size();
}

}  // namespace upm
}  // namespace kova
