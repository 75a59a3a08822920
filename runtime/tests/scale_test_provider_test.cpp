// The multi-dispatcher provider: rotation of RPC packages over the user event dispatchers,
// running and stopping all of them, security contexts of the groups, and no signal handling.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.h"
#include "common/retry_policy.h"
#include "ostrim/kova/daemon.kova.pb.h"
#include "rpc/stub_factory.h"
#include "runtime/daemon_health_service.h"
#include "runtime/scale_test_asio_kova_provider.h"
#include "runtime/scale_test_asio_kova_provider_impl.h"
#include "testing/child_process.h"
#include "testing/log_capture.h"
#include "testing/net/tls_identities.h"
#include "testing/rpc/rpc_test_stack.h"
#include "testing/temp_dir.h"
#include "testing/runtime/provider_fixtures.h"
#include "testing/wait_until.h"

namespace kova {
namespace {

using boost::property_tree::ptree;
using kova::testing::LogCapture;
using kova::testing::RunInChild;
using kova::testing::ScopedLogLevel;
using kova::testing::ThreadRecorder;
using kova::testing::WaitUntil;

using ostrim::kova::daemon::DaemonHealth;
using ostrim::kova::daemon::EchoMsg;

// Stores the final status code of one call.
class EchoObserver : public rpc::CallObserver<EchoMsg> {
 public:
  // Keeps a reference, so the atomic has to outlive the observer. It is atomic because the status
  // can arrive on a provider thread while the test thread polls it.
  explicit EchoObserver(std::atomic<int>& code) : code_(code) {}
  void Next(const EchoMsg&) override {}
  void CallStatus(const rpc::Status& status) override { code_ = status.code; }

