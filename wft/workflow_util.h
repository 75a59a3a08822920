// The interface of workflow tracing for daemons and libraries. A WorkflowUtil object is a
// tracing scope: declared as a local around a unit of work, it opens a root span, a child span,
// a span continuing a received context or a span with several parents on the calling thread,
// and its destruction finishes what it opened. The static side is the process-wide facade: the
// one tracer and the configuration in force, the trace level of child scopes, a retry of tracer
// creation every 5 s on its own one-thread dispatcher, and operations on the calling thread's
// current spans (tags, events, baggage, ids).
// Failure: nothing here throws to the caller but a non-std exception out of a scope's
// destructor (which ends the process). Refused inputs are reported by their log line (component
// "wft", errors tagged "errorCode:WFTEC000") and change nothing; without a tracer every
// operation does nothing and the getters return 0, false or "".
// Threads: scopes and current-span operations run on any thread and touch only that thread's
// span stack; the tracer they use is held by reference while they use it. Configuration
// changes (Init, InitTracerCB, Destroy) may come from any thread, retries run on the retry
// dispatcher's thread; the tracer, the configuration and the retry are guarded by one
// reader-writer lock. The trace level is atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/thread/shared_mutex.hpp>

#include "wft/trace/attribute_value.h"
#include "wft/trace_config.h"
#include "wft/trace_info.h"
#include "wft/trace_level.h"
#include "wft/workflow_stats.h"
#include "wft/workflow_trace.h"

namespace ostrim {
namespace kova {
namespace tarkdb {
class SpanContextMsg;
}  // namespace tarkdb
}  // namespace kova
}  // namespace ostrim

namespace kova {
class AsioDispatcher;
class Timer;
class TimerFactory;

namespace tarkdb {
class TarkDbClient;
}  // namespace tarkdb

namespace wft {
class WorkflowTarkdb;

class WorkflowUtil {
 public:
  // Root-span scope: with root set and tracing on, a root span named name unless the granular
  // settings switch name off or the sampler declines.
  WorkflowUtil(const std::string& name, bool root);
  // Child-span scope: one child of each span of the innermost frame, when level is not above
  // GetTraceLevel(); nothing without an enclosing span.
  WorkflowUtil(const std::string& name, const TraceLevel& level);
  // A span continuing the context info (a new trace when info's span id is 0); info needs a
  // non-zero trace id. Neither level nor sampler applies.
  WorkflowUtil(const TraceInfo& info, const std::string& name);
  // One span per valid parent of infos, or one span with all of them as parents (batch).
  WorkflowUtil(const std::list<TraceInfo>& infos, const std::string& name, bool batch);
  // Finishes the frame this scope's start pushed, whether or not tracing is still on. A
  // std::exception from the spans is logged ("WorkflowUtil: exception in destructor(%s)").
  virtual ~WorkflowUtil();
  WorkflowUtil(const WorkflowUtil&) = delete;
  WorkflowUtil& operator=(const WorkflowUtil&) = delete;

  // Applies a configuration: an invalid one is ignored after its error line; one that differs
  // from the configuration in force builds a new tracer (enabled) or switches tracing off; an
  // unchanged one only takes over its granular settings. Drops any pending retry first.
  static void Init(const TraceConfig& config, const std::string& service);
  // Follows the tracing settings of the configuration database through client (a WorkflowTarkdb
  // replaces the follower held before); an empty client is refused ("Invalid tarkdb client"),
  // the client already followed is kept.
  static void Init(const boost::shared_ptr<kova::tarkdb::TarkDbClient>& client, const std::string& service);
  // Builds the tracer for config and puts config in force. A tracer type outside 1 to 4 changes
  // nothing; an exception from the creation keeps what is in force and retries in 5 s on the
  // retry dispatcher (made at the first failure, kept to the end of the process).
  static void InitTracerCB(const TraceConfig& config, const std::string& service);
  // Switches tracing off: drops the tracer and any pending retry; the configuration's other
  // fields stay as the base of the next change test.
  static void Destroy(const std::string& service);
  // A new OTelTrace(service, config), owned by the caller (a test hook may stand in).
  static WorkflowTrace* CreateTracer(const std::string& service, const TraceConfig& config);
  // The tracer in force; empty when tracing is off.
  static boost::shared_ptr<WorkflowTrace> GetTrace();

  // The context of the database's span-context message: flags from the low byte of its flags
  // (1 without them), the baggage items in order, a repeated key keeping the later value.
  // Needs no tracer, takes no lock.
  static TraceInfo GetTraceInfoFromString(const ostrim::kova::tarkdb::SpanContextMsg& msg);

