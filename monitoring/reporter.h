// The reporter base of the pipeline (Reporter), the provider reporter's extra operations that
// the pipeline calls (ProviderReporterBase), and the factory ReportingMgr::Start makes its
// reporters with (ReporterFactory; the default makes the syslog and SNMP reporters and, for the
// provider slot, the ProviderReporter over the source's runtime provider — or, for a source
// without one, a stand-in that drops events and answers a sync request with true).
// Threads: Report runs on the reporting worker only; the factory runs on the Start caller's.
#pragma once

#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include "monitoring/reported_event.h"

namespace kova {
namespace monitoring {

class EventLogger;
class EventSourceInterface;

class Reporter : public boost::enable_shared_from_this<Reporter> {
 public:
  // Whether the reporter wrote something; the worker does not use the result. An exception is
  // logged by the worker, which goes on with the next reporter.
  virtual bool Report(boost::shared_ptr<ReportedEvent>& event) = 0;
  virtual ~Reporter() = 0;
};

// The reporter towards the monitoring provider.
class ProviderReporterBase : public Reporter {
 public:
  // The SmartNIC's id that replaces a top-level "dpu_id" of a feature context.
  virtual std::string GetDpuId() = 0;
  // Asks the provider for a source sync; false when it cannot be asked.
  virtual bool RequestSourceSync() = 0;
};

class ReporterFactory {
 public:
  virtual ~ReporterFactory();
  // Each may return null: that reporter is then skipped. Exceptions pass to Start's caller.
  virtual boost::shared_ptr<ProviderReporterBase> MakeProviderReporter(EventSourceInterface& eventSource,
                                                                       const std::string& sourceId);
  virtual boost::shared_ptr<Reporter> MakeSyslogReporter(EventLogger& eventLogger);
  virtual boost::shared_ptr<Reporter> MakeSnmpReporter(EventSourceInterface& eventSource);
};

}  // namespace monitoring
}  // namespace kova
