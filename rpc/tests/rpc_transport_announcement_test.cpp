// Which peers' announced endpoint ids and services the transport honours, with connection
// doubles standing in for peers of each kind (no traffic leaves loopback).
#include <gtest/gtest.h>

#include "rpc/log.h"
#include "rpc/rpc_transport_remote_services.h"
#include "rpc/tests/rpc_transport_harness.h"
#include "testing/log_capture.h"

namespace kova {
namespace rpc {
namespace test {
namespace {

using kova::testing::ConnectionDouble;
using kova::testing::ConnectionDoubleOptions;

// Feeds connection doubles straight into a real transport's settings handler and reads the outcome
// back from the two resolvers and the log.
class RpcTransportAnnouncementTest : public ::testing::Test {
 protected:
  // The double needs some net connection underneath, hence the loopback address; its type,
  // addresses and announcements come from the options. Its weak transport pointer is empty, so the
  // tests themselves call the handlers of side_.transport.
  boost::shared_ptr<RpcConnection> Double(uint32_t id, const ConnectionDoubleOptions& options) {
    auto net_connection =
        side_.env.transport()->NewConnection(net::Endpoint("tcp://127.0.0.1:1"), net::ConnectionOptions()).get_impl();
    return boost::make_shared<ConnectionDouble>(id, options, net_connection, boost::weak_ptr<Transport>(),
                                                side_.env.dispatcher(), side_.env.timers());
  }
  // An id without a mapping gives an empty string, so one EXPECT_EQ covers both the mapped and the
  // unmapped case.
  std::string Mapped(const std::string& id) {
    boost::optional<net::Endpoint> endpoint = side_.endpoint_resolver.TryGet(id);
    return endpoint ? endpoint->uri : "";
  }
  std::string MappedService(const std::string& name) {
    boost::optional<net::Endpoint> endpoint = side_.service_resolver.TryGet(name);
    return endpoint ? endpoint->uri : "";
  }

