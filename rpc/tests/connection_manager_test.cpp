// The connection manager over real providers and a server: one keeper per endpoint, teardown,
// a keeper that gave up, the defaults (reconnecting), closing by id, the listening set with
// DeleteListeningEndpoint stopping the listener, and relays after the manager is gone.
#include "rpc/connection_manager.h"

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rpc/log.h"
#include "rpc/server.h"
#include "rpc/tests/echo_service.h"
#include "testing/log_capture.h"
#include "testing/outside_program.h"
#include "testing/rpc/provider_stack.h"
#include "testing/wait_until.h"

namespace kova {
namespace rpc {
namespace {

using testing::WaitUntil;

// Records what the connection callbacks report so that the test thread can poll it. Callbacks run
// off the test thread, so the vector is read through the locking accessors while they can still
// arrive, and the plain counters are atomics.
struct Events {
  void Connected(const ConnectionInfo& info) {
    std::lock_guard<std::mutex> lock(mutex);
    connects.push_back(info);
  }
  size_t connect_count() {
    std::lock_guard<std::mutex> lock(mutex);
    return connects.size();
  }
  // Call this after connect_count() has been seen above zero, because back() on an empty vector is
  // undefined. It returns a copy, so the caller holds no reference into the vector once the lock
  // is gone.
  ConnectionInfo last() {
    std::lock_guard<std::mutex> lock(mutex);
    return connects.back();
  }
  std::mutex mutex;
  std::vector<ConnectionInfo> connects;
  std::atomic<int> closes{0};
  std::atomic<int> failures{0};
  std::atomic<int> last_failure{0};
};

// Runs a started echo server on a free loopback port, with a separate provider stack as the
// client. server_ is declared after service and server, so it is destroyed before the service and
// provider it was built from.
struct ConnectionManagerTest : ::testing::Test {
  ConnectionManagerTest() : uri("tcp://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort())) {
    server_.reset(server.provider->NewServerBuilder()
                      .RegisterService(&service, RpcServiceOptions())
                      .AddListeningEndpoint(uri)
                      .BuildStarted());
  }
  // The two policies differ on purpose. The first connect gets no retry, so a refused endpoint
  // reports its failure straight away, while a connection that was once up is reconnected without
  // limit after 10 ms. Tests can therefore provoke either outcome quickly.
  ConnectionParams Params(const RetryPolicy& reconnect = RetryPolicy(std::chrono::milliseconds(10),
                                                                      std::chrono::milliseconds(10), 1.0,
                                                                      RetryPolicy::kUnlimited)) {
    ConnectionParams params;
    params.retry_policy = RetryPolicy(std::chrono::milliseconds(10), std::chrono::milliseconds(10), 1.0, 0);
    params.reconnect_policy = ReconnectPolicy(ReconnectPolicy::RECONNECT, reconnect);
    params.connect_cb = [this](const ConnectionInfo& info) { events.Connected(info); };
    params.close_cb = [this](net::Endpoint, CloseReason) { ++events.closes; };
    params.failure_cb = [this](ConnectionKeeper::FailureReason reason) {
      // The reason is stored before the count goes up, so a test that has waited for the count
      // reads the reason belonging to that failure.
      events.last_failure = reason;
      ++events.failures;
    };
    return params;
  }
  // The visitor does nothing; the count comes from the return value of EnumerateConnections. This
  // looks at the client transport itself and not at the manager's bookkeeping, so it shows whether
  // connections are really gone.
  size_t ClientConnections() { return client.provider->transport().EnumerateConnections([](const ConnectionInfo&) {}); }

