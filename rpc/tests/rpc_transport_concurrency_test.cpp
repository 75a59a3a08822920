// GetConnection from many threads while peers connect, announce, close and the transport
// finally shuts down: one callback per request, one connection per endpoint at a time.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <thread>
#include <vector>

#include "rpc/error.h"
#include "rpc/rpc_transport_remote_services.h"
#include "rpc/tests/rpc_transport_harness.h"
#include "testing/temp_dir.h"

namespace kova {
namespace rpc {
namespace test {
namespace {

// Adds nothing to its base; the tests need only the temporary directory for their Unix sockets.
class RpcTransportConcurrencyTest : public kova::testing::TempDirTest {};

// One slot per request, found by index, so a lost or repeated callback can be traced to its
// request. The vectors get their full size here and never grow, since atomics cannot be moved.
struct Requests {
  explicit Requests(size_t count) : calls(count), done(count), codes(count) {
    for (auto& c : calls) c.store(0);
    for (auto& d : done) d.store(false);
  }
  std::vector<std::atomic<int>> calls;
  std::vector<std::atomic<bool>> done;
  // These are plain values made visible through done: the callback writes the code before it sets
  // the flag, and the test reads it only after seeing the flag.
  std::vector<boost::system::error_code> codes;  // written once, by the one callback
  std::atomic<size_t> made{0};
};

TEST_F(RpcTransportConcurrencyTest, ManyThreadsThreeEndpoints) {
  Side server(1), client(2);
  server.transport->AddLocalEndpointIds({"srv-a", "srv-b"});
  std::vector<std::string> endpoints;
  for (int i = 0; i < 3; ++i) {
    endpoints.push_back(NewAddress(Scheme::kUnix, dir()));
    server.transport->Listen(net::Endpoint(endpoints.back()), net::ConnectionOptions(), QuietOptions(),
                             TransportInterface::ConnectionCallback());
  }
  constexpr size_t kThreads = 8;
  constexpr size_t kPerThread = 60;
  // 8 * 60 * 2 = 960 slots: phase 1 uses 0 to 479 and phase 2 uses 480 to 959. The callbacks share
  // ownership, so a late one still finds its slot.
  auto requests = std::make_shared<Requests>(kThreads * kPerThread * 2);
  auto request = [&client, requests, &endpoints](size_t index, const std::string& uri) {
    client.transport->GetConnection(
        net::Endpoint(uri), net::ConnectionOptions(), QuietOptions(),
        [requests, index](const boost::system::error_code& error, const boost::shared_ptr<Connection>&) {
          // The first call sees 0 and records its result. A repeat leaves at once, so codes is not
          // written twice, but it has raised the count that the last check reads.
          if (requests->calls[index].fetch_add(1) != 0) return;
          requests->codes[index] = error;
          requests->done[index].store(true);
        });
    ++requests->made;
  };
  // Runs one phase: all threads send requests while alongside, if given, runs on the test's own
  // thread.
  auto run = [&](size_t base, const std::function<void()>& alongside) {
    std::vector<std::thread> threads;
    for (size_t t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (size_t i = 0; i < kPerThread; ++i) {
          const size_t index = base + t * kPerThread + i;
          // Spreads the requests over the endpoints: base 480, t = 2 and i = 5 give index 605, and
          // 605 % 3 = 2 picks the third.
          request(index, endpoints[index % endpoints.size()]);
        }
      });
    }
    if (alongside) alongside();
    for (auto& thread : threads) thread.join();
  };

  // Phase 1: nobody closes, so each endpoint gets exactly one connection.
  run(0, nullptr);
  const size_t first = kThreads * kPerThread;
  // The join proves only that the requests were made; their callbacks may still be on the way.
  ASSERT_TRUE(WaitUntil([&] {
    for (size_t i = 0; i < first; ++i) {
      if (!requests->done[i].load()) return false;
    }
    return true;
  }));
  // 480 requests may open only three net connections.
  EXPECT_EQ(client.net.new_connection_calls(), endpoints.size());
  for (size_t i = 0; i < first; ++i) {
    const boost::system::error_code& code = requests->codes[i];
    // EALREADY is a proper answer for a request that finds its endpoint's connection still being
    // set up.
    EXPECT_TRUE(!code || code == Generic(EALREADY)) << i << ": " << code.message();
  }
  EXPECT_TRUE(WaitUntil([&] { return client.endpoint_resolver.TryGet("srv-a").has_value(); }));

  // Phase 2: the server closes connections and the client finally shuts down while requests run.
  run(first, [&] {
    for (int round = 0; round < 5; ++round) {
      server.transport->EnumerateConnections([&](const ConnectionInfo& info) {
        server.transport->CloseConnection(info.id);
      });
      std::this_thread::yield();
    }
    // Some threads may still be requesting at this point, and those requests need their one
    // callback too.
    client.transport->Shutdown();
  });
  const size_t all = requests->calls.size();
  ASSERT_TRUE(WaitUntil([&] {
    for (size_t i = 0; i < all; ++i) {
      if (!requests->done[i].load()) return false;
    }
    return true;
  }));
  // With an empty callback the call serves only for the count it returns.
  ASSERT_TRUE(WaitUntil([&] { return client.transport->EnumerateConnections({}) == 0; }));
  // Two passes through the loop let a stray repeat that is already queued run before the calls are
  // counted.
  client.env.RunOnLoop([] {});
  client.env.RunOnLoop([] {});
  for (size_t i = 0; i < all; ++i) EXPECT_EQ(requests->calls[i].load(), 1) << i;
  EXPECT_EQ(client.transport->RemoteServiceManagerForTesting().AnnouncementCount(), 0u);
  // Phase 1 saw this id mapped; it must go with the connection that announced it.
  EXPECT_FALSE(client.endpoint_resolver.TryGet("srv-a"));
}

}  // namespace
}  // namespace test
}  // namespace rpc
}  // namespace kova
