// kova::DaemonHealthService: the health service of a daemon ("ostrim.kova.daemon.DaemonHealth"):
// Echo sends the request back unchanged, GetVersion the version record given at construction.
// Both answer at once on the calling thread, end every call with SUCCESS, take no lock and log
// nothing; the record never changes, so any number of calls may run at once.
#pragma once

#include <boost/intrusive_ptr.hpp>

#include "ostrim/kova/core.pb.h"
#include "ostrim/kova/daemon.kova.pb.h"
#include "ostrim/kova/daemon.pb.h"

namespace kova {

class DaemonHealthService : public ostrim::kova::daemon::DaemonHealth::Service {
 public:
  explicit DaemonHealthService(const ostrim::kova::ProductVersionMsg& version);
  ~DaemonHealthService() override;

  void Echo(kova::rpc::CallContext* context, const ostrim::kova::daemon::EchoMsg& request,
            const boost::intrusive_ptr<kova::rpc::CallHandle<ostrim::kova::daemon::EchoMsg>>& handle) override;
  void GetVersion(
      kova::rpc::CallContext* context, const ostrim::kova::daemon::VersionRequestMsg& request,
      const boost::intrusive_ptr<kova::rpc::CallHandle<ostrim::kova::daemon::VersionResponseMsg>>& handle) override;

 private:
  const ostrim::kova::ProductVersionMsg version_;
};

}  // namespace kova
