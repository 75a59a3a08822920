// One frame of the RPC wire protocol, at once the wire image and an index into it: a
// SharedBuffer holding the 24-byte header and the body, with views of the three message parts
// (stream control, frame, payload), the chunks of a version-2 body and the trace points the
// frame gathered. Layouts: legacy (version 0), tentative (legacy with bit 7 of byte 0 set,
// version 1) and version 2 (typed chunks); every header integer is little-endian.
//
// Writing: Allocate(format), SetStreamId, AddChunkDescriptor for each part,
// AlignWithChunkDescriptors (given the payload bytes, it copies them in), then fill the other
// part views; Finalize(trace) right before writing.
// Reading: Allocate(FORMAT_UNDEFINED), PrepareToReadHeader, read 24 bytes into header_view,
// PrepareToReadBody, read body_view.size() bytes into body_view (unless too_big), ParseBody.
// Failures are return values (false); nothing throws except allocation.
// Threads: no lock of its own; one thread at a time (the reference count is atomic).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/iterator/indirect_iterator.hpp>
#include <boost/shared_ptr.hpp>
#include <google/protobuf/arena.h>
#include <boost/uuid/uuid.hpp>

#include "common/array_view.h"
#include "common/buffer.h"
#include "common/queue/recycle_pool.h"
#include "ostrim/kova/rpc.pb.h"

namespace kova {
namespace rpc {

struct ChunkHeader {
  enum ChunkType : uint32_t {
    CHUNK_PAYLOAD = 1,
    CHUNK_STREAM_CONTROL = 2,
    CHUNK_FRAME = 3,
    CHUNK_TRACE = 4,
    CHUNK_FLOW_CONTROL = 5,  // named only: never written, ignored when read
  };
};

class RpcFrame : public SharedBuffer {
 public:
  enum FrameFormat : int32_t {
    FORMAT_UNDEFINED = 1,  // allocated for reading and not classified (or not recognised)
    FORMAT_TENTATIVE = 2,
    FORMAT_LEGACY = 3,
    FORMAT_VERSION2 = 4,
  };

  enum TracePoint : int32_t {
    TRACE_JAVA_ALLOCATE_ON_SEND = 1001,
    TRACE_ALLOCATE_ON_RECEIVE = 2001,
    TRACE_ALLOCATE_ON_SEND = 2002,
    TRACE_SERIALIZE = 2003,
    TRACE_DESERIALIZE = 2004,
    TRACE_PUSH = 2005,
    TRACE_POP = 2006,
    TRACE_DISPATCH = 2007,
    TRACE_WRITE = 2008,
    TRACE_FORWARD = 2009,
    TRACE_PARSE = 2010,
  };

  static constexpr size_t kHeaderSize = 24;
  static constexpr size_t kChunkHeaderSize = 8;
  // Largest body read (version 2) or payload read (legacy layouts): 64 MiB.
  static constexpr size_t kMaxBodySize = 0x4000000;
  // Capacity kept behind a version-2 body so Finalize appends its trace chunk in place: room
  // for the chunk header and ten points (about 20 bytes each).
  static constexpr size_t kTraceRoom = 256;
  // Capacity a frame starts reading with, header included: a small frame's body and trace room
  // fit it, so reading one takes a single buffer allocation.
  static constexpr size_t kReadRoom = 512;
  // Most chunks a version-2 body may have: the three parts and a trace chunk per hop.
  static constexpr size_t kMaxChunks = 64;
  static constexpr size_t kMaxStreamControlSize = 255;  // legacy field widths
  static constexpr size_t kMaxFrameSize = 65535;

  // Legacy and tentative header: version/flags byte, stream-control size (1 byte), frame size
  // (2), payload size (4), stream id (16).
  struct HeaderLegacy {
    uint8_t version_flags = 0;
    uint8_t stream_control_size = 0;
    uint16_t frame_size = 0;
    uint32_t payload_size = 0;
    boost::uuids::uuid stream_id = boost::uuids::uuid();

    void Encode(uint8_t* out) const;        // 24 bytes
    void Decode(const uint8_t* in);         // 24 bytes
    std::string ToString() const;
  };

  // Version-2 header: version/flags word, body size (4), stream id (16).
  struct Header {
    uint32_t version_flags = 0;
    uint32_t total_size = 0;
    boost::uuids::uuid stream_id = boost::uuids::uuid();