  // Levels of 5 or more are refused ("WorkflowTrace invalid trace level %u").
  static void SetTraceLevel(const TraceLevel& level);
  static TraceLevel GetTraceLevel();
  // Copies of the counters: child scopes into child, root scopes into root.
  static void GetStats(WorkflowStats& child, WorkflowStats& root);

  // A tag key of 1 to 128 characters; a longer one is reported, an empty one is refused
  // silently.
  static bool ValidateSpanTag(const std::string& key);
  // Every key valid (true for an empty list).
  static bool ValidateSpanTagList(const std::list<TraceOpaqueData>& tags);

  // Current-span operations. The forms without a context act on every span of the calling
  // thread's innermost frame, in order; the forms with a context on GetCurSpan(info) of the
  // tracer only. All do nothing (0, false, "") without a tracer or a span.
  static uint64_t GetCurSpanID();
  // Appends the span ids; whether *ids is non-empty afterwards (false when ids is null).
  static bool GetCurSpanIDList(std::list<uint64_t>* ids);
  // Appends each span's context; whether *infos is non-empty afterwards.
  static bool GetCurTraceInfoList(std::list<TraceInfo>* infos);
  // The context (ids, flags, baggage) of the span into *out; false without a span or out.
  static bool GetCurTraceInfo(const TraceInfo& info, TraceInfo* out);
  static bool GetCurTraceInfo(TraceInfo* out);
  // Tag values point into the caller's memory for the duration of the call only.
  static void SetCurSpanTag(const std::string& key, const AttributeValue& value);
  static void SetCurSpanTag(const TraceInfo& info, const std::string& key, const AttributeValue& value);
  // Nothing when the list is empty or any key is invalid.
  static void SetCurSpanTagList(const std::list<TraceOpaqueData>& tags);
  static void SetCurSpanTagList(const TraceInfo& info, const std::list<TraceOpaqueData>& tags);
  // An event named "event" with the one attribute key = value; nothing for an empty key.
  static void SetCurSpanLog(const std::string& key, const AttributeValue& value);
  static void SetCurSpanLog(const TraceInfo& info, const std::string& key, const AttributeValue& value);
  // Nothing for an empty key / an empty list.
  static void SetCurSpanBaggage(const std::string& key, const std::string& value);
  static void SetCurSpanBaggage(const TraceInfo& info, const std::string& key, const std::string& value);
  static void SetCurSpanBaggageList(const std::list<TraceOpaqueDataV2>& items);
  static void SetCurSpanBaggageList(const TraceInfo& info, const std::list<TraceOpaqueDataV2>& items);
  // The baggage value under key; "" when absent, for an empty key or without a span.
  static std::string GetCurSpanBaggage(const TraceInfo& info, const std::string& key);
  static std::string GetCurSpanBaggage(const std::string& key);

 private:
  friend class WorkflowTarkdb;
  // The follower in force when it follows `client`, else empty. Takes rwLock_ shared.
  static boost::shared_ptr<WorkflowTarkdb> Follower_(const kova::tarkdb::TarkDbClient* client);
  // Runs start on the tracer and records whether it pushed a frame.
  template <class Start>
  void Start_(Start&& start);
  // InitTracerCB's body; a retry passes its generation and does nothing once it is stale.
  static void InitTracer_(const TraceConfig& config, const std::string& service, const uint64_t* retry);
  // The retry timer's callback.
  static void Retry_(const TraceConfig& config, const std::string& service, uint64_t generation);
  // With rwLock_ held exclusively: arms the 5 s retry (creating the retry dispatcher at the
  // first failure), or cancels and drops the pending one.
  static void ArmRetry_(const TraceConfig& config, const std::string& service, const char* what);
  static void CancelRetry_();

  bool started_ = false;  // this scope's start pushed a frame

  // Destroyed at exit in the reverse order: timer_, dispatcher_, timer_factory_,
  // trace_config_, rwLock_, client_, tracer_.
  static std::atomic<TraceLevel> trace_lvl_;
  static boost::shared_ptr<WorkflowTrace> tracer_;
  static boost::shared_ptr<WorkflowTarkdb> client_;  // follower of the configuration database
  static boost::shared_mutex rwLock_;
  static TraceConfig trace_config_;
  static boost::shared_ptr<TimerFactory> timer_factory_;
  static boost::shared_ptr<AsioDispatcher> dispatcher_;
  static boost::shared_ptr<Timer> timer_;
  static uint64_t retry_generation_;  // bumped whenever a retry is armed or dropped
};

}  // namespace wft
}  // namespace kova
