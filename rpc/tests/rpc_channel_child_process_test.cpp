// The server end in a forked child (connection, registry, scheduler and the EchoTest service
// over UNIX, loopback TCP and TLS), the client end in the test: open, a unary and a
// bidirectional call, close from either side, and the child killed mid-stream.
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "platform/logging/logger.h"
#include "rpc/log.h"
#include "test/kova_test.pb.h"
#include "testing/child_process.h"
#include "testing/net/tls_identities.h"
#include "testing/rpc/call_doubles.h"
#include "testing/rpc/channel_harness.h"
#include "testing/temp_dir.h"
#include "testing/wait_until.h"

namespace kova {
namespace rpc {
namespace {

using kova::testing::ChannelHarness;
using kova::testing::ChannelHarnessOptions;
using kova::testing::RpcPairOptions;
using kova::testing::TempDir;
using kova::testing::WaitingConsumer;
using kova::testing::WaitUntil;
using Strings = std::vector<std::string>;

// Files in the shared directory are the signals between the two processes, and both sides poll
// with this. Any failure of stat counts as not there yet.
bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// The temporary stream is closed at the end of the statement, so the file is in place when this
// returns.
void Touch(const std::string& path) { std::ofstream(path) << "x"; }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Collects close reasons under a lock, because the callback may run on another thread than the
// test's polling. get() returns a copy for the same reason.
struct CloseLog {
  std::mutex mutex;
  std::vector<CloseReason> reasons;
  RpcChannel::CloseCallback Callback() {
    // The callback holds a plain pointer to this log, so the log has to outlive its last
    // invocation.
    return [this](const RpcStreamInfo&, CloseReason reason) {
      std::lock_guard<std::mutex> guard(mutex);
      reasons.push_back(reason);
    };
  }
  std::vector<CloseReason> get() {
    std::lock_guard<std::mutex> guard(mutex);
    return reasons;
  }
};

// The child: serves until the parent's connection closes, closes every stream it serves when
// "close-streams" appears, and dies by SIGKILL when "kill" appears.
void ServeInChild(RpcPairOptions::Kind kind, const std::string& dir,
                  const std::shared_ptr<const kova::testing::CaIssuedPeers>& peers) {
  kova::Logger::logLevel.store(log_level::kError);
  ChannelHarnessOptions options;
  options.pair.kind = kind;
  options.pair.tls_peers = peers;
  ChannelHarness h(options, dir + "/child");
  std::mutex mutex;
  std::vector<boost::uuids::uuid> streams;
  // Set before Listen, so that no stream can open unrecorded. Ids are only added, never removed.
  h.server_side.registry->SetOnStreamOpen([&](const RpcStreamInfo& info) {
    std::lock_guard<std::mutex> guard(mutex);
    streams.push_back(info.id);
  });
  h.pair->Listen();
  // Written under another name and then renamed: the parent waits for uri to exist and reads it at
  // once, and the rename keeps it from seeing a half-written address.
  std::ofstream(dir + "/uri.tmp") << h.pair->listen_uri();
  std::rename((dir + "/uri.tmp").c_str(), (dir + "/uri").c_str());
  bool closed_streams = false;
  // The wait doubles as the child's main loop: each poll looks for the signal files, and the
  // closing of the parent's connection or the time limit ends it.
  WaitUntil(
      [&] {
        if (Exists(dir + "/kill")) raise(SIGKILL);
        if (!closed_streams && Exists(dir + "/close-streams")) {
          // The signal file stays in place, so without this flag each later poll would close
          // streams again, including the one opened for the last part of the test.
          closed_streams = true;
          std::vector<boost::uuids::uuid> ids;
          {
            // The ids are copied so that Close runs without the lock, which the stream-open
            // callback also takes.
            std::lock_guard<std::mutex> guard(mutex);
            ids = streams;
          }
          for (const auto& id : ids) {
            if (h.pair->server) {
              // The list also holds streams that have ended, such as the one the client closed
              // itself, so the lookup may find no channel.
              if (auto channel = h.pair->server->GetChannel(id)) channel->Close(CLOSE_REASON_CLOSED_BY_USER);
            }
          }
        }
        return !h.pair->server_closed.reasons().empty();
      },
      std::chrono::seconds(40));
}

class ChannelChildProcessTest : public ::testing::TestWithParam<RpcPairOptions::Kind> {};

TEST_P(ChannelChildProcessTest, ServerInAChildServesClosesAndDies) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir.path() + "/child").c_str(), 0700), 0);
  std::shared_ptr<const kova::testing::CaIssuedPeers> peers;
  if (GetParam() == RpcPairOptions::Kind::kTls) {
    // Made before the fork, so that parent and child hold the same set of identities. The other
    // kinds leave the pointer null.
    peers = std::make_shared<kova::testing::CaIssuedPeers>(kova::testing::CaIssuedPair());
  }
  // Forked before the test starts threads of its own; this thread waits for the child.
  kova::testing::ChildResult child;
  // RunInChild blocks until the child has ended, hence the thread. It writes child, which may be
  // read only after the join.
  std::thread runner([&] {
    child = kova::testing::RunInChild([&] { ServeInChild(GetParam(), dir.path(), peers); }, 60);
  });
  // On any early return the child is told to die and reaped.
  struct Reaper {
    std::thread& thread;
    std::string kill;
    // Declared after the thread, so it runs before the thread's destructor, which would terminate
    // the process if still joinable. The kill file comes first to keep the join short; after the
    // normal join at the end there is nothing to do.
    ~Reaper() {
      if (!thread.joinable()) return;
      Touch(kill);
      thread.join();
    }
  } reaper{runner, dir.path() + "/kill"};
  ASSERT_TRUE(WaitUntil([&] { return Exists(dir.path() + "/uri"); }));

  {
    ChannelHarnessOptions options;
    options.pair.kind = GetParam();
    options.pair.tls_peers = peers;
    // Connects to the child's listener; the service lives there, so this side does not register
    // it.
    options.pair.connect_uri = ReadFile(dir.path() + "/uri");
    options.register_service = false;
    ChannelHarness h(options, dir.path());
    ASSERT_TRUE(h.StartClient());

    // Open, a unary and a bidirectional call; the client closes.
    boost::shared_ptr<RpcChannel> a = h.OpenClient();
    ASSERT_TRUE(a);
    CloseLog a_closed;
    a->SetOnClose(a_closed.Callback());
    EXPECT_EQ(h.Unary(a, 5, "child")->events(), (Strings{"Prepare", "Next:5:child", "RemoteStatus:0", "CallStatus:0"}));
    auto chat = boost::make_shared<WaitingConsumer>();
    auto chat_call = h.StartCall(a, kova::testing::ChatMethod(), chat);
    for (uint64_t i = 0; i < 3; ++i) {
      ostrim::kova::test::TestRequestMsg request;
      request.set_seq(i);
      request.set_payload("b");
      chat_call->Send(&request);
    }
    // All three replies must arrive before Done, which shows that the bidirectional call serves
    // several messages while both sides are open.
    ASSERT_TRUE(chat->WaitNext(3));
    chat_call->Done(Status(Status::SUCCESS));
    ASSERT_TRUE(chat->WaitFinal());
    EXPECT_EQ(chat->final_code(), 0);
    a->Close(CLOSE_REASON_CLOSED_BY_USER);
    ASSERT_TRUE(WaitUntil([&] { return a_closed.get().size() == 1; }));
    EXPECT_EQ(a_closed.get()[0], CLOSE_REASON_CLOSED_BY_USER);

    // The child closes its streams: the client hears a remote close.
    boost::shared_ptr<RpcChannel> b = h.OpenClient();
    ASSERT_TRUE(b);
    CloseLog b_closed;
    b->SetOnClose(b_closed.Callback());
    h.DrainUsers();
    Touch(dir.path() + "/close-streams");
    ASSERT_TRUE(WaitUntil([&] { return b_closed.get().size() == 1; }));
    // The child closed with the same reason as the client did above, but the receiving end reports
    // it as a remote close.
    EXPECT_EQ(b_closed.get()[0], CLOSE_REASON_CLOSED_BY_REMOTE);

    // The child dies mid-stream: the running call ends with a communication error.
    boost::shared_ptr<RpcChannel> c = h.OpenClient();
    ASSERT_TRUE(c);
    CloseLog c_closed;
    c->SetOnClose(c_closed.Callback());
    auto doomed = boost::make_shared<WaitingConsumer>();
    auto doomed_call = h.StartCall(c, kova::testing::ChatMethod(), doomed);
    ostrim::kova::test::TestRequestMsg request;
    request.set_seq(1);
    request.set_payload("d");
    doomed_call->Send(&request);
    // The reply proves that the call is running in the child; killing it earlier could test a call
    // that had not got there.
    ASSERT_TRUE(doomed->WaitNext(1));
    Touch(dir.path() + "/kill");
    ASSERT_TRUE(doomed->WaitFinal(std::chrono::seconds(10)));
    EXPECT_EQ(doomed->final_code(), Status::COMMUNICATION_ERROR);
    ASSERT_TRUE(WaitUntil([&] { return c_closed.get().size() == 1; }));
    ASSERT_TRUE(h.pair->client_closed.Wait());
    // The channel must pass on the reason of the connection's own close, so the two are compared
    // with each other and not with a constant.
    EXPECT_EQ(c_closed.get()[0], h.pair->client_closed.reasons()[0]);
  }
  runner.join();
  // Rules out that the child ended by itself, for instance through its time limit.
  EXPECT_TRUE(child.KilledBy(SIGKILL)) << child.output;
}

INSTANTIATE_TEST_SUITE_P(Kinds, ChannelChildProcessTest,
                         ::testing::Values(RpcPairOptions::Kind::kUnix, RpcPairOptions::Kind::kTcp,
                                           RpcPairOptions::Kind::kTls),
                         [](const ::testing::TestParamInfo<RpcPairOptions::Kind>& info) {
                           switch (info.param) {
                             case RpcPairOptions::Kind::kUnix:
                               return std::string("Unix");
                             case RpcPairOptions::Kind::kTcp:
                               return std::string("Tcp");
                             case RpcPairOptions::Kind::kTls:
                               return std::string("Tls");
                           }
                           // Reached only for a value outside the listed kinds; each name becomes
                           // the suffix of a test's name.
                           return std::string("Other");
                         });

}  // namespace
}  // namespace rpc
}  // namespace kova