  // The level is lowered to trace so that the messages searched for are not filtered out. Both log
  // members come before side_, so they are in place while it is built and torn down.
  kova::testing::ScopedLogLevel level_{library_log_level, log_level::kTrace};
  kova::testing::LogCapture logs_;
  Side side_{1};
};

TEST_F(RpcTransportAnnouncementTest, HonouredOnlyFromIdentifiedPeers) {
  // One kind of peer. remote is also the uri that its announced names should map to when honoured
  // is true.
  struct Row {
    const char* name;
    RpcConnection::ConnectionType type;
    const char* listening;
    const char* remote;
    bool certificate;
    bool switch_on;
    bool honoured;
  };
  const RpcConnection::ConnectionType out = RpcConnection::CONNECTION_TYPE_OUTGOING;
  const RpcConnection::ConnectionType in = RpcConnection::CONNECTION_TYPE_ACCEPTED;
  const Row rows[] = {
      {"outgoing", out, "tcp://192.0.2.7:4000", "tcp://192.0.2.7:4000", false, false, true},
      {"accepted_unix", in, "unix:///run/k.sock", "unix://", false, false, true},
      {"accepted_tls_unix", in, "ssl-unix:///run/k.sock", "ssl-unix://", false, false, true},
      {"accepted_loopback_tcp", in, "tcp://127.0.0.1:4000", "tcp://127.0.0.1:51000", false, false, true},
      {"accepted_loopback_net", in, "tcp://0.0.0.0:4000", "tcp://127.8.9.10:51000", false, false, true},
      {"accepted_loopback_v6", in, "tcp://[::]:4000", "tcp://[::1]:51000", false, false, true},
      {"accepted_tls_validated", in, "ssl-tcp://0.0.0.0:4000", "ssl-tcp://192.0.2.9:51000", true, false, true},
      {"accepted_tls_without_certificate", in, "ssl-tcp://0.0.0.0:4000", "ssl-tcp://192.0.2.9:51000", false, false,
       false},
      {"accepted_tcp_remote_switch_off", in, "tcp://0.0.0.0:4000", "tcp://192.0.2.10:51000", false, false, false},
      {"accepted_tcp_remote_switch_on", in, "tcp://0.0.0.0:4000", "tcp://192.0.2.10:51000", false, true, true},
  };
  // A mapping held by an identified connection, which refused announcements must not disturb.
  ConnectionDoubleOptions holder_options;
  holder_options.type = out;
  holder_options.remote = "tcp://127.0.0.1:7777";
  holder_options.endpoint_ids = {"taken"};
  boost::shared_ptr<RpcConnection> holder = Double(100, holder_options);
  // The holder is never passed to RegisterConnection; the settings handler alone sets up its
  // mapping.
  side_.transport->ConnectionSettingsHandler(holder);
  ASSERT_EQ(Mapped("taken"), "tcp://127.0.0.1:7777");

  // The ten rows get ids 201 to 210, clear of the holder's 100.
  uint32_t id = 200;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ConnectionDoubleOptions options;
    options.type = row.type;
    options.listening = row.listening;
    options.remote = row.remote;
    options.certificate = row.certificate;
    options.options.accept_unidentified_announcements = row.switch_on;
    // The first id is the row's own and shows whether a new mapping is made; the second contests
    // the one the holder already has.
    options.endpoint_ids = {std::string("id-") + row.name, "taken"};
    options.services = {std::string("svc-") + row.name};
    boost::shared_ptr<RpcConnection> peer = Double(++id, options);
    ASSERT_TRUE(side_.transport->RegisterConnection(peer));
    // The switch counts in IsIdentified itself: the last row has neither a certificate nor a local
    // address and still expects true.
    EXPECT_EQ(RpcTransport::RemoteServiceManagerImpl::IsIdentified(*peer), row.honoured);
    // Drops the messages of earlier rows, so a refusal found below belongs to this handler call.
    logs_.Clear();
    side_.transport->ConnectionSettingsHandler(peer);
    const std::string expected = row.honoured ? row.remote : "";
    EXPECT_EQ(Mapped(std::string("id-") + row.name), expected);
    EXPECT_EQ(MappedService(std::string("svc-") + row.name), expected);
    EXPECT_EQ(Mapped("taken"), row.honoured ? row.remote : "tcp://127.0.0.1:7777");
    EXPECT_EQ(logs_.FindText("peer not identified").has_value(), !row.honoured);
    // The connection still lists what its peer announced.
    EXPECT_EQ(peer->GetInfo().remote_endpoint_ids.size(), 2u);
    side_.transport->UnregisterConnection(peer);
    EXPECT_EQ(Mapped(std::string("id-") + row.name), "");
    EXPECT_EQ(MappedService(std::string("svc-") + row.name), "");
    // Removing the latest owner brings the holder's mapping back rather than leaving the id
    // unmapped, so every row starts from the same state.
    EXPECT_EQ(Mapped("taken"), "tcp://127.0.0.1:7777");
  }
  side_.transport->UnregisterConnection(holder);
  EXPECT_EQ(Mapped("taken"), "");
  // With all peers gone no announcement may remain, whether it came from an honoured row or a
  // refused one.
  EXPECT_EQ(side_.transport->RemoteServiceManagerForTesting().AnnouncementCount(), 0u);
}

// Two live outgoing connections announce the same id; they differ only in port, so the mapped uri
// tells which one owns it.
TEST_F(RpcTransportAnnouncementTest, MoveBetweenLiveConnectionsIsLogged) {
  ConnectionDoubleOptions options;
  options.type = RpcConnection::CONNECTION_TYPE_OUTGOING;
  options.endpoint_ids = {"shared"};
  options.remote = "tcp://127.0.0.1:7001";
  boost::shared_ptr<RpcConnection> first = Double(301, options);
  options.remote = "tcp://127.0.0.1:7002";
  boost::shared_ptr<RpcConnection> second = Double(302, options);
  ASSERT_TRUE(side_.transport->RegisterConnection(first));
  ASSERT_TRUE(side_.transport->RegisterConnection(second));
  side_.transport->ConnectionSettingsHandler(first);
  // The first announcement has no earlier owner, so there is no move to log.
  EXPECT_FALSE(logs_.FindText("moves from"));
  side_.transport->ConnectionSettingsHandler(second);
  EXPECT_TRUE(logs_.FindText("Mapping of 'shared' moves from " + first->ToString() + " to " + second->ToString()));
  EXPECT_EQ(Mapped("shared"), "tcp://127.0.0.1:7002");
  // A second notice of the same connection registers nothing twice.
  side_.transport->ConnectionSettingsHandler(second);
  // One unregister is enough even after two notices; a duplicate entry would keep port 7002 mapped
  // instead of falling back to 7001.
  side_.transport->UnregisterConnection(second);
  EXPECT_EQ(Mapped("shared"), "tcp://127.0.0.1:7001");
  side_.transport->UnregisterConnection(first);
  EXPECT_EQ(Mapped("shared"), "");
}

TEST_F(RpcTransportAnnouncementTest, ClosedConnectionRegistersNothing) {
  ConnectionDoubleOptions options;
  options.type = RpcConnection::CONNECTION_TYPE_OUTGOING;
  options.endpoint_ids = {"late"};
  boost::shared_ptr<RpcConnection> peer = Double(401, options);
  // The close unregisters first (removing nothing); the queued settings notice then runs.
  peer->Close(CLOSE_REASON_CLOSED_BY_USER);
  // The connection's unregister is already past, so anything added now would have nothing left to
  // remove it.
  side_.transport->ConnectionSettingsHandler(peer);
  EXPECT_EQ(Mapped("late"), "");
  EXPECT_EQ(side_.transport->RemoteServiceManagerForTesting().AnnouncementCount(), 0u);
}

}  // namespace
}  // namespace test
}  // namespace rpc
}  // namespace kova
