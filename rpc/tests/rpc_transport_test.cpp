/*
 * Runs RPC transports against each other over loopback and unix sockets and checks how connections
 * are acquired, registered, found by name, announced, closed and refused. The usual path is that
 * one Side listens on a new address, another calls GetConnection with an Outcome as its callback,
 * and the test waits for that Outcome before it looks at the error, the connection and the
 * transport's tables. Callbacks arrive on a Side's loop thread while the test runs on its own, so
 * state shared between them is polled with WaitUntil or read after an empty task has gone through
 * the loop. Where an order of events matters, a task blocked on a promise holds the loop until the
 * test has queued everything it needs.
 */
#include "rpc/rpc_transport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <future>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "common/retry_policy.h"
#include "net/error.h"
#include "rpc/connection_keeper.h"
#include "rpc/connection_keeper_builder.h"
#include "rpc/error.h"
#include "rpc/log.h"
#include "rpc/tests/rpc_transport_harness.h"
#include "testing/log_capture.h"
#include "testing/rpc/rpc_connection_pair.h"
#include "testing/temp_dir.h"

namespace kova {
namespace rpc {
namespace test {
namespace {

using kova::testing::LogCapture;
using kova::testing::ScopedLogLevel;

// OpenSSL's reason of a TLS error of the asio ssl category (0 for any other error).
int TlsReason(const boost::system::error_code& error) {
  // The reason macro merely masks bits, so without this check an errno such as ENOTCONN would come
  // through nonzero and pass for a TLS reason.
  if (error.category() != boost::asio::error::get_ssl_category()) return 0;
  // The error code keeps OpenSSL's packed value in a signed int, so it is turned back into the
  // unsigned type the macro works on.
  return ERR_GET_REASON(static_cast<unsigned long>(error.value()));
}

// A listener of the server's net transport that accepts and never speaks RPC: the client's
// connection connects and registers but its negotiation never ends. The accepted connections
// are shared with the handler, which an accept still in its TLS handshake may run late.
struct SilentListener {
  struct State {
    std::mutex mutex;
    std::vector<boost::shared_ptr<net::Connection>> accepted;
  };
  SilentListener(Side& side, const std::string& uri) : side_(side), uri_(uri) {
    // The handler gets its own copy of the pointer instead of this, because it can outlive the
    // listener object. Members are built before the constructor body runs, so state_ is already
    // set here.
    std::shared_ptr<State> state = state_;
    side.env.transport()->Listen(net::Endpoint(uri), [state](const boost::system::error_code& error,
                                                             const net::Endpoint&,
                                                             const boost::shared_ptr<net::Connection>& connection) {
      // A failed accept is not stored, so count() covers just the peers whose accept was reported
      // without an error.
      if (error) return net::AcceptAction::Drop;
      std::lock_guard<std::mutex> guard(state->mutex);
      state->accepted.push_back(connection);
      return net::AcceptAction::Keep;
    });
  }
  ~SilentListener() {
    // The task uses members of this object, so the destructor depends on RunOnLoop returning after
    // the task has run.
    side_.env.RunOnLoop([this] { side_.env.transport()->StopListening(net::Endpoint(uri_)); });
  }
  size_t count() {
    std::lock_guard<std::mutex> guard(state_->mutex);
    return state_->accepted.size();
  }
  // Takes the list out under the lock and closes outside it, so no close handler can run while the
  // mutex is held. Afterwards count() is 0 until another peer is accepted.
  void CloseAll() {
    std::vector<boost::shared_ptr<net::Connection>> all;
    {
      std::lock_guard<std::mutex> guard(state_->mutex);
      all.swap(state_->accepted);
    }
    for (const auto& connection : all) connection->Close(net::CloseReason::ByUser);
  }
  // A plain reference: the Side has to be declared before the listener so that it is destroyed
  // after it.
  Side& side_;
  const std::string uri_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Fixture for the behaviour that must be the same over TCP and unix sockets, with and without TLS.
// Each case gets one new server, which announces the id server-x, and one new client, whose up
// events are collected in client_up_.
class RpcTransportSchemeTest : public kova::testing::TempDirTest, public ::testing::WithParamInterface<Scheme> {
 protected:
  void SetUp() override {
    // Comes before the test bodies make their first listen or connect, which need the TLS setup
    // for the two TLS schemes.
    if (IsTls(GetParam())) Side::SetUpTls(server_, client_);
    // Set before any connection exists, so no up event can be missed and the counts in the tests
    // are exact.
    client_.transport->SetOnConnectionUp(client_up_.Handler());
    // AcquisitionTable reads this id back from the client's connection, which shows that the
    // peer's settings had arrived by the time the connection was reported.
    server_.transport->AddLocalEndpointId("server-x");
  }
  // Each call listens on an address of its own, so one test can have several listeners and ask for
  // an endpoint the client has no connection to yet.
  std::string ListenRpc() {
    const std::string uri = NewAddress(GetParam(), dir());
    server_.transport->Listen(net::Endpoint(uri), net::ConnectionOptions(), QuietOptions(),
                              TransportInterface::ConnectionCallback());
    return uri;
  }
  void Get(const std::string& uri, Outcome& outcome) {
    client_.transport->GetConnection(net::Endpoint(uri), net::ConnectionOptions(), QuietOptions(),
                                     outcome.Callback());
  }

