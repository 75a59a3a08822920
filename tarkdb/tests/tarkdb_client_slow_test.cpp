// Services missing on the server: a stub request for them fails only at the channel's 60 s
// activation time-out, which also holds the client's provider that long when it goes.
#include "tarkdb/tests/client_fixture.h"

namespace kova {
namespace tarkdb {
namespace {

using namespace ostrim::kova::tarkdb;
using kova::testing::WaitUntil;

TEST_F(ClientTest, WithoutHealthServiceTheDataStubStillServesReads) {
  kova::testing::FakeTarkDbServer::Services services;
  services.health = false;
  MakeServer(services);
  MakeClient();
  client_->StartAsync();
  ASSERT_TRUE(WaitUntil([this] { return client_->state() == TarkDbClient::REQUEST_DAEMON_HEALTH_STUB; }));
  std::atomic<int> told{-1};
  client_->AddChannelStatusCallback([&](bool up) { told = up ? 1 : 0; });
  EXPECT_EQ(1, told.load());
  std::atomic<bool> got{false};
  EXPECT_TRUE(client_->Get({}, [&](const std::list<TypedObjectMsg>&, const kova::rpc::Status&) { got = true; }, 0));
  EXPECT_TRUE(WaitUntil([&] { return got.load(); }));
  EXPECT_FALSE(client_->Echo("x", [](const std::string&, const kova::rpc::Status&) {}));
}

TEST_F(ClientTest, WithoutOpsServiceTheClientStaysInRequestOpsStub) {
  kova::testing::FakeTarkDbServer::Services services;
  services.ops = false;
  MakeServer(services);
  MakeClient();
  client_->StartAsync();
  ASSERT_TRUE(WaitUntil([this] { return capture_.CountText("TarkDbClient: failed to get ops stub to") >= 1; },
                        std::chrono::seconds(75)));
  auto failed = capture_.FindText("TarkDbClient: failed to get ops stub to");
  EXPECT_EQ(kova::log_level::kDebug, failed->level);
  EXPECT_NE(std::string::npos, failed->text.find("retrying in 100 ms..."));
  EXPECT_EQ(TarkDbClient::REQUEST_OPS_STUB, client_->state());
  EXPECT_TRUE(client_->HasDataStub());
}

}  // namespace
}  // namespace tarkdb
}  // namespace kova
