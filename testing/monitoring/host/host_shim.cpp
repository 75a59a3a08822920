// Test-only library a host program loads before the plug-in: it sets the hooks a test needs
// (path root, the fake quorcli, no retry delay) through the plug-in's internal test hooks, and
// can put a recording provider slot into every source made afterwards.
#include <atomic>
#include <cstdint>
#include <string>

#include <boost/make_shared.hpp>

#include "monitoring/detail/path_root.h"
#include "monitoring/detail/test_hooks.h"
#include "monitoring/reporter.h"
#include "snutil/sn_util.h"

namespace {

std::atomic<int> providerEvents{0};
std::atomic<int> syncRequests{0};

// Counts what reaches the provider slot; every sync request is granted.
class RecordingProviderSlot : public kova::monitoring::ProviderReporterBase {
 public:
  bool Report(boost::shared_ptr<kova::monitoring::ReportedEvent>&) override {
    ++providerEvents;
    return true;
  }
  std::string GetDpuId() override { return "dpu-host-shim"; }
  bool RequestSourceSync() override {
    ++syncRequests;
    return true;
  }
};

// The real syslog and SNMP reporters, the recording provider slot.
class ShimReporterFactory : public kova::monitoring::ReporterFactory {
 public:
  boost::shared_ptr<kova::monitoring::ProviderReporterBase> MakeProviderReporter(
      kova::monitoring::EventSourceInterface&, const std::string&) override {
    return boost::make_shared<RecordingProviderSlot>();
  }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) void HostShim_Setup(const char* root, const char* quorcli) {
  kova::monitoring::detail::SetPathRootForTest(root ? root : "");
  if (quorcli) bareMetalCmd = std::string(quorcli) + " hardwareinternal baremetal get";
  RETRY_IP_FETCH_DELAY = 0;
}

extern "C" __attribute__((visibility("default"))) void HostShim_InstallRecordingProvider(void) {
  kova::monitoring::detail::SetReporterFactoryForTest(boost::make_shared<ShimReporterFactory>());
}

// What the recording provider slot saw so far.
extern "C" __attribute__((visibility("default"))) int HostShim_ProviderEvents(void) { return providerEvents; }
extern "C" __attribute__((visibility("default"))) int HostShim_SyncRequests(void) { return syncRequests; }
