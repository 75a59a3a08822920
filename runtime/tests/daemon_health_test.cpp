// The health service between processes: the server program serves it from a runtime provider
// over TCP and a UNIX path; this process calls it through the generated stub.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ostrim/kova/daemon.kova.pb.h"
#include "testing/outside_program.h"
#include "testing/rpc/rpc_test_stack.h"
#include "testing/temp_dir.h"
#include "testing/wait_until.h"

namespace kova {
namespace {

using kova::testing::OutsideProgram;
using kova::testing::WaitUntil;
using ostrim::kova::daemon::DaemonHealth;
using ostrim::kova::daemon::EchoMsg;
using ostrim::kova::daemon::VersionRequestMsg;
using ostrim::kova::daemon::VersionResponseMsg;

// One call's responses and final status.
template <class T>
class Result : public rpc::CallObserver<T> {
 public:
  // Responses are stored under the same mutex that the accessors take, because the test thread
  // polls while the call is still in progress.
  void Next(const T& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(message);
  }
  void CallStatus(const rpc::Status& status) override {
    std::lock_guard<std::mutex> lock(mutex_);
    code_ = status.code;
  }
  // Polls code() until CallStatus has replaced the initial -2, for at most 30 seconds; false means
  // that no status came in that time.
  bool WaitEnd() {
    return WaitUntil([this] { return code() != -2; }, std::chrono::seconds(30));
  }
  int32_t code() {
    std::lock_guard<std::mutex> lock(mutex_);
    return code_;
  }
  // Returns a copy made under the lock, so the caller can inspect it without holding the mutex.
  std::vector<T> messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }

 private:
  std::mutex mutex_;
  std::vector<T> messages_;
  // Marks a call that has not ended. It cannot be 0, since that is the code the tests expect from
  // a successful call.
  int32_t code_ = -2;
};

struct Endpoint {
  const char* name;
  bool unix_socket;
};

class DaemonHealthTest : public ::testing::TestWithParam<Endpoint> {
 protected:
  // Starts the server with the flags first and the URI last, then connects the stub. It waits for
  // the "listening" output and then for the endpoint itself, so the first call does not race with
  // the server's start.
  void Start(const std::vector<std::string>& flags = {}) {
    std::vector<std::string> argv = {KOVA_DAEMON_HEALTH_SERVER};
    argv.insert(argv.end(), flags.begin(), flags.end());
    if (GetParam().unix_socket) {
      path_ = dir_.path() + "/health.sock";
      uri_ = "unix://" + path_;
    } else {
      // Picked on this side before the server starts, so that the server and the stub are given
      // the same URI.
      port_ = kova::testing::FreeLoopbackPort();
      uri_ = "tcp://127.0.0.1:" + std::to_string(port_);
    }
    argv.push_back(uri_);
    server_.reset(new OutsideProgram(argv));
    ASSERT_TRUE(server_->WaitForOutput("listening")) << server_->Output();
    if (GetParam().unix_socket) {
      ASSERT_TRUE(server_->WaitForUnixSocket(path_));
    } else {
      ASSERT_TRUE(server_->WaitForTcpListen(port_));
    }
    boost::system::error_code error;
    stub_ = client_.MakeStub<DaemonHealth::Stub>(uri_, rpc::RpcChannelOptions(), &error);
    ASSERT_TRUE(stub_) << error.message();
  }

  // The server stops on SIGTERM through the provider's signal handler and exits 0.
  void TearDown() override {
    // A test that never got as far as creating the server has nothing to stop or check.
    if (!server_) return;
    // The stub goes first, so the client no longer uses the endpoint when the server is told to
    // stop.
    stub_ = boost::none;
    EXPECT_EQ(0, server_->Stop()) << server_->Output();
    EXPECT_NE(std::string::npos, server_->Output().find("stopped")) << server_->Output();
  }

  // Makes one call and blocks for its end. The checks are EXPECT and not ASSERT because ASSERT
  // needs a function returning void; an empty message is the fallback when no response came.
  EchoMsg Echo(const std::string& text) {
    EchoMsg request;
    request.set_text(text);
    Result<EchoMsg> result;
    stub_->Echo(request, &result);
    EXPECT_TRUE(result.WaitEnd());
    EXPECT_EQ(0, result.code());
    const auto messages = result.messages();
    EXPECT_EQ(1u, messages.size());
    return messages.empty() ? EchoMsg() : messages.front();
  }

