// ProviderReporter: the reporter the reporting manager makes on managed nodes. It owns the
// event source's link to the monitoring provider and turns each reported transition into one
// ProcessEventReport call.
// Threads: constructed and destroyed on the event source's start/stop thread; Report and
// GetDpuId on the reporting worker; RequestSourceSync on the host thread.
#pragma once

#include <string>

#include "monitoring/alarms_provider_communicator.h"
#include "monitoring/reporter.h"

namespace kova {
namespace monitoring {

class ProviderReporter : public ProviderReporterBase {
 public:
  ProviderReporter(EventSourceInterface& eventSource, kova::AsioKovaProvider& provider, const std::string& sourceId);
  ~ProviderReporter() override;

  bool Report(boost::shared_ptr<ReportedEvent>& event) override;
  bool RequestSourceSync() override;
  std::string GetDpuId() override;

  AlarmsProviderCommunicator& communicator() { return link; }

 private:
  AlarmsProviderCommunicator link;
};

}  // namespace monitoring
}  // namespace kova
