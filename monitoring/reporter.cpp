#include "monitoring/reporter.h"

#include <boost/make_shared.hpp>

#include "monitoring/snmp_reporter.h"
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

boost::shared_ptr<Reporter> ReporterFactory::MakeSnmpReporter(EventSourceInterface& eventSource) {
  return boost::make_shared<SnmpReporter>(eventSource);
}

}  // namespace monitoring
}  // namespace kova
