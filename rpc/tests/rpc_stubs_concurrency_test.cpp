// Threads against the stub factory, the connection manager and the stub resolver over real
// providers: every creation and every Resolve gets exactly one callback while the server
// restarts or the stub's connection is closed under it (run under TSan for races and lock order).
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rpc/connection_manager.h"
#include "rpc/rpc_stub_resolver.h"
#include "rpc/server.h"
#include "rpc/tests/echo_service.h"
#include "testing/outside_program.h"
#include "testing/rpc/provider_stack.h"
#include "testing/wait_until.h"

namespace kova {
namespace rpc {
namespace {

using ostrim::kova::test::EchoTest;
using testing::WaitUntil;

// A fixture with one echo server and a client in separate provider stacks. uri is fixed at
// construction, so each restart listens on the same port. server_ is declared last and so
// destroyed first, while the service and the provider it was built from still exist.
struct ConcurrencyTest : ::testing::Test {
  ConcurrencyTest() : uri("tcp://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort())) { StartServer(); }
  void StartServer() {
    // BuildStarted runs before reset drops the old server, so a restart has to clear server_
    // first; otherwise both would want the same port.
    server_.reset(server.provider->NewServerBuilder()
                      .RegisterService(&service, RpcServiceOptions())
                      .AddListeningEndpoint(uri)
                      .BuildStarted());
  }
  void CloseClientConnections() {
    // The ids are gathered first and closed afterwards, so no connection is closed from inside the
    // enumeration.
    std::vector<uint32_t> ids;
    client.provider->transport().EnumerateConnections([&ids](const ConnectionInfo& info) { ids.push_back(info.id); });
    for (uint32_t id : ids) client.provider->transport().CloseConnection(id);
  }

  test_stub::EchoService service;
  testing::ProviderStack server;
  testing::ProviderStack client;
  const std::string uri;
  std::unique_ptr<Server> server_;
};

// Makes 8 * 6 = 48 creations. Each may succeed or fail, but it has to report exactly once.
TEST_F(ConcurrencyTest, CreateStubFromEightThreadsWhileTheServerRestarts) {
  constexpr int kThreads = 8;
  constexpr int kEach = 6;
  std::atomic<int> callbacks{0};
  std::atomic<int> created{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        client.provider->stub_factory().CreateStub<EchoTest::Stub>(
            "thread", uri, ClientContext(),
            RetryPolicy(std::chrono::milliseconds(5), std::chrono::milliseconds(5), 1.0, 3), 2000,
            RpcChannelOptions(), [&](const boost::optional<EchoTest::Stub>& stub, StubCreationStatus status) {
              // created goes up before callbacks, so once the test sees 48 callbacks every success
              // is already counted.
              if (status == STUB_CREATED && stub) ++created;
              ++callbacks;
            });
      }
    });
  }
  for (int r = 0; r < 3; ++r) {
    server_.reset();
    // The listener closes on the internal loop; the port is free once that ran.
    server.DrainInternal();
    server.DrainInternal();
    // Cuts the client side as well, so creations under way lose their connection between two
    // server lives.
    CloseClientConnections();
    StartServer();
  }
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(WaitUntil([&] { return callbacks.load() == kThreads * kEach; }, std::chrono::seconds(20)));
  client.DrainUser();
  // The wait ends at 48; a duplicate callback run by the drain would make this 49.
  EXPECT_EQ(kThreads * kEach, callbacks.load());
  // How many creations succeed depends on how they fall between the restarts, so one is enough.
  EXPECT_GT(created.load(), 0);
}

TEST_F(ConcurrencyTest, ManagerOperationsFromSeveralThreads) {
  ConnectionManager manager(*client.provider);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const net::Endpoint endpoint(uri);
      for (int i = 0; i < 30 && !stop; ++i) {
        // Each thread cycles through three operations from its own offset: at i = 0 threads 0 and
        // 3 request, thread 1 tears down and thread 2 closes by id.
        if ((i + t) % 3 == 0) {
          manager.RequestConnection(endpoint);
        } else if ((i + t) % 3 == 1) {
          manager.TeardownConnection(endpoint);
        } else {
          std::vector<uint32_t> ids;
          client.provider->transport().EnumerateConnections(
              [&ids](const ConnectionInfo& info) { ids.push_back(info.id); });
          // Another thread may have torn a connection down since it was listed, so Close also
          // meets ids that are no longer live.
          for (uint32_t id : ids) manager.Close(id);
        }
        manager.GetNumConnections();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // All threads use the one endpoint, so whichever operation came last, at most one connection may
  // be left.
  EXPECT_LE(manager.GetNumConnections(), 1u);
  // The manager is a local, so both drains run while it still exists.
  client.DrainInternal();
  client.DrainUser();
}

TEST_F(ConcurrencyTest, StubResolverFromEightThreadsWhileTheStreamGoesDown) {
  auto resolver = boost::make_shared<RpcStubResolver<EchoTest::Stub>>(0, client.provider->stub_factory(), client.user);
  constexpr int kThreads = 8;
  constexpr int kEach = 20;
  std::atomic<int> answers{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        // The result is ignored on purpose: an error counts as an answer just as a stub does, and
        // 8 * 20 = 160 are due.
        resolver->Resolve(net::Endpoint(uri), [&](const net::Endpoint&, const boost::optional<EchoTest::Stub>&,
                                                  const boost::system::error_code&) { ++answers; });
        if (i % 5 == 0) std::this_thread::yield();
      }
    });
  }
  for (int r = 0; r < 5; ++r) CloseClientConnections();
  for (auto& thread : threads) thread.join();
  // The wait comes before Shutdown, so the answers have to arrive without its help.
  ASSERT_TRUE(WaitUntil([&] { return answers.load() == kThreads * kEach; }, std::chrono::seconds(20)));
  resolver->Shutdown();
  client.DrainUser();
  // Drops the test's own reference only after the user side has drained, then drains both sides
  // again for work that this leaves behind.
  resolver.reset();
  client.DrainInternal();
  client.DrainUser();
}

}  // namespace
}  // namespace rpc
}  // namespace kova
