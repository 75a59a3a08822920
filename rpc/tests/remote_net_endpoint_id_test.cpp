#include "rpc/remote_net_endpoint_id.h"

#include <string>

#include <gtest/gtest.h>

namespace kova {
namespace rpc {
namespace {

std::string Uri(const net::Endpoint& endpoint) { return endpoint.uri; }

TEST(StubEndpointTest, KovaEndpointsStayAndOthersBecomeTheirEndpointId) {
  const struct {
    const char* uri;
    const char* stub;
  } cases[] = {
      {"kova://some-service-id", "kova://some-service-id"},
      {"kova://connection@10.0.0.1:4000", "kova://connection@10.0.0.1:4000"},
      {"tcp://10.0.0.1:4000", "kova://connection@10.0.0.1:4000"},
      {"ssl-tcp://[::1]:4000", "kova://connection@::1:4000"},
      {"unix:///var/run/a.sock", "kova://connection@|var|run|a.sock"},
      {"service://echo", "kova://<INVALID>"},
  };
  for (const auto& c : cases) {
    const net::Endpoint stub = make_stub_endpoint(net::Endpoint(c.uri));
    EXPECT_EQ(Uri(stub), c.stub) << c.uri;
    EXPECT_EQ(stub.scheme, "kova") << c.uri;
  }
}

TEST(StubEndpointTest, RecognisesRemoteNetEndpointIds) {
  const struct {
    const char* uri;
    bool expected;
  } cases[] = {
      {"kova://connection@10.0.0.1:4000", true},
      {"kova://connection@|var|run|a.sock", true},
      {"kova://connection@", true},
      {"kova://connection", false},
      {"kova://some-service-id", false},
      {"kova://xconnection@10.0.0.1:4000", false},
      {"tcp://connection@10.0.0.1:4000", false},
      {"tcp://10.0.0.1:4000", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_remote_net_endpoint_id(net::Endpoint(c.uri)), c.expected) << c.uri;
  for (const char* uri : {"tcp://10.0.0.1:4000", "ssl://127.0.0.1:1", "ssl-tcp://h:65535"}) {
    EXPECT_TRUE(is_remote_net_endpoint_id(make_stub_endpoint(net::Endpoint(uri)))) << uri;
  }
}

}  // namespace
}  // namespace rpc
}  // namespace kova
