// Heap allocations of the frame's own work, counted on this thread (the binary's operator new
// counts): a frame costs its object and its buffer; its trace points at most one block more.
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include <boost/make_shared.hpp>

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

FramePtr Read(const RpcFrame& wire, bool trace, const boost::shared_ptr<RpcFrame::Pool>& pool = nullptr) {
  FramePtr frame = pool ? RpcFrame::Allocate(RpcFrame::FORMAT_UNDEFINED, pool)
                        : RpcFrame::Allocate(RpcFrame::FORMAT_UNDEFINED);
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

// A pooled frame dropped on another thread (as a received message is, by the dispatcher that
// ran it) comes back to its pool: the reader's next frame is the same object, emptied, and
// reading into it costs no object allocation. Shared as a plain buffer (the payload of a
// message) it comes back the same way; a frame outliving the pool's owner is freed with it.
TEST(RpcFrameAllocationTest, APooledFrameComesBackEmptiedFromAnotherThread) {
  FramePtr wire = Write(std::string(64, 'p'), 2);
  auto pool = boost::make_shared<RpcFrame::Pool>(4);
  FramePtr first = Read(*wire, true, pool);
  RpcFrame* const object = first.get();
  std::thread([dropped = std::move(first)]() mutable { dropped.reset(); }).join();

  uint64_t before = ThreadAllocations();
  FramePtr again = RpcFrame::Allocate(RpcFrame::FORMAT_UNDEFINED, pool);
  EXPECT_EQ(ThreadAllocations() - before, 0u);
  ASSERT_EQ(again.get(), object);
  EXPECT_EQ(again->format, RpcFrame::FORMAT_UNDEFINED);
  EXPECT_EQ(again->size(), 0u);
  EXPECT_TRUE(again->chunks.empty());
  EXPECT_TRUE(again->received_traces.empty());
  EXPECT_EQ(again->traces.trace_size(), 0);
  EXPECT_FALSE(again->trace_enabled);
  EXPECT_EQ(again->payload_view.data(), nullptr);
  again.reset();

  before = ThreadAllocations();
  FramePtr read = Read(*wire, true, pool);
  EXPECT_EQ(read.get(), object);
  EXPECT_EQ(ThreadAllocations() - before, 2u) << "the buffer and one trace block, no object";
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(read->payload_view.data()), read->payload_view.size()),
            std::string(64, 'p'));
  ASSERT_EQ(read->received_traces.size(), 1u);
  EXPECT_EQ(read->received_traces[0].trace_size(), 2);

  boost::intrusive_ptr<SharedBuffer> as_buffer(read.get());
  read.reset();
  std::thread([dropped = std::move(as_buffer)]() mutable { dropped.reset(); }).join();
  FramePtr outliving = RpcFrame::Allocate(RpcFrame::FORMAT_UNDEFINED, pool);
  EXPECT_EQ(outliving.get(), object);
  pool.reset();
  outliving.reset();  // the last reference to the pool: both go (the sanitizer build checks)
}

}  // namespace
}  // namespace rpc
}  // namespace kova
