/*
 * Keeps what a proxy stream does to its call in one mutex-guarded recorder. The writer turns its
 * calls into Sent and Ended records, and the call handle derives its status from those records, so
 * nothing is stored twice.
 */
#include "testing/proxy/recording_call.h"

namespace kova {
namespace testing {

void ProxyCallRecorder::Sent(const ostrim::kova::net::NetProxyStreamMsg& message) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++messages_;
  // A message without payload data still raises the message count but adds no bytes.
  if (message.has_payload() && message.payload().has_data()) bytes_ += message.payload().data();
}

void ProxyCallRecorder::Ended(const rpc::Status& status, bool done) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (done) {
    ++done_;
  } else {
    errors_.push_back(status.code);
  }
}

std::string ProxyCallRecorder::bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bytes_;
}

size_t ProxyCallRecorder::messages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

int ProxyCallRecorder::done() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return done_;
}

std::vector<int32_t> ProxyCallRecorder::errors() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return errors_;
}

// Both counters are read under one lock, so an end recorded meanwhile cannot be half seen.
int ProxyCallRecorder::ends() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return done_ + static_cast<int>(errors_.size());
}

// Last is a message and a successful end in one, so it raises both messages() and done().
void RecordingProxyWriter::Last(const ostrim::kova::net::NetProxyStreamMsg& message) {
  recorder_.Sent(message);
  recorder_.Ended(rpc::Status(rpc::Status::SUCCESS), true);
}

// An error outranks a Done whatever their order, and the first error wins: errors 5 then 7 give 5.
// With no end recorded the answer is NOT_SET.
rpc::Status RecordingProxyCall::status() {
  const std::vector<int32_t> errors = recorder_.errors();
  if (!errors.empty()) return rpc::Status(errors.front());
  if (recorder_.done() != 0) return rpc::Status(rpc::Status::SUCCESS);
  return rpc::Status(rpc::Status::NOT_SET);
}

}  // namespace testing
}  // namespace kova
