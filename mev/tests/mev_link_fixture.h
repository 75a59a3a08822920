// Shared setting of the link tests: a fresh MevPmClientSocket whose connect timer and heartbeat
// run on a manual timer factory, and a fake agent on 127.0.0.1:1236. Use inside
// kova::testing::InPrivateNetwork (the link, its reconnect schedule and the registry are
// process-wide).
#pragma once

#include <gtest/gtest.h>

#include <chrono>

#include <boost/make_shared.hpp>

#include "mev/detail/timer_factory_hook.h"
#include "mev/mev_builders.h"
#include "mev/mev_pm_client_socket.h"
#include "testing/common/manual_timer_factory.h"
#include "testing/mev/fake_agent.h"
#include "testing/wait_until.h"

namespace kova {
namespace mev {

class LinkUnderTest {
 public:
  explicit LinkUnderTest(const std::string& name = "proc-a")
      : timers(boost::make_shared<kova::testing::ManualTimerFactory>()) {
    auto shared = timers;
    detail::SetConnectionTimerFactoryMaker(
        [shared](boost::asio::io_context&) -> boost::shared_ptr<TimerFactory> { return shared; });
    socket = boost::make_shared<MevPmClientSocket>(name);
  }
  ~LinkUnderTest() {
    while (started_-- > 0) socket->Stop();
    socket.reset();
    detail::SetConnectionTimerFactoryMaker(detail::TimerFactoryMaker());
  }

  void Start() {
    socket->Start();
    ++started_;
  }
  void Stop() {
    socket->Stop();
    --started_;
  }
  // One 3 s connect tick (connect, announce and re-registration run inside it).
  void Tick() { timers->Advance(std::chrono::seconds(3)); }
  // Ticks until the link is up; false after `maxTicks`.
  bool Connect(int maxTicks = 3) {
    for (int i = 0; i < maxTicks && !socket->IsConnected(); ++i) Tick();
    return socket->IsConnected();
  }
  // Waits until the agent holds `frames` frames (a connect's announce: 3) and their acks are in.
  // The announce runs after the tick that connected, so a test that changes how the agent acks
  // waits for it first.
  bool WaitAnnounced(const kova::testing::FakeMevAgent& agent, size_t frames = 3) {
    return agent.WaitForFrames(frames, std::chrono::seconds(6)) &&
           kova::testing::WaitUntil([this] { return socket->AckQueue()->Count() == 0; }, std::chrono::seconds(6));
  }
  // Starts, connects and waits for the announce.
  bool StartAnnounced(const kova::testing::FakeMevAgent& agent, size_t frames = 3) {
    Start();
    return Connect() && WaitAnnounced(agent, frames);
  }
  bool WaitDown(std::chrono::milliseconds deadline) {
    return kova::testing::WaitUntil([this] { return !socket->IsConnected(); }, deadline);
  }

  boost::shared_ptr<kova::testing::ManualTimerFactory> timers;
  boost::shared_ptr<MevPmClientSocket> socket;

 private:
  int started_ = 0;
};

inline boost::shared_ptr<ostrim::kova::mev::MevClientMetricMsg> NumericalMetric(const std::string& key, double v) {
  auto* data = new DataTypeStruct();
  data->type = MevDataTypeNumerical;
  data->doubleValue = v;
  return BuildMetric(key, data);
}

}  // namespace mev
}  // namespace kova
