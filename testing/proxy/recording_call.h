// A recording CallHandle/StreamWriter of the proxy's stream call, for tests of ProxyStream that
// need no RPC stack: it records every message sent (its payload bytes, or that it had none),
// each Done and each Error, and answers status() with what ended it.
//   auto handle = kova::testing::RecordingProxyCall::Make();
//   stream->SetCallHandle(handle);
//   EXPECT_EQ(1, handle->recorder().done());
// Threads: any; the records are guarded by a mutex.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "common/ref_counted.h"
#include "ostrim/kova/net.pb.h"
#include "rpc/call_api.h"
#include "rpc/status.h"

namespace kova {
namespace testing {

class ProxyCallRecorder {
 public:
  void Sent(const ostrim::kova::net::NetProxyStreamMsg& message);
  void Ended(const rpc::Status& status, bool done);

  // The payload bytes of every message sent, concatenated.
  std::string bytes() const;
  size_t messages() const;
  int done() const;
  // The codes of every Error, in order.
  std::vector<int32_t> errors() const;
  // Done or Error calls in all.
  int ends() const;

 private:
  mutable std::mutex mutex_;
  std::string bytes_;
  size_t messages_ = 0;
  int done_ = 0;
  std::vector<int32_t> errors_;
};

class RecordingProxyWriter
    : public RefCounted<RecordingProxyWriter, rpc::StreamWriter<ostrim::kova::net::NetProxyStreamMsg>> {
 public:
  explicit RecordingProxyWriter(ProxyCallRecorder& recorder) : recorder_(recorder) {}
  void Next(const ostrim::kova::net::NetProxyStreamMsg& message) override { recorder_.Sent(message); }
  void Last(const ostrim::kova::net::NetProxyStreamMsg& message) override;
  void Done() override { recorder_.Ended(rpc::Status(rpc::Status::SUCCESS), true); }
  void Error(const rpc::AppStatus& status) override { recorder_.Ended(status, false); }

 private:
  ProxyCallRecorder& recorder_;
};

class RecordingProxyCall
    : public RefCounted<RecordingProxyCall, rpc::CallHandle<ostrim::kova::net::NetProxyStreamMsg>> {
 public:
  static boost::intrusive_ptr<RecordingProxyCall> Make() {
    return boost::intrusive_ptr<RecordingProxyCall>(new RecordingProxyCall());
  }
  rpc::Status status() override;
  rpc::StreamWriter<ostrim::kova::net::NetProxyStreamMsg>* writer() override { return writer_.get(); }
  void Cancel() override {}
  ProxyCallRecorder& recorder() { return recorder_; }

 private:
  RecordingProxyCall() : writer_(new RecordingProxyWriter(recorder_)) {}
  ProxyCallRecorder recorder_;
  boost::intrusive_ptr<RecordingProxyWriter> writer_;
};

}  // namespace testing
}  // namespace kova
