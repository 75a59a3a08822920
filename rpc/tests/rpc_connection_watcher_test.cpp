// RpcConnection and the daemon's connection watcher, on TLS pairs: the verdict is awaited before
// the peer counts as negotiated, a false one closes with the watcher's reason, a watcher removed
// before its call lets the connection through, the close notice comes once, and peers without a
// certificate cause no notice at all.
#include <future>

#include <gtest/gtest.h>

#include "rpc/tests/rpc_connection_test_util.h"
#include "testing/net/loop_thread.h"
#include "testing/temp_dir.h"

namespace kova {
namespace rpc {
namespace {

using namespace test;  // NOLINT
using kova::testing::FakeConnectionWatcher;
using kova::testing::RpcConnectionPair;
using kova::testing::RpcPairOptions;
using kova::testing::ScopedConnectionWatcher;
using kova::testing::TempDir;
using kova::testing::WaitUntil;

TEST(RpcConnectionWatcherTest, FalseVerdictClosesWithItsReasonBeforeAnyStreamMessageIsDispatched) {
  FakeConnectionWatcher watcher(false, CLOSE_REASON_CERTIFICATES_REVOKED);
  // Declared after the watcher and before the pair. Scope end destroys in reverse, so the pair
  // goes first and the watcher outlives its installation.
  ScopedConnectionWatcher installed(&watcher);
  TempDir dir;
  RpcConnectionPair pair(QuietPair(RpcPairOptions::Kind::kTls), dir.path());
  // With the service registered, an empty channel list below can't be put down to an unknown
  // service.
  pair.server_transport->registry().AddService("echo");
  ASSERT_TRUE(pair.Start());
  KovaRpcMessage open = OpenStream(NewId(), "echo");
  pair.client->Send(open, RPC_STREAM_PRIORITY_NORMAL);
  ASSERT_TRUE(pair.server_closed.Wait());
  EXPECT_EQ(pair.server_closed.reasons(), std::vector<CloseReason>{CLOSE_REASON_CERTIFICATES_REVOKED});
  EXPECT_TRUE(pair.server_factory->channels().empty());
  EXPECT_EQ(pair.server_negotiated.load(), 0);
  EXPECT_EQ(pair.server_transport->settings_notices(), 0u);
  // A lower bound, because the test does not fix how far the other side gets before the close. The
  // exact count of 2 is checked in the test with a true verdict.
  EXPECT_GE(watcher.validate_calls(), 1u);
  EXPECT_TRUE(WaitUntil([&] { return watcher.closed_calls() == 2; }));  // each side once
}

TEST(RpcConnectionWatcherTest, TrueVerdictCompletesTheNegotiationAndTheCloseNoticeComesOnce) {
  FakeConnectionWatcher watcher(true, CLOSE_REASON_UNKNOWN);
  ScopedConnectionWatcher installed(&watcher);
  TempDir dir;
  RpcConnectionPair pair(QuietPair(RpcPairOptions::Kind::kTls), dir.path());
  ASSERT_TRUE(pair.Start());
  ASSERT_TRUE(pair.WaitNegotiated());
  EXPECT_EQ(watcher.validate_calls(), 2u);
  EXPECT_EQ(watcher.last_chain_size() > 0, true);
  EXPECT_EQ(pair.server_transport->settings_notices(), 1u);
  EXPECT_EQ(pair.client_transport->settings_notices(), 1u);
  pair.client->Close(CLOSE_REASON_CLOSED_BY_USER);
  pair.client->Close(CLOSE_REASON_CLOSED_BY_USER);
  ASSERT_TRUE(pair.server_closed.Wait());
  // WaitUntil returns as soon as the count is 2, so it can't show a notice too many. The empty
  // task gives a late one the chance to arrive before the count is checked again.
  EXPECT_TRUE(WaitUntil([&] { return watcher.closed_calls() == 2; }));
  pair.env().RunOnLoop([] {});
  EXPECT_EQ(watcher.closed_calls(), 2u);  // one per connection, not per Close
}

TEST(RpcConnectionWatcherTest, WatcherRemovedBeforeItsCallLetsTheNegotiationComplete) {
  kova::testing::LoopThread user_loop;
  kova::AsioDispatcher user(user_loop.io());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The task blocks the user loop's thread, so a watcher call posted to that dispatcher has to
  // queue behind it. The future is shared because the lambda keeps its own copy.
  boost::asio::post(user_loop.io(), [released] { released.wait(); });  // holds the user dispatcher
  FakeConnectionWatcher watcher(false, CLOSE_REASON_CERTIFICATES_REVOKED);
  ScopedConnectionWatcher installed(&watcher);
  TempDir dir;
  RpcPairOptions options = QuietPair(RpcPairOptions::Kind::kTls);
  options.user_dispatcher = &user;
  RpcConnectionPair pair(options, dir.path());
  ASSERT_TRUE(pair.Start());
  ASSERT_TRUE(WaitUntil([&] { return pair.server->state() == RpcConnection::CONNECTION_STATE_CONNECTED; }));
  EXPECT_EQ(pair.server_negotiated.load(), 0);  // the verdict is awaited
  // The removal must come before the release. In the other order the freed loop could ask the
  // watcher while it is still installed, and its false verdict would close the connection.
  installed.Remove();
  release.set_value();
  ASSERT_TRUE(pair.WaitNegotiated());
  EXPECT_EQ(watcher.validate_calls(), 0u);
  EXPECT_TRUE(pair.server_closed.reasons().empty());
  pair.client->Close(CLOSE_REASON_CLOSED_BY_USER);
  pair.server->Close(CLOSE_REASON_CLOSED_BY_USER);
  user_loop.Drain();
}

TEST(RpcConnectionWatcherTest, PeersWithoutCertificateCauseNoNotice) {
  FakeConnectionWatcher watcher(false, CLOSE_REASON_CERTIFICATES_REVOKED);
  ScopedConnectionWatcher installed(&watcher);
  TempDir dir;
  // The default kind is a Unix socket pair without TLS, so there is no certificate to judge. The
  // watcher would answer false, so a call to it would also show as a negotiation that fails.
  RpcConnectionPair pair(QuietPair(), dir.path());
  ASSERT_TRUE(pair.Start());
  ASSERT_TRUE(pair.WaitNegotiated());
  pair.client->Close(CLOSE_REASON_CLOSED_BY_USER);
  ASSERT_TRUE(pair.server_closed.Wait());
  pair.env().RunOnLoop([] {});
  EXPECT_EQ(watcher.validate_calls(), 0u);
  EXPECT_EQ(watcher.closed_calls(), 0u);
}

}  // namespace
}  // namespace rpc
}  // namespace kova