  VersionResponseMsg Version(const VersionRequestMsg& request) {
    Result<VersionResponseMsg> result;
    stub_->GetVersion(request, &result);
    EXPECT_TRUE(result.WaitEnd());
    EXPECT_EQ(0, result.code());
    const auto messages = result.messages();
    EXPECT_EQ(1u, messages.size());
    return messages.empty() ? VersionResponseMsg() : messages.front();
  }

  kova::testing::TempDir dir_;
  std::string path_;
  uint16_t port_ = 0;
  std::string uri_;
  // Declared before the server and the stub, so it is destroyed after both.
  kova::testing::RpcTestStack client_{1};
  std::unique_ptr<OutsideProgram> server_;
  boost::optional<DaemonHealth::Stub> stub_;
};

TEST_P(DaemonHealthTest, EchoReturnsTheRequestUnchanged) {
  Start();
  std::string binary(1 << 20, '\0');
  // Byte i is (131 * i + 7) mod 256: 7, 138, 13 and so on. As 131 is odd, every 256 bytes run
  // through all byte values, zero included, so a text cut at a zero byte would show.
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>((i * 131 + 7) & 0xff);
  for (const std::string& text : {std::string(), std::string("abc"), binary}) {
    const EchoMsg answer = Echo(text);
    // Also holds for the empty string: the field must arrive as present, not merely read as empty
    // by default.
    EXPECT_TRUE(answer.has_text());
    EXPECT_EQ(text.size(), answer.text().size());
    // Compares inside EXPECT_TRUE, so a mismatch does not print the 1 MiB text.
    EXPECT_TRUE(answer.text() == text);
  }
}

// The second pass fills the request with fields that the message does not declare; the answer must
// be the same record both times.
TEST_P(DaemonHealthTest, GetVersionReturnsTheStoredRecordForAnyRequest) {
  Start();
  for (int i = 0; i < 2; ++i) {
    VersionRequestMsg request;
    if (i == 1) request.ParseFromString(std::string("\x08\x05\x12\x03xyz", 7));  // unknown fields
    const VersionResponseMsg answer = Version(request);
    ASSERT_TRUE(answer.has_version());
    EXPECT_EQ(4u, answer.version().major());
    EXPECT_EQ(2u, answer.version().minor());
    EXPECT_EQ(1u, answer.version().patch());
    EXPECT_EQ(77u, answer.version().build());
    EXPECT_EQ("4.2.1-77", answer.version().text());
  }
}

// A size of 0 alone would also fit an answer without a version, so presence is checked separately.
TEST_P(DaemonHealthTest, AnEmptyStoredRecordArrivesEmptyButPresent) {
  Start({"--empty-version"});
  const VersionResponseMsg answer = Version(VersionRequestMsg());
  EXPECT_TRUE(answer.has_version());
  EXPECT_EQ(0u, answer.version().ByteSizeLong());
}

TEST_P(DaemonHealthTest, ManyCallsInFlightAllComplete) {
  Start();
  constexpr int kCalls = 128;
  // The stub gets a raw pointer to each observer. Holding them by unique_ptr keeps those addresses
  // fixed when the vector grows.
  std::vector<std::unique_ptr<Result<EchoMsg>>> results;
  for (int i = 0; i < kCalls; ++i) {
    results.emplace_back(new Result<EchoMsg>);
    EchoMsg request;
    // A different text per call shows whether an answer reached the wrong observer.
    request.set_text("call " + std::to_string(i));
    stub_->Echo(request, results.back().get());
  }
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_TRUE(results[i]->WaitEnd()) << i;
    EXPECT_EQ(0, results[i]->code());
    const auto messages = results[i]->messages();
    ASSERT_EQ(1u, messages.size());
    EXPECT_EQ("call " + std::to_string(i), messages.front().text());
  }
}

// Waits for the refusal in the server's output before calling, so both methods are tested after
// the failed registration and not before it.
TEST_P(DaemonHealthTest, ASecondServiceIsRefusedAndTheFirstKeepsAnswering) {
  Start({"--second-service"});
  ASSERT_TRUE(WaitUntil([this] { return server_->Output().find("already registered") != std::string::npos; }))
      << server_->Output();
  EXPECT_EQ("still here", Echo("still here").text());
  EXPECT_EQ(4u, Version(VersionRequestMsg()).version().major());
}

// Runs each of the five tests once per endpoint, ten in all; the name becomes the suffix of the
// test's name, so it must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Endpoints, DaemonHealthTest,
                         ::testing::Values(Endpoint{"tcp", false}, Endpoint{"unix", true}),
                         [](const ::testing::TestParamInfo<Endpoint>& info) { return info.param.name; });

}  // namespace
}  // namespace kova
