/*
 * Keeps a list of what reporters were asked to report, for tests to read back. The factory methods
 * build a RecordingReporter that refers to the factory's own journal, and each Report call that
 * gets past the hook appends one record there under the journal's mutex. Reporters hold the
 * journal by reference, so the factory has to outlive them.
 */
#include "testing/monitoring/recording_reporters.h"

#include "monitoring/syslog_reporter.h"
#include "testing/wait_until.h"

namespace kova {
namespace testing {

void ReportJournal::Add(ReportRecord record) {
  std::lock_guard<std::mutex> lock(mutex_);
  records_.push_back(std::move(record));
}

std::vector<ReportRecord> ReportJournal::Records() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_;
}

std::vector<ReportRecord> ReportJournal::RecordsOf(const std::string& reporter) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<ReportRecord> out;
  for (const auto& r : records_) {
    if (r.reporter == reporter) out.push_back(r);
  }
  return out;
}

size_t ReportJournal::Count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_.size();
}

// The lock is taken inside Count() for one check at a time, so Add can get in between checks;
// holding the non-recursive mutex_ here would deadlock.
bool ReportJournal::WaitForCount(size_t count, std::chrono::milliseconds timeout) const {
  return WaitUntil([&] { return Count() >= count; }, timeout);
}

bool RecordingReporter::Report(boost::shared_ptr<kova::monitoring::ReportedEvent>& event) {
  if (before_report) before_report(*event);
  journal_.Add(ReportRecord{name_, event->entityId, event->status, event->featureContext, event->config});
  return true;
}

boost::shared_ptr<kova::monitoring::ProviderReporterBase> RecordingReporterFactory::MakeProviderReporter(
    kova::monitoring::EventSourceInterface&, const std::string& sourceId) {
  provider_source_id = sourceId;
  provider.reset(new RecordingReporter("provider", journal));
  return provider;
}

boost::shared_ptr<kova::monitoring::Reporter> RecordingReporterFactory::MakeSyslogReporter(
    kova::monitoring::EventLogger& eventLogger) {
  // On this path syslog keeps its earlier value, null when no recording one was made before.
  if (real_syslog) return boost::shared_ptr<kova::monitoring::Reporter>(new kova::monitoring::SyslogReporter(eventLogger));
  syslog.reset(new RecordingReporter("syslog", journal));
  return syslog;
}

boost::shared_ptr<kova::monitoring::Reporter> RecordingReporterFactory::MakeSnmpReporter(
    kova::monitoring::EventSourceInterface&) {
  snmp.reset(new RecordingReporter("snmp", journal));
  return snmp;
}

}  // namespace testing
}  // namespace kova
