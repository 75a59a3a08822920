// Event types and message builders: the wire mapping, the metric/event/error builders and the
// utilities, checked on the messages they produce.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "mev/log.h"
#include "mev/mev_builders.h"
#include "mev/mev_event_type.h"
#include "testing/child_process.h"
#include "testing/log_capture.h"

namespace kova {
namespace mev {
namespace {

using ostrim::kova::mev::MevClientMetricMsg;
using testing::LogCapture;
using testing::RunInChild;
using testing::ScopedLogLevel;

// Lets the tables hold plain integers, including ones the mapping does not know, such as wire
// number 99.
MevClientEventsMsgType Wire(int v) { return static_cast<MevClientEventsMsgType>(v); }
MevEventType Event(int v) { return static_cast<MevEventType>(v); }

// Wire numbers and event numbers are two separate numberings, so a value must never be compared
// across them. Wire 11 becomes event 9 (CollectMetric), while wire 9 is what event ProfileChange
// is sent as in EventMessages below.
TEST(MevEventTypeTest, NamesAndConversions) {
  struct NameCase {
    // Values 0 and 4 have no name, and ToString must give an empty string for them instead of
    // failing.
    int value;
    const char* name;
  } names[] = {{1, "ChannelRecover"}, {5, "MetricManagerConfigPresent"}, {9, "CollectMetric"}, {0, ""}, {4, ""}};
  for (const auto& c : names) EXPECT_EQ(MevEventTypeConverter::ToString(Event(c.value)), c.name) << c.value;

  struct ConvertCase {
    // Numbers with no counterpart, here 2, 0 and 99, all convert to 0, so 0 is the "no event"
    // result.
    int wire;
    int event;
  } converts[] = {{11, 9}, {1, 1}, {7, 5}, {10, 8}, {2, 0}, {0, 0}, {99, 0}};
  for (const auto& c : converts) EXPECT_EQ(MevEventTypeConverter::ConvertType(Wire(c.wire)), c.event) << c.wire;
}

// The filter edits the caller's vector in place and keeps the order of what remains: {1, 7, 3, 9}
// loses 1 and 3 and becomes {7, 9}. The {1, 1} row catches a loop that skips the neighbour of an
// erased element, and the empty row checks that nothing is read from an empty vector.
TEST(MevEventTypeTest, FilterLocalEvents) {
  struct Case {
    std::vector<int> in;
    std::vector<int> out;
  } cases[] = {
      {{1, 7, 3, 9}, {7, 9}},
      {{1, 1}, {}},
      {{}, {}},
      {{5, 6, 8}, {5, 6, 8}},
  };
  for (const auto& c : cases) {
    MevEventVector events;
    // Only event 9 gets names. In the first row it moves from index 3 to index 1, so the later
    // check shows that the names travel with their event when earlier entries go.
    for (int v : c.in) events.push_back(MevEvent{Event(v), v == 9 ? std::vector<std::string>{"set-a"}
                                                                    : std::vector<std::string>{}});
    MevEventTypeConverter::FilterLocalEvents(events);
    std::vector<int> got;
    for (const auto& e : events) got.push_back(e.eventType);
    EXPECT_EQ(got, c.out);
    for (const auto& e : events) {
      if (e.eventType == CollectMetric) {
        EXPECT_EQ(e.names, std::vector<std::string>{"set-a"});
      }
    }
  }
}

// One row of the wire type table. When hasType is false the type field must be absent and wireType
// is not looked at.
struct MetricCase {
  const char* label;
  MevDataType type;
  bool hasType;
  uint32_t wireType;
};

// Fills every value slot whatever the type, so that a builder which copied by slot instead of by
// type would put extra fields in the message and be caught. The same message object sits both in
// the single slot and in the list. The callers hand the raw pointer to BuildMetric and do not
// touch the record afterwards.
DataTypeStruct* MakeRecord(MevDataType type) {
  auto* data = new DataTypeStruct();
  data->type = type;
  data->doubleValue = 2.5;
  data->boolValue = true;
  data->stringValue = "text";
  auto message = boost::make_shared<MetricsAgentMessage>();
  message->set_name("one");
  data->message = message;
  data->messageList = boost::make_shared<MetricsAgentMessageList>();
  data->messageList->push_back(message);
  data->mpTsdbMessage = boost::make_shared<ostrim::kova::mev::AgentsMetricsMsg>();
  data->mpTsdbMessage->set_name("tsdb");
  return data;
}

// Runs each data type through BuildMetric and checks both that the right value is present and that
// the others are absent. A single message and a message list share wire type 4, and the no-use and
// unknown types still give a message, with the key but no type or value.
TEST(MevBuildersTest, MetricWireTypesAndValues) {
  const MetricCase cases[] = {
      {"numerical", MevDataTypeNumerical, true, 1}, {"string", MevDataTypeString, true, 3},
      {"boolean", MevDataTypeBoolean, true, 2},     {"message", MevDataTypeMessage, true, 4},
      {"message-list", MevDataTypeMessageList, true, 4}, {"mp-tsdb", MevDataTypeMpTsdbMessage, true, 5},
      {"no-use", MevDataTypeNoUse, false, 0},       {"unknown", static_cast<MevDataType>(9), false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto msg = BuildMetric("key.a", MakeRecord(c.type));
    EXPECT_EQ(msg->key(), "key.a");
    EXPECT_EQ(msg->has_type(), c.hasType);
    if (c.hasType) {
      EXPECT_EQ(msg->type(), c.wireType);
    }
    EXPECT_EQ(msg->has_double_value(), c.type == MevDataTypeNumerical);
    EXPECT_EQ(msg->has_string_value(), c.type == MevDataTypeString);
    EXPECT_EQ(msg->has_bool_value(), c.type == MevDataTypeBoolean);
    // Both message types must give exactly one entry. With the list type, a count of 2 would mean
    // that the single message slot had been added too.
    EXPECT_EQ(msg->messages_size(), (c.type == MevDataTypeMessage || c.type == MevDataTypeMessageList) ? 1 : 0);
    EXPECT_EQ(msg->agents_metrics_size(), c.type == MevDataTypeMpTsdbMessage ? 1 : 0);
    // The record was made without options or an operation, so the options part must be missing
    // altogether and not merely empty.
    EXPECT_FALSE(msg->has_options());
    EXPECT_FALSE(msg->has_vertical());
    if (c.type == MevDataTypeNumerical) {
      EXPECT_EQ(msg->double_value(), 2.5);
    }
    if (c.type == MevDataTypeString) {
      EXPECT_EQ(msg->string_value(), "text");
    }
    if (c.type == MevDataTypeMpTsdbMessage) {
      EXPECT_EQ(msg->agents_metrics(0).name(), "tsdb");
    }
  }
}

// The first two option numbers together decide the flag: {1, 0} gives 2, {1, 1} gives 1, and with
// a first number of 0 the flag is left unset even if the second is 1. The third number sets
// copied_flag. The operation is independent of these: none leaves the field unset, send gives 1
// and delete gives 2.
TEST(MevBuildersTest, OptionsAndOperation) {
  struct Case {
    MetricOptions options;
    MevPmClientOp op;
    bool hasFlag;
    uint32_t flag;
    bool copied;
    bool hasOperation;
    uint32_t operation;
  } cases[] = {
      {{0, 0, 1}, MevPmClientOpNone, false, 0, true, false, 0},
      {{1, 0, 0}, MevPmClientOpNone, true, 2, false, false, 0},
      {{1, 1, 0}, MevPmClientOpSend, true, 1, false, true, 1},
      {{0, 1, 0}, MevPmClientOpDelete, false, 0, false, true, 2},
  };
  for (const auto& c : cases) {
    auto* data = MakeRecord(MevDataTypeNumerical);
    data->options = boost::make_shared<MetricOptions>(c.options);
    data->op = c.op;
    auto msg = BuildMetric("k", data);
    ASSERT_TRUE(msg->has_options());
    EXPECT_EQ(msg->options().has_flag(), c.hasFlag);
    if (c.hasFlag) {
      EXPECT_EQ(msg->options().flag(), c.flag);
    }
    EXPECT_EQ(msg->options().copied_flag(), c.copied);
    EXPECT_EQ(msg->options().has_operation(), c.hasOperation);
    if (c.hasOperation) {
      EXPECT_EQ(msg->options().operation(), c.operation);
    }
    EXPECT_FALSE(msg->options().has_with_ack());
  }
  // An operation without options creates the options.
  auto* data = MakeRecord(MevDataTypeNoUse);
  data->op = MevPmClientOpDelete;
  auto msg = BuildMetric("k", data);
  EXPECT_EQ(msg->options().operation(), 2u);
}

// The builder has to copy from the list and not move out of it or consume it, which is why the
// caller's list is counted again after the build.
TEST(MevBuildersTest, MessageListKeepsOrderAndCallerList) {
  auto list = boost::make_shared<MetricsAgentMessageList>();
  for (const char* name : {"first", "second", "third"}) {
    auto m = boost::make_shared<MetricsAgentMessage>();
    m->set_name(name);
    list->push_back(m);
  }
  auto msg = BuildMetric("list", new DataTypeStruct(list, boost::make_shared<MetricOptions>(MetricOptions{1, 1, 1}),
                                                    MevPmClientOpSend));
  ASSERT_EQ(msg->messages_size(), 3);
  EXPECT_EQ(msg->messages(0).name(), "first");
  EXPECT_EQ(msg->messages(2).name(), "third");
  EXPECT_EQ(msg->type(), 4u);
  EXPECT_EQ(list->size(), 3u);  // the caller may retry with the same data
  EXPECT_EQ(msg->options().flag(), 1u);
}

TEST(MevBuildersTest, MetricTypeNames) {
  LogCapture capture;
  EXPECT_STREQ(GetMetricType(MevDataTypeMessageList), "MESSAGE-LIST");
  EXPECT_STREQ(GetMetricType(MevDataTypeMpTsdbMessage), "MP-TSDB-MESSAGE");
  // Counted before the invalid call, so zero here proves that valid types are looked up without a
  // warning.
  EXPECT_EQ(capture.CountText("Invalid metric type"), 0u);
  // An unknown type yields an empty C string, not a null pointer, so the result can go straight
  // into a log line.
  EXPECT_STREQ(GetMetricType(static_cast<MevDataType>(7)), "");
  auto warning = capture.FindText("Invalid metric type 7");
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->level, log_level::kWarning);
}

// An event with names is spread into one detail per name and leaves the plain events list empty,
// so one CollectMetric event with two names gives two details and no events.
TEST(MevBuildersTest, EventMessages) {
  MevEventVector events;
  events.push_back(MevEvent{CollectMetric, {"set-a", "set-b"}});
  auto collect = BuildEvent(events, ostrim::kova::mev::MevClientEventMsg_EventsActionType_EVENTS_ACTION_REGISTER);
  EXPECT_EQ(collect->action(), 1);
  EXPECT_EQ(collect->events_size(), 0);
  ASSERT_EQ(collect->details_size(), 2);
  EXPECT_EQ(collect->details(0).event_type(), 11);
  EXPECT_EQ(collect->details(1).name(), "set-b");

  MevEventVector plain;
  plain.push_back(MevEvent{MetricManagerConfigPresent, {}});
  plain.push_back(MevEvent{ProfileChange, {}});
  plain.push_back(MevEvent{Event(3), {}});
  // A CollectMetric event without names adds neither an event nor a detail, which is why four
  // events go in and three come out.
  plain.push_back(MevEvent{CollectMetric, {}});
  auto msg = BuildEvent(plain, ostrim::kova::mev::MevClientEventMsg_EventsActionType_EVENTS_ACTION_UNREGISTER);
  EXPECT_EQ(msg->action(), 2);
  ASSERT_EQ(msg->events_size(), 3);
  EXPECT_EQ(msg->events(0), 7);
  EXPECT_EQ(msg->events(1), 9);
  EXPECT_EQ(msg->events(2), 0);  // unknown type converts to 0
  EXPECT_EQ(msg->details_size(), 0);

  // The action is set even when there is nothing to list.
  auto empty = BuildEvent({}, ostrim::kova::mev::MevClientEventMsg_EventsActionType_EVENTS_ACTION_UNREGISTER);
  EXPECT_TRUE(empty->has_action());
  EXPECT_EQ(empty->events_size() + empty->details_size(), 0);
}

// An error takes the place of the collected metric, while the metric set name stays so that the
// receiver can tell which set failed. The text goes in as a single argument that has a value but
// no key.
TEST(MevBuildersTest, ErrorMessageReplacesCollectedData) {
  ostrim::kova::mev::MevMetricCollectResultMsg result;
  result.set_metric_set_name("set");
  result.mutable_metric()->set_name("collected");
  BuildErrorMsg(&result, ostrim::kova::mev::MevLocalizableMsg_MsgType_HM_ERROR_METRIC, "E42", "it failed");
  EXPECT_FALSE(result.has_metric());
  ASSERT_TRUE(result.has_error());
  EXPECT_EQ(result.error().msg_type(), ostrim::kova::mev::MevLocalizableMsg_MsgType_HM_ERROR_METRIC);
  EXPECT_EQ(result.error().msg_id(), "E42");
  ASSERT_EQ(result.error().args_size(), 1);
  EXPECT_FALSE(result.error().args(0).has_key());
  EXPECT_EQ(result.error().args(0).value(), "it failed");
  EXPECT_EQ(result.metric_set_name(), "set");
}

// time() counts whole seconds, so the range is widened to the full second. If the call runs at
// 100.7 s, before is 100000, after is 101000 and the timestamp should be near 100700.
TEST(MevBuildersTest, TimestampIsWallClockMilliseconds) {
  uint64_t before = static_cast<uint64_t>(time(nullptr)) * 1000;
  uint64_t ts = GetTimestamp();
  uint64_t after = (static_cast<uint64_t>(time(nullptr)) + 1) * 1000;
  EXPECT_GE(ts, before);
  EXPECT_LT(ts, after);
}

// A name comes back only if the event type is CollectMetric and the object really is a collect
// notification. A mismatch in either, or a null pointer, gives an empty string.
TEST(MevBuildersTest, MetricSetName) {
  auto collect = boost::make_shared<CollectMetricNotification>();
  collect->metricSetName = "cpu";
  EXPECT_EQ(GetMevMetricSetName(CollectMetric, collect), "cpu");
  EXPECT_EQ(GetMevMetricSetName(ProfileChange, collect), "");
  EXPECT_EQ(GetMevMetricSetName(CollectMetric, boost::make_shared<Notification>()), "");
  EXPECT_EQ(GetMevMetricSetName(CollectMetric, nullptr), "");
}

// The bound is exclusive, so a bound of 1 can only draw 0, and a bound of 0 is accepted and also
// gives 0. The hour call logs its draw but must return at once, which the 500 ms check shows. The
// log text is the test's only view of the draw, hence the debug level.
TEST(MevBuildersTest, RandomSleepBounds) {
  LogCapture capture;
  ScopedLogLevel level(library_log_level, log_level::kDebug);
  auto start = std::chrono::steady_clock::now();
  RandomSleep(1, "second");
  RandomSleep(1000, "hour");
  RandomSleep(0, "second");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_EQ(capture.CountText("RandomSleep - sleep 0 second"), 2u);
  EXPECT_EQ(capture.CountText("RandomSleep - sleep "), 3u);
}

// Children started in the same second must not all draw the same delay.
TEST(MevBuildersTest, RandomSleepDiffersAcrossProcesses) {
  std::regex line("RandomSleep - sleep ([0-9]+) unit");
  for (int round = 0; round < 20; ++round) {
    std::set<std::string> draws;
    for (int child = 0; child < 2; ++child) {
      // The capture lives in the child's memory, so the child prints the log line and the parent
      // reads the number from its output.
      auto r = RunInChild([] {
        ScopedLogLevel level(library_log_level, log_level::kDebug);
        LogCapture capture;
        RandomSleep(1000000, "unit");
        auto m = capture.FindText("RandomSleep - sleep ");
        if (m) fprintf(stdout, "%s\n", m->text.c_str());
        fflush(stdout);
      });
      std::smatch match;
      // A child without a matching line adds nothing, so a round passes only when two numbers were
      // read and they differ. The digits are copied into the set here because the match points
      // into r.output, which ends with this iteration.
      if (std::regex_search(r.output, match, line)) draws.insert(match[1]);
    }
    if (draws.size() == 2) return;
  }
  FAIL() << "twenty pairs of children drew the same delay";
}

}  // namespace
}  // namespace mev
}  // namespace kova
