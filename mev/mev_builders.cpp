/*
 * Copies values held in memory into the protobuf messages of the health agent, with a few small
 * helpers beside. A metric passes through BuildMetric in a fixed order: the operation, then the
 * value picked by its type, then the options. BuildEvent takes its wire types from
 * MevEventTypeConverter, and BuildErrorMsg writes into a message the caller owns. The calls need
 * no order among themselves, though RandomSleep changes process-wide state, the C library
 * generator.
 */
#include "mev/mev_builders.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <random>
#include <thread>

#include "mev/log.h"

namespace kova {
namespace mev {

using ostrim::kova::mev::MevClientEventMsg;
using ostrim::kova::mev::MevClientEventMsg_EventsActionType;
using ostrim::kova::mev::MevClientMetricMsg;

// The list is shared with the caller, not copied; BuildMetric makes the copy, so changes to the
// list before that call still reach the message.
DataTypeStruct::DataTypeStruct(boost::shared_ptr<MetricsAgentMessageList> list,
                               boost::shared_ptr<MetricOptions> options_in, MevPmClientOp op_in)
    : type(MevDataTypeMessageList), messageList(std::move(list)), options(std::move(options_in)), op(op_in) {}

// Has no default case, so a compiler can warn when an enumerator is added without a name.
const char* GetMetricType(MevDataType type) {
  switch (type) {
    case MevDataTypeNoUse: return "NO-USE";
    case MevDataTypeNumerical: return "NUMERICAL";
    case MevDataTypeString: return "STRING";
    case MevDataTypeBoolean: return "BOOLEAN";
    case MevDataTypeMessage: return "MESSAGE";
    case MevDataTypeMessageList: return "MESSAGE-LIST";
    case MevDataTypeMpTsdbMessage: return "MP-TSDB-MESSAGE";
  }
  KOVA_MEV_LOG(log_level::kWarning).put("Invalid metric type %d", static_cast<int>(type));
  return "";
}

// Owns `data` from the first statement, so each return frees it, the early one included.
boost::shared_ptr<MevClientMetricMsg> BuildMetric(std::string key, DataTypeStruct* data) {
  std::unique_ptr<DataTypeStruct> owned(data);
  KOVA_MEV_LOG(log_level::kDebug).put("BuildMetric: key %s", key.c_str());
  auto msg = boost::make_shared<MevClientMetricMsg>();
  msg->set_key(key);
  if (!owned) return msg;

  // MevPmClientOpNone creates no options message here, so a metric with neither operation nor
  // options is built without one.
  if (owned->op == MevPmClientOpSend || owned->op == MevPmClientOpDelete) {
    msg->mutable_options()->set_operation(owned->op);
  }
  // The wire type is written as a number because it is not the enumerator's value: a string is 2
  // in MevDataType but 3 here, a boolean is 3 but 2 here. MESSAGE and MESSAGE-LIST share 4 and
  // fill the same repeated field.
  switch (owned->type) {
    case MevDataTypeNumerical:
      msg->set_type(1);
      msg->set_double_value(owned->doubleValue);
      KOVA_MEV_LOG(log_level::kDebug)
          .put("BuildMetric: type %s, value %lf", GetMetricType(owned->type), owned->doubleValue);
      break;
    case MevDataTypeString:
      msg->set_type(3);
      msg->set_string_value(owned->stringValue);
      KOVA_MEV_LOG(log_level::kDebug)
          .put("BuildMetric: type %s, value %s", GetMetricType(owned->type), owned->stringValue.c_str());
      break;
    case MevDataTypeBoolean:
      msg->set_type(2);
      msg->set_bool_value(owned->boolValue);
      KOVA_MEV_LOG(log_level::kDebug)
          .put("BuildMetric: type %s, value %d", GetMetricType(owned->type), owned->boolValue ? 1 : 0);
      break;
    case MevDataTypeMessage:
      msg->set_type(4);
      // An empty pointer still leaves type 4 set, with no entry in messages.
      if (owned->message) {
        msg->add_messages()->CopyFrom(*owned->message);
        KOVA_MEV_LOG(log_level::kDebug)
            .put("BuildMetric: type %s, value %s", GetMetricType(owned->type),
                 owned->message->ShortDebugString().c_str());
      }
      owned->message.reset();
      break;
    case MevDataTypeMessageList:
      msg->set_type(4);
      KOVA_MEV_LOG(log_level::kDebug)
          .put("BuildMetric: MevDataTypeMessageList %p", static_cast<void*>(owned->messageList.get()));
      if (owned->messageList) {
        // Reserve sets capacity only: for three elements, one of them null, it makes room for
        // three and the loop adds two.
        msg->mutable_messages()->Reserve(static_cast<int>(owned->messageList->size()));
        for (const auto& element : *owned->messageList) {
          if (!element) continue;
          msg->add_messages()->CopyFrom(*element);
          KOVA_MEV_LOG(log_level::kDebug)
              .put("BuildMetric: type %s, value %s", GetMetricType(owned->type),
                   element->ShortDebugString().c_str());
        }
      }
      // The caller's list stays as it was: a caller retrying after a failed send keeps its data.
      owned->messageList.reset();
      break;
    case MevDataTypeMpTsdbMessage:
      msg->set_type(5);
      if (owned->mpTsdbMessage) {
        msg->add_agents_metrics()->CopyFrom(*owned->mpTsdbMessage);
        KOVA_MEV_LOG(log_level::kDebug)
            .put("BuildMetric: type %s, value %s", GetMetricType(owned->type),
                 owned->mpTsdbMessage->ShortDebugString().c_str());
      }
      owned->mpTsdbMessage.reset();
      break;
    case MevDataTypeNoUse:
      KOVA_MEV_LOG(log_level::kDebug)
          .put("BuildMetric: type %s, do not touch data which is not initialized since we do not intend to use it",
               GetMetricType(owned->type));
      break;
    default:
      break;
  }
  // mutable_options returns the message that the operation may already have created, so both end
  // up in one. Example: hasFlag 1 with flag 0 writes 2, while hasFlag 0 leaves the flag unset,
  // which keeps "not given" apart from false. A passFlag of 7 is written as true.
  if (owned->options) {
    auto* options = msg->mutable_options();
    if (owned->options->hasFlag) options->set_flag(owned->options->flag ? 1 : 2);
    options->set_copied_flag(owned->options->passFlag != 0);
  }
  KOVA_MEV_LOG(log_level::kDebug).put("BuildMetric: message %s", msg->ShortDebugString().c_str());
  return msg;
}

boost::shared_ptr<MevClientEventMsg> BuildEvent(MevEventVector events, MevClientEventMsg_EventsActionType action) {
  KOVA_MEV_LOG(log_level::kInfo).put("BuildEvent: event size %lu", static_cast<unsigned long>(events.size()));
  auto msg = boost::make_shared<MevClientEventMsg>();
  msg->set_action(action);
  for (const MevEvent& event : events) {
    KOVA_MEV_LOG(log_level::kInfo)
        .put("BuildEvent - event %s", MevEventTypeConverter::ToString(event.eventType).c_str());
    MevClientEventsMsgType pbType = MevEventTypeConverter::ToPbType(event.eventType);
    // Each name becomes its own detail: an item with two names adds two, an item without names
    // adds nothing.
    if (event.eventType == CollectMetric) {
      for (const std::string& name : event.names) {
        KOVA_MEV_LOG(log_level::kDebug).put("BuildEvent - event CollectMetric name %s", name.c_str());
        auto* detail = msg->add_details();
        detail->set_event_type(pbType);
        detail->set_name(name);
      }
    } else {
      msg->add_events(pbType);
    }
  }
  KOVA_MEV_LOG(log_level::kDebug).put("BuildEvent - event msg: %s", msg->ShortDebugString().c_str());
  return msg;
}

void BuildErrorMsg(ostrim::kova::mev::MevMetricCollectResultMsg* result,
                   const ostrim::kova::mev::MevLocalizableMsg_MsgType& msgType, const std::string& msgId,
                   const std::string& msgArgs) {
  KOVA_MEV_LOG(log_level::kDebug)
      .put("BuildErrorMsg - result %p, msgType %d, msgId %s, msgArgs %s", static_cast<void*>(result),
           static_cast<int>(msgType), msgId.c_str(), msgArgs.c_str());
  if (!result) return;
  auto* error = result->mutable_error();  // the oneof drops any collected metric
  // If `result` already holds an error, mutable_error returns that one with its old arguments;
  // clearing it leaves exactly one argument after a repeated call.
  error->Clear();
  error->set_msg_type(msgType);
  error->set_msg_id(msgId);
  error->add_args()->set_value(msgArgs);
}

// Reads the system clock, which can be set back, so a later call may return a smaller value.
uint64_t GetTimestamp() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// Blocks the calling thread. A maximum of 0 is kept away from the modulo, which would divide by
// zero; 1 also gives no delay, and 10 gives 0 to 9.
void RandomSleep(unsigned maximum, std::string unit) {
  // The C library generator is reseeded as before (other users of it see that), but the delay
  // comes from a local engine: a wall-clock seed gives every process of the same second the
  // same delay.
  srand(static_cast<unsigned>(time(nullptr)));
  // Drawn afresh on every call: an engine kept in the process would be shared by forked children.
  unsigned d = maximum == 0 ? 0 : static_cast<unsigned>(std::random_device{}() % maximum);
  KOVA_MEV_LOG(log_level::kDebug).put("RandomSleep - sleep %u %s", d, unit.c_str());
  if (unit == "millisecond") {
    std::this_thread::sleep_for(std::chrono::milliseconds(d));
  } else if (unit == "second") {
    std::this_thread::sleep_for(std::chrono::seconds(d));
  }
}

std::string GetMevMetricSetName(const MevEventType& event, boost::shared_ptr<Notification> notification) {
  if (event != CollectMetric) return std::string();
  // dynamic_cast yields null for an empty pointer and for a notification of another class, so both
  // end in the empty string.
  auto* collect = dynamic_cast<CollectMetricNotification*>(notification.get());
  return collect ? collect->metricSetName : std::string();
}

}  // namespace mev
}  // namespace kova
