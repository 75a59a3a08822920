// The gate between server calls and one registered service object: a pass holds the object
// until it is closed, closing waits for a pass held on another thread, and a pass held on the
// closing thread itself does not block it.
#include "rpc/detail/service_gate.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rpc/service.h"
#include "testing/wait_until.h"

namespace kova {
namespace rpc {
namespace detail {
namespace {

struct NoService : ServiceBase {
  const RpcServiceDescriptor* service() override { return nullptr; }
};

TEST(ServiceGateTest, PassesFindTheServiceUntilClosedEvenFromInside) {
  NoService object;
  ServiceGate gate(&object);
  {
    ServiceGate::Pass outer(gate);
    EXPECT_EQ(&object, outer.service());
    ServiceGate::Pass inner(gate);
    EXPECT_EQ(&object, inner.service());
    // The service unregisters itself from inside one of its calls: no wait for its own thread.
    gate.Close();
  }
  ServiceGate::Pass later(gate);
  EXPECT_EQ(nullptr, later.service());
  gate.Close();  // a second close changes nothing
}

TEST(ServiceGateTest, CloseWaitsForAPassHeldOnAnotherThread) {
  NoService object;
  ServiceGate gate(&object);
  std::atomic<bool> inside{false};
  std::atomic<bool> closing{false};
  std::atomic<bool> release{false};
  std::vector<std::string> order;
  std::mutex order_mutex;
  auto record = [&](const char* event) {
    std::lock_guard<std::mutex> lock(order_mutex);
    order.push_back(event);
  };
  std::thread call([&] {
    ServiceGate::Pass pass(gate);
    inside = true;
    testing::WaitUntil([&] { return release.load(); });
    record("left");
  });
  ASSERT_TRUE(testing::WaitUntil([&] { return inside.load(); }));
  std::thread owner([&] {
    closing = true;
    gate.Close();
    record("closed");
  });
  ASSERT_TRUE(testing::WaitUntil([&] { return closing.load(); }));
  release = true;
  call.join();
  owner.join();
  EXPECT_EQ((std::vector<std::string>{"left", "closed"}), order);
}

}  // namespace
}  // namespace detail
}  // namespace rpc
}  // namespace kova
