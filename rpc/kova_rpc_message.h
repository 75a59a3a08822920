// The message envelope of one stream: the stream control part, the frame header part (call
// control, headers, settings, keep-alive, flow control) and the payload bytes. Channels and
// calls build it; the RPC connection frames it with Serialize and reads it back with
// Deserialize, which keeps the received frame so the payload is never copied.
// Copies copy both parts, the stream id, the version and the trace flag, and share the frame
// and the payload buffer.
// Failures: Serialize returns null (with a warning), Deserialize false (with an error line).
// Threads: a value used on one thread at a time; no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/uuid/uuid.hpp>

#include "common/array_view.h"
#include "common/buffer.h"
#include "ostrim/kova/rpc.pb.h"
#include "rpc/rpc_frame.h"
#include "rpc/stream_info.h"

namespace google {
namespace protobuf {
class Message;
}  // namespace protobuf
}  // namespace google

namespace kova {
namespace rpc {

class KovaRpcMessage {
 public:
  // Size limits of the parts in every layout.
  static constexpr size_t kMaxStreamControlSize = 255;
  static constexpr size_t kMaxFrameSize = 65535;
  static constexpr size_t kMaxPayloadSize = 67108864;

  KovaRpcMessage() = default;

  const boost::uuids::uuid& stream_id() const { return stream_id_; }
  void set_stream_id(const boost::uuids::uuid& id) { stream_id_ = id; }

  const ostrim::kova::rpc::StreamControlMsg& stream_control() const { return stream_control_; }
  ostrim::kova::rpc::StreamControlMsg* mutable_stream_control() { return &stream_control_; }

  const ostrim::kova::rpc::HeadersMsg& header() const { return frame_.header(); }
  ostrim::kova::rpc::HeadersMsg* mutable_header() { return frame_.mutable_header(); }
  const ostrim::kova::rpc::RpcControlMsg& rpc_control() const { return frame_.rpc_control(); }
  ostrim::kova::rpc::RpcControlMsg* mutable_rpc_control() { return frame_.mutable_rpc_control(); }
  bool has_settings() const { return frame_.has_settings(); }
  const ostrim::kova::rpc::SettingsMsg& settings() const { return frame_.settings(); }
  ostrim::kova::rpc::SettingsMsg* mutable_settings() { return frame_.mutable_settings(); }
  // Keep-alive members, used by the connection only; the mutable forms create them.
  bool has_keep_alive_request() const { return frame_.has_keep_alive_request(); }
  const ostrim::kova::rpc::KeepAliveRequestMsg& keep_alive_request() const { return frame_.keep_alive_request(); }
  ostrim::kova::rpc::KeepAliveRequestMsg* mutable_keep_alive_request() { return frame_.mutable_keep_alive_request(); }
  bool has_keep_alive_response() const { return frame_.has_keep_alive_response(); }
  const ostrim::kova::rpc::KeepAliveResponseMsg& keep_alive_response() const { return frame_.keep_alive_response(); }
  ostrim::kova::rpc::KeepAliveResponseMsg* mutable_keep_alive_response() {
    return frame_.mutable_keep_alive_response();
  }
  // The whole frame header part.
  const ostrim::kova::rpc::FrameMsg& frame_header() const { return frame_; }
  ostrim::kova::rpc::FrameMsg* mutable_frame_header() { return &frame_; }

  const std::string& service() const { return stream_control_.service(); }
  bool open_stream() const { return stream_control_.open_stream(); }
  bool ack_stream() const { return stream_control_.ack_stream(); }
  bool close_stream() const { return stream_control_.close_stream(); }

  // The wire number mapped through Priority_WireToStream: an absent priority reads 32.
  RpcStreamPriority priority() const { return Priority_WireToStream(stream_control_.priority()); }
  bool has_priority() const { return stream_control_.has_priority(); }
  void set_priority(RpcStreamPriority priority) { stream_control_.set_priority(priority); }

  const std::string& destination() const { return stream_control_.destination(); }
  bool has_destination() const { return stream_control_.has_destination(); }
  void set_destination(const std::string& destination) { stream_control_.set_destination(destination); }

