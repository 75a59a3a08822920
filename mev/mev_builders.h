// Builders of the health-agent messages from the library's value records (metrics, event
// registrations, collect errors) and the small utilities subsystem-wide: time stamps, the
// randomised sleep and name lookups.
// Threads: every function may be called from any thread. Failures are not reported: an unknown
// type builds a message with only its key (and GetMetricType logs a warning).
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "metrics_agent_message.pb.h"
#include "mev/mev_event_type.h"
#include "mev/notification.h"
#include "ostrim/kova/mev.pb.h"

namespace kova {
namespace mev {

// The kind of value a DataTypeStruct holds (the wire numbering differs, see BuildMetric).
enum MevDataType : uint32_t {
  MevDataTypeNoUse = 0,
  MevDataTypeNumerical = 1,
  MevDataTypeString = 2,
  MevDataTypeBoolean = 3,
  MevDataTypeMessage = 4,
  MevDataTypeMessageList = 5,
  MevDataTypeMpTsdbMessage = 6,
};

// The operation a metric carries: 0 writes none.
enum MevPmClientOp : uint32_t {
  MevPmClientOpNone = 0,
  MevPmClientOpSend = 1,
  MevPmClientOpDelete = 2,
};

// 3-byte record passed by pointer from the C interface.
struct MetricOptions {
  uint8_t hasFlag = 0;   // non-zero: `flag` is meaningful
  uint8_t flag = 0;      // written as option flag 1 (true) or 2 (false), only with hasFlag
  uint8_t passFlag = 0;  // copied into the options' copied flag
};
static_assert(sizeof(MetricOptions) == 3, "MetricOptions is a 3-byte record of the C interface");

using MetricsAgentMessageList = std::list<boost::shared_ptr<MetricsAgentMessage>>;

// The input of BuildMetric. Only the member named by `type` is read.
struct DataTypeStruct {
  DataTypeStruct() = default;
  // A MESSAGE-LIST record.
  DataTypeStruct(boost::shared_ptr<MetricsAgentMessageList> list,
                 boost::shared_ptr<MetricOptions> options, MevPmClientOp op);

  MevDataType type = MevDataTypeNoUse;
  double doubleValue = 0;                                          // NUMERICAL
  bool boolValue = false;                                          // BOOLEAN
  std::string stringValue;                                         // STRING
  boost::shared_ptr<MetricsAgentMessage> message;                  // MESSAGE
  boost::shared_ptr<MetricsAgentMessageList> messageList;          // MESSAGE-LIST
  boost::shared_ptr<ostrim::kova::mev::AgentsMetricsMsg> mpTsdbMessage;  // MP-TSDB-MESSAGE
  boost::shared_ptr<MetricOptions> options;                        // may be empty
  MevPmClientOp op = MevPmClientOpNone;
};

// The metric message of `key` and `data`. Takes ownership of `data` (allocated with new) and
// frees it; the caller's message list is copied, never emptied. A null `data` gives the key only.
boost::shared_ptr<ostrim::kova::mev::MevClientMetricMsg> BuildMetric(std::string key, DataTypeStruct* data);

// The (un)registration message of `events` with `action`; CollectMetric items become detail
// entries (one per name), the others plain event types.
boost::shared_ptr<ostrim::kova::mev::MevClientEventMsg> BuildEvent(
    MevEventVector events, ostrim::kova::mev::MevClientEventMsg_EventsActionType action);

// Turns `result` into an error outcome (clearing any collected data): type, id and one
// key-less argument whose value is `msgArgs`.
void BuildErrorMsg(ostrim::kova::mev::MevMetricCollectResultMsg* result,
                   const ostrim::kova::mev::MevLocalizableMsg_MsgType& msgType, const std::string& msgId,
                   const std::string& msgArgs);

// The name of a MevDataType ("NUMERICAL" ...); "" and a warning for any other value.
const char* GetMetricType(MevDataType type);

// Wall-clock milliseconds since the Unix epoch, truncated.
uint64_t GetTimestamp();

// Sleeps a random 0..maximum-1 units ("millisecond" or "second"; any other unit never sleeps).
// Reseeds the C library generator with the wall-clock seconds as a side effect.
void RandomSleep(unsigned maximum, std::string unit);

// The metric-set name of a CollectMetric notification; "" otherwise.
std::string GetMevMetricSetName(const MevEventType& event, boost::shared_ptr<Notification> notification);

}  // namespace mev
}  // namespace kova
