// The metrics command-line service in a daemon process of its own (testing/cli/tools): this
// process plays the command-line client through the generated stub over the daemon's UNIX
// endpoint.
#include <sys/wait.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ostrim/kova/cli.kova.pb.h"
#include "rpc/status.h"
#include "testing/outside_program.h"
#include "testing/rpc/provider_stack.h"
#include "testing/temp_dir.h"

namespace kova {
namespace cli {
namespace {

namespace pb = ostrim::kova::cli;
using Entries = std::vector<std::pair<std::string, std::string>>;

class ResponseObserver : public rpc::CallObserver<pb::MetricResponseMsg> {
 public:
  void Next(const pb::MetricResponseMsg& message) override { response = message; }
  void CallStatus(const rpc::Status& status) override { code.set_value(status.code); }
  pb::MetricResponseMsg response;
  std::promise<int32_t> code;
};

class MetricsCliDaemonTest : public ::testing::Test {
 protected:
  MetricsCliDaemonTest() : uri_("unix://" + dir_.path() + "/cli.sock") {}

  void StartDaemon(bool start_twice) {
    std::vector<std::string> args = {KOVA_METRICS_CLI_DAEMON};
    if (start_twice) args.push_back("--start-twice");
    args.insert(args.end(), {uri_, "/kova=0", "/kova/a=1", "/kova/a/x=2", "/kova/b=4", "/other=6", "kova/rel=7"});
    daemon_.reset(new testing::OutsideProgram(args));
    ASSERT_TRUE(daemon_->WaitForOutput("listening", std::chrono::seconds(30))) << daemon_->Output();
  }

  void TearDown() override {
    stub_.reset();
    client_->DrainUser();
    // The client goes first, and the daemon is stopped only once its channels heard of it: a
    // provider stopped with peers still connected leaves their channels unclosed.
    client_.reset();
    if (daemon_) {
      EXPECT_TRUE(daemon_->WaitForOutput("Notifying channels on connection down", std::chrono::seconds(10)))
          << daemon_->Output();
      const int status = daemon_->Stop();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << daemon_->Output();
      EXPECT_NE(daemon_->Output().find("stopped"), std::string::npos) << daemon_->Output();
    }
  }

  pb::MetricsCliService::Stub& Stub() {
    if (!stub_) {
      auto promise = std::make_shared<std::promise<boost::optional<pb::MetricsCliService::Stub>>>();
      client_->provider->stub_factory().CreateStub<pb::MetricsCliService::Stub>(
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

  // GetMetrics: the final status code and every entry in answer order.
  std::pair<int32_t, Entries> Get(const boost::optional<std::string>& path) {
    pb::MetricRequestMsg request;
    if (path) request.set_path(*path);
    ResponseObserver observer;
    Stub().GetMetrics(request, &observer);
    auto code = observer.code.get_future();
    if (code.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return {-1, {}};
    }
    std::pair<int32_t, Entries> result(code.get(), Entries());
    for (const pb::MetricMsg& metric : observer.response.metrics()) result.second.emplace_back(metric.name(), metric.value());
    return result;
  }

  // The entries of the keys the daemon was given (it has metrics of its own too).
  static std::map<std::string, std::string> Given(const Entries& entries) {
    static const char* const kNames[] = {"/kova", "/kova/", "/kova/a", "/kova/a/x", "/kova/b", "/other", "kova/rel"};
    std::map<std::string, std::string> given;
    for (const auto& entry : entries) {
      for (const char* name : kNames) {
        if (entry.first == name) given.insert(entry);
      }
    }
    return given;
  }

  testing::TempDir dir_;
  const std::string uri_;
  std::unique_ptr<testing::ProviderStack> client_{new testing::ProviderStack};
  std::unique_ptr<testing::OutsideProgram> daemon_;
  boost::optional<pb::MetricsCliService::Stub> stub_;
};

TEST_F(MetricsCliDaemonTest, AnswersPathsAcrossProcesses) {
  StartDaemon(false);
  const struct {
    boost::optional<std::string> path;
    Entries expected;
  } cases[] = {
      {boost::none,
       {{"/kova", "0"}, {"/kova/a", "1"}, {"/kova/a/x", "2"}, {"/kova/b", "4"}, {"/other", "6"}}},
      {std::string("/kova/a/x"), {{"/kova/a/x", "2"}}},
      {std::string("/kova/"), {{"/kova/", "0"}, {"/kova/a", "1"}, {"/kova/a/x", "2"}, {"/kova/b", "4"}}},
      // Without a leading "/" the path starts at the registry's main key, where "kova/rel" was set.
      {std::string("kova/rel"), {{"kova/rel", "7"}}},
      {std::string("/nowhere/at/all"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path ? *c.path : std::string("(no path)"));
    auto answer = Get(c.path);
    EXPECT_EQ(rpc::Status::SUCCESS, answer.first);
    // Children come in the registry's table order (the in-process test checks the walk).
    const std::map<std::string, std::string> expected(c.expected.begin(), c.expected.end());
    EXPECT_EQ(expected, Given(answer.second));
    if (!c.path) {
      for (const auto& entry : answer.second) EXPECT_EQ(0u, entry.first.find('/')) << entry.first;
    }
    if (c.expected.empty()) {
      EXPECT_TRUE(answer.second.empty());
    }
  }
}

// A query makes the key it names, so a client can build a path of any depth; walking it from
// the root must not cost the serving thread a frame per level.
TEST_F(MetricsCliDaemonTest, DeepPathThenRootKeepsTheDaemonAnswering) {
  StartDaemon(false);
  std::string deep;
  for (int i = 0; i < 45000; ++i) deep += "/a";
  auto answer = Get(deep);
  ASSERT_EQ(rpc::Status::SUCCESS, answer.first);
  EXPECT_TRUE(answer.second.empty());
  for (const boost::optional<std::string>& root : {boost::optional<std::string>(std::string("/")),
                                                   boost::optional<std::string>()}) {
    answer = Get(root);
    ASSERT_EQ(rpc::Status::SUCCESS, answer.first) << daemon_->Output();
    EXPECT_EQ((std::map<std::string, std::string>{
                  {"/kova", "0"}, {"/kova/a", "1"}, {"/kova/a/x", "2"}, {"/kova/b", "4"}, {"/other", "6"}}),
              Given(answer.second));
  }
  answer = Get(std::string("/kova/a/x"));
  EXPECT_EQ(rpc::Status::SUCCESS, answer.first);
  EXPECT_EQ((Entries{{"/kova/a/x", "2"}}), answer.second);
}

TEST_F(MetricsCliDaemonTest, SecondStartAsyncKeepsAnsweringAndDestructionRefusesLaterCalls) {
  StartDaemon(true);
  auto answer = Get(std::string("/kova/a/x"));
  EXPECT_EQ(rpc::Status::SUCCESS, answer.first);
  EXPECT_EQ((Entries{{"/kova/a/x", "2"}}), answer.second);
  EXPECT_NE(daemon_->Output().find("errorCode:RPC500"), std::string::npos) << "the name is refused the second time";
  // The end of the daemon's input destroys its service; the stub made before stays connected.
  daemon_->CloseStdin();
  ASSERT_TRUE(daemon_->WaitForOutput("destroyed", std::chrono::seconds(10))) << daemon_->Output();
  answer = Get(std::string("/kova/a/x"));
  EXPECT_EQ(rpc::Status::UNIMPLEMENTED, answer.first);
  EXPECT_TRUE(answer.second.empty());
}

}  // namespace
}  // namespace cli
}  // namespace kova
