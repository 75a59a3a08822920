// Runs the C agent program (tests/c/mev_capi_program.c, built as C11 against the installed tree
// by mev_c_programs_build) against the fake agent: what it sends, its heartbeats and collectors
// on the real clock, and the events the agent pushes to its C callbacks. The whole binary runs
// in a private network namespace (ctest starts it so).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "ostrim/kova/mev.pb.h"
#include "testing/mev/fake_agent.h"
#include "testing/outside_program.h"

namespace kova {
namespace mev {
namespace {

using kova::testing::FakeMevAgent;
using std::chrono::seconds;

// Frames are copied out in the order the agent holds them, so callers can compare the first and
// last value of a key. A key that was never sent gives an empty vector, and .at(0) on it throws,
// which fails the test instead of reading past the end.
std::vector<ostrim::kova::mev::MevClientMetricMsg> Metrics(const FakeMevAgent& agent, const std::string& key) {
  std::vector<ostrim::kova::mev::MevClientMetricMsg> out;
  for (const auto& f : agent.Frames()) {
    if (f.msg.has_metric() && f.msg.metric().key() == key) out.push_back(f.msg.metric());
  }
  return out;
}

// Takes the wire number of the type, which is not always the number the C callback gets: wire 9 is
// printed by the program as event 7, and wire 10 as event 8.
ostrim::kova::mev::MevServerNotifyMsg Notification(int wireType) {
  ostrim::kova::mev::MevServerNotifyMsg n;
  n.set_type(static_cast<ostrim::kova::mev::MevClientEventsMsgType>(wireType));
  n.set_timestamp(12345);
  return n;
}

TEST(MevCProgramTest, TheWholeOrderOfCallsFromC) {
  const char* program = std::getenv("KOVA_MEV_C_PROGRAM");
  ASSERT_NE(program, nullptr) << "KOVA_MEV_C_PROGRAM names the program built by mev_c_programs_build";
  FakeMevAgent agent;
  ASSERT_TRUE(agent.Listen());
  kova::testing::OutsideProgram c({program});
  ASSERT_TRUE(c.WaitForOutput("ready\n", seconds(90))) << c.Output();

  auto profile = Notification(9);
  auto* alpha = profile.mutable_profile_detail()->add_entries();
  alpha->set_name("alpha");
  alpha->set_enabled(true);
  alpha->set_value(11);
  auto* beta = profile.mutable_profile_detail()->add_entries();
  beta->set_name("beta");
  // The enabled field of beta is left unset and so reads as false, which is the 0 in "beta 0 22"
  // below.
  beta->set_value(22);
  auto fullsync = Notification(10);
  fullsync.mutable_fullsync_result_detail()->set_vertical("cvert");
  // The largest 32-bit unsigned value: a signed conversion on the way to the callback would print
  // -1 instead.
  fullsync.mutable_fullsync_result_detail()->set_first(4294967295u);
  fullsync.mutable_fullsync_result_detail()->set_second(7);
  ASSERT_TRUE(agent.Push({profile, fullsync}));

  ASSERT_TRUE(c.WaitForExit(seconds(90))) << c.Output();
  int status = c.Stop();
  std::string output = c.Output();
  // The exit code has a meaning only after a normal exit, so WIFEXITED comes first; a program
  // killed by a signal fails here too.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  // Event 1 is not among the notifications pushed above; the client raises it itself when it
  // connects.
  EXPECT_NE(output.find("event 1\n"), std::string::npos) << output;
  EXPECT_NE(output.find("event 7 count 2 | alpha 1 11 | beta 0 22\n"), std::string::npos) << output;
  EXPECT_NE(output.find("event 8 result 4294967295 7\n"), std::string::npos) << output;
  EXPECT_NE(output.find("done 0\n"), std::string::npos) << output;

  // Every metric frame carries the process name and the vertical.
  int metricFrames = 0;
  for (const auto& f : agent.Frames()) {
    if (!f.msg.has_metric()) continue;
    ++metricFrames;
    EXPECT_EQ(f.msg.process_name(), "cproc") << f.msg.metric().key();
  }
  // The loop above also passes when there is no metric frame at all, so the count shows that the
  // name check really ran.
  EXPECT_GT(metricFrames, 10);

  EXPECT_EQ(Metrics(agent, "c.num").at(0).double_value(), 2.5);
  EXPECT_TRUE(Metrics(agent, "c.bool").at(0).bool_value());
  EXPECT_EQ(Metrics(agent, "c.str").at(0).string_value(), "hello");
  EXPECT_EQ(Metrics(agent, "c.num").at(0).vertical(), "cvert");
  auto msg = Metrics(agent, "c.msg").at(0);
  ASSERT_EQ(msg.messages_size(), 1);
  EXPECT_EQ(msg.messages(0).ShortDebugString(),
            "name: \"one\" signed_value: -2 unsigned_value: 3 double_value: 1.5 bool_value: true samples: 4 "
            "samples: 5 labels { key: \"label\" value: \"value\" }");
  EXPECT_TRUE(Metrics(agent, "c.broken").empty());
  auto list = Metrics(agent, "c.list").at(0);
  ASSERT_EQ(list.messages_size(), 2);
  EXPECT_EQ(list.messages(0).name(), "one");
  EXPECT_EQ(list.messages(1).name(), "two");
  // The wire flag is more than a boolean: in mev_capi_test.cpp a flag that is present but 0
  // arrives as 2.
  EXPECT_EQ(list.options().flag(), 1u);
  EXPECT_FALSE(list.options().copied_flag());
  auto mp = Metrics(agent, "c.mp").at(0);
  EXPECT_EQ(mp.type(), 5u);
  // A metric of this form carries its record in agents_metrics, not in messages.
  ASSERT_EQ(mp.agents_metrics_size(), 1);
  EXPECT_EQ(mp.agents_metrics(0).double_value(), 2.5);
  // A delete is a metric frame as well, told apart by operation 2; an ordinary list send carries
  // 1.
  EXPECT_EQ(Metrics(agent, "c.del").at(0).options().operation(), 2u);
  auto part = Metrics(agent, "c.delpart").at(0);
  EXPECT_EQ(part.options().operation(), 2u);
  ASSERT_EQ(part.messages_size(), 1);
  EXPECT_EQ(part.messages(0).name(), "two");
  EXPECT_TRUE(Metrics(agent, "cthread.heartbeat").at(0).bool_value());
  // Both marks share one key, so only their order and text tell the start from the stop.
  auto marks = Metrics(agent, "fullsync");
  ASSERT_EQ(marks.size(), 2u);
  EXPECT_EQ(marks[0].string_value(), "start");
  EXPECT_EQ(marks[1].string_value(), "stop");
  // The threshold goes out on connect (0 until a heartbeat starts) and at the start.
  auto thresholds = Metrics(agent, "heartbeat.threshold");
  ASSERT_FALSE(thresholds.empty());
  // Earlier frames may still hold 0, so only the last one is compared with the program's
  // threshold.
  EXPECT_EQ(thresholds.back().double_value(), 3);

  // Collectors on the real clock (interval 1 s).
  auto numbers = Metrics(agent, "c.collected.num");
  // On the real clock the number of ticks is not fixed; two are enough to show that the collector
  // repeats.
  ASSERT_GE(numbers.size(), 2u);
  for (const auto& n : numbers) EXPECT_EQ(n.double_value(), 2.75);
  EXPECT_EQ(Metrics(agent, "c.collected.str").at(0).string_value(), "collected text");
  auto collected = Metrics(agent, "c.collected.msg").at(0);
  ASSERT_EQ(collected.messages_size(), 1);
  EXPECT_EQ(collected.messages(0).double_value(), 9.25);

  // The event registrations the program made, and their removal at the end.
  std::vector<uint32_t> registered, unregistered;
  for (const auto& f : agent.Frames()) {
    if (!f.msg.has_event()) continue;
    // The conditional yields a reference to one of the two vectors; an action other than register
    // counts as a removal.
    auto& into = f.msg.event().action() == ostrim::kova::mev::MevClientEventMsg::EVENTS_ACTION_REGISTER ? registered
                                                                                                       : unregistered;
    for (auto type : f.msg.event().events()) into.push_back(static_cast<uint32_t>(type));
  }
  EXPECT_FALSE(registered.empty());
  EXPECT_FALSE(unregistered.empty());
}

}  // namespace
}  // namespace mev
}  // namespace kova
