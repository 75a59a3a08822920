#include "monitoring/reporter.h"

#include <boost/make_shared.hpp>

#include "monitoring/event_source_interface.h"
#include "monitoring/log.h"
#include "monitoring/provider_reporter.h"
#include "monitoring/snmp_reporter.h"
#include "monitoring/syslog_reporter.h"
#include "snutil/sn_util.h"

namespace kova {
namespace monitoring {

// Pure virtual, yet it needs this body because the destructor of each derived reporter calls it.
Reporter::~Reporter() = default;

ReporterFactory::~ReporterFactory() = default;

namespace {
// Holds the provider slot of a managed node whose source has no runtime provider (test doubles):
// events are dropped and a source sync needs no one.
class ProviderSlotStandIn : public ProviderReporterBase {
 public:
  bool Report(boost::shared_ptr<ReportedEvent>& event) override {
    KOVA_MON_LOG(log_level::kDebug)
        .put("No provider link: dropping event for entityId: %s", UuidText(event->entityId).c_str());
    return false;
  }
  std::string GetDpuId() override { return SNUtil::GetSNUUIDOnSN(); }
  bool RequestSourceSync() override { return true; }
};
}  // namespace

boost::shared_ptr<ProviderReporterBase> ReporterFactory::MakeProviderReporter(EventSourceInterface& eventSource,
                                                                              const std::string& sourceId) {
  kova::AsioKovaProvider* provider = eventSource.GetRuntimeProvider();
  if (!provider) return boost::make_shared<ProviderSlotStandIn>();
  return boost::make_shared<ProviderReporter>(eventSource, *provider, sourceId);
}

boost::shared_ptr<Reporter> ReporterFactory::MakeSyslogReporter(EventLogger& eventLogger) {
  return boost::shared_ptr<Reporter>(new SyslogReporter(eventLogger));
}

// SnmpReporter reads its varbinds and node type files when constructed, so each Start loads them
// afresh. It uses the event source while reporting, so the source must outlive it.
boost::shared_ptr<Reporter> ReporterFactory::MakeSnmpReporter(EventSourceInterface& eventSource) {
  return boost::make_shared<SnmpReporter>(eventSource);
}

}  // namespace monitoring
}  // namespace kova
