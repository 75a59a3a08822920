/*
 * Lays out, writes and parses RPC frames in one contiguous buffer, either with a fixed legacy
 * header that holds the part sizes or, in version 2, as a list of typed chunks. A sender sets the
 * stream id, adds chunk descriptors, aligns, fills the part views and may then append its trace
 * points with Finalize. A reader calls PrepareToReadHeader, fills the header, calls
 * PrepareToReadBody, fills the body and calls ParseBody. The header fields, chunk list and views
 * all describe the same buffer, so code that resizes it or moves bytes must set the views again.
 */
#include "rpc/rpc_frame.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

#include <boost/uuid/uuid_io.hpp>

#include "rpc/log.h"

namespace kova {
namespace rpc {

namespace {

// Stores the low byte first whatever the host's byte order, so 0x1234 becomes 34 12. Both frame
// headers and the chunk headers go through these helpers, so a change here changes the wire
// format.
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Get32(const uint8_t* p) {
  // Each byte is widened to uint32_t before its shift; left to promote to int, a top byte of 0x80
  // or more would be shifted into the sign bit.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

const void* P(const void* p) { return p; }

std::string UuidText(const boost::uuids::uuid& id) { return boost::uuids::to_string(id); }

// A point's nanoseconds since the epoch; false for a time a peer made up that 64 bits of
// nanoseconds cannot hold (before the epoch, or past 2262), or nanos outside one second.
bool PointNanos(const ostrim::kova::rpc::TraceMsg& point, int64_t* nanos) {
  const int64_t seconds = point.timestamp().seconds();
  const int32_t fraction = point.timestamp().nanos();
  // INT64_MAX / 1000000000 is 9223372036, so 9223372035 is the largest second accepted. Even with
  // 999999999 nanos added, the sum below then stays under INT64_MAX.
  if (seconds < 0 || seconds > INT64_MAX / 1000000000LL - 1 || fraction < 0 || fraction > 999999999) return false;
  *nanos = seconds * 1000000000LL + fraction;
  return true;
}

// The arena takes its first memory from the caller's block and does not own it, so the block must
// live as long as the arena.
google::protobuf::ArenaOptions InitialBlock(char* block, size_t size) {
  google::protobuf::ArenaOptions options;
  options.initial_block = block;
  options.initial_block_size = size;
  return options;
}

// Eight bytes, type then size, where size counts the data alone and not these eight.
// ParseBodyVersion2 reads the two fields back at the same offsets.
void WriteChunkHeader(uint8_t* p, const RpcFrame::PayloadHeader& h) {
  Put32(p, h.type);
  Put32(p + 4, h.size);
}

}  // namespace

// ---- header records ----

void RpcFrame::HeaderLegacy::Encode(uint8_t* out) const {
  // Fills 24 bytes: one byte each for version with flags and for the stream control size, two for
  // the frame size, four for the payload size, sixteen for the id. Decode must mirror these
  // offsets.
  out[0] = version_flags;
  out[1] = stream_control_size;
  Put16(out + 2, frame_size);
  Put32(out + 4, payload_size);
  std::memcpy(out + 8, stream_id.data, 16);
}

void RpcFrame::HeaderLegacy::Decode(const uint8_t* in) {
  version_flags = in[0];
  stream_control_size = in[1];
  frame_size = Get16(in + 2);
  payload_size = Get32(in + 4);
  std::memcpy(stream_id.data, in + 8, 16);
}

std::string RpcFrame::HeaderLegacy::ToString() const {
  char text[200];
  std::snprintf(text, sizeof(text),
                "{version: %u, flags: %02X, stream_control_size: %u, frame_size: %u, payload_size: %u, "
                "stream_id: %s}",
                static_cast<unsigned>(version_flags & 0x0f), static_cast<unsigned>(version_flags >> 4),
                static_cast<unsigned>(stream_control_size), static_cast<unsigned>(frame_size),
                static_cast<unsigned>(payload_size), UuidText(stream_id).c_str());
  return text;
}

void RpcFrame::Header::Encode(uint8_t* out) const {
  // Also 24 bytes with the id at offset 8, as in the legacy header. The version nibble lands in
  // byte 0 in both formats, which lets PrepareToReadBody tell them apart from that byte alone.
  Put32(out, version_flags);
  Put32(out + 4, total_size);
  std::memcpy(out + 8, stream_id.data, 16);
}

void RpcFrame::Header::Decode(const uint8_t* in) {
  version_flags = Get32(in);
  total_size = Get32(in + 4);
  std::memcpy(stream_id.data, in + 8, 16);
}

std::string RpcFrame::Header::ToString() const {
  char text[160];
  std::snprintf(text, sizeof(text), "{version: %u, flags: %04X, total size: %u, stream_id: %s}",
                static_cast<unsigned>(version_flags & 0x0f), static_cast<unsigned>(version_flags >> 4),
                static_cast<unsigned>(total_size), UuidText(stream_id).c_str());
  return text;
}

const char* RpcFrame::PayloadHeader::PayloadTypeToCStr(uint32_t type) {
  switch (type) {
    case ChunkHeader::CHUNK_PAYLOAD:
      return "Payload";
    case ChunkHeader::CHUNK_STREAM_CONTROL:
      return "Stream control";
    case ChunkHeader::CHUNK_FRAME:
      return "Frame";
    case ChunkHeader::CHUNK_TRACE:
      return "Trace";
    case ChunkHeader::CHUNK_FLOW_CONTROL:
      return "Flow control";
  }
  // Reached with ordinary input: the type is a raw number that a peer may have sent, and ToString
  // prints it next to this text.
  return "UNKNOWN";
}

std::string RpcFrame::PayloadHeader::ToString() const {
  char text[80];
  std::snprintf(text, sizeof(text), "{type: %s(%u), size: %u}", PayloadTypeToCStr(type),
                static_cast<unsigned>(type), static_cast<unsigned>(size));
  return text;
}

// ---- names ----

const char* RpcFrame::FrameFormatToCStr(FrameFormat format) {
  switch (format) {
    case FORMAT_UNDEFINED:
      return "undefined";
    case FORMAT_TENTATIVE:
      return "tentative";
    case FORMAT_LEGACY:
      return "legacy";
    case FORMAT_VERSION2:
      return "version 2";
  }
  return "<RpcFrame::FrameFormat::INVALID>";
}

RpcFrame::FrameFormat RpcFrame::ConvertVersionToFrameFormat(uint32_t version) {
  // Tentative is not a result here: an aligned tentative frame has the legacy layout but carries
  // version 1, which maps to version 2.
  if (version == 0) return FORMAT_LEGACY;
  if (version == 1) return FORMAT_VERSION2;
  return FORMAT_UNDEFINED;
}

const char* RpcFrame::TracePointToCStr(TracePoint point) {
  switch (point) {
    case TRACE_JAVA_ALLOCATE_ON_SEND:
      return "java:allocate on send";
    case TRACE_ALLOCATE_ON_RECEIVE:
      return "c++:allocate on receive";
    case TRACE_ALLOCATE_ON_SEND:
      return "c++:allocate on send";
    case TRACE_SERIALIZE:
      return "c++:serialize";
    case TRACE_DESERIALIZE:
      return "c++:deserialize";
    case TRACE_PUSH:
      return "c++:push";
    case TRACE_POP:
      return "c++:pop";
    case TRACE_DISPATCH:
      return "c++:dispatch";
    case TRACE_WRITE:
      return "c++:write";
    case TRACE_FORWARD:
      return "c++:forward";
    case TRACE_PARSE:
      return "c++:parse";
  }
  return "unknown trace point";
}

// ---- lifecycle ----

boost::intrusive_ptr<RpcFrame> RpcFrame::Allocate(FrameFormat format) {
  boost::intrusive_ptr<RpcFrame> frame(new RpcFrame(format));
  KOVA_RPC_LOG(log_level::kTrace).put("%p RpcFrame allocate %s", P(frame.get()), FrameFormatToCStr(format));
  return frame;
}

boost::intrusive_ptr<RpcFrame> RpcFrame::Allocate(FrameFormat format, const boost::shared_ptr<Pool>& pool) {
  if (!pool) return Allocate(format);
  RpcFrame* frame = pool->Take();
  if (frame == nullptr) {
    frame = new RpcFrame(format);
  } else {
    // Emptied here, on the thread that allocated what it holds.
    frame->~RpcFrame();
    // Between the destructor call and a finished constructor no object lives at this address. If
    // the constructor throws, only raw memory is left, so it is released with operator delete and
    // no destructor runs.
    try {
      frame = new (frame) RpcFrame(format);
    } catch (...) {
      ::operator delete(frame);
      throw;
    }
  }
  // Set after construction, since rebuilding the frame in place wiped the old value. LastReleased
  // reads it to choose between giving the frame back and deleting it.
  frame->pool_ = pool;
  boost::intrusive_ptr<RpcFrame> taken(frame);
  KOVA_RPC_LOG(log_level::kTrace).put("%p RpcFrame allocate %s", P(frame), FrameFormatToCStr(format));
  return taken;
}

void RpcFrame::LastReleased() const {
  RpcFrame* self = const_cast<RpcFrame*>(this);
  if (!pool_) {
    delete self;
    return;
  }
  // The pool may go with this reference, deleting the frame among the others: not touched after.
  boost::shared_ptr<Pool> pool;
  // Moving the reference out also means that a frame resting in the pool does not hold the pool,
  // which would otherwise keep itself alive through its own frames.
  pool.swap(self->pool_);
  pool->Give(self);
}

// Both trace members take the arena's address, and members are built in the order the class
// declares them, so trace_arena_ has to be declared before received_traces and traces. The arena
// starts in trace_block_ inside the frame, so a few trace points need no heap memory.
RpcFrame::RpcFrame(FrameFormat frame_format)
    : format(frame_format),
      trace_arena_(InitialBlock(trace_block_, sizeof(trace_block_))),
      received_traces(&trace_arena_),
      traces(*google::protobuf::Arena::CreateMessage<ostrim::kova::rpc::TracesMsg>(&trace_arena_)) {}

RpcFrame::~RpcFrame() = default;

ostrim::kova::rpc::TracesMsg& RpcFrame::TraceLists::emplace_back() {
  // size_ counts the lists in use, while lists_ also keeps messages from earlier parses. Arena
  // memory is not given back one message at a time, so clearing and reusing a message keeps
  // repeated parses from growing the arena.
  if (size_ < lists_.size()) {
    lists_[size_]->Clear();
  } else {
    lists_.push_back(google::protobuf::Arena::CreateMessage<ostrim::kova::rpc::TracesMsg>(arena_));
  }
  return *lists_[size_++];
}

void RpcFrame::ClearPartViews() {
  stream_control_view = array_view<uint8_t>();
  frame_view = array_view<uint8_t>();
  payload_view = array_view<uint8_t>();
}

// Call it once data() is the new buffer. Each view keeps its offset, so one that began 24 bytes
// after old_base begins 24 bytes after the new base; null views stay null.
void RpcFrame::RebaseViews(const uint8_t* old_base) {
  uint8_t* base = data();
  auto move = [&](array_view<uint8_t>& view) {
    if (view.data() != nullptr) view = array_view<uint8_t>(base + (view.data() - old_base), view.size());
  };
  move(header_view);
  move(body_view);
  move(stream_control_view);
  move(frame_view);
  move(payload_view);
  for (Chunk& chunk : chunks) {
    move(chunk.header_view);
    move(chunk.data_view);
  }
}

// ---- writing side ----

void RpcFrame::SetStreamId(const boost::uuids::uuid& id) {
  // Changes the header field only; the bytes in the buffer follow when the header is next encoded.
  // With an undefined format the id is dropped.
  if (format == FORMAT_TENTATIVE || format == FORMAT_LEGACY) {
    header_legacy.stream_id = id;
  } else if (format == FORMAT_VERSION2) {
    header.stream_id = id;
  }
}

void RpcFrame::AddChunkDescriptor(ChunkHeader::ChunkType type, size_t size) {
  if (format == FORMAT_TENTATIVE || format == FORMAT_LEGACY) {
    AddChunkDescriptorLegacy(type, size);
  } else if (format == FORMAT_VERSION2) {
    AddChunkDescriptorVersion2(type, size);
  }
}

void RpcFrame::AddChunkDescriptorLegacy(ChunkHeader::ChunkType type, size_t size) {
  KOVA_RPC_LOG(log_level::kTrace)
      .put("%p RpcFrame (legacy) add chunk type:%d size:%zu", P(this), static_cast<int>(type), size);
  // The casts keep only the low bits of a size, so a stream control size of 300 would be stored as
  // 44. Callers must check the limits first, as ParseFrom does. Adding a type again replaces its
  // size here, whereas version 2 appends another chunk.
  switch (type) {
    case ChunkHeader::CHUNK_STREAM_CONTROL:
      header_legacy.stream_control_size = static_cast<uint8_t>(size);
      break;
    case ChunkHeader::CHUNK_FRAME:
      header_legacy.frame_size = static_cast<uint16_t>(size);
      break;
    case ChunkHeader::CHUNK_PAYLOAD:
      header_legacy.payload_size = static_cast<uint32_t>(size);
      break;
    default:
      break;
  }
}

void RpcFrame::AddChunkDescriptorVersion2(ChunkHeader::ChunkType type, size_t size) {
  Chunk chunk;
  chunk.header.type = type;
  chunk.header.size = static_cast<uint32_t>(size);
  chunks.push_back(chunk);
  // The total counts the chunk's header as well as its data, so a chunk with 10 data bytes adds
  // 18. The chunk has no views until the frame is aligned.
  header.total_size += static_cast<uint32_t>(kChunkHeaderSize + size);
  KOVA_RPC_LOG(log_level::kTrace)
      .put("%p RpcFrame (version 2) add chunk %s", P(this), chunk.header.ToString().c_str());
}

void RpcFrame::AlignWithChunkDescriptors() { AlignWithChunkDescriptors(nullptr); }

void RpcFrame::AlignWithChunkDescriptors(const uint8_t* payload) {
  switch (format) {
    case FORMAT_LEGACY:
      header_legacy.version_flags &= 0xf0;
      AlignWithChunkDescriptorsLegacy(payload);
      break;
    case FORMAT_TENTATIVE:
      // Bit 7 marks the frame as tentative and the low nibble announces version 1, so a frame
      // without other flags starts with 0x81. The layout behind that byte is still the legacy one.
      header_legacy.version_flags = static_cast<uint8_t>((header_legacy.version_flags & 0xf0) | 0x80 | 0x01);
      AlignWithChunkDescriptorsLegacy(payload);
      break;
    case FORMAT_VERSION2:
      AlignWithChunkDescriptorsVersion2(payload);
      break;
    default:
      break;
  }
}

// Zero-filling the payload only to overwrite it costs as much as the copy.
void RpcFrame::ResizeWithTail(size_t size, const uint8_t* bytes, size_t tail) {
  if (bytes == nullptr || tail == 0 || tail > size) {
    resize(size);
    return;
  }
  // Reserving first means the append does not have to move the buffer. The bytes must lie outside
  // this frame's buffer, because the reserve may move it and the resize may cut it.
  reserve(size);
  resize(size - tail);
  append(bytes, tail);
}

void RpcFrame::AlignWithChunkDescriptorsLegacy(const uint8_t* payload) {
  KOVA_RPC_LOG(log_level::kTrace).put("%p RpcFrame (legacy) align %s", P(this), ToString().c_str());
  // This must come before the Encode below: it gives the buffer its final size, and data() may
  // point elsewhere afterwards.
  ResizeAccordingToHeaderLegacy(payload);
  header_legacy.Encode(data());
  KOVA_RPC_LOG(log_level::kTrace).put("%p RpcFrame (legacy) align done %s", P(this), ToString().c_str());
}

void RpcFrame::AlignWithChunkDescriptorsVersion2(const uint8_t* payload) {
  KOVA_RPC_LOG(log_level::kTrace).put("%p RpcFrame (version 2) align %s", P(this), ToString().c_str());
  header.version_flags = (header.version_flags & ~0x0fu) | 0x01u;
  const size_t total = header.total_size;
  // The extra kTraceRoom lets Finalize append its trace chunk without moving the buffer, as long
  // as that chunk fits the room.
  reserve(kHeaderSize + total + kTraceRoom);
  // ResizeWithTail can only put bytes at the end of the buffer, so the payload is copied here only
  // when its chunk is the last one. In any other order the caller has to write it through
  // payload_view.
  const bool payload_last = !chunks.empty() && chunks.back().header.type == ChunkHeader::CHUNK_PAYLOAD;
  ResizeWithTail(kHeaderSize + total, payload_last ? payload : nullptr, payload_last ? chunks.back().header.size : 0);
  header.Encode(data());
  header_view = array_view<uint8_t>(data(), kHeaderSize);
  body_view = array_view<uint8_t>(data() + kHeaderSize, total);
  ClearPartViews();
  uint8_t* position = data() + kHeaderSize;
  for (Chunk& chunk : chunks) {
    // Only the eight header bytes are written; the data bytes stay as they are.
    // ReplaceChunkVersion2 relies on this, as it has already moved the data into place when it
    // aligns again.
    WriteChunkHeader(position, chunk.header);
    chunk.header_view = array_view<uint8_t>(position, kChunkHeaderSize);
    chunk.data_view = array_view<uint8_t>(position + kChunkHeaderSize, chunk.header.size);
    KOVA_RPC_LOG(log_level::kTrace)
        .put("%p RpcFrame (version 2) align chunk %s", P(this), chunk.header.ToString().c_str());
    // Sets the part view for this chunk. For a trace chunk it also decodes the bytes into
    // received_traces, so aligning twice without clearing that list would add its points twice.
    ParseChunkVersion2(chunk);
    position += kChunkHeaderSize + chunk.header.size;
  }
  KOVA_RPC_LOG(log_level::kTrace).put("%p RpcFrame (version 2) align done %s", P(this), ToString().c_str());
}

void RpcFrame::Finalize(bool trace) {
  KOVA_RPC_LOG(log_level::kTrace).put("RpcFrame::Finalize egress ");
  if (!trace) return;
  if (format != FORMAT_VERSION2) {
    KOVA_RPC_LOG(log_level::kInfo).put("finalization skipped (format %i)", static_cast<int>(format));
    return;
  }
  // ByteSizeLong also caches the sizes that SerializeWithCachedSizesToArray uses below, so no
  // trace point may be added in between. Without any points n is 0 and a chunk consisting of just
  // its header is still appended.
  const size_t n = traces.trace_size() == 0 ? 0 : traces.ByteSizeLong();
  const size_t old_total = header.total_size;
  // With a body of 50 bytes and 30 bytes of traces the new total is 50 + 8 + 30 = 88, and the
  // chunk header goes to body offset 50. The frame must already be aligned, or that offset would
  // not be the end of the written body.
  const size_t new_total = old_total + kChunkHeaderSize + n;
  if (new_total > kMaxBodySize) {
    // The receiver would refuse the whole frame (and close the connection): leave it out.
    KOVA_RPC_LOG(log_level::kWarning)
        .put("%p RpcFrame::Finalize payload is too big in message with size %zu)", P(this), new_total);
    return;
  }
  const uint8_t* old_base = data();
  const size_t old_size = size();
  resize(kHeaderSize + new_total);
  if (data() != old_base) {
    KOVA_RPC_LOG(log_level::kWarning)
        .put("Reallocaton on trace append, check maximum trace size estimation (old %p:%zu new %p:%zu)",
             P(old_base), old_size, P(data()), size());
    // The part and chunk views still point into the old buffer here. They are moved before the new
    // chunk is added, because its views are built from the new base.
    RebaseViews(old_base);
  }
  uint8_t* position = data() + kHeaderSize + old_total;
  Chunk chunk;
  chunk.header.type = ChunkHeader::CHUNK_TRACE;
  chunk.header.size = static_cast<uint32_t>(n);
  chunk.header_view = array_view<uint8_t>(position, kChunkHeaderSize);
  chunk.data_view = array_view<uint8_t>(position + kChunkHeaderSize, n);
  WriteChunkHeader(position, chunk.header);
  if (n > 0) traces.SerializeWithCachedSizesToArray(position + kChunkHeaderSize);
  chunks.push_back(chunk);
  // Updated only once the trace chunk is in place, so the early returns above leave the header and
  // the buffer as they were.
  header.total_size = static_cast<uint32_t>(new_total);
  header.Encode(data());
  header_view = array_view<uint8_t>(data(), kHeaderSize);
  body_view = array_view<uint8_t>(data() + kHeaderSize, new_total);
}

// ---- reading side ----

void RpcFrame::PrepareToReadHeader() {
  // Reserving kReadRoom now lets a body that fits it follow the header without a second
  // allocation. The caller fills header_view with received bytes before calling PrepareToReadBody.
  reserve(kReadRoom);
  resize(kHeaderSize);
  header_view = array_view<uint8_t>(data(), size());
  body_view = array_view<uint8_t>();
  ClearPartViews();
  chunks.clear();
}

bool RpcFrame::PrepareToReadBody() {
  // True from this method means that the format was recognised, not that the size is acceptable:
  // an oversized frame also returns true, with too_big set.
  if (size() < kHeaderSize || header_view.size() != kHeaderSize) return false;
  const uint8_t first = header_view[0];
  header_legacy.Decode(header_view.data());
  KOVA_RPC_LOG(log_level::kTrace)
      .put("%p RpcFrame header as legacy: %s", P(this), header_legacy.ToString().c_str());
  // Bit 7 has to be tested before the version nibble. The first byte 0x81 is tentative although
  // its nibble is 1, while 0x01 is version 2, 0x00 and 0x10 are legacy and 0x02 is refused.
  if (first & 0x80) {
    format = FORMAT_TENTATIVE;
    KOVA_RPC_LOG(log_level::kTrace).put("%p RpcFrame (tentative)", P(this));
    ResizeAccordingToHeaderLegacy();
    return true;
  }
  if ((first & 0x0f) == 0) {
    // Set before the resize, because the log lines there use ToString, which chooses the header to
    // print by format.
    format = FORMAT_LEGACY;
    KOVA_RPC_LOG(log_level::kTrace).put("%p RpcFrame (legacy)", P(this));
    ResizeAccordingToHeaderLegacy();
    return true;
  }
  header.Decode(header_view.data());
  KOVA_RPC_LOG(log_level::kTrace).put("%p RpcFrame header as version 2: %s", P(this), header.ToString().c_str());
  if ((first & 0x0f) == 1) {
    format = FORMAT_VERSION2;
    KOVA_RPC_LOG(log_level::kTrace).put("%p RpcFrame (version 2)", P(this));
    ResizeAccordingToHeaderVersion2();
    return true;
  }
  KOVA_RPC_LOG(log_level::kInfo).put("Frame format is not recognized");
  return false;
}

void RpcFrame::ResizeAccordingToHeaderLegacy(const uint8_t* payload) {
  // An oversized payload is left out of the buffer and gets an empty view, while stream control
  // and frame keep their room. The announced size stays in header_legacy, so code that counts
  // bytes must look at too_big as well.
  too_big = header_legacy.payload_size > kMaxBodySize;
  size_t body = size_t{header_legacy.stream_control_size} + header_legacy.frame_size;
  if (too_big) {
    KOVA_RPC_LOG(log_level::kWarning)
        .put("%p RpcFrame::ResizeAccordingToHeaderLegacy payload is too big in message with %s", P(this),
             ToString().c_str());
  } else {
    body += header_legacy.payload_size;
  }
  ResizeWithTail(kHeaderSize + body, too_big ? nullptr : payload, too_big ? 0 : header_legacy.payload_size);
  KOVA_RPC_LOG(log_level::kTrace)
      .put("%p RpcFrame (legacy) resize %zu %s", P(this), kHeaderSize + body, ToString().c_str());
  // Taken after the resize, which may have moved the buffer. With sizes 10, 20 and 100 the body is
  // 130 bytes and the parts start at body offsets 0, 10 and 30.
  uint8_t* base = data();
  header_view = array_view<uint8_t>(base, kHeaderSize);
  body_view = array_view<uint8_t>(base + kHeaderSize, body);
  uint8_t* part = base + kHeaderSize;
  stream_control_view = array_view<uint8_t>(part, header_legacy.stream_control_size);
  part += header_legacy.stream_control_size;
  frame_view = array_view<uint8_t>(part, header_legacy.frame_size);
  part += header_legacy.frame_size;
  payload_view = too_big ? array_view<uint8_t>() : array_view<uint8_t>(part, header_legacy.payload_size);
}

void RpcFrame::ResizeAccordingToHeaderVersion2() {
  header.Decode(data());
  too_big = header.total_size > kMaxBodySize;
  // Unlike the legacy case nothing of the body gets room: the buffer keeps just the header, and
  // body_view stays empty as PrepareToReadHeader left it.
  if (too_big) {
    KOVA_RPC_LOG(log_level::kWarning)
        .put("%p RpcFrame::ResizeAccordingToHeaderVersion2 payload is too big in message with %s", P(this),
             ToString().c_str());
    return;
  }
  const size_t total = header.total_size;
  reserve(kHeaderSize + total + kTraceRoom);
  resize(kHeaderSize + total);
  header_view = array_view<uint8_t>(data(), kHeaderSize);
  body_view = array_view<uint8_t>(data() + kHeaderSize, total);
  KOVA_RPC_LOG(log_level::kTrace)
      .put("%p RpcFrame (version 2) resize %zu %s", P(this), kHeaderSize + total, ToString().c_str());
}

bool RpcFrame::ParseBody() {
  // In the legacy layout the header sizes already fixed the part views in
  // ResizeAccordingToHeaderLegacy, so filling the body is all that is needed.
  if (format != FORMAT_VERSION2) return true;
  return ParseBodyVersion2();
}

// Walks the body chunk by chunk and checks each header against the bytes left before making views
// of it. Views point into the buffer and copy nothing, so they last only until the buffer is
// resized.
bool RpcFrame::ParseBodyVersion2() {
  chunks.clear();
  ClearPartViews();
  received_traces.clear();
  uint8_t* position = body_view.data();
  const size_t body_size = body_view.size();
  size_t offset = 0;
  uint32_t parts_seen = 0;  // bit per part type
  while (offset < body_size) {
    // A chunk must fit what remains of the body, header and data alike.
    const size_t left = body_size - offset;
    bool fits = left >= kChunkHeaderSize;
    Chunk chunk;
    if (fits) {
      chunk.header.type = Get32(position + offset);
      chunk.header.size = Get32(position + offset + 4);
      // The header size is subtracted from what is left instead of being added to the chunk size,
      // which a peer could choose so large that a 32-bit sum wraps. With 20 bytes left, a size of
      // 12 fits and 13 does not.
      fits = chunk.header.size <= left - kChunkHeaderSize;
    }
    // A second chunk of a part would leave the readers (the last one) and ReplaceChunk (the
    // first one) looking at different data; more chunks than a frame ever carries only cost
    // memory (a record per 8 bytes of body).
    const bool part = chunk.header.type >= ChunkHeader::CHUNK_PAYLOAD && chunk.header.type <= ChunkHeader::CHUNK_FRAME;
    // Each part type has its own bit. Trace and unknown chunks get 0, so they may repeat and are
    // limited only by kMaxChunks.
    const uint32_t bit = part ? 1u << chunk.header.type : 0u;
    if (fits && ((parts_seen & bit) != 0 || chunks.size() >= kMaxChunks)) fits = false;
    parts_seen |= bit;
    if (!fits) {
      // Drops what earlier chunks of this body had set, so a refused body does not leave a few
      // parts that look valid.
      chunks.clear();
      ClearPartViews();
      received_traces.clear();
      return false;
    }
    chunk.header_view = array_view<uint8_t>(position + offset, kChunkHeaderSize);
    chunk.data_view = array_view<uint8_t>(position + offset + kChunkHeaderSize, chunk.header.size);
    KOVA_RPC_LOG(log_level::kTrace)
        .put("%p RpcFrame (version 2) parse chunk %s", P(this), chunk.header.ToString().c_str());
    ParseChunkVersion2(chunk);
    chunks.push_back(chunk);
    // The check above keeps the new offset within the body, and each round advances by at least
    // the header size, so the loop ends exactly at body_size even when chunks are empty.
    offset += kChunkHeaderSize + chunk.header.size;
  }
  if (LogEnabled(library_log_level, log_level::kTrace)) PrintTraceInfo();
  return true;
}

// Shared by parsing and aligning, so both sides reach the parts through the same three views. The
// chunk's data_view must be set before the call.
void RpcFrame::ParseChunkVersion2(const Chunk& chunk) {
  switch (chunk.header.type) {
    case ChunkHeader::CHUNK_PAYLOAD:
      payload_view = chunk.data_view;
      break;
    case ChunkHeader::CHUNK_STREAM_CONTROL:
      stream_control_view = chunk.data_view;
      break;
    case ChunkHeader::CHUNK_FRAME:
      frame_view = chunk.data_view;
      break;
    case ChunkHeader::CHUNK_TRACE: {
      // A list that does not parse still keeps what was decoded of it.
      received_traces.emplace_back();
      received_traces.back().ParsePartialFromArray(chunk.data_view.data(), static_cast<int>(chunk.data_view.size()));
      break;
    }
    default:
      // An unknown type is no error: the chunk stays in the list, so aligning again writes its
      // header back, but no view refers to it.
      KOVA_RPC_LOG(log_level::kTrace)
          .put("%p RpcFrame::ParseChunk chunk type is not supported %s", P(this), chunk.header.ToString().c_str());
      break;
  }
}

// ---- accessors ----

boost::uuids::uuid RpcFrame::GetStreamId() const {
  if (format == FORMAT_TENTATIVE || format == FORMAT_LEGACY) return header_legacy.stream_id;
  if (format == FORMAT_VERSION2) return header.stream_id;
  return boost::uuids::uuid();
}

uint32_t RpcFrame::GetVersion() const {
  if (format == FORMAT_TENTATIVE || format == FORMAT_LEGACY) return header_legacy.version_flags & 0x0fu;
  if (format == FORMAT_VERSION2) return header.version_flags & 0x0fu;
  return 0;
}

// ---- conversion and patching ----

bool RpcFrame::ParseFrom(const boost::intrusive_ptr<RpcFrame>& source) {
  // The target must be a different frame with its format chosen and no descriptors yet, since
  // version 2 would append to existing chunks. Only the stream id and the three parts are carried
  // over; traces and header flags are not.
  const size_t sc = source->stream_control_view.size();
  const size_t fr = source->frame_view.size();
  const size_t pl = source->payload_view.size();
  switch (format) {
    case FORMAT_TENTATIVE:
    case FORMAT_LEGACY:
      // Cutting a size to its field would send a corrupt frame.
      if (sc > kMaxStreamControlSize || fr > kMaxFrameSize || pl > kMaxBodySize) return false;
      break;
    case FORMAT_VERSION2:
      // Counts the three chunk headers too: parts of 10, 20 and 100 bytes need 3 * 8 + 130 = 154
      // bytes of body. Empty parts still get a chunk.
      if (3 * kChunkHeaderSize + sc + fr + pl > kMaxBodySize) return false;
      break;
    default:
      return false;
  }
  SetStreamId(source->GetStreamId());
  AddChunkDescriptor(ChunkHeader::CHUNK_STREAM_CONTROL, sc);
  AddChunkDescriptor(ChunkHeader::CHUNK_FRAME, fr);
  // Added last on purpose: aligning can copy the payload while the buffer grows only if it is the
  // final part.
  AddChunkDescriptor(ChunkHeader::CHUNK_PAYLOAD, pl);
  AlignWithChunkDescriptors(source->payload_view.data());
  // These copies have to wait for the align, which creates the target views. The size checks keep
  // memcpy away from the null pointer of an empty view.
  if (sc) std::memcpy(stream_control_view.data(), source->stream_control_view.data(), sc);
  if (fr) std::memcpy(frame_view.data(), source->frame_view.data(), fr);
  KOVA_RPC_LOG(log_level::kTrace)
      .put("RpcFrame parse from %s to %s", source->ToString().c_str(), ToString().c_str());
  return true;
}

bool RpcFrame::ReplaceChunk(ChunkHeader::ChunkType type, const array_view<uint8_t>& data_in) {
  // The new bytes may lie inside this frame's own buffer: work from a copy of them then.
  std::vector<uint8_t> copy;
  array_view<uint8_t> data_view = data_in;
  const uint8_t* begin = data();
  // The copy has to outlive the calls below, because they overwrite and shift this buffer while
  // still reading from data_view.
  if (data_in.data() && begin && data_in.data() >= begin && data_in.data() < begin + size()) {
    copy.assign(data_in.begin(), data_in.end());
    data_view = array_view<uint8_t>(copy.data(), copy.size());
  }
  switch (format) {
    case FORMAT_TENTATIVE:
    case FORMAT_LEGACY:
      if (type != ChunkHeader::CHUNK_STREAM_CONTROL) return false;
      return ReplaceChunkLegacy(data_view);
    case FORMAT_VERSION2:
      return ReplaceChunkVersion2(type, data_view);
    default:
      return false;
  }
}

bool RpcFrame::ReplaceChunkLegacy(const array_view<uint8_t>& data_in) {
  const size_t old_size = header_legacy.stream_control_size;
  const size_t new_size = data_in.size();
  KOVA_RPC_LOG(log_level::kTrace)
      .put("%p RpcFrame (legacy) replace chunk type %s old size %zu new size %zu", P(this),
           PayloadHeader::PayloadTypeToCStr(ChunkHeader::CHUNK_STREAM_CONTROL), old_size, new_size);
  // The part can only shrink, since the bytes behind it are moved down within the same buffer. The
  // header field is checked as well as the view, because adding a descriptor changes the field
  // before the layout follows.
  if (new_size > stream_control_view.size() || new_size > old_size) return false;
  // The bytes behind the stream control. An oversized payload was never given room, so it is not
  // counted.
  const size_t rest = size_t{header_legacy.frame_size} + (too_big ? 0 : header_legacy.payload_size);
  if (size() < kHeaderSize + old_size + rest) return false;  // never laid out
  header_legacy.stream_control_size = static_cast<uint8_t>(new_size);
  uint8_t* body = data() + kHeaderSize;
  header_legacy.Encode(data());
  if (new_size) std::memcpy(body, data_in.data(), new_size);
  // The ranges overlap, hence memmove. Going from 10 to 4 bytes with 120 behind them moves body
  // offsets 10 to 129 down to 4 to 123.
  if (new_size != old_size && rest) std::memmove(body + new_size, body + old_size, rest);
  // Cuts off the bytes left over at the end and sets the views to the moved parts; the payload is
  // passed as null because it is already in place.
  ResizeAccordingToHeaderLegacy();
  return true;
}

bool RpcFrame::ReplaceChunkVersion2(ChunkHeader::ChunkType type, const array_view<uint8_t>& data_in) {
  Chunk* found = nullptr;
  for (Chunk& chunk : chunks) {
    if (chunk.header.type == type) {
      found = &chunk;
      break;
    }
  }
  // A frame without such a chunk is left unchanged and this counts as success, so true does not
  // prove that the new bytes are in the frame.
  if (!found) return true;
  const size_t old_size = found->header.size;
  const size_t new_size = data_in.size();
  KOVA_RPC_LOG(log_level::kTrace)
      .put("%p RpcFrame (version 2) replace chunk type %s old size %zu new size %zu", P(this),
           PayloadHeader::PayloadTypeToCStr(type), old_size, new_size);
  if (new_size > old_size) return false;
  // The chunk must be laid out inside the body as the header says.
  const uint8_t* base = data();
  // Where the header says the body ends. Descriptors added after the last align push this past the
  // real size, and the check below then refuses the change.
  const size_t old_body_end = kHeaderSize + header.total_size;
  if (found->header_view.data() == nullptr || base == nullptr || size() < old_body_end) return false;
  const size_t data_offset = static_cast<size_t>(found->header_view.data() - base) + kChunkHeaderSize;
  if (data_offset > old_body_end || old_size > old_body_end - data_offset) return false;

  uint8_t* chunk_data = data() + data_offset;
  if (new_size) std::memcpy(chunk_data, data_in.data(), new_size);
  // Covers the headers and data of all later chunks. With data of 10, 20 and 100 bytes the body is
  // 154; cutting the first to 4 bytes moves the 136 bytes from body offset 18 down to 12, and the
  // total becomes 148.
  const size_t after = old_body_end - (data_offset + old_size);
  if (new_size != old_size && after) std::memmove(chunk_data + new_size, chunk_data + old_size, after);
  header.total_size -= static_cast<uint32_t>(old_size - new_size);
  found->header.size = static_cast<uint32_t>(new_size);
  header_view = array_view<uint8_t>();
  body_view = array_view<uint8_t>();
  ClearPartViews();
  // Emptied because aligning decodes the trace chunks again; otherwise their points would appear
  // twice. The align also rebuilds every view cleared here.
  received_traces.clear();
  AlignWithChunkDescriptorsVersion2(nullptr);
  return true;
}

// ---- tracing and text ----

void RpcFrame::Trace(TracePoint point) {
  // While tracing is off last_trace_time is not touched either, and IsDelayed takes 0 there to
  // mean that no point was recorded.
  if (!trace_enabled) return;
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  ostrim::kova::rpc::TraceMsg* msg = traces.add_trace();
  // The time is split for the message: 5250000000 nanoseconds become 5 seconds and 250000000
  // nanos. last_trace_time keeps the unsplit value for IsDelayed.
  msg->mutable_timestamp()->set_seconds(now / 1000000000LL);
  msg->mutable_timestamp()->set_nanos(static_cast<int32_t>(now % 1000000000LL));
  msg->set_point(static_cast<uint32_t>(point));
  last_trace_time = now;
}

// Compares the newest local point with an earlier one: with one local point, the newest point
// of the last received list; with two or three, the local point before the newest. A point
// whose time cannot be held in nanoseconds counts as absent.
bool RpcFrame::IsDelayed(const std::chrono::seconds& threshold) const {
  if (last_trace_time == 0) return false;
  const int count = traces.trace_size();
  const ostrim::kova::rpc::TraceMsg* earlier = nullptr;
  if (count == 1) {
    // With a single local point the comparison reaches back to the sender's clock, so a difference
    // between the two machines' clocks counts as delay or hides it.
    if (received_traces.empty() || received_traces.back().trace_size() == 0) return false;
    const auto& list = received_traces.back();
    earlier = &list.trace(list.trace_size() - 1);
  } else if (count == 2 || count == 3) {
    earlier = &traces.trace(count - 2);
  } else {
    // No points, or more than three, are reported as not delayed.
    return false;
  }
  int64_t earlier_nanos = 0;
  if (!PointNanos(*earlier, &earlier_nanos)) return false;
  // Whole seconds, cut toward zero: 2.9 seconds reach a threshold of 2 but not of 3. PointNanos
  // refused negative times, so the subtraction cannot overflow, and an earlier point that lies in
  // the future does not reach a positive threshold.
  return (last_trace_time - earlier_nanos) / 1000000000LL >= threshold.count();
}

void RpcFrame::PrintTraceInfo() const {
  std::string text;
  auto append = [&text](const ostrim::kova::rpc::TracesMsg& list) {
    for (const auto& point : list.trace()) {
      char item[96];
      // The nanos are padded to nine digits so that they read as a decimal fraction: 12 seconds
      // and 5 nanos print as 12.000000005. An item longer than the buffer is cut, not overrun.
      std::snprintf(item, sizeof(item), "~%" PRId64 ".%09d %s", static_cast<int64_t>(point.timestamp().seconds()),
                    static_cast<int>(point.timestamp().nanos()),
                    TracePointToCStr(static_cast<TracePoint>(point.point())));
      text += item;
    }
  };
  // Received lists come first, in the order of their chunks, and this frame's own points follow.
  for (const auto& list : received_traces) append(list);
  append(traces);
  if (text.empty()) return;
  KOVA_RPC_LOG(log_level::kInfo).put("RpcTrace %s:%s", UuidText(GetStreamId()).c_str(), text.c_str());
}

std::string RpcFrame::ToString() const {
  switch (format) {
    case FORMAT_VERSION2: {
      std::string text = header.ToString();
      for (const Chunk& chunk : chunks) {
        text += ' ';
        text += chunk.header.ToString();
      }
      return text;
    }
    case FORMAT_TENTATIVE:
    case FORMAT_LEGACY:
      return header_legacy.ToString();
    case FORMAT_UNDEFINED:
      return "frame format undefined";
  }
  // Reached only if format holds a value outside the enumeration.
  return std::string();
}

}  // namespace rpc
}  // namespace kova