    void Encode(uint8_t* out) const;
    void Decode(const uint8_t* in);
    std::string ToString() const;
  };

  // The 8-byte header of a version-2 chunk.
  struct PayloadHeader {
    uint32_t type = 0;
    uint32_t size = 0;

    // "Payload", "Stream control", "Frame", "Trace", "Flow control"; "UNKNOWN" otherwise.
    static const char* PayloadTypeToCStr(uint32_t type);
    std::string ToString() const;
  };

  struct Chunk {
    PayloadHeader header;
    array_view<uint8_t> header_view;
    array_view<uint8_t> data_view;
  };

  // Inline room for what a frame usually holds (the three parts and a trace chunk, one received
  // list); more grows on the heap, doubling so the capacity stays within kMaxChunks.
  template <typename T, size_t N>
  using InlineList = boost::container::small_vector<
      T, N, void,
      boost::container::small_vector_options<
          boost::container::growth_factor<boost::container::growth_factor_100>>::type>;
  using ChunkList = InlineList<Chunk, 4>;

  // The trace lists a frame was received with, in wire order. The messages live on the frame's
  // arena; clear() keeps them to be filled again.
  class TraceLists {
   public:
    using iterator = boost::indirect_iterator<ostrim::kova::rpc::TracesMsg* const*>;

    explicit TraceLists(google::protobuf::Arena* arena) : arena_(arena) {}
    TraceLists(const TraceLists&) = delete;
    TraceLists& operator=(const TraceLists&) = delete;

    // A new empty list at the end.
    ostrim::kova::rpc::TracesMsg& emplace_back();
    ostrim::kova::rpc::TracesMsg& back() { return *lists_[size_ - 1]; }
    const ostrim::kova::rpc::TracesMsg& back() const { return *lists_[size_ - 1]; }
    ostrim::kova::rpc::TracesMsg& operator[](size_t i) { return *lists_[i]; }
    const ostrim::kova::rpc::TracesMsg& operator[](size_t i) const { return *lists_[i]; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    size_t capacity() const { return lists_.capacity(); }
    void clear() { size_ = 0; }
    iterator begin() const { return iterator(lists_.data()); }
    iterator end() const { return iterator(lists_.data() + size_); }

   private:
    google::protobuf::Arena* arena_;
    InlineList<ostrim::kova::rpc::TracesMsg*, 2> lists_;  // every list made; the first size_ in use
    size_t size_ = 0;
  };

  // Frames a reader keeps for reuse. A frame dropped on another thread than its reader's comes
  // back here, and the reader empties it on its own thread when it takes it again.
  using Pool = queue::RecyclePool<RpcFrame>;

  // A new empty frame of that format.
  static boost::intrusive_ptr<RpcFrame> Allocate(FrameFormat format);
  // The same, reusing a frame of the pool when one came back; the frame returns to the pool when
  // its last reference goes. A null pool is Allocate.
  static boost::intrusive_ptr<RpcFrame> Allocate(FrameFormat format, const boost::shared_ptr<Pool>& pool);

  // "undefined", "tentative", "legacy", "version 2"; "<RpcFrame::FrameFormat::INVALID>".
  static const char* FrameFormatToCStr(FrameFormat format);
  // 0 -> legacy, 1 -> version 2, anything else -> undefined.
  static FrameFormat ConvertVersionToFrameFormat(uint32_t version);
  // The texts of the trace points; "unknown trace point" otherwise.
  static const char* TracePointToCStr(TracePoint point);

  ~RpcFrame() override;

  // Writing side. SetStreamId reaches the buffer at the next alignment.
  void SetStreamId(const boost::uuids::uuid& id);
  // Legacy layouts store the size cut to the field's width; version 2 appends a chunk.
  void AddChunkDescriptor(ChunkHeader::ChunkType type, size_t size);
  // Sizes the buffer for the described parts, writes the header and sets the part views.
  void AlignWithChunkDescriptors();
  // The same with the payload part (the last one described) copied from `payload` instead of
  // zero-filled first; the other parts are the caller's to fill.
  void AlignWithChunkDescriptors(const uint8_t* payload);
  // Appends the trace chunk of a version-2 frame when `trace` is set; a chunk that would take
  // the body past kMaxBodySize is left out (with a warning).
  void Finalize(bool trace);

