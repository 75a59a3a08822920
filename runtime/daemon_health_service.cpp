/*
 * Answers a daemon's two health calls by handing a single message to the call's writer through
 * Last, with no other writer call before or after it.
 */
#include "runtime/daemon_health_service.h"

namespace kova {

// Copies the record, so the caller's message may change or go away afterwards.
DaemonHealthService::DaemonHealthService(const ostrim::kova::ProductVersionMsg& version) : version_(version) {}

DaemonHealthService::~DaemonHealthService() = default;

void DaemonHealthService::Echo(kova::rpc::CallContext*, const ostrim::kova::daemon::EchoMsg& request,
                               const boost::intrusive_ptr<kova::rpc::CallHandle<ostrim::kova::daemon::EchoMsg>>& handle) {
  handle->writer()->Last(request);
}

void DaemonHealthService::GetVersion(
    kova::rpc::CallContext*, const ostrim::kova::daemon::VersionRequestMsg&,
    const boost::intrusive_ptr<kova::rpc::CallHandle<ostrim::kova::daemon::VersionResponseMsg>>& handle) {
  ostrim::kova::daemon::VersionResponseMsg response;
  *response.mutable_version() = version_;
  handle->writer()->Last(response);
}

}  // namespace kova