  Side server_{1};
  Side client_{2};
  EventLog client_up_;
};

// The rows of the acquisition summary that a listening or closed peer gives, in one run.
TEST_P(RpcTransportSchemeTest, AcquisitionTable) {
  const std::string uri = ListenRpc();
  {
    SCOPED_TRACE("closed port: the connect error with the unconnected connection; the next request tries again");
    // Nobody listens on this address, as no Listen call follows.
    const std::string closed = NewAddress(GetParam(), dir());
    Outcome first, second;
    Get(closed, first);
    ASSERT_TRUE(first.Wait());
    // A closed TCP port answers with ECONNREFUSED, while a unix path that nobody bound commonly
    // fails with another errno such as ENOENT, so for unix sockets the test asks just for some
    // error.
    if (GetParam() == Scheme::kTcp || GetParam() == Scheme::kTlsTcp) {
      EXPECT_EQ(first.error().value(), ECONNREFUSED);
    } else {
      EXPECT_TRUE(first.error());
    }
    ASSERT_TRUE(first.rpc());
    // The connect failed before the negotiation could start, so the connection handed to the
    // caller is still in its first state.
    EXPECT_EQ(first.rpc()->state(), RpcConnection::CONNECTION_STATE_INIT);
    EXPECT_EQ(first.thread(), client_.loop_thread);
    Get(closed, second);
    ASSERT_TRUE(second.Wait());
    EXPECT_EQ(second.error(), first.error());
    // One creation for each request. Had the failed attempt stayed marked as in progress, the
    // second request would have been answered with EALREADY and the count would be 1.
    EXPECT_EQ(client_.net.new_connection_calls(), 2u);
  }
  boost::shared_ptr<Connection> made;
  {
    SCOPED_TRACE("new connection: reported after its negotiation, then the up handler");
    Outcome outcome;
    Get(uri, outcome);
    ASSERT_TRUE(outcome.Wait());
    EXPECT_FALSE(outcome.error());
    ASSERT_TRUE(outcome.rpc());
    EXPECT_EQ(outcome.thread(), client_.loop_thread);
    EXPECT_EQ(outcome.rpc()->state(), RpcConnection::CONNECTION_STATE_CONNECTED);
    EXPECT_EQ(outcome.rpc()->GetInfo().remote_endpoint_ids, std::vector<std::string>{"server-x"});
    // The up handler runs after the outcome's callback, so its count is waited for instead of
    // being checked at once.
    ASSERT_TRUE(WaitUntil([this] { return client_up_.count() == 1; }));
    EXPECT_EQ(client_up_.infos()[0].id, outcome.connection()->id());
    // Kept for the next blocks, which expect the same object for this address and a different one
    // for another address.
    made = outcome.connection();
  }
  {
    SCOPED_TRACE("registered connection: reused with the same id, no handler again");
    Outcome outcome;
    const size_t calls = client_.net.new_connection_calls();
    Get(uri, outcome);
    ASSERT_TRUE(outcome.Wait());
    EXPECT_FALSE(outcome.error());
    EXPECT_EQ(outcome.connection(), made);
    EXPECT_EQ(outcome.thread(), client_.loop_thread);
    EXPECT_EQ(client_.net.new_connection_calls(), calls);
    // Sends an empty task through the loop, so that an up event queued before it would already be
    // counted in the next line.
    client_.env.RunOnLoop([] {});
    EXPECT_EQ(client_up_.count(), 1u);
  }
  {
    SCOPED_TRACE("a second request while connecting: EALREADY, no connection");
    // A new listener is needed because a request for uri would be answered with the connection
    // that is already registered.
    const std::string other = ListenRpc();
    Outcome first, second;
    // The loop waits until both requests are made, so the first is still connecting.
    std::promise<void> release;
    // A shared_future can be captured by copy, so the posted task holds its own handle on the
    // promise's state.
    std::shared_future<void> released = release.get_future().share();
    client_.env.dispatcher().Post([released] { released.wait(); });
    Get(other, first);
    Get(other, second);
    // Both outcomes are delivered on the loop that is being held, so the release has to come
    // before the waits, which would otherwise run out without a callback.
    release.set_value();
    ASSERT_TRUE(second.Wait());
    EXPECT_EQ(second.error(), Generic(EALREADY));
    EXPECT_FALSE(second.connection());
    ASSERT_TRUE(first.Wait());
    EXPECT_FALSE(first.error());
    // The two endpoints are different, so the connection made for this one must not be the one
    // kept from before.
    EXPECT_NE(first.connection(), made);
  }
  {
    SCOPED_TRACE("creation refused by the net transport: its code, no connection, not left in progress");
    const std::string other = ListenRpc();
    client_.net.RefuseNewConnections(Generic(EMFILE));
    Outcome refused;
    Get(other, refused);
    ASSERT_TRUE(refused.Wait());
    EXPECT_EQ(refused.error(), Generic(EMFILE));
    EXPECT_FALSE(refused.connection());
    // An empty error code lifts the refusal, so creation works again for the next request.
    client_.net.RefuseNewConnections(boost::system::error_code());
    Outcome again;
    // Asks for the same address again: had the refused request stayed in progress, this one would
    // get EALREADY instead of a connection.
    Get(other, again);
    ASSERT_TRUE(again.Wait());
    EXPECT_FALSE(again.error());
  }
  // The three are the connection kept in made, the first request of the EALREADY block and the
  // repeated request after the refusal. The attempts on the closed address and the refused
  // creation left nothing registered.
  EXPECT_EQ(client_.transport->EnumerateConnections({}), 3u);
}

// A request between the connect and the end of the negotiation gets the connection at once;
// a peer that goes away during the negotiation ends the first request with ENOTCONN.
TEST_P(RpcTransportSchemeTest, NegotiationPendingAndPeerGone) {
  const std::string uri = NewAddress(GetParam(), dir());
  SilentListener silent(server_, uri);
  Outcome first;
  Get(uri, first);
  // The count reaching 1 is the visible sign that the connect is over and the negotiation has
  // begun, which is the state the second request has to meet.
  ASSERT_TRUE(WaitUntil([this] { return client_.transport->EnumerateConnections({}) == 1; }));
  Outcome second;
  Get(uri, second);
  ASSERT_TRUE(second.Wait());
  EXPECT_FALSE(second.error());
  ASSERT_TRUE(second.rpc());
  EXPECT_EQ(second.rpc()->state(), RpcConnection::CONNECTION_STATE_NEGOTIATING);
  // The two requests for one connection end at different times: the second was given the
  // registered connection as it stood, while the first is still held back until the negotiation
  // ends. A caller can therefore receive a connection that is still negotiating.
  EXPECT_EQ(first.calls(), 0);

  // The client can register its end before the listener's handler has run on the server. Without
  // this wait CloseAll could find an empty list and close nothing, and the first request would not
  // end.
  ASSERT_TRUE(WaitUntil([&] { return silent.count() == 1; }));
  silent.CloseAll();
  ASSERT_TRUE(first.Wait());
  EXPECT_EQ(first.error(), Generic(ENOTCONN));
  EXPECT_EQ(first.connection(), second.connection());
  // The report to the first caller does not prove that the connection has left the tables, so that
  // is waited for separately.
  ASSERT_TRUE(WaitUntil([this] { return client_.transport->EnumerateConnections({}) == 0; }));
  // The up handler belongs to finished negotiations, so a connection that came only as far as
  // registering does not trigger it.
  EXPECT_EQ(client_up_.count(), 0u);

  // The endpoint is free again: the next request makes a new connection.
  const size_t calls = client_.net.new_connection_calls();
  Outcome third;
  Get(uri, third);
  ASSERT_TRUE(WaitUntil([&] { return client_.net.new_connection_calls() == calls + 1; }));
  // The silent listener still accepts, so this request connects and then waits in its negotiation
  // without a report.
  EXPECT_EQ(third.calls(), 0);
}

// A registration refused (the transport shut down while the connect ran): exactly one report,
// ECONNRESET with the closed connection.
TEST_P(RpcTransportSchemeTest, RefusedRegistrationReportsOnce) {
  const std::string uri = ListenRpc();
  // The loop runs the connect's start and then the shutdown work before the connect completes.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  client_.env.dispatcher().Post([released] { released.wait(); });
  Outcome outcome;
  Get(uri, outcome);
  // The order of these two calls matters: a request made after Shutdown is answered with the
  // ShutDown error, as the Shutdown test shows, and would never get as far as registering.
  client_.transport->Shutdown();
  release.set_value();
  ASSERT_TRUE(outcome.Wait());
  EXPECT_EQ(outcome.error(), Generic(ECONNRESET));
  ASSERT_TRUE(outcome.rpc());
  EXPECT_EQ(outcome.rpc()->state(), RpcConnection::CONNECTION_STATE_CLOSED);
  // Two passes through the loop: the first lets queued work run and the second lets work queued by
  // that run too, so a second report would show up in calls().
  client_.env.RunOnLoop([] {});
  client_.env.RunOnLoop([] {});
  EXPECT_EQ(outcome.calls(), 1);
  EXPECT_EQ(client_up_.count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Schemes, RpcTransportSchemeTest,
                         ::testing::Values(Scheme::kTcp, Scheme::kUnix, Scheme::kTlsTcp, Scheme::kTlsUnix),
                         [](const ::testing::TestParamInfo<Scheme>& info) {
                           // GoogleTest accepts just letters, digits and underscores in the name
                           // of a parameterized test, so a dash is replaced: a-b becomes a_b.
                           std::string name = SchemeName(info.param);
                           for (char& c : name) {
                             if (c == '-') c = '_';
                           }
                           return name;
                         });

// Fixture for cases that need one scheme, mostly unix sockets. The tests build their own Sides, so
// they can have more than two peers, use other resolvers or destroy a transport halfway through.
class RpcTransportTest : public kova::testing::TempDirTest {
 protected:
  std::string ListenRpc(Side& side, const RpcConnectionOptions& options = QuietOptions(),
                        const TransportInterface::ConnectionCallback& accepted = TransportInterface::ConnectionCallback()) {
    const std::string uri = NewAddress(Scheme::kUnix, dir());
    side.transport->Listen(net::Endpoint(uri), net::ConnectionOptions(), options, accepted);
    return uri;
  }
  // Waits for the result of a request that is expected to succeed. ASSERT macros cannot be used in
  // a function that returns a value, so after a failure the test goes on with whatever the outcome
  // holds, which may be null.
  boost::shared_ptr<Connection> Connect(Side& side, const std::string& uri,
                                        const RpcConnectionOptions& options = QuietOptions()) {
    Outcome outcome;
    side.transport->GetConnection(net::Endpoint(uri), net::ConnectionOptions(), options, outcome.Callback());
    EXPECT_TRUE(outcome.Wait());
    EXPECT_FALSE(outcome.error()) << outcome.error().message();
    return outcome.connection();
  }

  // Many checks below use log lines as evidence, so the level is lowered to trace before the
  // capture starts.
  ScopedLogLevel level_{library_log_level, log_level::kTrace};
  LogCapture logs_;
};

TEST_F(RpcTransportTest, BadInputs) {
  kova::testing::TransportEnvOptions fake;
  // Host names are answered by a fake, so the lookup that has to fail does not depend on the
  // machine's DNS.
  fake.fake_resolver = true;
  Side client(2, fake);
  {
    SCOPED_TRACE("unsupported scheme: the net transport's error, no connection, not left in progress");
    // The second turn is the real check: if the first had left the endpoint in progress, it would
    // be answered with EALREADY.
    for (int i = 0; i < 2; ++i) {
      Outcome outcome;
      client.transport->GetConnection(net::Endpoint("http://127.0.0.1:1"), outcome.Callback());
      ASSERT_TRUE(outcome.Wait());
      EXPECT_TRUE(outcome.error());
      EXPECT_NE(outcome.error(), Generic(EALREADY));
    }
  }
  {
    SCOPED_TRACE("a host name the fake resolver fails: its kova.net code");
    client.env.fake_resolver().SetError("nohost.test", net::error::make_error_code(net::error::TimedOut));
    Outcome outcome;
    client.transport->GetConnection(net::Endpoint("tcp://nohost.test:1"), outcome.Callback());
    ASSERT_TRUE(outcome.Wait());
    // The resolver's error has to arrive in its own category, not translated into an errno.
    EXPECT_EQ(std::string(outcome.error().category().name()), "kova.net");
  }
  {
    SCOPED_TRACE("a TLS client to a plain listener: the TLS error, with the connection object");
    Side server(1);
    Side::SetUpTls(server, client);
    const uint16_t port = kova::testing::FreeLoopbackPort();
    // The URI scheme decides whether TLS is used. Both sides have been set up for TLS, yet this
    // listener is plain tcp, so the client's ssl-tcp handshake meets a peer that does not speak
    // TLS.
    server.transport->Listen(net::Endpoint("tcp://127.0.0.1:" + std::to_string(port)), TransportInterface::ConnectionCallback());
    Outcome outcome;
    client.transport->GetConnection(net::Endpoint("ssl-tcp://127.0.0.1:" + std::to_string(port)), net::ConnectionOptions(),
                                    QuietOptions(), outcome.Callback());
    ASSERT_TRUE(outcome.Wait());
    EXPECT_STREQ("asio.ssl", outcome.error().category().name()) << outcome.error().message();
    EXPECT_NE(0, TlsReason(outcome.error()));
    EXPECT_TRUE(outcome.connection());
  }
  {
    SCOPED_TRACE("a resolver answering success without an endpoint: ENXIO, no connection");
    kova::testing::ScriptedResolver scripted(client.env.dispatcher());
    // No endpoint together with a success code: there is no error to pass on, so the transport has
    // to supply ENXIO itself.
    scripted.Script(kova::testing::ScriptedResolver::Reply{boost::none, boost::system::error_code()});
    // A second transport over the client's own parts, with the scripted resolver in both resolver
    // positions, so endpoint ids and service names get the same empty answer.
    auto transport = boost::make_shared<RpcTransport>(9, client.factory, client.registry, scripted, scripted,
                                                      client.env.dispatcher(), client.env.dispatcher(),
                                                      client.env.timers(), client.net,
                                                      client.rpc_metrics, false, RpcTransportOptions());
    for (const char* name : {"kova://x", "service://y"}) {
      Outcome outcome;
      transport->GetConnection(net::Endpoint(name), outcome.Callback());
      ASSERT_TRUE(outcome.Wait());
      EXPECT_EQ(outcome.error(), Generic(ENXIO)) << name;
      EXPECT_FALSE(outcome.connection());
    }
    EXPECT_EQ(scripted.resolve_calls(), 2u);
    // Lets work still queued on the loop finish before the transport and the scripted resolver,
    // both local to this block, are destroyed.
    client.env.RunOnLoop([] {});
  }
}

TEST_F(RpcTransportTest, NamesReachAnnouncingPeer) {
  Side server(1), client(2);
  NamedService service("ostrim.kova.test.S");
  server.registry.RegisterService(&service, RpcServiceOptions());
  // The id has to be there before the client connects, because an id added later is not announced
  // on running connections, as the Listening test shows.
  server.transport->AddLocalEndpointId("X");
  const std::string uri = ListenRpc(server);
  boost::shared_ptr<Connection> connection = Connect(client, uri);
  // The client learns the name from the peer, which may take effect after Connect has returned, so
  // the mapping is waited for.
  ASSERT_TRUE(WaitUntil([&] { return client.endpoint_resolver.TryGet("X").has_value(); }));
  for (const char* name : {"kova://X", "service://ostrim.kova.test.S"}) {
    Outcome outcome;
    client.transport->GetConnection(net::Endpoint(name), outcome.Callback());
    ASSERT_TRUE(outcome.Wait());
    EXPECT_FALSE(outcome.error()) << name;
    // Both names have to lead to the connection that announced them and not to a new one.
    EXPECT_EQ(outcome.connection(), connection) << name;
  }
  {
    SCOPED_TRACE("a service resolving to an endpoint id is resolved twice");
    client.service_resolver.Add("alias", net::Endpoint("kova://X"));
    Outcome outcome;
    client.transport->GetConnection(net::Endpoint("service://alias"), outcome.Callback());
    ASSERT_TRUE(outcome.Wait());
    EXPECT_FALSE(outcome.error());
    EXPECT_EQ(outcome.connection(), connection);
  }
  {
    SCOPED_TRACE("a name resolving to an endpoint without a registered connection: ENXIO, no connect");
    const std::string elsewhere = NewAddress(Scheme::kUnix, dir());
    Side other(3);
    size_t accepted = 0;
    other.transport->Listen(net::Endpoint(elsewhere), [&](const boost::system::error_code&,
                                                          const boost::shared_ptr<Connection>&) { ++accepted; });
    // Entered by hand, so that the name resolves although the client has no connection to the
    // address. The other side really listens there, which means a connect, if one were made, would
    // succeed and be noticed.
    client.endpoint_resolver.Add("Y", net::Endpoint(elsewhere));
    const size_t calls = client.net.new_connection_calls();
    Outcome outcome;
    client.transport->GetConnection(net::Endpoint("kova://Y"), outcome.Callback());
    ASSERT_TRUE(outcome.Wait());
    EXPECT_EQ(outcome.error(), Generic(ENXIO));
    EXPECT_FALSE(outcome.connection());
    EXPECT_EQ(client.net.new_connection_calls(), calls);
    // The count is written on the other side's loop. This pass lets an accept that is already
    // queued be counted before the test reads it.
    other.env.RunOnLoop([] {});
    EXPECT_EQ(accepted, 0u);
    EXPECT_TRUE(logs_.FindTag("errorCode:RPC10"));
  }
  {
    SCOPED_TRACE("CACHED_ONLY: an unknown name is answered at once with ENXIO");
    for (const char* name : {"kova://unknown", "service://unknown"}) {
      Outcome outcome;
      client.transport->GetConnectionImpl(net::Endpoint(name), net::ConnectionOptions(), RpcConnectionOptions(),
                                          outcome.Callback(), RpcTransport::CACHED_ONLY);
      ASSERT_TRUE(outcome.Wait());
      EXPECT_EQ(outcome.error(), Generic(ENXIO));
    }
    Outcome known;
    // X was learned earlier, so the lookup restricted to cached names finds it and ends at the
    // registered connection like an ordinary request.
    client.transport->GetConnectionImpl(net::Endpoint("kova://X"), net::ConnectionOptions(), RpcConnectionOptions(),
                                        known.Callback(), RpcTransport::CACHED_ONLY);
    ASSERT_TRUE(known.Wait());
    EXPECT_EQ(known.connection(), connection);
  }
  {
    SCOPED_TRACE("the peer going away removes its mappings");
    connection->Close(CLOSE_REASON_CLOSED_BY_USER);
    // Both the endpoint id and the service name came from this connection, so both have to
    // disappear with it. Once the id is gone the service name is expected to be gone too, and is
    // checked without a wait.
    ASSERT_TRUE(WaitUntil([&] { return !client.endpoint_resolver.TryGet("X").has_value(); }));
    EXPECT_FALSE(client.service_resolver.TryGet("ostrim.kova.test.S"));
  }
  // The registry was given a pointer to a local object, so the service is withdrawn before it goes
  // out of scope.
  server.registry.UnregisterService(&service);
}

TEST_F(RpcTransportTest, RegistrationAndHandlers) {
  Side server(1), client(2);
  // These logs run through the whole test and the blocks add to them: client_down is expected to
  // read 2, then 3, and 4 at the end.
  EventLog client_up, client_down, server_up, server_down;
  client.transport->SetOnConnectionUp(client_up.Handler());
  client.transport->SetOnConnectionDown(client_down.Handler());
  server.transport->SetOnConnectionUp(server_up.Handler());
  server.transport->SetOnConnectionDown(server_down.Handler());
  const std::string uri = ListenRpc(server);
  boost::shared_ptr<RpcConnection> first = boost::dynamic_pointer_cast<RpcConnection>(Connect(client, uri));
  ASSERT_TRUE(first);
  ASSERT_TRUE(WaitUntil([&] { return client_up.count() == 1 && server_up.count() == 1; }));
  {
    SCOPED_TRACE("a duplicate id is refused and the first stays");
    kova::testing::ConnectionDoubleOptions options;
    options.type = RpcConnection::CONNECTION_TYPE_OUTGOING;
    // A different remote address makes the id the one thing the duplicate shares with the first
    // connection.
    options.remote = "unix:///elsewhere";
    auto net_connection = client.env.transport()->NewConnection(net::Endpoint(uri), net::ConnectionOptions()).get_impl();
    // Carries the id of the first connection, and an empty weak pointer in place of a transport,
    // so it has no transport it could report to.
    boost::shared_ptr<RpcConnection> duplicate = boost::make_shared<kova::testing::ConnectionDouble>(
        first->id(), options, net_connection, boost::weak_ptr<Transport>(), client.env.dispatcher(), client.env.timers());
    EXPECT_FALSE(client.transport->RegisterConnection(duplicate));
    EXPECT_TRUE(logs_.FindText("connection with the same id already exists"));
    EXPECT_EQ(client.transport->FindConnection(net::Endpoint(uri)), first);
  }
  {
    SCOPED_TRACE("a second connection to one endpoint takes the endpoint entry");
    // Created directly, because GetConnection would return the connection already registered for
    // this endpoint. NewConnection does not register what it makes, so the next step can be
    // checked on its own.
    kova::result<boost::shared_ptr<Connection>> made =
        client.transport->NewConnection(net::Endpoint(uri), net::ConnectionOptions(), QuietOptions());
    ASSERT_TRUE(made.has_value());
    auto second = boost::dynamic_pointer_cast<RpcConnection>(made.get_impl());
    // Connections are indexed by id and by endpoint. The second has a new id but the same
    // endpoint, so it replaces the first in the endpoint index while the first stays in the id
    // index.
    EXPECT_TRUE(client.transport->RegisterConnection(second));
    EXPECT_TRUE(logs_.FindText("is already registered (id:" + std::to_string(first->id()) + "), overwriting"));
    EXPECT_EQ(client.transport->FindConnection(net::Endpoint(uri)), second);
    // Clears the earlier lines, so that the check for an absent line below covers just the close.
    logs_.Clear();
    // The first connection is taken out of the id index, but the endpoint entry now belongs to the
    // second and has to stay. That is why a mismatch is logged for the endpoint and none for the
    // id.
    first->Close(CLOSE_REASON_CLOSED_BY_USER);
    EXPECT_TRUE(logs_.FindText("(by endpoint) - does not match the registered one"));
    EXPECT_FALSE(logs_.FindText("(by id) - does not match"));
    EXPECT_EQ(client.transport->FindConnection(net::Endpoint(uri)), second);
    EXPECT_EQ(client.transport->EnumerateConnections({}), 1u);
    second->Close(CLOSE_REASON_CLOSED_BY_USER);
    EXPECT_EQ(client.transport->EnumerateConnections({}), 0u);
    // The second connection was never connected and still counts here: the down handler follows
    // unregistration and does not need an earlier up event.
    ASSERT_TRUE(WaitUntil([&] { return client_down.count() == 2; }));
  }
  {
    SCOPED_TRACE("a never-registered connection: both not-registered lines, the down handler still runs");
    auto made = client.transport->NewConnection(net::Endpoint(uri), net::ConnectionOptions(), QuietOptions());
    ASSERT_TRUE(made.has_value());
    logs_.Clear();
    client.transport->UnregisterConnection(made.get_impl());
    EXPECT_TRUE(logs_.FindText("(by endpoint) - not registered"));
    EXPECT_TRUE(logs_.FindText("(by id) - not registered"));
    ASSERT_TRUE(WaitUntil([&] { return client_down.count() == 3; }));
  }
  {
    SCOPED_TRACE("CloseConnection closes with 5; an unknown id only logs");
    ASSERT_TRUE(WaitUntil([&] { return server.transport->EnumerateConnections({}) == 0; }));
    // The endpoint became free when the second connection closed, so this is a new connection with
    // its own negotiation.
    boost::shared_ptr<Connection> again = Connect(client, uri);
    ASSERT_TRUE(WaitUntil([&] { return server_up.count() == 2; }));
    kova::testing::CloseRecorder closed;
    // Set before the close is requested, so the reason cannot be missed.
    ASSERT_TRUE(again->RegisterOnClose(closed.Handler()));
    client.transport->CloseConnection(again->id());
    ASSERT_TRUE(closed.Wait());
    EXPECT_EQ(closed.reasons(), std::vector<CloseReason>{CLOSE_REASON_CLOSED_BY_USER});
    client.transport->CloseConnection(424242);
    // The line is polled for because the transport may handle the request later on its loop.
    ASSERT_TRUE(WaitUntil([&] { return logs_.FindText("Couldn't close connection id:424242 - not registered").has_value(); }));
  }
  // Up once per negotiated connection on both sides, down once per unregistration.
  ASSERT_TRUE(WaitUntil([&] { return server_down.count() == 2 && client_down.count() == 4; }));
  // The two ups on the client are the first connection and the one made again. Its four downs also
  // include the second connection and the unregistered one, neither of which was negotiated.
  EXPECT_EQ(client_up.count(), 2u);
  EXPECT_EQ(server_up.count(), 2u);
}

TEST_F(RpcTransportTest, GatewayDefaults) {
  Side client(2);
  RpcConnectionOptions both = QuietOptions();
  // With both flags on, registering such a connection sets the default route for endpoint ids and
  // the one for service names.
  both.gateway = RpcConnectionOptions::Gateway(true, true);
  // Builds a connection double with a chosen id and remote address. The net connection inside just
  // fills the parameter: its address is the same for both doubles, while the routes expected below
  // follow options.remote.
  auto make = [&](uint32_t id, const std::string& remote) {
    kova::testing::ConnectionDoubleOptions options;
    options.type = RpcConnection::CONNECTION_TYPE_OUTGOING;
    options.remote = remote;
    options.options = both;
    auto net_connection =
        client.env.transport()->NewConnection(net::Endpoint("tcp://127.0.0.1:1"), net::ConnectionOptions()).get_impl();
    return boost::shared_ptr<RpcConnection>(boost::make_shared<kova::testing::ConnectionDouble>(id, options, net_connection,
                                                               boost::weak_ptr<Transport>(), client.env.dispatcher(),
                                                               client.env.timers()));
  };
  auto a = make(901, "tcp://127.0.0.1:901");
  auto b = make(902, "tcp://127.0.0.1:902");
  // The default routes of endpoint ids and of service names, "" for none.
  auto defaults = [&] {
    // Nobody adds a mapping for this name, so an answer can come from the default route alone.
    auto endpoint = client.endpoint_resolver.TryGet("any");
    auto service = client.service_resolver.TryGet("any");
    return std::make_pair(endpoint ? endpoint->uri : std::string(), service ? service->uri : std::string());
  };
  using Routes = std::pair<std::string, std::string>;
  ASSERT_TRUE(client.transport->RegisterConnection(a));
  EXPECT_EQ(defaults(), Routes("tcp://127.0.0.1:901", "tcp://127.0.0.1:901"));
  // The newest gateway wins: the route moves from port 901 to 902 although the first gateway is
  // still registered.
  ASSERT_TRUE(client.transport->RegisterConnection(b));
  EXPECT_EQ(defaults(), Routes("tcp://127.0.0.1:902", "tcp://127.0.0.1:902"));
  // The older gateway connection leaves after the newer one took over: the route stays.
  client.transport->UnregisterConnection(a);
  EXPECT_EQ(defaults(), Routes("tcp://127.0.0.1:902", "tcp://127.0.0.1:902"));
  // The reset line must be absent too, as a reset followed by setting the route again would give
  // the same result in the check above.
  EXPECT_FALSE(logs_.FindText("Resetting default endpoint resolution"));
  // The connection that set the route takes it along.
  client.transport->UnregisterConnection(b);
  EXPECT_EQ(defaults(), Routes("", ""));
  EXPECT_TRUE(logs_.FindText("Resetting default endpoint resolution"));
  EXPECT_TRUE(logs_.FindText("Resetting default service resolution"));
}

TEST_F(RpcTransportTest, Listening) {
  Side server(1), client(2);
  // The accept callback owns the counter together with the test, so a callback that runs late
  // still writes to live memory.
  auto accepted_count = std::make_shared<std::atomic<int>>(0);
  std::atomic<int>& accepted = *accepted_count;
  const std::string uri = ListenRpc(server, QuietOptions(),
                                    [accepted_count](const boost::system::error_code& error,
                                                     const boost::shared_ptr<Connection>& c) {
                                      EXPECT_FALSE(error);
                                      EXPECT_TRUE(c);
                                      ++*accepted_count;
                                    });
  boost::shared_ptr<Connection> first = Connect(client, uri);
  // Read without a wait, so this relies on the server's accept callback having run before the
  // client's negotiation ends.
  EXPECT_EQ(accepted.load(), 1);
  {
    SCOPED_TRACE("an id added later is not in running connections' settings, HasLocalEndpoint sees it at once");
    server.transport->AddLocalEndpointId("late");
    // Adds an id that is already there along with a new one. The ids form a set, so the later
    // connection is told about it once.
    server.transport->AddLocalEndpointIds({"late", "later"});
    EXPECT_TRUE(server.transport->HasLocalEndpoint("late"));
    EXPECT_TRUE(server.transport->HasLocalEndpoint("later"));
    // This connection was negotiated before any id was added, and the additions do not change what
    // it was told.
    EXPECT_TRUE(boost::dynamic_pointer_cast<RpcConnection>(first)->GetInfo().remote_endpoint_ids.empty());
    server.transport->RemoveLocalEndpointId("later");
    // Removing an id that was never added has no effect and raises no error.
    server.transport->RemoveLocalEndpointId("absent");
    EXPECT_FALSE(server.transport->HasLocalEndpoint("later"));
    // A connection made now announces exactly the current set, the doubly added id once.
    Side other(3);
    // Comes from another Side, because the first client would be handed its registered connection
    // to this address and nothing would be negotiated anew.
    boost::shared_ptr<Connection> second = Connect(other, uri);
    EXPECT_EQ(boost::dynamic_pointer_cast<RpcConnection>(second)->GetInfo().remote_endpoint_ids,
              std::vector<std::string>{"late"});
    EXPECT_EQ(accepted.load(), 2);
  }
  {
    SCOPED_TRACE("StopListening: new peers are refused, accepted connections stay");
    server.transport->StopListening(net::Endpoint(uri));
    const std::string path = uri.substr(strlen("unix://"));
    // An outside program tests the socket itself, independent of the net transport. With /dev/null
    // as its one-way input it reaches the end of its data at once, so it exits even if the connect
    // works, and its exit status tells the two cases apart.
    kova::testing::OutsideProgram socat({"socat", "-u", "OPEN:/dev/null", "UNIX-CONNECT:" + path});
    ASSERT_TRUE(socat.WaitForExit());
    EXPECT_NE(socat.Stop(), 0);
    EXPECT_EQ(boost::dynamic_pointer_cast<RpcConnection>(first)->state(), RpcConnection::CONNECTION_STATE_CONNECTED);
    // The first connection is the one left, since the second ended together with its Side at the
    // end of the block above.
    EXPECT_EQ(server.transport->EnumerateConnections({}), 1u);
  }
  {
    SCOPED_TRACE("a TCP listener stopped is gone from ss -ltn");
    const uint16_t port = kova::testing::FreeLoopbackPort();
    const std::string tcp = "tcp://127.0.0.1:" + std::to_string(port);
    server.transport->Listen(net::Endpoint(tcp), TransportInterface::ConnectionCallback());
    auto listed = [&] {
      // The filter limits the output to this port and -n keeps it numeric, so finding a colon and
      // the port number means that a listener is there.
      kova::testing::OutsideProgram ss({"ss", "-ltnH", "sport = :" + std::to_string(port)});
      ss.WaitForExit();
      return ss.Output().find(":" + std::to_string(port)) != std::string::npos;
    };
    // The port has to be seen listening first, or its absence later would prove nothing.
    ASSERT_TRUE(WaitUntil(listed));
    server.transport->StopListening(net::Endpoint(tcp));
    EXPECT_TRUE(WaitUntil([&] { return !listed(); }));
  }
}

TEST_F(RpcTransportTest, RefusedAcceptStillCallsUserCallbackOnce) {
  Side server(1), client(2);
  auto accepted_count = std::make_shared<std::atomic<int>>(0);
  std::atomic<int>& accepted = *accepted_count;
  const std::string uri = ListenRpc(server, QuietOptions(),
                                    [accepted_count](const boost::system::error_code&,
                                                     const boost::shared_ptr<Connection>&) { ++*accepted_count; });
  server.transport->Shutdown();
  ASSERT_TRUE(WaitUntil([&] { return logs_.FindText("RpcTransport[1] Posting shutdown request").has_value(); }));
  // Queued behind the shutdown work on the same loop, so the transport is fully shut down before
  // the client connects. The listener itself is still open, which lets the connection get as far
  // as a refused registration.
  server.env.RunOnLoop([] {});
  Outcome outcome;
  client.transport->GetConnection(net::Endpoint(uri), net::ConnectionOptions(), QuietOptions(), outcome.Callback());
  ASSERT_TRUE(outcome.Wait());
  // Any error will do here; the test does not fix which one the refused peer sees.
  EXPECT_TRUE(outcome.error());
  ASSERT_TRUE(WaitUntil([&] { return logs_.FindTag("errorCode:RPC4").has_value(); }));
  // The callback ignores its arguments, so what is checked is that the user hears about the
  // refused accept once.
  EXPECT_EQ(accepted.load(), 1);
}

TEST_F(RpcTransportTest, Shutdown) {
  Side server(1), client(2);
  EventLog client_up, client_down;
  client.transport->SetOnConnectionUp(client_up.Handler());
  client.transport->SetOnConnectionDown(client_down.Handler());
  const std::string a = ListenRpc(server);
  const std::string b = ListenRpc(server);
  boost::shared_ptr<Connection> ca = Connect(client, a);
  boost::shared_ptr<Connection> cb = Connect(client, b);
  kova::testing::CloseRecorder closed_a, closed_b;
  // The recorders are in place before Shutdown, so both close reasons are caught.
  ca->RegisterOnClose(closed_a.Handler());
  cb->RegisterOnClose(closed_b.Handler());
  client.transport->Shutdown();
  // The flag is visible as soon as Shutdown returns, while the closing of the connections still
  // has to be waited for.
  EXPECT_TRUE(client.transport->IsShutdown());
  ASSERT_TRUE(closed_a.Wait());
  ASSERT_TRUE(closed_b.Wait());
  EXPECT_EQ(closed_a.reasons(), std::vector<CloseReason>{CLOSE_REASON_SHUTDOWN});
  EXPECT_EQ(closed_b.reasons(), std::vector<CloseReason>{CLOSE_REASON_SHUTDOWN});
  ASSERT_TRUE(WaitUntil([&] { return client_down.count() == 2; }));
  client.transport->Shutdown();
  EXPECT_TRUE(logs_.FindText("Not shutting down transport that is already shutdown"));

  // A connection that was registered before is refused as well: after shutdown the transport takes
  // nothing into its tables.
  EXPECT_FALSE(client.transport->RegisterConnection(boost::dynamic_pointer_cast<Connection>(ca)));
  const size_t calls = client.net.new_connection_calls();
  kova::result<boost::shared_ptr<Connection>> made =
      client.transport->NewConnection(net::Endpoint(a), net::ConnectionOptions(), QuietOptions());
  ASSERT_TRUE(made.has_error_code());
  EXPECT_EQ(made.error_code(), error::make_error_code(error::ShutDown));
  // The count has not moved, so the transport refused before it asked the net transport for a
  // connection.
  EXPECT_EQ(client.net.new_connection_calls(), calls);
  EventLog other;
  client.transport->SetOnConnectionUp(other.Handler());
  EXPECT_TRUE(logs_.FindText("Ignoring SetOnConnectionUp after shutdown"));
  // An address, an endpoint id and a service name get the same answer. Neither name is known here,
  // so a result of ENXIO would mean that the name was resolved before the shutdown was noticed.
  for (const std::string& name : {a, std::string("kova://x"), std::string("service://y")}) {
    Outcome outcome;
    client.transport->GetConnection(net::Endpoint(name), outcome.Callback());
    ASSERT_TRUE(outcome.Wait());
    EXPECT_EQ(outcome.error(), error::make_error_code(error::ShutDown)) << name;
    EXPECT_EQ(std::string(outcome.error().category().name()), "kova.rpc");
    EXPECT_FALSE(outcome.connection());
  }
  EXPECT_TRUE(logs_.FindText("Not returning connection to " + a + " - transport is shutdown"));
  EXPECT_EQ(client.net.new_connection_calls(), calls);
  EXPECT_EQ(client_up.count(), 2u);
  // The handler offered after shutdown was ignored and has seen no event.
  EXPECT_EQ(other.count(), 0u);
}

TEST_F(RpcTransportTest, Enumerators) {
  Side server(1), client(2);
  size_t visits = 0;
  auto count_info = [&](const ConnectionInfo&) { ++visits; };
  auto count_stream = [&](const RpcStreamInfo&) { ++visits; };
  // With nothing registered the count is 0 and the visitor is not called, which the visits check
  // below confirms for all three enumerators.
  EXPECT_EQ(client.transport->EnumerateConnections(count_info), 0u);
  EXPECT_EQ(client.transport->EnumerateStreams(count_stream), 0u);
  EXPECT_EQ(client.transport->EnumerateServices([&](const std::string&) { ++visits; }), 0u);
  EXPECT_EQ(visits, 0u);

  NamedService served("ostrim.kova.test.Served");
  server.registry.RegisterService(&served, RpcServiceOptions());
  const std::string a = ListenRpc(server);
  const std::string b = ListenRpc(server);
  boost::shared_ptr<Connection> ca = Connect(client, a);
  boost::shared_ptr<Connection> cb = Connect(client, b);
  // Three streams opened on the first connection, through the channel factory; each is open
  // once the server acknowledged it.
  std::vector<boost::shared_ptr<RpcChannel>> channels;
  auto opened = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < 3; ++i) {
    // The connection is passed in explicitly, so all three streams run over ca and none over cb.
    channels.push_back(client.factory->NewClientChannel(a, "ostrim.kova.test.Served", ca, RpcChannelOptions()));
    channels.back()->Open([opened](const boost::system::error_code& error, const boost::shared_ptr<RpcChannel>&) {
      if (!error) ++*opened;
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return opened->load() == 3; }));
  std::vector<RpcStreamInfo> streams;
  EXPECT_EQ(client.transport->EnumerateStreams([&](const RpcStreamInfo& info) { streams.push_back(info); }), 3u);
  ASSERT_EQ(streams.size(), 3u);
  EXPECT_EQ(streams[0].service, "ostrim.kova.test.Served");
  visits = 0;
  EXPECT_EQ(client.transport->EnumerateConnections({}), 2u);
  // An empty visitor is treated differently here: EnumerateConnections still returns its count of
  // 2, but EnumerateStreams returns 0 although three streams are open. The client has no service
  // registered yet, so the services line would give 0 either way.
  EXPECT_EQ(client.transport->EnumerateStreams({}), 0u);
  EXPECT_EQ(client.transport->EnumerateServices({}), 0u);

  NamedService one("one"), two("two");
  client.registry.RegisterService(&one, RpcServiceOptions());
  client.registry.RegisterService(&two, RpcServiceOptions());
  std::vector<std::string> names;
  EXPECT_EQ(client.transport->EnumerateServices([&](const std::string& n) { names.push_back(n); }), 2u);
  EXPECT_EQ(names.size(), 2u);

  // A visitor calling back into the transport does not deadlock.
  size_t inner = 0;
  EXPECT_EQ(client.transport->EnumerateConnections([&](const ConnectionInfo& info) {
    inner += client.transport->EnumerateConnections({});
    client.transport->EnumerateStreams([&](const RpcStreamInfo&) {});
    // The visitor is given just the connection's info, so its id is used to choose between ca and
    // cb, whose remote endpoint is then looked up from inside the visit.
    EXPECT_TRUE(client.transport->FindConnection(boost::dynamic_pointer_cast<RpcConnection>(info.id == ca->id() ? ca : cb)
                                                     ->GetRemoteEndpoint()));
  }),
            2u);
  // Each of the two visits counts both connections, so 2 + 2 = 4.
  EXPECT_EQ(inner, 4u);
  client.transport->CloseConnection(ca->id());
  client.transport->CloseConnection(cb->id());
  ASSERT_TRUE(WaitUntil([&] { return client.transport->EnumerateConnections({}) == 0; }));
  for (const auto& channel : channels) channel->Close(CLOSE_REASON_CLOSED_BY_USER);
  // The services are locals that were handed over by pointer. They are withdrawn before they go
  // out of scope, and after the connections whose streams could use them are gone.
  client.registry.UnregisterService(&one);
  client.registry.UnregisterService(&two);
  server.registry.UnregisterService(&served);
}

TEST_F(RpcTransportTest, DestroyedWhileConnecting) {
  Side server(1), client(2);
  const std::string uri = NewAddress(Scheme::kUnix, dir());
  SilentListener silent(server, uri);
  // Hold the loop so the connect starts, and completes, only after the transport is gone.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  client.env.dispatcher().Post([released] { released.wait(); });
  Outcome outcome;
  client.transport->GetConnection(net::Endpoint(uri), net::ConnectionOptions(), QuietOptions(), outcome.Callback());
  // Gives up the Side's reference while the connect is still queued. The log line awaited below
  // shows that the queued work found the transport gone and so had not kept it alive.
  client.transport.reset();
  release.set_value();
  ASSERT_TRUE(WaitUntil([&] { return logs_.FindText("transport is already destroyed").has_value(); }));
  client.env.RunOnLoop([] {});
  // The callback is dropped and not called with an error: whoever destroys the transport during a
  // connect gets no report for that request.
  EXPECT_EQ(outcome.calls(), 0);
  // The connect itself did succeed, so there was a live connection without an owner that had to be
  // closed.
  ASSERT_TRUE(WaitUntil([&] { return silent.count() == 1; }));
  // The connection whose connect succeeded is closed with reason 0.
  EXPECT_TRUE(logs_.FindText(std::string(" Closing (") + CloseReasonToCStr(CLOSE_REASON_UNKNOWN) + ")"));
}

TEST_F(RpcTransportTest, SettingsAndAcceptsAfterDestructionOnlyLog) {
  Side client(2);
  // Expired by the time the handlers are called below. They are static and take this weak pointer,
  // so they can be called directly, as a late callback would call them.
  boost::weak_ptr<RpcTransport> weak = client.transport;
  // This connection and the next are made while the transport still exists, since the handlers
  // need them as arguments after it is gone.
  auto net_connection =
      client.env.transport()->NewConnection(net::Endpoint("tcp://127.0.0.1:1"), net::ConnectionOptions()).get_impl();
  auto connection = client.transport->NewRpcConnection(net::Endpoint("tcp://127.0.0.1:1"), net::ConnectionOptions(),
                                                       QuietOptions())
                        .get_impl();
  client.transport->Shutdown();
  // Lets the queued shutdown work finish first, so that nothing on the loop is still busy with the
  // transport when the reference is dropped.
  client.env.RunOnLoop([] {});
  client.transport.reset();
  // The log prefix is passed as text, because the object it describes can no longer be asked for
  // it.
  RpcTransport::ConnectionSettingsHandler_(weak, "RpcTransport[2]", connection);
  EXPECT_TRUE(logs_.FindText("RpcTransport[2] Ignoring ConnectionSettingsHandler - already destroyed"));
  // With the transport gone nobody would own the accepted connection, so the handler answers Drop.
  // The user callback passed here is empty.
  EXPECT_EQ(RpcTransport::AcceptHandler_(weak, "RpcTransport[2]", QuietOptions(), TransportInterface::ConnectionCallback(),
                                         boost::system::error_code(), net::Endpoint("tcp://127.0.0.1:1"),
                                         net_connection),
            net::AcceptAction::Drop);
  EXPECT_TRUE(logs_.FindText("RpcTransport[2] Ignoring AcceptHandler - already destroyed"));
  RpcTransport::DoCloseConnection_(weak, 5);
  EXPECT_TRUE(logs_.FindText("Ignoring Closing connection id:5 - already destroyed"));
}


// A TLS listener outside the RPC stack whose handshakes refuse every client certificate and
// whose sockets then stay open: the client's first write succeeds and only its read meets the
// alert (a listener that closes at once may make that write fail first, and the alert is lost).
class RefusingTlsListener {
 public:
  using Stream = boost::asio::ssl::stream<boost::asio::local::stream_protocol::socket>;
  // The acceptor's constructor opens, binds and listens, so a client may connect as soon as the
  // object exists.
  RefusingTlsListener(const std::string& path, boost::intrusive_ptr<net::SecurityContext> context)
      : context_(std::move(context)), acceptor_(io_, boost::asio::local::stream_protocol::endpoint(path)) {
    // The first accept is queued before the thread starts. Without pending work run() would return
    // at once and no client would be served.
    Accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~RefusingTlsListener() {
    // The acceptor and the streams are used by handlers on the io thread, so they are closed there
    // too. Pending operations then end with errors, no new accept is started, run() has no work
    // left and the join below can finish.
    boost::asio::post(io_, [this] {
      acceptor_.close();
      streams_.clear();
    });
    // The thread uses the members, so it has to end before they are destroyed. A std::thread that
    // is still joinable when destroyed would also terminate the program.
    thread_.join();
  }

 private:
  void Accept() {
    auto stream = std::make_shared<Stream>(io_, context_->ssl_context());
    // Accepts on the raw socket under the TLS stream; the handshake is started separately once a
    // peer is there.
    acceptor_.async_accept(stream->lowest_layer(), [this, stream](const boost::system::error_code& error) {
      // This is how the accept chain ends: closing the acceptor completes the pending accept with
      // an error, and returning here starts no other.
      if (error) return;
      // The handshake handler captures nothing, so this entry alone keeps the stream alive during
      // the handshake and its socket open afterwards.
      streams_.push_back(stream);
      stream->async_handshake(boost::asio::ssl::stream_base::server, [](const boost::system::error_code&) {});
      // Goes on accepting at once, because a test row connects twice: first through GetConnection
      // and then through a keeper.
      Accept();
    });
  }

  boost::intrusive_ptr<net::SecurityContext> context_;
  boost::asio::io_context io_;
  boost::asio::local::stream_protocol::acceptor acceptor_;
  // Declared after io_, so any stream left is destroyed before the io_context its socket belongs
  // to.
  std::vector<std::shared_ptr<Stream>> streams_;
  std::thread thread_;
};

// A certificate refused on either side reaches the caller as the TLS error, with the
// connection, and a keeper classifies it; a listener that accepts the handshake and then
// refuses a certificate it does not pin only closes, which the client sees as a connection
// closed during its negotiation.
TEST_F(RpcTransportTest, TlsFailuresReachTheCaller) {
  static const kova::testing::CaIssuedPeers peers = kova::testing::CaIssuedPair();
  static const kova::testing::RootedLeaf other = kova::testing::PinnedRootChain();
  // Supplies another client certificate for the last row: one that gets through the handshake but
  // differs from the client certificate in the server's store.
  static const kova::testing::CaIssuedPeers same_ca = kova::testing::CaIssuedPair();
  // The two handshake versions need different peers. In TLS 1.2 the server's refusal falls inside
  // the handshake. In TLS 1.3 the client finishes its side before the server has judged its
  // certificate, so the alert arrives at a later read, and RefusingTlsListener keeps the socket
  // open for that.
  enum class Peer { kRpc, kRpcTls12Client, kRefusingListener };
  struct Row {
    const char* name;
    Peer peer;
    // References into the static certificate objects above, which outlive the table.
    const kova::testing::TestCert& client_trusts;
    const kova::testing::TestCert& client_presents;
    const char* category;                     // of the reported error
    int code;                                 // its OpenSSL reason (TLS), or its value
    ConnectionKeeper::FailureReason failure;  // how a keeper classifies it
  };
  // The server's alert for a client certificate from a CA it does not know is "unknown ca"
  // (1048), a TLS error to the keeper: only a "certificate unknown" alert (1046) counts as a
  // refusal of the local certificate.
  const Row rows[] = {
      {"the client refuses the server's certificate", Peer::kRpc, other.root, peers.client, "asio.ssl", 134,
       ConnectionKeeper::CERTIFICATE_VERIFY_FAILED},
      {"the server refuses the client's certificate in a TLS 1.2 handshake", Peer::kRpcTls12Client, peers.ca,
       other.leaf, "asio.ssl", 1048, ConnectionKeeper::TLS_ERROR},
      {"the server refuses the client's certificate after a TLS 1.3 handshake", Peer::kRefusingListener, peers.ca,
       other.leaf, "asio.ssl", 1048, ConnectionKeeper::TLS_ERROR},
      {"the listener does not pin the client's certificate", Peer::kRpc, peers.ca, same_ca.client, "generic",
       ENOTCONN, ConnectionKeeper::OTHER_ERROR},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // New Sides for each row, so security contexts and registered connections do not carry over
    // into the next one.
    Side server(1), client(2);
    auto server_builder = kova::testing::IdentityBuilder(peers.server);
    server_builder->TrustStore_AddCertificate(kova::testing::ToX509Certificate(peers.ca));
    // The store holds the CA, which makes a chain verifiable, and also this one client
    // certificate, which is the pinned one. The last row presents a different certificate and so
    // passes the first check and fails the second.
    server_builder->TrustStore_AddCertificate(kova::testing::ToX509Certificate(peers.client));
    boost::intrusive_ptr<net::SecurityContext> server_context(server_builder->release());
    auto client_builder = kova::testing::IdentityBuilder(row.client_presents);
    client_builder->TrustStore_AddCertificate(kova::testing::ToX509Certificate(row.client_trusts));
    boost::intrusive_ptr<net::SecurityContext> client_context(client_builder->release());
    if (row.peer == Peer::kRpcTls12Client) {
      // Limiting the client is enough, as the handshake settles on a version that both sides
      // support.
      SSL_CTX_set_max_proto_version(client_context->ssl_context().native_handle(), TLS1_2_VERSION);
    }
    client.env.security().default_client_context(client_context);
    const std::string uri = NewAddress(Scheme::kTlsUnix, dir());
    std::unique_ptr<RefusingTlsListener> refusing;
    if (row.peer == Peer::kRefusingListener) {
      refusing.reset(new RefusingTlsListener(uri.substr(std::strlen("ssl-unix://")), server_context));
    } else {
      server.env.security().default_server_context(server_context);
      server.transport->Listen(net::Endpoint(uri), net::ConnectionOptions(), QuietOptions(),
                               TransportInterface::ConnectionCallback());
    }
    Outcome outcome;
    client.transport->GetConnection(net::Endpoint(uri), net::ConnectionOptions(), QuietOptions(), outcome.Callback());
    ASSERT_TRUE(outcome.Wait());
    EXPECT_STREQ(row.category, outcome.error().category().name()) << outcome.error().message();
    // TlsReason is 0 outside the TLS category. The third row therefore compares the reason 1048,
    // while the last one, with a generic error, falls back to the plain value ENOTCONN.
    EXPECT_EQ(row.code, TlsReason(outcome.error()) ? TlsReason(outcome.error()) : outcome.error().value());
    EXPECT_TRUE(outcome.connection());
    EXPECT_EQ(1, outcome.calls());

    // A keeper that gives up at the first failure classifies it.
    auto failures = std::make_shared<std::vector<ConnectionKeeper::FailureReason>>();
    auto mutex = std::make_shared<std::mutex>();
    ConnectionKeeper::RpcInternals internals{client.env.dispatcher(), client.env.dispatcher(), client.env.timers(),
                                             *client.transport};
    {
      // The keeper lives in a block of its own, so it is gone before the final comparison and
      // cannot add to the list any more.
      ConnectionKeeper keeper =
          ConnectionKeeperBuilder(internals, net::Endpoint(uri))
              .setRetryPolicy(kova::RetryPolicy(std::chrono::milliseconds(1), std::chrono::milliseconds(1), 1.0, 0))
              .setRpcConnectionOptions(QuietOptions())
              .setFailureCallback([failures, mutex](ConnectionKeeper::FailureReason reason) {
                std::lock_guard<std::mutex> guard(*mutex);
                failures->push_back(reason);
              })
              .build();
      // The earlier request has failed and left the endpoint free, so the keeper makes its own
      // attempt and meets the same refusal again.
      keeper.Connect();
      ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> guard(*mutex);
        return !failures->empty();
      }));
    }
    // Lets a callback that is still queued run first, so a surplus failure report would be in the
    // list that is compared next.
    client.env.RunOnLoop([] {});
    std::lock_guard<std::mutex> guard(*mutex);
    // Compares the whole list, so a second report fails the test just as a wrong reason does.
    EXPECT_EQ(std::vector<ConnectionKeeper::FailureReason>{row.failure}, *failures);
  }
}

}  // namespace
}  // namespace test
}  // namespace rpc
}  // namespace kova