  test_stub::EchoService service;
  testing::ProviderStack server;
  testing::ProviderStack client;
  const std::string uri;
  std::unique_ptr<Server> server_;
  Events events;
};

TEST_F(ConnectionManagerTest, OneKeeperPerEndpointCloseByIdReconnectsTeardownCloses) {
  testing::LogCapture logs(log_level::kInfo);
  ConnectionManager manager(*client.provider);
  EXPECT_TRUE(manager.RequestConnection(net::Endpoint(uri), Params()));
  // The endpoint already has a keeper, so the second request returns false, logs a warning and
  // leaves the count at 1.
  EXPECT_FALSE(manager.RequestConnection(net::Endpoint(uri), Params()));
  auto duplicate = logs.FindText("ConnectionManager: Connection to endpoint " + uri + " already exists.");
  ASSERT_TRUE(duplicate);
  EXPECT_EQ(log_level::kWarning, duplicate->level);
  EXPECT_EQ(1u, manager.GetNumConnections());
  ASSERT_TRUE(WaitUntil([&] { return events.connect_count() == 1; }));
  EXPECT_TRUE(logs.FindText("ConnectionManager: Got connection: {id: "));
  EXPECT_EQ(1u, ClientConnections());

  // Closing by id ends one connection but leaves its keeper in place. The close callback runs once
  // and the keeper connects again, which raises the connect count to 2 with a new connection id.
  manager.Close(events.last().id);
  ASSERT_TRUE(WaitUntil([&] { return events.connect_count() == 2; }));
  EXPECT_EQ(1, events.closes.load());
  EXPECT_NE(events.connects[0].id, events.last().id);

  // Teardown removes the keeper as well, so nothing reconnects. The connection leaves the
  // transport asynchronously, hence the wait, and a second teardown finds no entry and returns
  // false.
  EXPECT_TRUE(manager.TeardownConnection(net::Endpoint(uri)));
  EXPECT_TRUE(WaitUntil([&] { return ClientConnections() == 0; }));
  EXPECT_FALSE(manager.TeardownConnection(net::Endpoint(uri)));
  EXPECT_TRUE(logs.FindText("ConnectionManager: Endpoint to delete " + uri + " does not exist"));
  EXPECT_EQ(0u, manager.GetNumConnections());
  EXPECT_EQ(1, events.closes.load()) << "a teardown is not a watched close";
}

TEST_F(ConnectionManagerTest, KeeperThatGaveUpStaysCountedUntilTeardown) {
  ConnectionManager manager(*client.provider);
  // Nothing listens on this freshly picked port, so the connect attempt is refused.
  const net::Endpoint nowhere("tcp://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort()));
  EXPECT_TRUE(manager.RequestConnection(nowhere, Params()));
  ASSERT_TRUE(WaitUntil([&] { return events.failures.load() == 1; }));
  EXPECT_EQ(ConnectionKeeper::CONNECTION_REFUSED, events.last_failure.load());
  EXPECT_EQ(1u, manager.GetNumConnections());
  // A keeper that has given up still occupies its endpoint, so a new request counts as a
  // duplicate. Only after the teardown does a request start a fresh keeper, and the second failure
  // below proves that it really tried.
  EXPECT_FALSE(manager.RequestConnection(nowhere, Params()));
  EXPECT_TRUE(manager.TeardownConnection(nowhere));
  EXPECT_TRUE(manager.RequestConnection(nowhere, Params()));
  ASSERT_TRUE(WaitUntil([&] { return events.failures.load() == 2; }));
}

TEST_F(ConnectionManagerTest, DefaultsReconnectAndOnlyLaterRequestsSeeNewDefaults) {
  testing::LogCapture logs(log_level::kDebug);
  testing::ScopedLogLevel level(library_log_level, log_level::kDebug);
  ConnectionManager manager(*client.provider);
  std::atomic<int> first{0};
  // This overload passes just a connect callback; everything else, including the reconnect policy,
  // comes from the manager's defaults.
  EXPECT_TRUE(manager.RequestConnection(net::Endpoint(uri), [&first](const ConnectionInfo&) { ++first; }));
  ASSERT_TRUE(WaitUntil([&] { return first.load() == 1; }));
  ConnectionInfo info;
  // The callback above merely counts, so the id is taken from the transport. With one connection
  // open, the visitor leaves exactly that connection's info behind.
  client.provider->transport().EnumerateConnections([&info](const ConnectionInfo& i) { info = i; });
  manager.Close(info.id);
  // The default reconnect back-off's first delay is 100 ms.
  ASSERT_TRUE(WaitUntil([&] { return first.load() == 2; }));
  EXPECT_TRUE(logs.FindText("ConnectionManager: Connection closed cb for endpoint " + uri));

  ConnectionParams defaults = Params();
  defaults.connect_cb = [this](const ConnectionInfo& i) { events.Connected(i); };
  // From here on, requests without parameters use these values. The keeper made earlier keeps its
  // own callback, so its counter must still be 2 at the end.
  manager.SetDefaultConnectionParams(defaults);
  // Despite the name, this is a TCP address on a free port with no listener. With no retry in the
  // new defaults, the request fails after one attempt.
  const std::string unix_path = "tcp://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort());
  EXPECT_TRUE(manager.RequestConnection(net::Endpoint(unix_path)));
  ASSERT_TRUE(WaitUntil([&] { return events.failures.load() == 1; })) << "the new defaults give up at once";
  EXPECT_EQ(2, first.load());
}

TEST_F(ConnectionManagerTest, ListeningSetAndDeleteStopsTheListener) {
  testing::LogCapture logs(log_level::kDebug);
  testing::ScopedLogLevel level(library_log_level, log_level::kDebug);
  // This manager works on the server's provider and owns the listening side; the one created
  // further down plays the client.
  ConnectionManager listener(*server.provider);
  const std::string extra = "tcp://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort());
  std::atomic<int> accepts{0};
  ConnectionAcceptParams accept;
  accept.accept_cb = [&accepts](const boost::system::error_code&, const boost::shared_ptr<Connection>&) { ++accepts; };
  EXPECT_TRUE(listener.AddListeningEndpoint(net::Endpoint(extra), accept));
  // Adding the same endpoint twice is refused, and the set still holds one entry.
  EXPECT_FALSE(listener.AddListeningEndpoint(net::Endpoint(extra)));
  EXPECT_EQ(1u, listener.GetNumListeningEndpoints());

  ConnectionManager manager(*client.provider);
  EXPECT_TRUE(manager.RequestConnection(net::Endpoint(extra), Params()));
  // Both ends report separately and in no fixed order, so the wait covers the client's connect and
  // the server's accept together.
  ASSERT_TRUE(WaitUntil([&] { return events.connect_count() == 1 && accepts.load() == 1; }));
  EXPECT_TRUE(logs.FindText("ConnectionManager: Accept Handler"));
  // The keeper has to go first: it would otherwise keep reconnecting, and the later request for
  // the same endpoint would be refused as a duplicate.
  EXPECT_TRUE(manager.TeardownConnection(net::Endpoint(extra)));
  ASSERT_TRUE(WaitUntil([&] { return ClientConnections() == 0; }));

  EXPECT_TRUE(listener.DeleteListeningEndpoint(net::Endpoint(extra)));
  EXPECT_FALSE(listener.DeleteListeningEndpoint(net::Endpoint(extra)));
  EXPECT_TRUE(logs.FindText("ConnectionManager: Not listening on " + extra + ". Nothing to delete"));
  EXPECT_EQ(0u, listener.GetNumListeningEndpoints());
  // The acceptor closes on the internal dispatcher; its cancelled accept says it is gone.
  ASSERT_TRUE(WaitUntil([&] { return logs.FindText("Accept on '" + extra + "' failed with error 125").has_value(); }));
  // Refused now.
  EXPECT_TRUE(manager.RequestConnection(net::Endpoint(extra), Params()));
  ASSERT_TRUE(WaitUntil([&] { return events.failures.load() == 1; }));
  // The streamed message is evaluated only if the comparison fails, so the log lookup costs
  // nothing on a passing run.
  EXPECT_EQ(ConnectionKeeper::CONNECTION_REFUSED, events.last_failure.load())
      << logs.FindText("keeper state failed")->text;
  // Clears the keeper that gave up, so that the request made after listening resumes is accepted.
  EXPECT_TRUE(manager.TeardownConnection(net::Endpoint(extra)));
  ASSERT_TRUE(WaitUntil([&] { return ClientConnections() == 0; }));

  // Listening again: once, and accepting again.
  EXPECT_TRUE(listener.AddListeningEndpoint(net::Endpoint(extra), accept));
  EXPECT_TRUE(manager.RequestConnection(net::Endpoint(extra), Params()));
  ASSERT_TRUE(WaitUntil([&] { return events.connect_count() == 2 && accepts.load() == 2; }));
}

// Holds the client's user dispatcher so that the connect handler is queued while the manager lives
// but runs after its destruction. The handler must then log and skip the user's callback.
TEST_F(ConnectionManagerTest, RelayAfterTheManagerIsGoneOnlyLogs) {
  testing::LogCapture logs(log_level::kDebug);
  testing::ScopedLogLevel level(library_log_level, log_level::kDebug);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> blocked{false};
  client.user.Post([released, &blocked] {
    blocked = true;
    released.wait();
  });
  // The blocking task must already be running; otherwise the connect handler could get through
  // before the manager is destroyed.
  ASSERT_TRUE(WaitUntil([&] { return blocked.load(); }));
  {
    ConnectionManager manager(*client.provider);
    EXPECT_TRUE(manager.RequestConnection(net::Endpoint(uri), Params()));
    // The manager has to live until the handler is posted. Leaving the scope earlier would end the
    // connect attempt without a queued handler, and the case under test would not occur.
    ASSERT_TRUE(WaitUntil([&] { return logs.FindText("posting connect handler onto user dispatcher").has_value(); }));
  }
  release.set_value();
  // Draining lets the queued handler finish, so the zero count below means that the callback was
  // skipped, not that it is still pending.
  client.DrainUser();
  EXPECT_EQ(0u, events.connect_count());
  EXPECT_TRUE(logs.FindText("ConnectionManager was destroyed before connect callback: {id: "));
}

}  // namespace
}  // namespace rpc
}  // namespace kova
