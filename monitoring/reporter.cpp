#include "monitoring/reporter.h"

#include "monitoring/syslog_reporter.h"

namespace kova {
namespace monitoring {

Reporter::~Reporter() = default;

ReporterFactory::~ReporterFactory() = default;

boost::shared_ptr<ProviderReporterBase> ReporterFactory::MakeProviderReporter(EventSourceInterface&,
                                                                              const std::string&) {
  return boost::shared_ptr<ProviderReporterBase>();  // joins with the provider link
}

boost::shared_ptr<Reporter> ReporterFactory::MakeSyslogReporter(EventLogger& eventLogger) {
  return boost::shared_ptr<Reporter>(new SyslogReporter(eventLogger));
}

boost::shared_ptr<Reporter> ReporterFactory::MakeSnmpReporter(EventSourceInterface&) {
  return boost::shared_ptr<Reporter>();  // joins with the SNMP trap reporter
}

}  // namespace monitoring
}  // namespace kova
