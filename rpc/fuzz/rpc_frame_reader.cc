// Fuzz entry point: bytes as a peer sends them to the read loop. The first 24 bytes are the
// header, the rest the body. Reading never looks outside the frame, every view stays inside
// the buffer, and a parsed frame converts to the other layout and takes a shorter stream
// control in place.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "rpc/kova_rpc_message.h"
#include "rpc/rpc_frame.h"
#include "testing/fuzz/fuzz_check.h"
#include "testing/rpc/frame_invariants.h"

namespace {

using kova::rpc::RpcFrame;
using FramePtr = boost::intrusive_ptr<RpcFrame>;

void CheckViews(const RpcFrame& frame, int line) {
  const std::string violation = kova::testing::FrameViewViolation(frame);
  if (!violation.empty()) {
    std::fprintf(stderr, "rpc_frame_reader line %d: %s\n", line, violation.c_str());
    std::abort();
  }
}

#define CHECK_VIEWS(frame) CheckViews(*(frame), __LINE__)

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < RpcFrame::kHeaderSize) return 0;
  FramePtr frame = RpcFrame::Allocate(RpcFrame::FORMAT_UNDEFINED);
  frame->PrepareToReadHeader();
  KOVA_FUZZ_CHECK(frame->header_view.size() == RpcFrame::kHeaderSize);
  std::memcpy(frame->header_view.data(), data, RpcFrame::kHeaderSize);
  if (!frame->PrepareToReadBody()) {
    CHECK_VIEWS(frame);
    return 0;
  }
  CHECK_VIEWS(frame);
  if (frame->too_big) return 0;
  const size_t rest = size - RpcFrame::kHeaderSize;
  if (rest < frame->body_view.size()) return 0;
  if (!frame->body_view.empty()) std::memcpy(frame->body_view.data(), data + RpcFrame::kHeaderSize, frame->body_view.size());
  const bool parsed = frame->ParseBody();
  CHECK_VIEWS(frame);
  if (!parsed) {
    KOVA_FUZZ_CHECK(frame->chunks.empty() && frame->payload_view.empty());
    return 0;
  }

  kova::rpc::KovaRpcMessage message;
  if (message.Deserialize(frame)) {
    const kova::cbyte_array_view payload = message.get_payload();
    KOVA_FUZZ_CHECK(payload.size() == message.payload_size());
    KOVA_FUZZ_CHECK(payload.size() == frame->payload_view.size());
    (void)message.has_payload();
    (void)message.has_stream_control();
    (void)message.has_frame();
    (void)message.priority();
    (void)message.DebugString(false);
  }
  frame->IsDelayed(std::chrono::seconds(1));
  (void)frame->ToString();

  const RpcFrame::FrameFormat other =
      frame->format == RpcFrame::FORMAT_VERSION2 ? RpcFrame::FORMAT_LEGACY : RpcFrame::FORMAT_VERSION2;
  FramePtr converted = RpcFrame::Allocate(other);
  if (converted->ParseFrom(frame)) {
    CHECK_VIEWS(converted);
    KOVA_FUZZ_CHECK(converted->payload_view.size() == frame->payload_view.size());
    KOVA_FUZZ_CHECK(converted->stream_control_view.size() == frame->stream_control_view.size());
  } else {
    KOVA_FUZZ_CHECK(converted->size() == 0);
  }

  // Half of the stream control in place: a parsed body has at most one chunk of the type, so
  // it always fits.
  const std::vector<uint8_t> shorter(frame->stream_control_view.begin(),
                                     frame->stream_control_view.begin() + frame->stream_control_view.size() / 2);
  bool fits = true;
  for (const auto& chunk : frame->chunks) {
    if (chunk.header.type == kova::rpc::ChunkHeader::CHUNK_STREAM_CONTROL) {
      fits = shorter.size() <= chunk.header.size;
      break;
    }
  }
  const std::vector<uint8_t> before(frame->data(), frame->data() + frame->size());
  const size_t frame_part = frame->frame_view.size();
  const size_t payload_part = frame->payload_view.size();
  const bool replaced = frame->ReplaceChunk(kova::rpc::ChunkHeader::CHUNK_STREAM_CONTROL,
                                            kova::array_view<uint8_t>(const_cast<uint8_t*>(shorter.data()), shorter.size()));
  KOVA_FUZZ_CHECK(replaced == fits);
  CHECK_VIEWS(frame);
  if (replaced) {
    KOVA_FUZZ_CHECK(frame->frame_view.size() == frame_part);
    KOVA_FUZZ_CHECK(frame->payload_view.size() == payload_part);
  } else {
    KOVA_FUZZ_CHECK(frame->size() == before.size() && std::memcmp(frame->data(), before.data(), before.size()) == 0);
  }
  return 0;
}
