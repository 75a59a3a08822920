// ProxyBase: removal on a stream's close report, Reset, and reports reaching a table that is gone.
#include "proxy/proxy_base.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include "rpc/proxy_log.h"
#include "testing/log_capture.h"
#include "testing/proxy/recording_call.h"

namespace kova {
namespace proxy {
namespace {

// A table whose entries the test fills, as an owner does.
class Table : public ProxyBase {
 public:
  Table() : ProxyBase("ProxyTest[0]") {}
  void Insert(unsigned id, const boost::shared_ptr<ProxyStream>& stream) {
    boost::lock_guard<boost::mutex> lock(mutex_);
    streams_[id] = stream;
  }
};

// The stream gets a call but no TCP side, so it stays in CALL_ACTIVE. With no socket involved, its
// end can be seen in the errors the recording call collects.
boost::shared_ptr<ProxyStream> OpenStream(const boost::intrusive_ptr<testing::RecordingProxyCall>& call) {
  auto stream = boost::make_shared<ProxyStream>("ProxyStream[x]");
  stream->SetCallHandle(call);
  return stream;
}

TEST(ProxyBaseTest, ACloseReportRemovesTheStreamOnceAndReleasesIt) {
  auto table = boost::make_shared<Table>();
  auto call = testing::RecordingProxyCall::Make();
  auto stream = OpenStream(call);
  boost::weak_ptr<ProxyStream> weak(stream);
  table->Insert(4, stream);
  table->Insert(5, OpenStream(testing::RecordingProxyCall::Make()));
  // Lets go of the test's own reference, leaving the table's as the last one; otherwise `weak`
  // could not show that removal releases the stream.
  stream.reset();
  ProxyBase::OnStreamClose_(table, table->name(), 4, boost::system::error_code());
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(std::vector<int32_t>{rpc::Status::INTERNAL}, call->recorder().errors());
  EXPECT_EQ(1u, table->size());
  // A second report for id 4 finds no entry and must leave stream 5 alone, so the size stays 1.
  table->OnStreamClose(4, boost::system::error_code());
  EXPECT_EQ(1u, table->size());
}

TEST(ProxyBaseTest, ResetDropsEveryStreamAndAnEmptyResetDoesNothing) {
  auto table = boost::make_shared<Table>();
  // Runs before anything is inserted, to show that a table with no streams accepts Reset.
  table->Reset();
  auto first = testing::RecordingProxyCall::Make();
  auto second = testing::RecordingProxyCall::Make();
  table->Insert(1, OpenStream(first));
  table->Insert(2, OpenStream(second));
  table->Reset();
  EXPECT_EQ(0u, table->size());
  EXPECT_EQ(std::vector<int32_t>{rpc::Status::INTERNAL}, first->recorder().errors());
  EXPECT_EQ(std::vector<int32_t>{rpc::Status::INTERNAL}, second->recorder().errors());
  table->OnStreamClose(1, boost::system::error_code());  // late report: nothing to find
  table->Reset();
}

TEST(ProxyBaseTest, AReportAfterTheOwnerIsGoneOnlyLogs) {
  // The expected line is logged at debug level, so the threshold is lowered to let it through to
  // the capture.
  testing::ScopedLogLevel level(library_log_level, log_level::kDebug);
  testing::LogCapture logs;
  boost::weak_ptr<ProxyBase> weak;
  {
    auto table = boost::make_shared<Table>();
    weak = table;
  }
  // Discards whatever creating and destroying the table logged, so that the count of exactly one
  // below belongs to the late report.
  logs.Clear();
  ProxyBase::OnStreamClose_(weak, "ProxyTest[0]", 3, boost::system::error_code());
  ASSERT_EQ(1u, logs.Count());
  EXPECT_EQ("ProxyTest[0] ignoring OnReaderClose - already destroyed", logs.Messages()[0].text);
  EXPECT_EQ(log_level::kDebug, logs.Messages()[0].level);
}

}  // namespace
}  // namespace proxy
}  // namespace kova
