// The metrics command-line service end to end: a server stack serves it with a second builder
// that only listens on a UNIX endpoint, a client stack calls it through the generated stub.
#include "cli/metrics_cli_server.h"

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/ref_counted.h"
#include "metrics/detail/key_traversal.h"
#include "metrics/metric_string.h"
#include "rpc/status.h"
#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>

#include "rpc/rpc_service_registry.h"
#include "rpc/server_call.h"
#include "testing/log_capture.h"
#include "testing/rpc/call_doubles.h"
#include "testing/rpc/recording_call_channel.h"
#include "testing/rpc/provider_stack.h"
#include "testing/temp_dir.h"

namespace kova {
namespace cli {
namespace {

namespace pb = ostrim::kova::cli;
using Entries = std::vector<std::pair<std::string, std::string>>;

// Next stores the message before CallStatus sets the promise, so a thread that has taken the code
// from the future can read `response` without a lock. A second CallStatus would throw from
// set_value, so one observer serves one call.
class ResponseObserver : public rpc::CallObserver<pb::MetricResponseMsg> {
 public:
  void Next(const pb::MetricResponseMsg& message) override { response = message; }
  void CallStatus(const rpc::Status& status) override { code.set_value(status.code); }
  pb::MetricResponseMsg response;
  std::promise<int32_t> code;
};

class MetricsCliServerTest : public ::testing::Test {
 protected:
  // Reads dir_, so dir_ must stay declared before uri_.
  MetricsCliServerTest() : uri_("unix://" + dir_.path() + "/cli.sock") {}

  void SetUp() override {
    cli_.reset(new MetricsCliServer(*server_.provider, *server_.metric_registry));
    // The service is started before the socket opens, so the first client to connect already finds
    // it.
    cli_->StartAsync();
    listener_.reset(server_.provider->NewServerBuilder().AddListeningEndpoint(uri_).BuildStarted());
  }

  void TearDown() override {
    // The stub goes before its client stack is drained. The remaining members then fall in reverse
    // order of declaration: the listener before the service, and both before the stacks they use.
    stub_.reset();
    client_.DrainUser();
  }

  // Holds the key, as a daemon holds its metrics (a key nobody holds goes at a collection).
  void Set(const std::string& path, const std::string& text) {
    held_.push_back(server_.metric_registry->key(path));
    auto value = held_.back()->get_or_create_value(
        metrics::detail::create0<metrics::MetricString>());
    // The cast is unchecked. It holds only while the value at this path was made by the
    // MetricString factory above, so use paths that nothing else gives a value of another type.
    static_cast<metrics::MetricString*>(value.get())->update(text);
  }

  pb::MetricsCliService::Stub& Stub() {
    // Created on first use and kept for the rest of the test, so later calls go through the same
    // stub even after the service has been restarted or destroyed.
    if (!stub_) {
      // Shared with the callback, which may outlive this block's own hold on the promise.
      auto promise = std::make_shared<std::promise<boost::optional<pb::MetricsCliService::Stub>>>();
      client_.provider->stub_factory().CreateStub<pb::MetricsCliService::Stub>(
          "cli", uri_, rpc::ClientContext(),
          RetryPolicy(std::chrono::milliseconds(20), std::chrono::milliseconds(20), 1.0, 50), 10000,
          rpc::RpcChannelOptions(),
          [promise](const boost::optional<pb::MetricsCliService::Stub>& stub, rpc::StubCreationStatus) {
            promise->set_value(stub);
          });
      auto future = promise->get_future();
      EXPECT_EQ(std::future_status::ready, future.wait_for(std::chrono::seconds(15)));
      stub_ = future.get();
    }
    return *stub_;
  }

  // Calls GetMetrics; the final status code and the entries in answer order.
  std::pair<int32_t, Entries> Get(const boost::optional<std::string>& path) {
    pb::MetricRequestMsg request;
    // boost::none leaves the field unset, which is a different request from one carrying an empty
    // string.
    if (path) request.set_path(*path);
    ResponseObserver observer;
    Stub().GetMetrics(request, &observer);
    auto code = observer.code.get_future();
    // The bounded wait turns a lost answer into a test failure with code -1 instead of a hang.
    if (code.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return {-1, {}};
    }
    std::pair<int32_t, Entries> result(code.get(), Entries());
    for (const pb::MetricMsg& metric : observer.response.metrics()) {
      // Presence is checked apart from content, so an empty value still passes as long as the
      // field was sent.
      EXPECT_TRUE(metric.has_name() && metric.has_value());
      // A vector keeps the order of the answer, which the depth-first check depends on.
      result.second.emplace_back(metric.name(), metric.value());
    }
    return result;
  }

