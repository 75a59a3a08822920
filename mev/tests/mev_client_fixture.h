// Shared setting of the client tests: the fake agent on 127.0.0.1:1236 and the link's timers
// on a manual factory (a link made by a client's Start connects when the test ticks). Use
// inside kova::testing::InPrivateNetwork.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "mev/detail/timer_factory_hook.h"
#include "mev/mev_pm_client_class.h"
#include "mev/mev_pm_client_impl.h"
#include "mev/mev_pm_client_socket.h"
#include "testing/common/manual_timer_factory.h"
#include "testing/mev/fake_agent.h"
#include "testing/wait_until.h"

namespace kova {
namespace mev {

class ClientSetting {
 public:
  ClientSetting() : timers(boost::make_shared<kova::testing::ManualTimerFactory>()) {
    auto shared = timers;
    detail::SetConnectionTimerFactoryMaker(
        [shared](boost::asio::io_context&) -> boost::shared_ptr<TimerFactory> { return shared; });
    EXPECT_TRUE(agent.Listen());
  }
  ~ClientSetting() { detail::SetConnectionTimerFactoryMaker(detail::TimerFactoryMaker()); }

  // Ticks the link of `client` until it is up and announced.
  bool Connect(MevPmClient& client) {
    auto link = client.Impl()->Link();
    if (!link) return false;
    for (int i = 0; i < 3 && !link->IsConnected(); ++i) timers->Advance(std::chrono::seconds(3));
    // The announce runs after the tick that connected: wait for its frames and their acks.
    return link->IsConnected() && agent.WaitForFrames(3, std::chrono::seconds(6)) &&
           kova::testing::WaitUntil([&] { return link->AckQueue()->Count() == 0; }, std::chrono::seconds(6));
  }
  std::vector<ostrim::kova::mev::MevClientMetricMsg> Metrics(const std::string& key) const {
    std::vector<ostrim::kova::mev::MevClientMetricMsg> out;
    for (const auto& f : agent.Frames()) {
      if (f.msg.has_metric() && f.msg.metric().key() == key) out.push_back(f.msg.metric());
    }
    return out;
  }
  std::vector<kova::testing::FakeMevAgent::ClientFrame> FramesOf(const std::string& key) const {
    std::vector<kova::testing::FakeMevAgent::ClientFrame> out;
    for (const auto& f : agent.Frames()) {
      if (f.msg.has_metric() && f.msg.metric().key() == key) out.push_back(f);
    }
    return out;
  }

  boost::shared_ptr<kova::testing::ManualTimerFactory> timers;
  kova::testing::FakeMevAgent agent;
};

}  // namespace mev
}  // namespace kova
