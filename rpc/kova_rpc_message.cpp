/*
 * Converts an RPC message between its protobuf parts plus payload and the RpcFrame that carries
 * it. Serialize measures stream control, frame message and payload, refuses what exceeds a limit,
 * and only then allocates and fills a frame. Deserialize parses the first two parts out of a frame
 * and keeps the frame itself, whose view then supplies the payload. A payload set locally takes
 * precedence over a received one when the message is measured or serialized.
 */
#include "rpc/kova_rpc_message.h"

#include <cstring>

#include <google/protobuf/message.h>

#include "rpc/log.h"

namespace kova {
namespace rpc {

namespace {

// The text the size warnings name the message by: a legacy header carrying only the id.
std::string HeaderText(const boost::uuids::uuid& id) {
  RpcFrame::HeaderLegacy header;
  header.stream_id = id;
  return header.ToString();
}

uint8_t* Bytes(const array_view<uint8_t>& view) { return view.data(); }

}  // namespace

bool KovaRpcMessage::has_stream_byte_offset() const {
  // Both levels are tested because a window update can be present without an offset; reading the
  // offset alone would give 0 for that case.
  return stream_control_.has_stream_window_update() && stream_control_.stream_window_update().has_byte_offset();
}

void KovaRpcMessage::set_stream_byte_offset(uint64_t offset) {
  stream_control_.mutable_stream_window_update()->set_byte_offset(offset);
}

bool KovaRpcMessage::has_connection_byte_offset() const {
  return frame_.has_connection_window_update() && frame_.connection_window_update().has_byte_offset();
}

void KovaRpcMessage::set_connection_byte_offset(uint64_t offset) {
  frame_.mutable_connection_window_update()->set_byte_offset(offset);
}

void KovaRpcMessage::set_has_payload(bool has) {
  if (has) {
    frame_.mutable_rpc_control()->set_has_payload(true);
  } else {
    // The mutable accessor creates rpc_control if it was absent, so clearing the flag can leave an
    // empty submessage in the frame.
    frame_.mutable_rpc_control()->clear_has_payload();
  }
}

void KovaRpcMessage::set_payload(const boost::intrusive_ptr<SharedBuffer>& payload) {
  // The flag travels in the frame message apart from the bytes, which lets a zero-length payload
  // be told from no payload.
  set_has_payload(true);
  payload_ = payload;
}

// The message must not be null. It is serialized right here, so later changes to it do not affect
// the payload.
void KovaRpcMessage::set_payload(const google::protobuf::Message* message) {
  set_has_payload(true);
  payload_ = serialize(*message);
}

void KovaRpcMessage::clear_payload() {
  set_has_payload(false);
  // Dropping only payload_ would make payload_size() and Serialize fall back to the received
  // bytes. Without the frame, has_stream_control() and has_frame() also turn false.
  received_frame_.reset();
  payload_.reset();
}

uint64_t KovaRpcMessage::payload_size() const {
  if (payload_) return payload_->size();
  if (received_frame_) return received_frame_->payload_view.size();
  return 0;
}

cbyte_array_view KovaRpcMessage::get_payload() const {
  // Covers received bytes only; a payload set locally counts in payload_size() but is not returned
  // here.
  if (!received_frame_) return cbyte_array_view();
  return received_frame_->payload_view;
}

bool KovaRpcMessage::has_stream_control() const {
  return received_frame_ && !received_frame_->stream_control_view.empty();
}

bool KovaRpcMessage::has_frame() const { return received_frame_ && !received_frame_->frame_view.empty(); }

std::string KovaRpcMessage::DebugString(bool multiline) const {
  return multiline ? frame_.DebugString() : frame_.ShortDebugString();
}

boost::intrusive_ptr<RpcFrame> KovaRpcMessage::Serialize(RpcFrame::FrameFormat format,
                                                         const boost::shared_ptr<RpcFrame::Pool>& pool) const {
  if (format != RpcFrame::FORMAT_TENTATIVE && format != RpcFrame::FORMAT_LEGACY &&
      format != RpcFrame::FORMAT_VERSION2) {
    KOVA_RPC_LOG(log_level::kWarning)
        .put("KovaRpcMessage: Cannot serialize in frame format %s", RpcFrame::FrameFormatToCStr(format));
    return nullptr;
  }

  // Stream control: only the close reason may be shortened to fit.
  const ostrim::kova::rpc::StreamControlMsg* stream_control = &stream_control_;
  ostrim::kova::rpc::StreamControlMsg shortened;
  size_t s = stream_control_.ByteSizeLong();
  if (s > kMaxStreamControlSize && stream_control_.has_close_reason()) {
    shortened = stream_control_;
    // Set to empty rather than cleared, so that r already includes the field's tag and a one-byte
    // length.
    shortened.set_close_reason(std::string());
    const size_t r = shortened.ByteSizeLong();
    // Also guards the unsigned subtraction below, which would wrap around for a larger r. With a
    // limit of 255 and r = 20, keep is 233; the length prefix grows to two bytes, giving 20 + 233
    // + 1 = 254.
    if (r > kMaxStreamControlSize - 2) {
      shortened.clear_close_reason();
      KOVA_RPC_LOG(log_level::kWarning).put("KovaRpcMessage: Close reason removed");
    } else {
      // The two bytes up to 255 leave room for a longer length prefix.
      const size_t keep = kMaxStreamControlSize - 2 - r;
      const std::string& reason = stream_control_.close_reason();
      shortened.set_close_reason(reason.substr(0, keep));
      KOVA_RPC_LOG(log_level::kWarning)
          .put("KovaRpcMessage: Close reason truncated from %zu to %zu bytes", reason.size(), keep);
    }
    // Measuring again also refreshes the cached sizes that the final write relies on. If the
    // result is still too large, s carries it to the refusal below.
    s = shortened.ByteSizeLong();
    if (s <= kMaxStreamControlSize) stream_control = &shortened;
  }
  if (s > kMaxStreamControlSize) {
    KOVA_RPC_LOG(log_level::kWarning)
        .put("KovaRpcMessage: Stream control size is over maximum (%zu/%zu) for %s", s, kMaxStreamControlSize,
             HeaderText(stream_id_).c_str());
    return nullptr;
  }

  const size_t f = frame_.ByteSizeLong();
  if (f > kMaxFrameSize) {
    KOVA_RPC_LOG(log_level::kWarning)
        .put("KovaRpcMessage: Frame size is over maximum (%zu/%zu) for %s", f, kMaxFrameSize,
             HeaderText(stream_id_).c_str());
    return nullptr;
  }

  // The local buffer, else the payload of the frame this message was read from, so that a
  // received message framed again keeps its payload.
  const uint8_t* payload = nullptr;
  size_t p = 0;
  if (payload_) {
    payload = payload_->data();
    p = payload_->size();
  } else if (received_frame_) {
    payload = received_frame_->payload_view.data();
    p = received_frame_->payload_view.size();
  }
  if (p > kMaxPayloadSize) {
    KOVA_RPC_LOG(log_level::kWarning)
        .put("KovaRpcMessage: Payload size is over maximum (%zu/%zu) for %s", p, kMaxPayloadSize,
             HeaderText(stream_id_).c_str());
    return nullptr;
  }
  // Each part can pass its own limit while the sum does not. Three chunk headers are counted even
  // when a chunk is empty, matching the three descriptors added below.
  if (format == RpcFrame::FORMAT_VERSION2) {
    // The receiver refuses a larger body and closes the whole connection.
    const size_t body = 3 * RpcFrame::kChunkHeaderSize + s + f + p;
    if (body > RpcFrame::kMaxBodySize) {
      KOVA_RPC_LOG(log_level::kWarning)
          .put("KovaRpcMessage: Body size is over maximum (%zu/%zu) for %s", body, RpcFrame::kMaxBodySize,
               HeaderText(stream_id_).c_str());
      return nullptr;
    }
  }

  boost::intrusive_ptr<RpcFrame> frame = RpcFrame::Allocate(format, pool);
  frame->trace_enabled = trace_enabled_;
  frame->Trace(RpcFrame::TRACE_ALLOCATE_ON_SEND);
  frame->SetStreamId(stream_id_);
  frame->AddChunkDescriptor(ChunkHeader::CHUNK_STREAM_CONTROL, s);
  frame->AddChunkDescriptor(ChunkHeader::CHUNK_FRAME, f);
  frame->AddChunkDescriptor(ChunkHeader::CHUNK_PAYLOAD, p);
  // Needs all three descriptors first, and the views written below are used only after it. The
  // payload is handed over here; the remaining code writes just the other two parts.
  frame->AlignWithChunkDescriptors(payload);
  KOVA_RPC_LOG(log_level::kTrace).put("KovaRpcMessage: Serializing %s", frame->ToString().c_str());

  // Sizes were computed above and are cached in the messages.
  if (s) stream_control->SerializeWithCachedSizesToArray(Bytes(frame->stream_control_view));
  if (f) frame_.SerializeWithCachedSizesToArray(Bytes(frame->frame_view));
  return frame;
}

// On a parse failure stream_control_ or frame_ may already have changed while payload, stream id
// and version are still the previous ones, so the message should not be used after false.
bool KovaRpcMessage::Deserialize(const boost::intrusive_ptr<RpcFrame>& frame) {
  if (!frame) return false;
  const auto& sc = frame->stream_control_view;
  if (!stream_control_.ParseFromArray(sc.data(), static_cast<int>(sc.size()))) {
    KOVA_RPC_LOG(log_level::kError).tag("errorCode:RPC400").put("KovaRpcMessage: Failed to parse StreamControlMsg");
    return false;
  }
  const auto& fr = frame->frame_view;
  if (!frame_.ParseFromArray(fr.data(), static_cast<int>(fr.size()))) {
    KOVA_RPC_LOG(log_level::kError).tag("errorCode:RPC400").put("KovaRpcMessage: Failed to parse FrameMsg");
    return false;
  }
  // Holding the frame keeps the bytes behind get_payload() alive; a caller's view must not outlive
  // it.
  received_frame_ = frame;
  payload_.reset();  // the payload is the frame's from now on
  stream_id_ = frame->GetStreamId();
  version_ = frame->GetVersion();
  return true;
}

boost::intrusive_ptr<SharedBuffer> serialize(const google::protobuf::Message& message) {
  boost::intrusive_ptr<SharedBuffer> buffer(new SharedBuffer());
  // This call must precede the write, which uses the sizes it caches. An empty message yields a
  // non-null buffer with nothing written, so as a local payload it still overrides a received one.
  const size_t size = message.ByteSizeLong();
  if (size) {
    buffer->resize(size);
    message.SerializeWithCachedSizesToArray(buffer->data());
  }
  return buffer;
}

}  // namespace rpc
}  // namespace kova
