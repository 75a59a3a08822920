// ReportingMgr takes the transitions the event types decide, queues them and hands them on its
// own worker thread to the reporters: the provider reporter (managed nodes), then the syslog
// reporter, then the SNMP reporter. Callers never wait for a reporter.
// Threads: ReportEvent from any thread; Start and RequestSourceSync from the event source's
// threads; the reporters run on the worker. A reporter that throws is logged and skipped; the
// worker ends only when the manager is destroyed (never destroy it on the worker thread).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include <boost/property_tree/ptree.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <boost/uuid/uuid.hpp>

#include "monitoring/config.h"
#include "monitoring/event_logger.h"
#include "monitoring/event_source_interface.h"
#include "monitoring/report_queue.h"
#include "monitoring/reporter.h"

namespace kova {
namespace monitoring {

class ReportingMgr {
 public:
  // Starts the worker at once; a failure to create it throws. The factory makes the reporters
  // in Start (null: the default ReporterFactory).
  explicit ReportingMgr(EventSourceInterface& eventSource,
                        boost::shared_ptr<ReporterFactory> factory = boost::shared_ptr<ReporterFactory>());
  // Stop, then releases the rest.
  ~ReportingMgr();
  ReportingMgr(const ReportingMgr&) = delete;
  ReportingMgr& operator=(const ReportingMgr&) = delete;

  // Makes the reporters (the provider reporter only when managed), replacing earlier ones. An
  // exception from the factory is logged and passed on.
  void Start(const std::string& sourceId, EventLogger& eventLogger, bool managed);
  // Queues one transition; never throws (an allocation failure loses the event with a warning).
  void ReportEvent(const boost::uuids::uuid& entityId, boost::shared_ptr<Config> config, bool status,
                   const std::string& featureContext, bool providerOnly);
  // The provider reporter's sync request on a managed node; true at once otherwise.
  bool RequestSourceSync();

  // Interrupts and joins the worker (events still queued are dropped unreported) and releases
  // the reporters; later events stay queued unreported. The event source calls it before its
  // runtime provider stops, so the provider reporter tears its connection down on a live
  // dispatcher. Idempotent; not on the worker thread.
  void Stop();

  // Parses a JSON text; the empty tree (with a warning) when it is not JSON.
  static boost::property_tree::ptree StringToJson(std::string text);

 private:
  struct Reporters {
    boost::shared_ptr<ProviderReporterBase> provider;
    boost::shared_ptr<Reporter> syslog;
    boost::shared_ptr<Reporter> snmp;
    bool managed = false;
  };

  void ReportingWorker();
  void ReplaceDpuId(ReportedEvent& event, ProviderReporterBase* provider);
  Reporters CurrentReporters();

  EventSourceInterface& eventSource;
  boost::shared_ptr<ReporterFactory> factory;
  // Guards managed and the reporter pointers: Start may run again while the worker reports.
  // Start bumps the version after each change, so the worker copies them only then.
  boost::mutex reportersMutex;
  std::atomic<uint64_t> reportersVersion{0};
  bool managed = false;
  ReportQueue queue;
  boost::shared_ptr<ProviderReporterBase> providerReporter;
  boost::shared_ptr<Reporter> snmpReporter;
  boost::shared_ptr<Reporter> syslogReporter;
  boost::thread worker;  // last, so it starts after every member it reads
};

}  // namespace monitoring
}  // namespace kova
