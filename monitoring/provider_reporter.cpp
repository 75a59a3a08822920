/*
 * Adapts the provider link to the reporter's calls: the reporter owns the link as a member and
 * passes events, sync requests and the uuid query straight to it, adding only log lines.
 */
#include "monitoring/provider_reporter.h"

#include "monitoring/log.h"

namespace kova {
namespace monitoring {

ProviderReporter::ProviderReporter(EventSourceInterface& eventSource, kova::AsioKovaProvider& provider,
                                   const std::string& sourceId)
    : link(eventSource, provider, sourceId) {
  KOVA_MON_LOG(log_level::kInfo).put("ProviderReporter created");
}

ProviderReporter::~ProviderReporter() { KOVA_MON_LOG(log_level::kInfo).put("ProviderReporter destroyed"); }

// The event must not be null, since its entity id is read for the log before the link sees it.
bool ProviderReporter::Report(boost::shared_ptr<ReportedEvent>& event) {
  KOVA_MON_LOG(log_level::kDebug)
      .put("ProviderReporter: Report called for entityId: %s", UuidText(event->entityId).c_str());
  return link.SendEventReport(event);
}

bool ProviderReporter::RequestSourceSync() { return link.RequestSourceSync(); }

std::string ProviderReporter::GetDpuId() { return link.GetDpuId(); }

}  // namespace monitoring
}  // namespace kova