  testing::TempDir dir_;
  const std::string uri_;
  testing::ProviderStack server_;
  testing::ProviderStack client_;
  std::vector<boost::intrusive_ptr<metrics::MetricKey>> held_;
  std::unique_ptr<MetricsCliServer> cli_;
  std::unique_ptr<rpc::Server> listener_;
  boost::optional<pb::MetricsCliService::Stub> stub_;
};

TEST_F(MetricsCliServerTest, AnswersLiveValuesAtAndBelowThePathDepthFirst) {
  Set("/kova/a", "1");
  Set("/kova/a/x", "2");
  Set("/kova/a/x/deep", "3");
  Set("/kova/b", "4");
  Set("/kova/b/y", "5");
  Set("/other", "6");

  // "/kova" itself gets no value and so is missing from its own expected answer. "/kova/b/" shows
  // that names begin with the path as typed, and that its trailing slash is not doubled in front
  // of "y".
  const struct {
    boost::optional<std::string> path;
    std::map<std::string, std::string> expected;
  } cases[] = {
      {std::string("/kova"),
       {{"/kova/a", "1"}, {"/kova/a/x", "2"}, {"/kova/a/x/deep", "3"}, {"/kova/b", "4"}, {"/kova/b/y", "5"}}},
      {std::string("/kova/a/x/deep"), {{"/kova/a/x/deep", "3"}}},
      {std::string("/kova/b/"), {{"/kova/b/", "4"}, {"/kova/b/y", "5"}}},
      {std::string("/kova/a"), {{"/kova/a", "1"}, {"/kova/a/x", "2"}, {"/kova/a/x/deep", "3"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path ? *c.path : std::string("(no path)"));
    auto answer = Get(c.path);
    EXPECT_EQ(rpc::Status::SUCCESS, answer.first);
    // The stacks' own metrics live under /kova too; only this test's keys are compared.
    std::map<std::string, std::string> got;
    for (const auto& entry : answer.second) {
      // find() != 0 means "does not start with", so npos passes too: "/kova/a" is kept and a name
      // beginning "/kova/rpc" is dropped.
      if (entry.first.find("/kova/metrics") != 0 && entry.first.find("/kova/rpc") != 0) got.insert(entry);
    }
    EXPECT_EQ(c.expected, got);
    // Depth first: each subtree is contiguous and follows its own root.
    for (size_t i = 0; i < answer.second.size(); ++i) {
      // The closing slash keeps siblings apart: "/kova/b" becomes "/kova/b/", which "/kova/bc"
      // would not match. A name that already ends in a slash is used as it is.
      const std::string prefix = answer.second[i].first + (answer.second[i].first.back() == '/' ? "" : "/");
      // `end` stops at the first entry outside the subtree. For the order /kova/a, /kova/a/x,
      // /kova/a/x/deep, /kova/b, /kova/b/y and i = 0 it stops at 3, and entries 3 and 4 must then
      // not start with "/kova/a/".
      size_t end = i + 1;
      while (end < answer.second.size() && answer.second[end].first.compare(0, prefix.size(), prefix) == 0) ++end;
      for (size_t k = end; k < answer.second.size(); ++k) {
        EXPECT_NE(0, answer.second[k].first.compare(0, prefix.size(), prefix))
            << answer.second[k].first << " is apart from its parent " << answer.second[i].first;
      }
    }
  }
}

TEST_F(MetricsCliServerTest, RootListsEveryValuedKey) {
  Set("/kova/a", "1");
  Set("/other", "6");
  auto all = Get(boost::none);
  EXPECT_EQ(rpc::Status::SUCCESS, all.first);
  std::map<std::string, std::string> got(all.second.begin(), all.second.end());
  // operator[] yields an empty string for a missing key, so an absent metric shows up as a plain
  // mismatch.
  EXPECT_EQ("1", got["/kova/a"]);
  EXPECT_EQ("6", got["/other"]);
  for (const auto& entry : all.second) EXPECT_EQ(0u, entry.first.find('/')) << entry.first;
  // "//" is the root too; names keep the text as given.
  auto doubled = Get(std::string("//"));
  EXPECT_EQ(rpc::Status::SUCCESS, doubled.first);
  // Only the count can be compared, because the same key is named "/kova/a" in one answer and
  // "//kova/a" in the other.
  EXPECT_EQ(all.second.size(), doubled.second.size());
  for (const auto& entry : doubled.second) EXPECT_EQ(0u, entry.first.find("//")) << entry.first;
}

TEST_F(MetricsCliServerTest, UnknownPathAnswersEmptyAndLeavesAnEmptyKey) {
  Set("/kova/a", "1");
  const std::string deep(10 * 1024, 'p');
  const std::string paths[] = {"/kova/none/here", "/" + deep};
  for (const std::string& path : paths) {
    // Cut to 20 characters so that a failure does not print the 10 KiB name.
    SCOPED_TRACE(path.substr(0, 20));
    auto answer = Get(path);
    EXPECT_EQ(rpc::Status::SUCCESS, answer.first);
    EXPECT_TRUE(answer.second.empty());
    metrics::MetricKey::subkey_map children;
    server_.metric_registry->key("/")->subkeys(&children);
    // Takes the first path component. In "/kova/none/here" the next slash is at 5, giving
    // substr(1, 4) = "kova". The long path has no second slash, so the count made from npos is
    // huge and substr clamps it to the rest of the string.
    EXPECT_TRUE(children.count(path.substr(1, path.find('/', 1) - 1)));
    EXPECT_EQ("", server_.metric_registry->key(path)->value_string(true));
  }
}

TEST_F(MetricsCliServerTest, PathWithoutSlashStartsAtTheMainKey) {
  Set("kova/rel", "7");
  auto main_relative = Get(std::string("kova/rel"));
  EXPECT_EQ(rpc::Status::SUCCESS, main_relative.first);
  // Comparing the whole vector also proves that nothing else was returned and that no leading
  // slash was added to the name.
  EXPECT_EQ((Entries{{"kova/rel", "7"}}), main_relative.second);
}

TEST_F(MetricsCliServerTest, SecondStartAsyncKeepsServingAndTheRegistryRefusesTheName) {
  Set("/kova/a", "1");
  ASSERT_EQ((Entries{{"/kova/a", "1"}}), Get(std::string("/kova/a")).second);
  {
    // The capture lives only in this block, around the second StartAsync, so the tag is not looked
    // for in the output of the calls before or after.
    testing::LogCapture logs;
    cli_->StartAsync();
    EXPECT_TRUE(logs.FindTag("errorCode:RPC500"));
  }
  auto answer = Get(std::string("/kova/a"));
  EXPECT_EQ(rpc::Status::SUCCESS, answer.first);
  EXPECT_EQ((Entries{{"/kova/a", "1"}}), answer.second);
}

TEST_F(MetricsCliServerTest, CallAfterDestructionIsRefused) {
  Set("/kova/a", "1");
  // Shows that the service answered first, so the later refusal can be put down to its
  // destruction.
  ASSERT_EQ(rpc::Status::SUCCESS, Get(std::string("/kova/a")).first);
  // Only the service goes. The listener and the cached stub stay, so the refusal arrives as a call
  // status and not as a failed connection.
  cli_.reset();
  auto answer = Get(std::string("/kova/a"));
  EXPECT_EQ(rpc::Status::UNIMPLEMENTED, answer.first);
  EXPECT_TRUE(answer.second.empty());
}

// The answer of a call made directly on the service.
class CapturedWriter : public RefCounted<CapturedWriter, rpc::StreamWriter<MetricsCliServer::Response>> {
 public:
  void Next(const MetricsCliServer::Response& message) override { ADD_FAILURE() << message.DebugString(); }
  void Last(const MetricsCliServer::Response& message) override {
    response = message;
    // Counted rather than flagged, so that a second Last would be noticed.
    ++lasts;
  }
  void Done() override { ADD_FAILURE() << "Done"; }
  void Error(const rpc::AppStatus& status) override { ADD_FAILURE() << status.code; }
  MetricsCliServer::Response response;
  int lasts = 0;
};

// Owns the writer and hands it out as a raw pointer, so the answer can be read for as long as the
// test holds the handle.
class CapturedHandle : public RefCounted<CapturedHandle, rpc::CallHandle<MetricsCliServer::Response>> {
 public:
  rpc::Status status() override { return rpc::Status(); }
  rpc::StreamWriter<MetricsCliServer::Response>* writer() override { return writer_.get(); }
  void Cancel() override {}
  boost::intrusive_ptr<CapturedWriter> writer_{new CapturedWriter};
};

size_t TreeSize(metrics::MetricKey& root) {
  size_t keys = 0;
  auto count = [&keys](metrics::MetricKey&) { ++keys; };
  metrics::detail::traverse(root, count);
  return keys;
}

// Every query makes the key it names; nobody holds those keys, so the registry's next cycle
// sweeps them and queries cannot grow the tree for good.
TEST(MetricsCliServerKeysTest, KeysMadeByQueriesLeaveAtTheNextCycle) {
  testing::ProviderStack stack;
  MetricsCliServer cli(*stack.provider, *stack.metric_registry);
  stack.metric_registry->Report();  // the registry's own keys exist from the first cycle on
  metrics::MetricKey& root = *stack.metric_registry->root_key();
  // Taken after the first Report, so that the registry's own keys are part of the baseline.
  const size_t before = TreeSize(root);

  const int kQueries = 100000;
  for (int i = 0; i < kQueries; ++i) {
    MetricsCliServer::Request request;
    // Absolute and relative paths, one or two levels below a new name.
    const std::string name = "probe" + std::to_string(i);
    // Gives "/probe0", "/probe1/x", "probe2/y", then "/probe3" and so on. The number makes each
    // name new, so no query reuses an earlier key.
    request.set_path(i % 3 == 0 ? "/" + name : i % 3 == 1 ? "/" + name + "/x" : name + "/y");
    boost::intrusive_ptr<CapturedHandle> handle(new CapturedHandle);
    cli.GetMetrics(nullptr, request, handle);
    // Checked right after the call returns: GetMetrics has to answer before returning. ASSERT ends
    // the loop at the first bad query instead of repeating the failure.
    ASSERT_EQ(1, handle->writer_->lasts) << request.path();
    ASSERT_EQ(0, handle->writer_->response.metrics_size()) << request.path();
  }
  // Strictly more than one key per query, because the two-level paths make a parent and a child:
  // about 33,334 + 2 * 66,666 = 166,666 new keys.
  EXPECT_GT(TreeSize(root), before + kQueries);

  stack.metric_registry->Report();
  // Equality requires parents to leave in the same cycle as their children, "probe1" along with
  // its "x".
  EXPECT_EQ(before, TreeSize(root));
}

// A request whose bytes do not parse never reaches GetMetrics: the call ends with DATA_LOSS.
TEST(MetricsCliServerDispatchTest, UnparsableRequestEndsWithDataLoss) {
  testing::ProviderStack stack;
  MetricsCliServer cli(*stack.provider, *stack.metric_registry);
  // Needed before the lookup below, which finds the method only once the service is registered.
  cli.StartAsync();
  const std::string method = "ostrim.kova.cli.MetricsCliService/GetMetrics";
  const rpc::RpcServiceRegistry::RegisteredMethod found = stack.provider->registry().FindMethod(method);
  ASSERT_NE(nullptr, found.method);
  // No thread runs this context. Handlers run only inside the poll() calls, which keeps the test
  // on one thread and its order fixed.
  boost::asio::io_context io;
  auto channel = boost::make_shared<testing::RecordingCallChannel>(io);
  boost::intrusive_ptr<rpc::server::ServerCall> call =
      rpc::server::MakeServerCall(2, channel, found.method, found.gate);
  channel->LinkCall(call);
  io.restart();
  io.poll();
  rpc::KovaRpcMessage wire = testing::PeerEnvelope(2).Payload(std::string("\xff\xff\xff", 3)).Method(method).Wire();
  call->Accept(wire, net::Endpoint("unix:///tmp/peer.sock"), net::PeerAuthentication());
  call->Receive(wire);
  // A poll() that runs out of work leaves the context stopped, and a stopped context runs nothing
  // until restart().
  io.restart();
  io.poll();
  EXPECT_EQ(rpc::Status::DATA_LOSS, call->status().code);
  // The channel's link to the call is dropped before the test's own reference, and the last poll
  // runs whatever that release queued while the channel and context still exist.
  channel->ReleaseCalls();
  call.reset();
  io.restart();
  io.poll();
}

}  // namespace
}  // namespace cli
}  // namespace kova
