// The adapters that turn the C interface's collectors and event callbacks into the class
// interface's function objects, the process-wide tables that keep them per vertical, and the
// event record handed to C callbacks.
// Threads: the tables are guarded by mevClientCbTableMutex (take it for any access); no callback
// is ever called under it. Adapters are called from collection threads and event deliveries.
#pragma once

#include <mutex>
#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/unordered_map.hpp>

#include "metrics_agent_message.pb.h"
#include "mev/mev_pm_client.h"
#include "mev/mev_pm_client_registry_factory.h"
#include "ostrim/kova/mev.pb.h"

// One C collector registration; only the pointers of its kind are set. Each member function
// takes the (always NULL) context of the class interface and ignores it.
class MevPmClientMetricCbWrapper {
 public:
  MevStringCollectFn strCb = nullptr;
  MevBoolCollectFn boolCb = nullptr;
  MevNumericCollectFn numCb = nullptr;
  MevMessageCollectFn msgCb = nullptr;
  MevMessageReleaseFn msgReleaseCb = nullptr;
  MevMessageCollectFn combinedMsgCb = nullptr;
  MevMessageReleaseFn combinedMsgReleaseCb = nullptr;

  // A NULL collector: warning "Unregistered callback" and the kind's default (the empty string,
  // false, 0, an empty message). A string collector returning NULL gives the empty string.
  std::string StrMetricFunc(void* context);
  bool BoolMetricFunc(void* context);
  double NumMetricFunc(void* context);
  // The collected record converted; the release function is called once per call, after the
  // conversion, also with NULL. An empty pointer when the record does not convert.
  boost::shared_ptr<MetricsAgentMessage> MsgMetricFunc(void* context);
  boost::shared_ptr<ostrim::kova::mev::AgentsMetricsMsg> CombinedMsgMetricFunc(void* context);
};

// One C event callback registration.
class MevPmClientEventCbWrapper {
 public:
  MevEventNotifyFn cb = nullptr;

  // Builds the event's C record, calls `cb` with it and frees it. A NULL `cb`, a type other than
  // 1, 5, 6, 7 or 8, or a failed allocation: a warning and no call.
  void EventFunc(boost::shared_ptr<kova::mev::MevEventNotify> event);
};

using MevPmClientMetricCbTable = boost::unordered_map<
    std::string, boost::unordered_map<std::string, boost::shared_ptr<MevPmClientMetricCbWrapper>>>;
using MevPmClientEventCbTable =
    boost::unordered_map<std::string, boost::unordered_map<int, boost::shared_ptr<MevPmClientEventCbWrapper>>>;

// Vertical name -> metric key (or event type) -> adapter. Created empty at load, never freed, so
// a collector or event still running at exit finds them.
extern MevPmClientMetricCbTable& mevClientMetricCbTable;
extern MevPmClientEventCbTable& mevClientEventCbTable;
extern std::mutex& mevClientCbTableMutex;

namespace kova {
namespace mev {

// The C record of `event` (allocated zero-filled with calloc), or NULL after the warning of what
// failed: "Invalid event %d", "No memory for detail", "No memory for profile", "No memory for
// metrics". Profile entry names of 128 bytes or more are cut to their first 127 bytes.
MevEventNotifyDetail* MakeEventNotifyDetail(const MevEventNotify& event);
// Frees a record of MakeEventNotifyDetail with everything it points to; NULL does nothing.
void FreeEventNotifyDetail(MevEventNotifyDetail* detail);

}  // namespace mev
}  // namespace kova
