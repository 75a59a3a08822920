// Test helper: a channel double behind the call seam. It records every queued call operation
// and every envelope a call sends, and runs the queued operations on a test-owned
// AsioDispatcher over an io_context the test steps with poll_one()/poll(). It can report
// short method names on or off, answer sends with a chosen status and declare itself down.
// Sent envelopes pass through Serialize/Deserialize, so their payloads are views into frames.
// Threads: queueing operations and the records from any thread; the io_context is stepped by
// one thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/unordered_map.hpp>

#include "common/dispatcher.h"
#include "rpc/detail/call_channel.h"
#include "rpc/kova_rpc_message.h"
#include "rpc/rpc_call.h"
#include "rpc/rpc_channel.h"

namespace kova {
namespace testing {

class RecordingCallChannel : public rpc::RpcChannel,
                             public rpc::detail::CallChannel,
                             public boost::enable_shared_from_this<RecordingCallChannel> {
 public:
  using SendSink = boost::function<void(const rpc::KovaRpcMessage&)>;

  explicit RecordingCallChannel(boost::asio::io_context& io);
  ~RecordingCallChannel() override;

  // Settings (before the calls run).
  void set_short_method_names(bool enabled) { short_method_names_ = enabled; }
  // Every later Send answers `status` without sending (code 0: send normally).
  void set_send_status(const rpc::Status& status);
  // When set, each sent envelope (after the wire round trip) also goes to the sink, on the
  // thread that sent it.
  void set_send_sink(const SendSink& sink) { sink_ = sink; }
  // Off: neither sent envelopes nor operations are kept (long benchmark runs). Default on.
  void set_record_sent(bool record) { record_sent_ = record; }
  // Off: sent envelopes skip the Serialize/Deserialize round trip (the sink gets the envelope as
  // the call built it). Default on.
  void set_wire_round_trip(bool enabled) { wire_round_trip_ = enabled; }
  // Declares the stream down: later sends answer 53, and every linked call and every call
  // linked later hears HandleChannelDown on the dispatcher.
  void GoDown();

  // The queued operations in order, as "Start", "Send", "Complete", "Done", "Cancel",
  // "LinkCall"; and "UnlinkCall" when a call unlinked itself.
  std::vector<std::string> operations() const;
  // Every envelope handed to Send that was sent.
  std::vector<rpc::KovaRpcMessage> sent() const;
  size_t sent_count() const;
  void ClearRecords();
  bool linked(uint64_t call_id) const;
  // The linked call of that id, or null.
  boost::intrusive_ptr<rpc::RpcCall> call(uint64_t call_id) const;
  // Drops the call table without telling the calls (tear-down of a test: breaks the
  // call -> channel -> call cycle).
  void ReleaseCalls();

  boost::asio::io_context& io() { return io_; }
  Dispatcher& dispatcher() { return dispatcher_; }

  // RpcChannel
  void Open() override {}
  void Open(const OpenCallback&) override {}
  rpc::Status Send(rpc::KovaRpcMessage& message) override;
  void Receive(const rpc::KovaRpcMessage&) override {}
  void Close(rpc::CloseReason) override {}
  void SetOnClose(const CloseCallback&) override {}
  // A client call of the method's type with the next call id, linked through the queue.
  boost::intrusive_ptr<rpc::RpcCall> NewCall(const rpc::RpcMethod& method) override;
  bool Process(std::size_t) override { return false; }
  rpc::RpcStreamInfo GetInfo() const override;
  rpc::RpcChannelPriority Priority() const override { return rpc::RPC_CHANNEL_PRIORITY_NORMAL; }
  const boost::uuids::uuid& stream_id() const override { return stream_id_; }
  boost::shared_ptr<rpc::Connection> connection() const override;
  const std::string& Name() const override { return name_; }
  std::string ToString() const override { return "RecordingCallChannel"; }
  void SetRpcVersion(ostrim::kova::rpc::RpcVersion) override {}
  void SetShortMethodNamesEnabled(bool enabled) override { short_method_names_ = enabled; }
  void SetFlowControlEnabled(bool) override {}
  void SetTraceEnabled(bool) override {}
  bool ShortMethodNamesEnabled() const override { return short_method_names_; }
  bool FlowControlEnabled() const override { return false; }
  bool TraceEnabled() const override { return false; }

  // CallChannel
  void Start(const boost::intrusive_ptr<rpc::RpcCall>& call, const rpc::ClientContext& context,
             const boost::shared_ptr<rpc::MessageConsumer>& consumer) override;
  void Send(const boost::intrusive_ptr<rpc::RpcCall>& call, const boost::intrusive_ptr<SharedBuffer>& buffer) override;
  void Complete(const boost::intrusive_ptr<rpc::RpcCall>& call, const boost::intrusive_ptr<SharedBuffer>& buffer,
                const rpc::Status& status) override;
  void Done(const boost::intrusive_ptr<rpc::RpcCall>& call, const rpc::Status& status) override;
  void Cancel(const boost::intrusive_ptr<rpc::RpcCall>& call) override;
  void LinkCall(const boost::intrusive_ptr<rpc::RpcCall>& call) override;
  void UnlinkCall(uint64_t call_id) override;

 private:
  void Record(const char* operation);
  void DoLinkCall(const boost::intrusive_ptr<rpc::RpcCall>& call);

  boost::asio::io_context& io_;
  AsioDispatcher dispatcher_;
  mutable std::mutex mutex_;
  std::vector<std::string> operations_;
  std::vector<rpc::KovaRpcMessage> sent_;
  boost::unordered_map<uint64_t, boost::intrusive_ptr<rpc::RpcCall>> calls_;
  rpc::Status send_status_{rpc::Status::SUCCESS};
  SendSink sink_;
  bool short_method_names_ = false;
  bool record_sent_ = true;
  bool wire_round_trip_ = true;
  bool down_ = false;
  uint64_t next_call_id_ = 0;
  boost::uuids::uuid stream_id_ = boost::uuids::uuid();
  std::string name_ = "recording";
};

// The envelope as the peer reads it: Serialize in version 2 format, then Deserialize.
rpc::KovaRpcMessage ThroughWire(const rpc::KovaRpcMessage& message);

}  // namespace testing
}  // namespace kova