  // Reading side.
  void PrepareToReadHeader();
  // Classifies the header, sizes the buffer for the body; false when not recognised.
  bool PrepareToReadBody();
  // Walks the chunks of a version-2 body (other formats: nothing to do, true). False when a
  // chunk header or its data runs past the body, a part type (1 to 3) occurs twice or there
  // are more than kMaxChunks chunks: chunks, traces and part views are then cleared and the
  // frame counts as not recognised.
  bool ParseBody();

  boost::uuids::uuid GetStreamId() const;
  // Low 4 bits of the first header byte: 0 legacy, 1 tentative and version 2; 0 otherwise.
  uint32_t GetVersion() const;

  // Fills this freshly allocated frame with the message of `source` in this frame's layout
  // (trace points are not carried). False, with this frame left empty, when a part does not
  // fit this layout (stream control over 255 or frame part over 65535 bytes in the legacy
  // layouts, a body or payload over kMaxBodySize) or this frame's format is not a layout.
  bool ParseFrom(const boost::intrusive_ptr<RpcFrame>& source);
  // Replaces one part in place with data no longer than it. Legacy layouts replace only the
  // stream control (other types: false). Version 2: the first chunk of `type`, true when there
  // is none. False, frame unchanged, for longer data or a format that is not a layout.
  bool ReplaceChunk(ChunkHeader::ChunkType type, const array_view<uint8_t>& data);

  // Records a point (system clock) when trace_enabled is set.
  void Trace(TracePoint point);
  // Whether the time since the compared earlier point reaches `threshold` (see the .cpp).
  bool IsDelayed(const std::chrono::seconds& threshold) const;
  // Logs received and local trace points at level 4 as "RpcTrace <stream id>:<points>".
  void PrintTraceInfo() const;
  std::string ToString() const;

  HeaderLegacy header_legacy;
  Header header;
  array_view<uint8_t> header_view;
  array_view<uint8_t> body_view;
  array_view<uint8_t> stream_control_view;
  array_view<uint8_t> frame_view;
  array_view<uint8_t> payload_view;
  ChunkList chunks;
  bool too_big = false;
  FrameFormat format = FORMAT_UNDEFINED;
  bool trace_enabled = false;

 private:
  // Room for the trace points a sent frame usually records, so that takes no allocation; a
  // received frame's lists and anything more take one block of the arena's own. Larger would
  // take the frame past 1 KiB, out of the allocator's per-thread cache.
  static constexpr size_t kTraceBlockSize = 512;
  alignas(8) char trace_block_[kTraceBlockSize];
  google::protobuf::Arena trace_arena_;

 public:
  TraceLists received_traces;
  ostrim::kova::rpc::TracesMsg& traces;  // on trace_arena_
  int64_t last_trace_time = 0;  // ns since the epoch of the newest local point; 0 when none

 private:
  boost::shared_ptr<Pool> pool_;  // set while a pooled frame is in use
  RpcFrame* recycle_next = nullptr;

 private:
  friend class queue::RecyclePool<RpcFrame>;

  explicit RpcFrame(FrameFormat frame_format);

  void LastReleased() const override;

  void AddChunkDescriptorLegacy(ChunkHeader::ChunkType type, size_t size);
  void AddChunkDescriptorVersion2(ChunkHeader::ChunkType type, size_t size);
  void AlignWithChunkDescriptorsLegacy(const uint8_t* payload);
  void AlignWithChunkDescriptorsVersion2(const uint8_t* payload);
  // A buffer of `size` bytes whose last `tail` bytes are copied from `bytes` (when not null).
  void ResizeWithTail(size_t size, const uint8_t* bytes, size_t tail);
  void ResizeAccordingToHeaderLegacy(const uint8_t* payload = nullptr);
  void ResizeAccordingToHeaderVersion2();
  bool ParseBodyVersion2();
  void ParseChunkVersion2(const Chunk& chunk);
  bool ReplaceChunkLegacy(const array_view<uint8_t>& data);
  bool ReplaceChunkVersion2(ChunkHeader::ChunkType type, const array_view<uint8_t>& data);
  void ClearPartViews();
  // Moves every view from a buffer that began at old_base to the current one.
  void RebaseViews(const uint8_t* old_base);
};

}  // namespace rpc
}  // namespace kova