 private:
  std::atomic<int>& code_;
};

// Member order matters: the log level and the capture are built before the provider and destroyed
// after it, so they cover its whole lifetime, construction and destruction included.
class ScaleTestProviderTest : public ::testing::Test {
 protected:
  ScopedLogLevel core_{core::library_log_level, 6};
  LogCapture logs_;
  ScaleTestAsioKovaProvider provider_{ScaleTestAsioKovaProvider::Options{nullptr}};
};

// Starts with an empty rotation, then follows its position through two calls of CreateDispatchers
// to show that new dispatchers are appended and the position is kept.
TEST_F(ScaleTestProviderTest, PackagesRotateOverTheUserDispatchers) {
  try {
    provider_.CreateRpcPackage();
    ADD_FAILURE() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ("ScaleTestAsioKovaProvider: CreateRpcPackage - no user dispatcher, call CreateDispatchers first",
                 e.what());
  }
  // Zero dispatchers is accepted but adds nothing to the rotation, so the next package still
  // fails. The provider's own dispatcher never stands in for a user one.
  provider_.CreateDispatchers(0, ptree());
  EXPECT_THROW(provider_.CreateRpcPackage(), std::logic_error);

  provider_.CreateDispatchers(3, ptree());
  std::vector<AsioDispatcher*> used;
  // Four packages over three dispatchers land on 0, 1, 2, 0. That leaves the rotation at 1, which
  // the second half of the test relies on.
  for (int i = 0; i < 4; ++i) used.push_back(&provider_.CreateRpcPackage().dispatcher);
  EXPECT_EQ(used[0], used[3]);
  EXPECT_EQ(3u, std::set<AsioDispatcher*>(used.begin(), used.begin() + 3).size());
  EXPECT_EQ(0u, std::set<AsioDispatcher*>(used.begin(), used.end()).count(&provider_.dispatcher()));

  // Two more join the rotation: 1, 2, then the new 3 and 4, then 0.
  provider_.CreateDispatchers(2, ptree());
  std::vector<AsioDispatcher*> next;
  for (int i = 0; i < 5; ++i) next.push_back(&provider_.CreateRpcPackage().dispatcher);
  EXPECT_EQ(used[1], next[0]);
  EXPECT_EQ(used[2], next[1]);
  EXPECT_EQ(5u, std::set<AsioDispatcher*>(next.begin(), next.end()).size());
  EXPECT_EQ(used[0], next[4]);
  EXPECT_TRUE(logs_.FindText("ScaleTestAsioKovaProvider: creating 3 dispatchers"));
}

// Three user dispatchers and the provider's own one, with two threads each, must give 4 * 2 = 8
// distinct threads.
TEST_F(ScaleTestProviderTest, RunAsyncStartsThreadsOnEveryDispatcherAndStopAndWaitForcesThem) {
  provider_.CreateDispatchers(3, ptree());
  std::vector<AsioDispatcher*> users;
  for (int i = 0; i < 3; ++i) users.push_back(&provider_.CreateRpcPackage().dispatcher);
  users.push_back(&provider_.dispatcher());
  provider_.RunAsync(2);
  // Sized once up front, because the posted probes refer to its elements and a later growth would
  // move them.
  std::vector<ThreadRecorder> recorders(users.size());
  std::atomic<int> arrived{0};
  // The dispatchers are already running while this vector grows. Holding each counter by pointer
  // keeps its address stable for the probes posted in earlier rounds.
  std::vector<std::unique_ptr<std::atomic<int>>> counts;
  for (size_t d = 0; d < users.size(); ++d) {
    counts.emplace_back(new std::atomic<int>(0));
    std::atomic<int>* count = counts.back().get();
    for (int i = 0; i < 2; ++i) {
      // The index and the counter pointer change with each round and are captured by value; the
      // rest is shared by reference.
      users[d]->Post([&, d, count] {
        recorders[d].Record();
        ++*count;
        // Both probes of a dispatcher meet, so they ran on two threads.
        WaitUntil([count] { return count->load() >= 2; }, std::chrono::seconds(10));
        ++arrived;
      });
    }
  }
  // The probes wait 10 seconds at most, less than the 20 here. A dispatcher with a single thread
  // would therefore still let all eight arrive, and the test would fail on the thread ids below
  // instead of in this wait.
  ASSERT_TRUE(WaitUntil([&] { return arrived.load() == 8; }, std::chrono::seconds(20)));
  std::set<std::thread::id> all;
  for (auto& recorder : recorders) {
    EXPECT_EQ(2u, recorder.ids().size());
    for (const auto& id : recorder.ids()) all.insert(id);
  }
  // Two ids per dispatcher would also hold if dispatchers shared threads; the union of 8 rules
  // that out.
  EXPECT_EQ(8u, all.size());

  // The first call stops a running provider and must not log the refusal, the second finds nothing
  // to stop. Hence exactly one message.
  provider_.StopAndWait(false);
  provider_.Stop(false);
  EXPECT_EQ(1u, logs_.CountText("ScaleTestAsioKovaProvider: can't stop - not running"));
}

// Binding acts on the groups present at the moment of the call and is not remembered for later
// ones, so callers have to create their dispatchers first.
TEST_F(ScaleTestProviderTest, BindSecurityContextReachesOnlyExistingGroups) {
  auto builder = kova::testing::PolicyBuilder();
  boost::intrusive_ptr<net::NetSecurityContext> context(
      boost::static_pointer_cast<net::NetSecurityContext>(builder->release()));
  provider_.BindSecurityContext("peer", context);  // no group yet
  provider_.CreateDispatchers(2, ptree());
  auto& impl = ScaleTestAsioKovaProviderTestAccess::Impl(provider_);
  // The early binding had no group to reach, and creating these two afterwards does not replay it.
  for (const auto& group : impl.groups_) EXPECT_FALSE(group->net().security().get_client_context("peer"));

  provider_.BindSecurityContext("peer", context);
  // Groups 0 and 1 exist when the second binding is made, group 2 comes after it. Only the first
  // two may return the context, and the provider's own net stays without it as well.
  provider_.CreateDispatchers(1, ptree());
  ASSERT_EQ(3u, impl.groups_.size());
  EXPECT_EQ(context.get(), impl.groups_[0]->net().security().get_client_context("peer").get());
  EXPECT_EQ(context.get(), impl.groups_[1]->net().security().get_client_context("peer").get());
  EXPECT_FALSE(impl.groups_[2]->net().security().get_client_context("peer"));
  EXPECT_FALSE(provider_.net().security().get_client_context("peer"));
}

// A context bound under an id is chosen by the connection options of the acquisition (or of a
// connection keeper); the package's stubs then reuse that registered connection.
TEST_F(ScaleTestProviderTest, StubThroughAPackageReachesATlsListenerNeedingTheBoundClientContext) {
  static const kova::testing::CaIssuedPeers peers = kova::testing::CaIssuedPair();
  kova::testing::TempDir dir;
  kova::testing::RpcTestStack server;
  auto server_context = kova::testing::IdentityBuilder(peers.server);
  server_context->TrustStore_AddCertificate(kova::testing::ToX509Certificate(peers.ca));
  server_context->TrustStore_AddCertificate(kova::testing::ToX509Certificate(peers.client));
  server.net->security().default_server_context(boost::intrusive_ptr<net::SecurityContext>(server_context->release()));
  DaemonHealthService service{ostrim::kova::ProductVersionMsg()};
  const std::string uri = "ssl-unix://" + dir.path() + "/tls.sock";
  std::unique_ptr<rpc::Server> listening(
      server.NewServerBuilder().AddListeningEndpoint(uri).RegisterService(&service, rpc::RpcServiceOptions()).BuildStarted());

  auto client_context = kova::testing::IdentityBuilder(peers.client);
  client_context->TrustStore_AddCertificate(kova::testing::ToX509Certificate(peers.ca));
  boost::intrusive_ptr<net::NetSecurityContext> bound(
      boost::static_pointer_cast<net::NetSecurityContext>(client_context->release()));
  // One group is created before the binding and one after it, so the same id resolves in the first
  // and is unknown in the second.
  provider_.CreateDispatchers(1, ptree());
  provider_.BindSecurityContext("peer", bound);
  provider_.CreateDispatchers(1, ptree());
  // The rotation hands out groups in creation order: the first package gets the group with the
  // context, the second the one without. Swapping these two lines would swap the expected results.
  ScaleTestAsioKovaProvider::RpcPackage bound_package = provider_.CreateRpcPackage();
  ScaleTestAsioKovaProvider::RpcPackage later_package = provider_.CreateRpcPackage();
  provider_.RunAsync(1);

  net::ConnectionOptions options;
  options.sctx_id = "peer";
  // The initial values mean "no answer yet". The waits below poll until they change, so they have
  // to differ from the codes the test expects.
  struct Attempt {
    std::atomic<int> connect_code{-1};
    std::atomic<int> stub_status{-1};
    std::atomic<int> echo_code{-2};
    boost::optional<DaemonHealth::Stub> stub;
  };
  // Waits for the connection result before asking for a stub, because CreateStub is not given the
  // connection options that name the context. A failed ASSERT leaves only this lambda, not the
  // test, so the checks after both attempts still run.
  const auto attempt = [&](rpc::AsioKovaRpcProvider& rpc, Attempt& result) {
    rpc.transport().GetConnection(net::Endpoint(uri), options, rpc::RpcConnectionOptions(),
                                  [&result](const boost::system::error_code& error, const boost::shared_ptr<rpc::Connection>&) {
                                    result.connect_code = error.value();
                                  });
    ASSERT_TRUE(WaitUntil([&] { return result.connect_code.load() != -1; }));
    rpc.stub_factory().CreateStub<DaemonHealth::Stub>(
        "scale-test", uri, rpc::ClientContext(), kova::RetryPolicy(), 3000, rpc::RpcChannelOptions(),
        [&result](const boost::optional<DaemonHealth::Stub>& stub, rpc::StubCreationStatus status) {
          // The stub is stored before the status. The waiting thread reads the stub only after it
          // has seen the atomic status change, which makes the plain member visible to it without
          // a lock.
          result.stub = stub;
          result.stub_status = static_cast<int>(status);
        });
    ASSERT_TRUE(WaitUntil([&] { return result.stub_status.load() != -1; }));
  };
  Attempt through_bound, through_later;
  attempt(bound_package.rpc, through_bound);
  attempt(later_package.rpc, through_later);

  EXPECT_EQ(0, through_bound.connect_code.load());
  ASSERT_EQ(static_cast<int>(rpc::STUB_CREATED), through_bound.stub_status.load());
  EchoMsg request;
  request.set_text("tls");
  // The observer lives on the test's stack, so the wait for the final status below also keeps it
  // alive until the call has reported.
  EchoObserver observer(through_bound.echo_code);
  through_bound.stub->Echo(request, &observer);
  EXPECT_TRUE(WaitUntil([&] { return through_bound.echo_code.load() != -2; }));
  EXPECT_EQ(0, through_bound.echo_code.load());

  // Without the context the connection attempt reports an error, nothing is registered for the
  // stub to reuse, and its creation fails too.
  EXPECT_NE(0, through_later.connect_code.load());
  EXPECT_EQ(static_cast<int>(rpc::STUB_NOT_CREATED), through_later.stub_status.load());
  EXPECT_TRUE(logs_.FindText("Couldn't get security context 'peer'"));
  // Drops the test's copy of the stub before the provider it came from is stopped.
  through_bound.stub = boost::none;
  provider_.StopAndWait(true);
}

// The nested RunAsync is posted before RunFor, so it executes once the provider is running. It
// must be refused with a log message, not an exception, and must not disturb the outer run.
TEST_F(ScaleTestProviderTest, RunForStopsAtTheTimeOutAndRunTwiceIsRefused) {
  provider_.CreateDispatchers(1, ptree());
  provider_.dispatcher().Post([this] { provider_.RunAsync(1); });
  const auto start = std::chrono::steady_clock::now();
  provider_.RunFor(std::chrono::milliseconds(500), 1);
  // The lower bound leaves 50 ms of slack under the 500 ms time-out; there is no upper bound, so a
  // slow machine does not fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(450));
  EXPECT_TRUE(logs_.FindText("ScaleTestAsioKovaProvider: run timeout"));
  const auto refused = logs_.FindTag("errorCode:CMN100");
  ASSERT_TRUE(refused);
  EXPECT_EQ("ScaleTestAsioKovaProvider: can't run - already running", refused->text);
}

// Runs in a child process because the signal is meant to end it. If the provider caught SIGTERM,
// RunFor would return and _Exit(0) would report a normal exit, which KilledBy tells apart.
TEST(ScaleTestProviderSignalTest, SigtermIsNotHandled) {
  const auto child = RunInChild([] {
    ScaleTestAsioKovaProvider provider(ptree{});
    provider.CreateDispatchers(1, ptree());
    provider.dispatcher().Post([] { ::kill(::getpid(), SIGTERM); });
    provider.RunFor(std::chrono::seconds(20), 1);
    std::_Exit(0);
  });
  EXPECT_TRUE(child.KilledBy(SIGTERM)) << child.output;
}

}  // namespace
}  // namespace kova
