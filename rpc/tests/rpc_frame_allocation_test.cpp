// Heap allocations of the frame's own work, counted on this thread (the binary's operator new
// counts): a frame costs its object and its buffer; its trace points at most one block more.
#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "rpc/rpc_frame.h"
#include "testing/common/allocation_counter.h"

KOVA_COUNT_ALLOCATIONS();

namespace kova {
namespace rpc {
namespace {

using FramePtr = boost::intrusive_ptr<RpcFrame>;
using kova::testing::ThreadAllocations;

FramePtr Write(const std::string& payload, int points) {
  FramePtr frame = RpcFrame::Allocate(RpcFrame::FORMAT_VERSION2);
  frame->trace_enabled = points > 0;
  frame->Trace(RpcFrame::TRACE_ALLOCATE_ON_SEND);
  frame->AddChunkDescriptor(ChunkHeader::CHUNK_STREAM_CONTROL, 4);
  frame->AddChunkDescriptor(ChunkHeader::CHUNK_FRAME, 6);
  frame->AddChunkDescriptor(ChunkHeader::CHUNK_PAYLOAD, payload.size());
  frame->AlignWithChunkDescriptors(reinterpret_cast<const uint8_t*>(payload.data()));
  std::memcpy(frame->stream_control_view.data(), "\x12\x02xy", 4);
  std::memcpy(frame->frame_view.data(), "\x0a\x04\x08\x01\x10\x01", 6);
  for (int i = 1; i < points; ++i) frame->Trace(RpcFrame::TRACE_WRITE);
  frame->Finalize(points > 0);
  return frame;
}

FramePtr Read(const RpcFrame& wire, bool trace) {
  FramePtr frame = RpcFrame::Allocate(RpcFrame::FORMAT_UNDEFINED);
  frame->trace_enabled = trace;
  frame->PrepareToReadHeader();
  std::memcpy(frame->header_view.data(), wire.data(), RpcFrame::kHeaderSize);
  frame->Trace(RpcFrame::TRACE_ALLOCATE_ON_RECEIVE);
  EXPECT_TRUE(frame->PrepareToReadBody());
  std::memcpy(frame->body_view.data(), wire.data() + RpcFrame::kHeaderSize, frame->body_view.size());
  EXPECT_TRUE(frame->ParseBody());
  frame->Trace(RpcFrame::TRACE_DISPATCH);
  return frame;
}

TEST(RpcFrameAllocationTest, AFrameCostsItsObjectAndItsBuffer) {
  const struct {
    const char* what;
    size_t payload;
    int points;           // recorded by the writer; the reader adds two when tracing
    uint64_t on_write;
    uint64_t on_read;
  } cases[] = {
      {"untraced", 64, 0, 2, 2},
      {"the usual two points each way", 64, 2, 2, 3},
      {"three points, as a forwarded frame has", 64, 3, 2, 3},
      {"a body past the read room", 1000, 2, 2, 4},  // the header read cannot know the size
  };
  Write("warm", 2);  // first use of the thread's caches
  for (const auto& c : cases) {
    const std::string payload(c.payload, 'p');
    uint64_t before = ThreadAllocations();
    FramePtr written = Write(payload, c.points);
    EXPECT_EQ(ThreadAllocations() - before, c.on_write) << c.what;
    before = ThreadAllocations();
    FramePtr read = Read(*written, c.points > 0);
    EXPECT_EQ(ThreadAllocations() - before, c.on_read) << c.what;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(read->payload_view.data()), read->payload_view.size()), payload)
        << c.what;
    ASSERT_EQ(read->received_traces.size(), c.points > 0 ? 1u : 0u) << c.what;
    if (c.points > 0) {
      EXPECT_EQ(read->received_traces[0].trace_size(), c.points) << c.what;
      EXPECT_EQ(read->traces.trace_size(), 2) << c.what;
    }
  }
}

}  // namespace
}  // namespace rpc
}  // namespace kova
