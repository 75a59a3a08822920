// Test double of the stub tests: the recording channel that also closes the way a client
// channel does for a stub. Close, queued like every channel operation, marks the stream down once (later sends answer 53, calls hear
// the channel going down) and runs the close callback once on the dispatcher; SetOnClose is
// queued there too and, on a closed stream, runs a non-empty callback at once with the stored
// reason.
// Threads: Close, SetOnClose and the counters from any thread; the io_context is stepped by
// one thread.
#pragma once

#include <atomic>
#include <mutex>

#include <boost/uuid/random_generator.hpp>

#include "testing/rpc/recording_call_channel.h"

namespace kova {
namespace rpc {
namespace test_stub {

class ClosingChannel : public kova::testing::RecordingCallChannel {
 public:
  explicit ClosingChannel(boost::asio::io_context& io)
      : RecordingCallChannel(io), id_(boost::uuids::random_generator()()) {}

  // Counted at once; the close itself runs in queue order with SetOnClose.
  void Close(CloseReason reason) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++closes_;
    }
    auto self = boost::static_pointer_cast<ClosingChannel>(shared_from_this());
    dispatcher().Post([self, reason] { self->RunClose(reason); });
  }

  void SetOnClose(const CloseCallback& callback) override {
    auto self = boost::static_pointer_cast<ClosingChannel>(shared_from_this());
    dispatcher().Post([self, callback] {
      CloseReason reason;
      {
        std::lock_guard<std::mutex> lock(self->mutex_);
        if (!self->closed_) {
          self->on_close_ = callback;
          return;
        }
        reason = self->reason_;
      }
      if (callback) callback(rpc::RpcStreamInfo(), reason);
    });
  }

  const boost::uuids::uuid& stream_id() const override { return id_; }

  int closes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closes_;
  }
  CloseReason reason() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reason_;
  }

 private:
  void RunClose(CloseReason reason) {
    CloseCallback callback;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_) return;
      closed_ = true;
      reason_ = reason;
      callback.swap(on_close_);
    }
    GoDown();
    if (callback) callback(rpc::RpcStreamInfo(), reason);
  }

  const boost::uuids::uuid id_;
  mutable std::mutex mutex_;
  int closes_ = 0;
  bool closed_ = false;
  CloseReason reason_ = CLOSE_REASON_UNKNOWN;
  CloseCallback on_close_;
};

}  // namespace test_stub
}  // namespace rpc
}  // namespace kova
