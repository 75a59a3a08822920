// Test helper: reporters that record what the reporting worker hands them (into one shared
// journal, so the order across reporters shows), can throw on chosen calls, and a factory
// that puts them into ReportingMgr::Start.
// Threads: Report runs on the worker; the readers copy under the journal's lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/uuid/uuid.hpp>

#include "monitoring/reporter.h"

namespace kova {
namespace testing {

struct ReportRecord {
  std::string reporter;  // "provider", "syslog" or "snmp"
  boost::uuids::uuid entityId;
  bool status = false;
  std::string featureContext;  // as the reporter saw it
  boost::shared_ptr<kova::monitoring::Config> config;
};

class ReportJournal {
 public:
  void Add(ReportRecord record);
  std::vector<ReportRecord> Records() const;
  std::vector<ReportRecord> RecordsOf(const std::string& reporter) const;
  size_t Count() const;
  // Waits (bounded) until `count` records are in.
  bool WaitForCount(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mutex_;
  std::vector<ReportRecord> records_;
};

class RecordingReporter : public kova::monitoring::ProviderReporterBase {
 public:
  RecordingReporter(std::string name, ReportJournal& journal) : name_(std::move(name)), journal_(journal) {}

  bool Report(boost::shared_ptr<kova::monitoring::ReportedEvent>& event) override;
  std::string GetDpuId() override { return dpu_id; }
  bool RequestSourceSync() override {
    ++sync_requests;
    return sync_result;
  }

  // Called before recording; an exception it throws leaves the call unrecorded.
  std::function<void(const kova::monitoring::ReportedEvent&)> before_report;
  std::string dpu_id = "dpu-0001";
  bool sync_result = false;
  int sync_requests = 0;

 private:
  std::string name_;
  ReportJournal& journal_;
};

// Makes the three recording reporters (each call of Start makes new ones, kept as the last).
class RecordingReporterFactory : public kova::monitoring::ReporterFactory {
 public:
  boost::shared_ptr<kova::monitoring::ProviderReporterBase> MakeProviderReporter(
      kova::monitoring::EventSourceInterface& eventSource, const std::string& sourceId) override;
  boost::shared_ptr<kova::monitoring::Reporter> MakeSyslogReporter(kova::monitoring::EventLogger& eventLogger) override;
  boost::shared_ptr<kova::monitoring::Reporter> MakeSnmpReporter(
      kova::monitoring::EventSourceInterface& eventSource) override;

  ReportJournal journal;
  boost::shared_ptr<RecordingReporter> provider;
  boost::shared_ptr<RecordingReporter> syslog;
  boost::shared_ptr<RecordingReporter> snmp;
  std::string provider_source_id;
  // Set to have the syslog slot hold the real SyslogReporter instead.
  bool real_syslog = false;
};

}  // namespace testing
}  // namespace kova