  // "has" needs the window update and its offset; the setters create the window update.
  uint64_t stream_byte_offset() const { return stream_control_.stream_window_update().byte_offset(); }
  bool has_stream_byte_offset() const;
  void set_stream_byte_offset(uint64_t offset);
  uint64_t connection_byte_offset() const { return frame_.connection_window_update().byte_offset(); }
  bool has_connection_byte_offset() const;
  void set_connection_byte_offset(uint64_t offset);

  uint64_t call_id() const { return frame_.rpc_control().call_id(); }
  bool has_call_id() const { return frame_.has_rpc_control() && frame_.rpc_control().has_call_id(); }
  void set_call_id(uint64_t id) { frame_.mutable_rpc_control()->set_call_id(id); }
  const std::string& method_name() const { return frame_.rpc_control().method_name(); }
  void set_method_name(const std::string& name) { frame_.mutable_rpc_control()->set_method_name(name); }
  bool cancel_call() const { return frame_.rpc_control().cancel_call(); }
  void set_cancel_call(bool cancel) { frame_.mutable_rpc_control()->set_cancel_call(cancel); }

  // The has-payload flag of the rpc control (false when absent). set_has_payload(false) clears
  // the flag's presence but keeps any payload buffer.
  bool has_payload() const { return frame_.rpc_control().has_payload(); }
  void set_has_payload(bool has);
  // Sets the flag and keeps a reference to the buffer (replacing any previous one).
  void set_payload(const boost::intrusive_ptr<SharedBuffer>& payload);
  // Sets the flag; the payload becomes the message's encoding. `message` must not be null.
  void set_payload(const google::protobuf::Message* message);
  // Clears the flag and drops the received frame and the payload buffer.
  void clear_payload();
  // Drops the received frame and the payload buffer, leaving both parts and the flag as they are.
  void release_buffers() {
    received_frame_.reset();
    payload_.reset();
  }
  // The local payload's size, else the received frame's payload size, else 0.
  uint64_t payload_size() const;
  // The received frame's payload region; empty for a message not made by Deserialize.
  cbyte_array_view get_payload() const;
  // Whether the received frame's stream-control / frame-header region is not empty.
  bool has_stream_control() const;
  bool has_frame() const;

  // 0 for a message built here; the frame's version after Deserialize.
  uint32_t version() const { return version_; }
  // When set, the frame made by Serialize records trace points.
  bool trace_enabled() const { return trace_enabled_; }
  void set_trace_enabled(bool enabled) { trace_enabled_ = enabled; }

  // Protobuf text of the frame header part: multi-line, or the one-line short form.
  std::string DebugString(bool multiline) const;

  // A new frame of `format` (tentative, legacy or version 2) holding the message, or null when
  // a part is over its limit (only the close reason is ever shortened to fit) or, in version 2,
  // the body would be over 64 MiB. A payload that lies only in a received frame is carried too.
  // With a pool, the frame comes from it (see RpcFrame::Allocate).
  boost::intrusive_ptr<RpcFrame> Serialize(RpcFrame::FrameFormat format,
                                           const boost::shared_ptr<RpcFrame::Pool>& pool = nullptr) const;
  // Fills both parts from a received frame and keeps the frame for the payload; false when a
  // part does not parse (logged with errorCode:RPC400).
  bool Deserialize(const boost::intrusive_ptr<RpcFrame>& frame);

 private:
  ostrim::kova::rpc::StreamControlMsg stream_control_;
  ostrim::kova::rpc::FrameMsg frame_;
  boost::intrusive_ptr<RpcFrame> received_frame_;
  boost::uuids::uuid stream_id_ = boost::uuids::uuid();
  boost::intrusive_ptr<SharedBuffer> payload_;
  uint32_t version_ = 0;
  bool trace_enabled_ = false;
};

// The message's protobuf encoding in a new buffer (empty for a message that encodes to nothing).
boost::intrusive_ptr<SharedBuffer> serialize(const google::protobuf::Message& message);

}  // namespace rpc
}  // namespace kova
