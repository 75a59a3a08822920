/*
 * Carries transitions from their producers to the reporters over one queue and one worker thread.
 * ReportEvent packs a transition and pushes it; ReportingWorker pops it, replaces a dpu_id in its
 * context and runs the reporters in turn. The reporters are shared state: Start and Stop swap them
 * under a mutex and bump a version, and the worker refreshes its own copies when it sees a new
 * version, so it holds no lock while a reporter runs. Stop has to join the worker before it lets
 * the reporters go.
 */
#include "monitoring/reporting_mgr.h"

#include <cstdlib>
#include <sstream>
#include <utility>

#include <boost/make_shared.hpp>
#include <boost/property_tree/json_parser.hpp>

#include "monitoring/detail/event_blocks.h"
#include "monitoring/log.h"

namespace kova {
namespace monitoring {

namespace pt = boost::property_tree;

namespace {

const char kDpuId[] = "dpu_id";

// Runs one reporter so that its failure stops neither the next reporter nor the next event.
// An interruption of the worker passes through.
void ReportGuarded(Reporter* reporter, boost::shared_ptr<ReportedEvent>& event) {
  if (!reporter) return;
  try {
    reporter->Report(event);
  } catch (const boost::thread_interrupted&) {
    // boost::thread_interrupted is not a std::exception, so without this clause the catch-all
    // below would swallow it, and Stop would wait in join for a worker that goes on.
    throw;
  } catch (const std::exception& e) {
    KOVA_MON_LOG(log_level::kWarning)
        .put("Reporter failure for entityId: %s: %s", UuidText(event->entityId).c_str(), e.what());
  } catch (...) {
    KOVA_MON_LOG(log_level::kWarning)
        .put("Reporter failure for entityId: %s: %s", UuidText(event->entityId).c_str(), "unknown exception");
  }
}

}  // namespace

ReportingMgr::ReportingMgr(EventSourceInterface& eventSource, boost::shared_ptr<ReporterFactory> factory)
    : eventSource(eventSource),
      factory(factory ? std::move(factory) : boost::shared_ptr<ReporterFactory>(new ReporterFactory())),
      worker(&ReportingMgr::ReportingWorker, this) {
  KOVA_MON_LOG(log_level::kDebug).put("Creating ReportingMgr");
}

ReportingMgr::~ReportingMgr() {
  Stop();
  KOVA_MON_LOG(log_level::kDebug).put("Destroyed ReportingMgr");
}

void ReportingMgr::Stop() {
  try {
    if (worker.joinable()) {
      // The join comes before the swaps because the worker's copies of the reporters end with it;
      // the resets below can then drop the last references on this thread.
      worker.interrupt();
      worker.join();
    }
  } catch (const std::exception& e) {
    // A worker left running would report through freed reporters: stop here instead.
    KOVA_MON_LOG(log_level::kWarning).put("[%s] Exception: %s", "~ReportingMgr", e.what());
    std::abort();
  }
  boost::shared_ptr<ProviderReporterBase> provider;
  boost::shared_ptr<Reporter> syslog;
  boost::shared_ptr<Reporter> snmp;
  {
    boost::lock_guard<boost::mutex> lock(reportersMutex);
    provider.swap(providerReporter);
    syslog.swap(syslogReporter);
    snmp.swap(snmpReporter);
    reportersVersion.fetch_add(1, std::memory_order_release);
  }
  // Released outside the lock: the provider reporter tears its connection down.
  syslog.reset();
  snmp.reset();
  provider.reset();
}

void ReportingMgr::Start(const std::string& sourceId, EventLogger& eventLogger, bool managed) {
  KOVA_MON_LOG(log_level::kInfo).put("ReportingMgr Started");
  try {
    // The factory runs before the lock is taken and before anything is replaced: if it throws, the
    // earlier reporters stay in use.
    boost::shared_ptr<ProviderReporterBase> provider;
    if (managed) provider = factory->MakeProviderReporter(eventSource, sourceId);
    boost::shared_ptr<Reporter> syslog = factory->MakeSyslogReporter(eventLogger);
    boost::shared_ptr<Reporter> snmp = factory->MakeSnmpReporter(eventSource);
    // Declared after the three locals, so it unlocks before they are destroyed: the replaced
    // reporters are let go outside the lock. The worker may keep its copies of them until its next
    // event.
    boost::lock_guard<boost::mutex> lock(reportersMutex);
    this->managed = managed;
    providerReporter.swap(provider);
    syslogReporter.swap(syslog);
    snmpReporter.swap(snmp);
    reportersVersion.fetch_add(1, std::memory_order_release);
  } catch (const std::exception& e) {
    KOVA_MON_LOG(log_level::kWarning).put("[%s] Exception: %s", "Start", e.what());
    throw;
  }
}

void ReportingMgr::ReportEvent(const boost::uuids::uuid& entityId, boost::shared_ptr<Config> config, bool status,
                               const std::string& featureContext, bool providerOnly) {
  KOVA_MON_LOG(log_level::kDebug)
      .put("[%s] entityId: %s, status: %d, featureContext: %s", "ReportEvent", UuidText(entityId).c_str(),
           status ? 1 : 0, featureContext.c_str());
  try {
    queue.Push(boost::allocate_shared<ReportedEvent>(detail::EventAllocator<ReportedEvent>(), entityId,
                                                     std::move(config), status, featureContext),
               providerOnly);
  } catch (const std::exception& e) {
    KOVA_MON_LOG(log_level::kWarning).put("ReportEvent failed: %s", e.what());
  }
}

bool ReportingMgr::RequestSourceSync() {
  // The copy keeps the provider alive during the call even if Start or Stop swaps it out
  // meanwhile.
  Reporters current = CurrentReporters();
  if (current.managed && current.provider) return current.provider->RequestSourceSync();
  return true;
}

pt::ptree ReportingMgr::StringToJson(std::string text) {
  pt::ptree tree;
  try {
    std::istringstream in(text);
    pt::read_json(in, tree);
  } catch (const std::exception& e) {
    KOVA_MON_LOG(log_level::kWarning)
        .put("Failed to convert object string: %s to JSON.Returning empty payload. Error: %s", text.c_str(),
             e.what());
    // An empty tree can also come from the valid text {}, so a caller cannot tell the two cases
    // apart.
    return pt::ptree();
  }
  KOVA_MON_LOG(log_level::kDebug).put("Successfully converted object string : %s to json", text.c_str());
  return tree;
}

ReportingMgr::Reporters ReportingMgr::CurrentReporters() {
  boost::lock_guard<boost::mutex> lock(reportersMutex);
  Reporters current;
  current.provider = providerReporter;
  current.syslog = syslogReporter;
  current.snmp = snmpReporter;
  current.managed = managed;
  return current;
}

// Replaces the first top-level dpu_id and writes the whole tree back. A property tree keeps
// scalars as text, so other members change form too: {"dpu_id":"a","port":80} comes back with port
// as "80", spread over several lines.
void ReportingMgr::ReplaceDpuId(ReportedEvent& event, ProviderReporterBase* provider) {
  pt::ptree tree = StringToJson(event.featureContext);
  pt::ptree* dpu = nullptr;
  for (auto& member : tree) {
    if (member.first == kDpuId) {
      dpu = &member.second;
      break;
    }
  }
  // Reached when the text is not JSON, as the tree is then empty, and when the name stands
  // elsewhere, as in {"note":"dpu_id"} or a nested object.
  if (!dpu) {
    KOVA_MON_LOG(log_level::kWarning)
        .put("Failed to convert string featureContext %s to json, DPU_ID is not replaced",
             event.featureContext.c_str());
    return;
  }
  if (!provider) return;  // unmanaged node: the context goes on as given
  // dpu points into tree, so the assignment edits the tree in place. The event's text is set last:
  // if GetDpuId or write_json throws, the original context stays.
  try {
    *dpu = pt::ptree(provider->GetDpuId());
    std::ostringstream out;
    pt::write_json(out, tree, true);
    event.featureContext = out.str();
  } catch (const boost::thread_interrupted&) {
    throw;
  } catch (const std::exception& e) {
    KOVA_MON_LOG(log_level::kWarning)
        .put("Failed to convert string featureContext %s to json, DPU_ID is not replaced: %s",
             event.featureContext.c_str(), e.what());
  }
}

void ReportingMgr::ReportingWorker() {
  KOVA_MON_LOG(log_level::kInfo).put("ReportingWorker started");
  Reporters current;
  // Equals the initial reportersVersion, so an event popped before the first Start finds an empty
  // set and reaches no reporter.
  uint64_t currentVersion = 0;
  try {
    for (;;) {
      QueuedEvent queued = queue.Pop();
      try {
        boost::shared_ptr<ReportedEvent>& event = queued.event;
        // Read before the copy on purpose: if Start slips in between, the copy is newer than the
        // noted version and the next event just copies again. The other order could note the new
        // version with the old reporters and keep them.
        const uint64_t version = reportersVersion.load(std::memory_order_acquire);
        if (version != currentVersion) {
          current = CurrentReporters();
          currentVersion = version;
        }
        // The substring search spares contexts without the name a JSON parse. The rewrite precedes
        // the reporters, so they all see the same context.
        if (event->featureContext.find(kDpuId) != std::string::npos) ReplaceDpuId(*event, current.provider.get());
        if (current.managed) ReportGuarded(current.provider.get(), event);
        if (!queued.providerOnly) {
          ReportGuarded(current.syslog.get(), event);
          ReportGuarded(current.snmp.get(), event);
        }
      } catch (const boost::thread_interrupted&) {
        throw;
      } catch (const std::exception& e) {
        // Only allocation can get here; the event is lost, the worker goes on.
        KOVA_MON_LOG(log_level::kWarning)
            .put("Reporter failure for entityId: %s: %s", UuidText(queued.event->entityId).c_str(), e.what());
      }
    }
  } catch (const boost::thread_interrupted&) {
    KOVA_MON_LOG(log_level::kInfo).put("Reporting worker interrupted");
  }
}

}  // namespace monitoring
}  // namespace kova
