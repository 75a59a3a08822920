// Shared setting of the collect-request tests: a started link connected to the fake agent
// (timers on the manual factory), pushes of collect requests and a readable summary of the
// answers the agent received. Use inside kova::testing::InPrivateNetwork.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "mev/mev_pm_client_notification_registry_entry.h"
#include "mev/tests/mev_link_fixture.h"
#include "testing/mev/scripted_handlers.h"
#include "testing/wait_until.h"

namespace kova {
namespace mev {

inline ostrim::kova::mev::MevServerNotifyMsg CollectRequest(const std::string& id, uint64_t ts,
                                                            const std::vector<std::string>& names,
                                                            bool withId = true) {
  ostrim::kova::mev::MevServerNotifyMsg n;
  n.set_type(static_cast<ostrim::kova::mev::MevClientEventsMsgType>(11));
  n.set_timestamp(ts);
  auto* request = n.mutable_collect_request();
  if (withId) request->set_notification_id(id);
  for (const auto& name : names) request->add_metric_set_names(name);
  return n;
}

// "A=ok" for a collected metric, "A=code|text" for an error, results joined by ";".
inline std::string Summary(const ostrim::kova::mev::MevCollectedMetricMsg& answer) {
  std::string out;
  for (const auto& result : answer.results()) {
    if (!out.empty()) out += ";";
    out += result.metric_set_name() + "=";
    if (result.has_metric()) {
      out += "ok";
    } else {
      out += result.error().msg_id() + "|" + (result.error().args_size() ? result.error().args(0).value() : "");
    }
  }
  return out;
}

class CollectSetting {
 public:
  CollectSetting() {
    EXPECT_TRUE(agent.Listen());
    link.Start();
    EXPECT_TRUE(link.Connect());
    EXPECT_TRUE(link.WaitAnnounced(agent));
  }

  std::vector<ostrim::kova::mev::MevCollectedMetricMsg> Answers() const {
    std::vector<ostrim::kova::mev::MevCollectedMetricMsg> out;
    for (const auto& f : agent.Frames()) {
      if (f.msg.has_collected_metric()) out.push_back(f.msg.collected_metric());
    }
    return out;
  }
  bool WaitForAnswers(size_t n, std::chrono::milliseconds deadline) const {
    return agent.WaitFor([&] { return Answers().size() >= n; }, deadline);
  }
  std::vector<ostrim::kova::mev::MevClientEventMsg> Registrations() const {
    std::vector<ostrim::kova::mev::MevClientEventMsg> out;
    for (const auto& f : agent.Frames()) {
      if (f.msg.has_event()) out.push_back(f.msg.event());
    }
    return out;
  }
  bool Push(const ostrim::kova::mev::MevServerNotifyMsg& n) { return agent.Push({n}); }
  // Waits until no collection task is left in flight.
  static bool WaitIdle(std::chrono::milliseconds deadline) {
    return kova::testing::WaitUntil([] { return CollectionTasksInFlight() == 0; }, deadline);
  }

  kova::testing::FakeMevAgent agent;
  LinkUnderTest link;
};

}  // namespace mev
}  // namespace kova
