// Runs alone in its own process: nothing may have drawn an id before the child forks.
#include <gtest/gtest.h>

#include "net/net_transport_impl.h"
#include "net/stream_socket.h"
#include "testing/child_process.h"
#include "testing/net/transport_env.h"

namespace kova {
namespace net {
namespace {

TEST(NetTransportFirstIdTest, FirstConnectionOfProcessGetsIdZero) {
  auto result = kova::testing::RunInChild([] {
    if (NetTransportImpl::CONN_ID.load() != 0) _exit(3);
    kova::testing::TransportEnv env;
    auto made = env.transport()->NewConnection(Endpoint("tcp://127.0.0.1:1"), ConnectionOptions());
    if (!made.has_value()) _exit(4);
    auto connection = made.get_impl();
    if (connection->id != 0 || !connection->Socket() || connection->Socket()->id != 0) _exit(5);
    auto second = env.transport()->NewStreamSocket(Endpoint("tcp://127.0.0.1:1"), ConnectionOptions());
    if (!second.has_value() || second.get_impl()->id != 1) _exit(6);
  });
  EXPECT_TRUE(result.ExitedWith(0)) << result.exit_code << " " << result.output;
}

}  // namespace
}  // namespace net
}  // namespace kova
