/*
 * Builds frames in the three layouts, compares them with bytes spelled out by hand, and drives the
 * receive path over good and broken input. Write declares the part sizes, aligns, then fills the
 * views that alignment set up; Read takes wire bytes through header, sizing, body and parse in
 * that order. Le32, Chunk, V2Header and V2Wire produce the expected bytes without the frame's own
 * writer, so a mistake made alike in writing and reading still shows. Replacing a chunk or
 * finalizing may shift or move the buffer, which is why the views are checked again after those
 * steps.
 */
#include "rpc/rpc_frame.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <boost/uuid/uuid_io.hpp>
#include <gtest/gtest.h>

#include "rpc/log.h"
#include "testing/log_capture.h"
#include "testing/rpc/frame_invariants.h"

namespace kova {
namespace rpc {
namespace {

using kova::testing::FrameViewViolation;
using kova::testing::LogCapture;
using kova::testing::ScopedLogLevel;
using FramePtr = boost::intrusive_ptr<RpcFrame>;

// FrameViewViolation gives an empty string when it finds nothing wrong, so a failure prints the
// violation itself. As a macro it reports the line of the test that used it, which a helper
// function would hide.
#define EXPECT_VIEWS_INSIDE(frame) EXPECT_EQ(FrameViewViolation(*(frame)), "")

// The sixteen bytes all differ, a0 up to af, so an id that is shifted, reversed or cut on its way
// through a header cannot compare equal by chance.
boost::uuids::uuid TestId() {
  boost::uuids::uuid id;
  for (int i = 0; i < 16; ++i) id.data[i] = static_cast<uint8_t>(0xa0 + i);
  return id;
}

// Pointer and length are both passed on, so zero bytes inside sizes and ids survive the copy and
// take part in the comparison.
std::string Bytes(const array_view<uint8_t>& v) { return std::string(reinterpret_cast<const char*>(v.data()), v.size()); }
std::string Bytes(const RpcFrame& f) { return std::string(reinterpret_cast<const char*>(f.data()), f.size()); }

void Fill(const array_view<uint8_t>& view, const std::string& text) {
  // A failed ASSERT leaves this helper but not the calling test. It stops the copy below from
  // running past a view that is smaller than the text.
  ASSERT_EQ(view.size(), text.size());
  // An empty view may carry a null pointer, and memcpy must not be given one even for zero bytes.
  if (!text.empty()) std::memcpy(view.data(), text.data(), text.size());
}

// A frame written as the envelope writes one.
FramePtr Write(RpcFrame::FrameFormat format, const std::string& sc, const std::string& fr, const std::string& pl) {
  // The format is fixed here and decides which header the id and the sizes below go into.
  FramePtr frame = RpcFrame::Allocate(format);
  frame->SetStreamId(TestId());
  frame->AddChunkDescriptor(ChunkHeader::CHUNK_STREAM_CONTROL, sc.size());
  frame->AddChunkDescriptor(ChunkHeader::CHUNK_FRAME, fr.size());
  frame->AddChunkDescriptor(ChunkHeader::CHUNK_PAYLOAD, pl.size());
  // The views have their sizes only from this call on, so the descriptors must come before it and
  // the fills after it. Fill then confirms that each view is as long as its descriptor asked for.
  frame->AlignWithChunkDescriptors();
  Fill(frame->stream_control_view, sc);
  Fill(frame->frame_view, fr);
  Fill(frame->payload_view, pl);
  return frame;
}

// The bytes of `wire` read back as the read loop reads them.
FramePtr Read(const std::string& wire, bool* parsed = nullptr) {
  // The format starts undefined because the reader learns it from the header bytes, not from the
  // caller.
  FramePtr frame = RpcFrame::Allocate(RpcFrame::FORMAT_UNDEFINED);
  frame->PrepareToReadHeader();
  EXPECT_EQ(frame->header_view.size(), 24u);
  std::memcpy(frame->header_view.data(), wire.data(), 24);
  // On an unrecognised header `*parsed` is left as the caller set it. Callers therefore preset it
  // to the opposite of what they expect, so that a parse that never ran cannot look like the right
  // result.
  if (!frame->PrepareToReadBody()) return frame;
  // A frame marked too big has less room than the wire has bytes, so the body is neither measured
  // nor copied for it.
  if (!frame->too_big) {
    EXPECT_EQ(frame->body_view.size(), wire.size() - 24);
    if (!frame->body_view.empty()) std::memcpy(frame->body_view.data(), wire.data() + 24, frame->body_view.size());
  }
  const bool ok = frame->ParseBody();
  if (parsed) *parsed = ok;
  return frame;
}

// Shifting instead of copying the integer's memory gives little-endian bytes on any host: 27
// becomes 1b 00 00 00.
std::string Le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}
std::string IdBytes() { return std::string(reinterpret_cast<const char*>(TestId().data), 16); }
// The word 1 means version 1 in the low four bits with no flags above them. Together 4 + 4 + 16
// bytes make the 24 that Read takes as the header.
std::string V2Header(uint32_t total) { return Le32(1) + Le32(total) + IdBytes(); }
// The size word counts the data alone, not the eight bytes of type and size before it: Chunk(2,
// "SC") is ten bytes long and says 2.
std::string Chunk(uint32_t type, const std::string& data) { return Le32(type) + Le32(data.size()) + data; }
// The total counts the chunks with their headers but leaves out the 24-byte frame header.
std::string V2Wire(const std::string& body) { return V2Header(body.size()) + body; }

TEST(RpcFrameTest, FormatDetectionOverEveryFirstByte) {
  // Only the first byte varies. The zeros after it make each size field zero, so the outcome
  // depends on format detection alone.
  for (int b = 0; b < 256; ++b) {
    std::string wire(24, '\0');
    wire[0] = static_cast<char>(b);
    FramePtr frame = RpcFrame::Allocate(RpcFrame::FORMAT_UNDEFINED);
    frame->PrepareToReadHeader();
    std::memcpy(frame->header_view.data(), wire.data(), 24);
    const bool recognised = frame->PrepareToReadBody();
    RpcFrame::FrameFormat expected = RpcFrame::FORMAT_UNDEFINED;
    // The high bit has to be tested first: 0x80 and 0x81 would otherwise pass for legacy and
    // version 2 by their low four bits. Bits 4 to 6 do not matter, so 0x10 is still legacy and
    // 0x11 still version 2.
    if (b & 0x80) {
      expected = RpcFrame::FORMAT_TENTATIVE;
    } else if ((b & 0x0f) == 0) {
      expected = RpcFrame::FORMAT_LEGACY;
    } else if ((b & 0x0f) == 1) {
      expected = RpcFrame::FORMAT_VERSION2;
    }
    EXPECT_EQ(recognised, expected != RpcFrame::FORMAT_UNDEFINED) << b;
    EXPECT_EQ(frame->format, expected) << b;
    // A tentative frame is accepted with whatever version its low bits give, so 0x85 reports 5. An
    // unrecognised frame reports 0, whatever those bits were.
    EXPECT_EQ(frame->GetVersion(), expected == RpcFrame::FORMAT_UNDEFINED ? 0u : static_cast<uint32_t>(b & 0x0f)) << b;
    EXPECT_VIEWS_INSIDE(frame);
  }
}

TEST(RpcFrameTest, NotRecognisedHeaderLogs) {
  LogCapture capture;
  std::string wire(24, '\0');
  // The high bit is clear and the low four bits are 2, which matches none of the three layouts.
  wire[0] = 0x02;
  FramePtr frame = Read(wire);
  EXPECT_EQ(frame->format, RpcFrame::FORMAT_UNDEFINED);
  auto line = capture.FindText("Frame format is not recognized");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, log_level::kInfo);
}

TEST(RpcFrameTest, LegacyAndTentativeLayoutBytes) {
  for (auto format : {RpcFrame::FORMAT_LEGACY, RpcFrame::FORMAT_TENTATIVE}) {
    FramePtr frame = Write(format, "SC", "FRAME", "payload!");
    // Both older layouts use the same 24 bytes: one for version and flags, one for the stream
    // control size, two for the frame size, four for the payload size, sixteen for the id. The
    // explicit length in the "\x05\x00" string keeps its zero byte, which a plain literal would
    // end at.
    const std::string expected_header =
        std::string(1, format == RpcFrame::FORMAT_LEGACY ? '\x00' : '\x81') + "\x02" + std::string("\x05\x00", 2) +
        Le32(8) + IdBytes();
    // The parts follow one another with nothing in between. Their borders can be found only by
    // adding up the sizes in the header, so the order of the parts is part of the format.
    EXPECT_EQ(Bytes(*frame), expected_header + "SCFRAMEpayload!");
    EXPECT_EQ(frame->GetVersion(), format == RpcFrame::FORMAT_LEGACY ? 0u : 1u);
    EXPECT_VIEWS_INSIDE(frame);

    FramePtr back = Read(Bytes(*frame));
    EXPECT_EQ(back->format, format);
    EXPECT_EQ(back->GetStreamId(), TestId());
    EXPECT_EQ(Bytes(back->stream_control_view), "SC");
    EXPECT_EQ(Bytes(back->frame_view), "FRAME");
    EXPECT_EQ(Bytes(back->payload_view), "payload!");
    // Chunk records belong to version 2 alone; a legacy or tentative body sets the views and
    // leaves this list empty.
    EXPECT_TRUE(back->chunks.empty());
    EXPECT_VIEWS_INSIDE(back);
  }
}

TEST(RpcFrameTest, Version2LayoutBytes) {
  FramePtr frame = Write(RpcFrame::FORMAT_VERSION2, "SC", "", "payload");
  // The chunks come in the order their descriptors were added, not in the order of their type
  // numbers. The empty frame part still costs its eight header bytes, so the body is 10 + 8 + 15 =
  // 33 bytes.
  const std::string body = Chunk(2, "SC") + Chunk(3, "") + Chunk(1, "payload");
  EXPECT_EQ(Bytes(*frame), V2Wire(body));
  EXPECT_EQ(frame->header.total_size, body.size());
  // The spare bytes behind the body let Finalize append the trace chunk without moving the buffer.
  EXPECT_GE(frame->capacity(), frame->size() + RpcFrame::kTraceRoom);
  ASSERT_EQ(frame->chunks.size(), 3u);
  EXPECT_VIEWS_INSIDE(frame);

  bool parsed = false;
  FramePtr back = Read(Bytes(*frame), &parsed);
  EXPECT_TRUE(parsed);
  EXPECT_EQ(back->format, RpcFrame::FORMAT_VERSION2);
  EXPECT_EQ(back->GetVersion(), 1u);
  EXPECT_EQ(back->GetStreamId(), TestId());
  EXPECT_EQ(Bytes(back->stream_control_view), "SC");
  EXPECT_TRUE(back->frame_view.empty());
  EXPECT_EQ(Bytes(back->payload_view), "payload");
  ASSERT_EQ(back->chunks.size(), 3u);
  EXPECT_EQ(back->chunks[2].header.type, 1u);
  EXPECT_EQ(back->chunks[2].header.size, 7u);
  EXPECT_VIEWS_INSIDE(back);
}

// Copying the payload in while laying out must give the bytes of laying out, then filling.
TEST(RpcFrameTest, PayloadCopiedInAtAlignmentMatchesFilledLayout) {
  const RpcFrame::FrameFormat formats[] = {RpcFrame::FORMAT_LEGACY, RpcFrame::FORMAT_TENTATIVE,
                                           RpcFrame::FORMAT_VERSION2};
  // 70000 does not fit in 16 bits, so a payload size cut to two bytes would show up as a wrong
  // length.
  const std::string payloads[] = {"", "p", std::string(70000, 'x')};
  for (const RpcFrame::FrameFormat format : formats) {
    for (const std::string& pl : payloads) {
      SCOPED_TRACE(std::string(RpcFrame::FrameFormatToCStr(format)) + " payload " + std::to_string(pl.size()));
      const FramePtr filled = Write(format, "sc", "frame", pl);
      FramePtr copied = RpcFrame::Allocate(format);
      copied->SetStreamId(TestId());
      copied->AddChunkDescriptor(ChunkHeader::CHUNK_STREAM_CONTROL, 2);
      copied->AddChunkDescriptor(ChunkHeader::CHUNK_FRAME, 5);
      copied->AddChunkDescriptor(ChunkHeader::CHUNK_PAYLOAD, pl.size());
      // Only the payload goes in during alignment. The other two views are left for the caller to
      // fill, as in Write.
      copied->AlignWithChunkDescriptors(reinterpret_cast<const uint8_t*>(pl.data()));
      Fill(copied->stream_control_view, "sc");
      Fill(copied->frame_view, "frame");
      EXPECT_VIEWS_INSIDE(copied);
      EXPECT_EQ(Bytes(copied->payload_view), pl);
      EXPECT_EQ(Bytes(*copied), Bytes(*filled));
      if (format == RpcFrame::FORMAT_VERSION2) {
        EXPECT_GE(copied->capacity(), copied->size() + RpcFrame::kTraceRoom);
      }
    }
  }
}

TEST(RpcFrameTest, LegacySizeFieldsCutDescriptions) {
  // The frame itself only cuts; the envelope and ParseFrom refuse oversize parts first.
  FramePtr frame = RpcFrame::Allocate(RpcFrame::FORMAT_LEGACY);
  // The legacy size fields hold 8 and 16 bits, so 259 is stored as 3 and 65540 as 4.
  frame->AddChunkDescriptor(ChunkHeader::CHUNK_STREAM_CONTROL, 256 + 3);
  frame->AddChunkDescriptor(ChunkHeader::CHUNK_FRAME, 65536 + 4);
  frame->AddChunkDescriptor(ChunkHeader::CHUNK_TRACE, 10);  // ignored in the legacy layouts
  EXPECT_EQ(frame->header_legacy.stream_control_size, 3);
  EXPECT_EQ(frame->header_legacy.frame_size, 4);
  // The payload size stays zero, which shows that the ten trace bytes were not added to another
  // part's size.
  EXPECT_EQ(frame->header_legacy.payload_size, 0u);
}

TEST(RpcFrameTest, ReadLimitsAtTheBoundary) {
  LogCapture capture;
  // Legacy: the limit is on the payload alone.
  for (uint32_t payload : {0x4000000u, 0x4000001u, 0xffffffffu}) {
    // The header declares 3 bytes of stream control and 2 of frame, which gives the 5 in the
    // checks below. With the largest payload value, adding those 5 in 32 bits would wrap to 4, so
    // the payload has to be compared with the limit before such a sum is relied on.
    std::string header = std::string("\x00\x03", 2) + std::string("\x02\x00", 2) + Le32(payload) + IdBytes();
    FramePtr frame = RpcFrame::Allocate(RpcFrame::FORMAT_UNDEFINED);
    frame->PrepareToReadHeader();
    std::memcpy(frame->header_view.data(), header.data(), 24);
    // An oversize frame still counts as recognised. The caller learns of it from `too_big` and not
    // from the return value.
    ASSERT_TRUE(frame->PrepareToReadBody());
    // The limit itself, 0x4000000 or 67108864 bytes, is still accepted; one byte more is not.
    const bool big = payload > 0x4000000u;
    EXPECT_EQ(frame->too_big, big) << payload;
    // Past the limit the two small parts keep their room and only the payload is given none, so
    // the body shrinks to 5 bytes.
    EXPECT_EQ(frame->body_view.size(), big ? 5u : 5u + payload) << payload;
    EXPECT_EQ(frame->stream_control_view.size(), 3u);
    EXPECT_EQ(frame->frame_view.size(), 2u);
    EXPECT_EQ(frame->payload_view.size(), big ? 0u : payload);
    EXPECT_VIEWS_INSIDE(frame);
  }
  EXPECT_TRUE(capture.FindText("RpcFrame::ResizeAccordingToHeaderLegacy payload is too big in message with {version: 0"));
  // Version 2: the limit is on the whole body.
  for (uint32_t total : {0x4000000u, 0x4000001u}) {
    const std::string header = V2Header(total);
    FramePtr frame = RpcFrame::Allocate(RpcFrame::FORMAT_UNDEFINED);
    frame->PrepareToReadHeader();
    std::memcpy(frame->header_view.data(), header.data(), 24);
    ASSERT_TRUE(frame->PrepareToReadBody());
    const bool big = total > 0x4000000u;
    EXPECT_EQ(frame->too_big, big);
    // Unlike the legacy case nothing of the body is kept, because the version 2 header gives one
    // total and does not say how it is split into parts. The frame stays at its 24 header bytes.
    EXPECT_EQ(frame->body_view.size(), big ? 0u : total);
    EXPECT_EQ(frame->size(), big ? 24u : 24u + total);
    EXPECT_VIEWS_INSIDE(frame);
  }
  EXPECT_TRUE(capture.FindText("RpcFrame::ResizeAccordingToHeaderVersion2 payload is too big in message with {version: 1"));
}

TEST(RpcFrameTest, Version2ChunkOrderTypesAndTraces) {
  ostrim::kova::rpc::TracesMsg hop1, hop2;
  auto* p = hop1.add_trace();
  p->mutable_timestamp()->set_seconds(100);
  p->mutable_timestamp()->set_nanos(5);
  // The codes 2002 here and 2009 below must differ, since they show later which list came first.
  p->set_point(2002);
  p = hop2.add_trace();
  p->mutable_timestamp()->set_seconds(200);
  p->mutable_timestamp()->set_nanos(123456789);
  p->set_point(2009);
  // The order differs from the one Write uses, with trace lists at both ends and two types that no
  // view stands for. Parts must be found by type and not by position.
  const std::string body = Chunk(4, hop1.SerializeAsString()) + Chunk(3, "F") + Chunk(5, "fc") + Chunk(2, "S") +
                           Chunk(99, "x") + Chunk(1, "P2") + Chunk(4, hop2.SerializeAsString());
  LogCapture capture;
  ScopedLogLevel level(library_log_level, log_level::kTrace);
  bool parsed = false;
  FramePtr frame = Read(V2Wire(body), &parsed);
  ASSERT_TRUE(parsed);
  // Chunks of unsupported types are recorded as well, so the count is seven although only five of
  // them are used.
  EXPECT_EQ(frame->chunks.size(), 7u);
  EXPECT_EQ(Bytes(frame->payload_view), "P2");
  EXPECT_EQ(Bytes(frame->frame_view), "F");
  EXPECT_EQ(Bytes(frame->stream_control_view), "S");
  ASSERT_EQ(frame->received_traces.size(), 2u);
  EXPECT_EQ(frame->received_traces[1].trace(0).point(), 2009u);
  EXPECT_EQ(capture.CountText("RpcFrame::ParseChunk chunk type is not supported"), 2u);
  EXPECT_TRUE(capture.FindText("chunk type is not supported {type: Flow control(5), size: 2}"));
  EXPECT_TRUE(capture.FindText("chunk type is not supported {type: UNKNOWN(99), size: 1}"));
  EXPECT_VIEWS_INSIDE(frame);

  // Received lists first, in wire order, then the local points.
  frame->trace_enabled = true;
  // The local point is put in by hand because Trace would stamp it with the clock, and the text
  // expected below needs fixed times.
  frame->traces.Clear();
  auto* local = frame->traces.add_trace();
  local->mutable_timestamp()->set_seconds(300);
  local->mutable_timestamp()->set_nanos(0);
  local->set_point(2008);
  // With the library logging at trace level, reading the frame can already have printed an
  // RpcTrace line. Clearing makes sure the one found below comes from PrintTraceInfo.
  capture.Clear();
  frame->PrintTraceInfo();
  auto line = capture.FindText("RpcTrace ");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, log_level::kInfo);
  // Nanoseconds are padded to nine digits, so 5 prints as .000000005 and not as .5, which would
  // read as half a second.
  EXPECT_EQ(line->text, "RpcTrace " + boost::uuids::to_string(TestId()) +
                            ":~100.000000005 c++:allocate on send~200.123456789 c++:forward~300.000000000 c++:write");
}

TEST(RpcFrameTest, Version2EmptyBodyAndIgnoredTypes) {
  bool parsed = false;
  // A body of zero bytes is a valid frame with no chunks, and parsing it succeeds instead of
  // reporting missing parts.
  FramePtr empty = Read(V2Wire(""), &parsed);
  EXPECT_TRUE(parsed);
  EXPECT_TRUE(empty->chunks.empty());
  EXPECT_TRUE(empty->body_view.empty());
  EXPECT_TRUE(empty->stream_control_view.empty() && empty->frame_view.empty() && empty->payload_view.empty());

  // Unsupported types do not fail the parse. Their records are kept, but no view points at them.
  FramePtr ignored = Read(V2Wire(Chunk(5, "abc") + Chunk(99, "")), &parsed);
  EXPECT_TRUE(parsed);
  EXPECT_EQ(ignored->chunks.size(), 2u);
  EXPECT_TRUE(ignored->stream_control_view.empty() && ignored->frame_view.empty() && ignored->payload_view.empty());

  // A trace chunk whose bytes break off before the length they announce does not cost the frame:
  // parsing still succeeds and the list still takes its place in received_traces.
  FramePtr garbage = Read(V2Wire(Chunk(4, "\x0a\x05\xff\xff")), &parsed);
  EXPECT_TRUE(parsed);
  EXPECT_EQ(garbage->received_traces.size(), 1u);
}

TEST(RpcFrameTest, Version2ChunksRunningPastTheBodyAreRefused) {
  // A valid chunk stands before the bad data in the first three cases, so the parse has already
  // accepted something when it fails. The checks below require that this is taken back too.
  const std::string good = Chunk(2, "S");
  // The body total agrees with the bytes sent, so only the chunk's own size can give the fault
  // away. A size of 0xffffffff plus the 8 header bytes would wrap to 7 in 32 bits and seem to fit,
  // so the comparison has to be made against the bytes that remain.
  const std::string cases[] = {
      good + Le32(1) + Le32(0xffffffffu) + "abc",   // size far past the end
      good + "\x01\x00\x00\x00\x05",                // a 5-byte tail
      good + Le32(1) + Le32(4) + "abc",             // one byte too long
      Le32(3) + Le32(2),                            // header only, data missing
  };
  for (const auto& body : cases) {
    // Preset to true, so the check fails if the parse does not store its result.
    bool parsed = true;
    FramePtr frame = Read(V2Wire(body), &parsed);
    EXPECT_FALSE(parsed) << body.size();
    EXPECT_TRUE(frame->chunks.empty());
    EXPECT_TRUE(frame->stream_control_view.empty() && frame->frame_view.empty() && frame->payload_view.empty());
    EXPECT_VIEWS_INSIDE(frame);
  }
}

// A part given twice would let readers (the last chunk) and ReplaceChunk (the first) disagree,
// so a gateway could pass on a destination it removed; chunk records cost memory per 8 bytes.
TEST(RpcFrameTest, Version2DuplicatePartsAndTooManyChunksAreRefused) {
  std::string traces_at_limit;
  // Three places are left for the real parts, which brings the body to exactly kMaxChunks chunks.
  for (size_t i = 0; i < RpcFrame::kMaxChunks - 3; ++i) traces_at_limit += Chunk(4, "");
  const std::string parts = Chunk(2, "S") + Chunk(3, "F") + Chunk(1, "P");
  // In the "frame twice" case the first frame chunk is empty, so a duplicate cannot be recognised
  // by asking whether the view already has bytes. The last case goes over the limit with an
  // ignored type, which shows that those count towards the limit as well.
  const struct {
    const char* name;
    std::string body;
    bool parsed;
  } cases[] = {
      {"stream control twice", Chunk(2, "AB") + Chunk(1, "p") + Chunk(2, "LONGER"), false},
      {"frame twice", Chunk(3, "") + Chunk(3, "F"), false},
      {"payload twice", Chunk(1, "P1") + Chunk(2, "S") + Chunk(1, "P2"), false},
      {"trace chunks repeat", Chunk(4, "") + Chunk(4, ""), true},
      {"ignored types repeat", Chunk(5, "") + Chunk(5, "") + Chunk(99, "") + Chunk(99, ""), true},
      {"at the chunk limit", parts + traces_at_limit, true},
      {"one past the limit", parts + traces_at_limit + Chunk(99, ""), false},
  };
  for (const auto& c : cases) {
    bool parsed = !c.parsed;
    FramePtr frame = Read(V2Wire(c.body), &parsed);
    EXPECT_EQ(parsed, c.parsed) << c.name;
    if (!parsed) {
      EXPECT_TRUE(frame->chunks.empty() && frame->received_traces.empty()) << c.name;
    }
    EXPECT_VIEWS_INSIDE(frame);
  }

  // 8 MiB of empty trace chunks: refused before it costs more than the limit's records.
  std::string flood;
  // The size is known beforehand, so the string does not regrow. At eight bytes a chunk this makes
  // 1048576 chunks in a body far below the 64 MiB limit, so the size check lets it through and the
  // chunk limit has to stop it.
  flood.reserve(8 << 20);
  while (flood.size() < (8u << 20)) flood += Chunk(4, "");
  bool parsed = true;
  FramePtr frame = Read(V2Wire(flood), &parsed);
  EXPECT_FALSE(parsed);
  // Capacity is checked because a refused parse empties the lists: their size would be zero
  // however much memory had been taken on the way.
  EXPECT_LE(frame->chunks.capacity(), RpcFrame::kMaxChunks);
  EXPECT_LE(frame->received_traces.capacity(), RpcFrame::kMaxChunks);
}

TEST(RpcFrameTest, ParseFromAcrossLayoutsKeepsPartsAndDropsTraces) {
  // 255 and 65535 are the largest values the one-byte and two-byte legacy size fields can hold, so
  // these parts just fit when the frame is converted back.
  const std::string sc(255, 's'), fr(65535, 'f'), pl(100000, 'p');
  FramePtr legacy = Write(RpcFrame::FORMAT_LEGACY, sc, fr, pl);
  legacy->trace_enabled = true;
  // Gives the source a point of its own, so the empty trace list checked after the conversion
  // means it was dropped and not that there was none.
  legacy->Trace(RpcFrame::TRACE_ALLOCATE_ON_SEND);

  FramePtr v2 = RpcFrame::Allocate(RpcFrame::FORMAT_VERSION2);
  // The target keeps the format it was allocated with. ParseFrom takes over the id and the three
  // parts and lays them out anew.
  ASSERT_TRUE(v2->ParseFrom(legacy));
  EXPECT_EQ(v2->traces.trace_size(), 0);
  EXPECT_EQ(v2->GetStreamId(), TestId());
  EXPECT_EQ(Bytes(*v2), V2Wire(Chunk(2, sc) + Chunk(3, fr) + Chunk(1, pl)));
  EXPECT_VIEWS_INSIDE(v2);
  v2->trace_enabled = true;
  v2->Finalize(true);  // a trace chunk that must not travel back
  bool parsed = false;
  FramePtr received = Read(Bytes(*v2), &parsed);
  ASSERT_TRUE(parsed);
  // The converted frame has no points, so this one list comes from the empty trace chunk that
  // Finalize appended.
  ASSERT_EQ(received->received_traces.size(), 1u);

  for (auto format : {RpcFrame::FORMAT_LEGACY, RpcFrame::FORMAT_TENTATIVE}) {
    FramePtr back = RpcFrame::Allocate(format);
    ASSERT_TRUE(back->ParseFrom(received));
    EXPECT_TRUE(back->received_traces.empty());
    EXPECT_EQ(back->GetStreamId(), TestId());
    FramePtr expected = Write(format, sc, fr, pl);
    // Comparing with a frame written directly in the old layout covers the header sizes and shows
    // that no trace bytes were left behind the payload.
    EXPECT_EQ(Bytes(*back), Bytes(*expected));
    EXPECT_VIEWS_INSIDE(back);
  }
}

TEST(RpcFrameTest, ParseFromRefusesPartsTheLayoutCannotHold) {
  const struct {
    // The first and last rows are one past what the 8-bit and 16-bit fields hold. Cut to the
    // field, 256 and 65536 would become 0 and 300 would become 44, giving a frame that looks valid
    // but has its borders in the wrong places.
    size_t sc, fr;
  } cases[] = {{256, 0}, {300, 10}, {0, 65536}};
  for (const auto& c : cases) {
    FramePtr v2 = Write(RpcFrame::FORMAT_VERSION2, std::string(c.sc, 's'), std::string(c.fr, 'f'), "pl");
    for (auto format : {RpcFrame::FORMAT_LEGACY, RpcFrame::FORMAT_TENTATIVE}) {
      FramePtr target = RpcFrame::Allocate(format);
      EXPECT_FALSE(target->ParseFrom(v2)) << c.sc << " " << c.fr;
      // The refusal comes before anything is stored: the target has no bytes and its header sizes
      // are still zero, not cut values.
      EXPECT_EQ(target->size(), 0u);
      EXPECT_EQ(target->header_legacy.stream_control_size, 0);
      EXPECT_EQ(target->header_legacy.frame_size, 0);
      EXPECT_VIEWS_INSIDE(target);
    }
  }
  FramePtr undefined = RpcFrame::Allocate(RpcFrame::FORMAT_UNDEFINED);
  // Parts that would fit the older layouts are refused as well, because an undefined target has no
  // layout to put them in.
  EXPECT_FALSE(undefined->ParseFrom(Write(RpcFrame::FORMAT_LEGACY, "a", "b", "c")));
  EXPECT_EQ(undefined->size(), 0u);
}

TEST(RpcFrameTest, ReplaceChunkLegacy) {
  for (auto format : {RpcFrame::FORMAT_LEGACY, RpcFrame::FORMAT_TENTATIVE}) {
    // The part being replaced is six bytes long. New data may be as long or shorter, down to
    // nothing, while "TOOLONG" is one byte over and must be refused, since a replacement does not
    // grow the frame.
    const struct {
      std::string data;
      bool ok;
    } cases[] = {{"ABCDEF", true}, {"XY", true}, {"", true}, {"TOOLONG", false}};
    for (const auto& c : cases) {
      FramePtr frame = Write(format, "abcdef", "frame", "payload");
      const std::string before = Bytes(*frame);
      std::vector<uint8_t> data(c.data.begin(), c.data.end());
      EXPECT_EQ(frame->ReplaceChunk(ChunkHeader::CHUNK_STREAM_CONTROL, array_view<uint8_t>(data)), c.ok);
      if (c.ok) {
        // The result must equal a frame written with the new data from the start. That holds only
        // if the header's size field is rewritten and the later parts move down to close the gap.
        EXPECT_EQ(Bytes(*frame), Bytes(*Write(format, c.data, "frame", "payload")));
        EXPECT_EQ(Bytes(frame->payload_view), "payload");
        EXPECT_EQ(Bytes(frame->frame_view), "frame");
      } else {
        // A refused replacement must leave the bytes as they were, so the length has to be checked
        // before the first byte is written.
        EXPECT_EQ(Bytes(*frame), before);
      }
      EXPECT_VIEWS_INSIDE(frame);
    }
    FramePtr frame = Write(format, "abc", "frame", "payload");
    const std::string before = Bytes(*frame);
    std::vector<uint8_t> data = {'x'};
    // In the older layouts only the stream control can be replaced. One byte would fit into both
    // of these parts, so the refusal is about the type and not the length.
    EXPECT_FALSE(frame->ReplaceChunk(ChunkHeader::CHUNK_FRAME, array_view<uint8_t>(data)));
    EXPECT_FALSE(frame->ReplaceChunk(ChunkHeader::CHUNK_PAYLOAD, array_view<uint8_t>(data)));
    EXPECT_EQ(Bytes(*frame), before);
  }
  FramePtr undefined = RpcFrame::Allocate(RpcFrame::FORMAT_UNDEFINED);
  EXPECT_FALSE(undefined->ReplaceChunk(ChunkHeader::CHUNK_STREAM_CONTROL, array_view<uint8_t>()));
}

TEST(RpcFrameTest, ReplaceChunkVersion2KeepsFollowingChunks) {
  ostrim::kova::rpc::TracesMsg hop;
  auto* p = hop.add_trace();
  p->mutable_timestamp()->set_seconds(7);
  p->set_point(2008);
  const std::string trace = hop.SerializeAsString();
  const struct {
    std::string data;
    bool ok;
  } cases[] = {{"ABCDEF", true}, {"XY", true}, {"", true}, {"TOOLONG", false}};
  for (const auto& c : cases) {
    bool parsed = false;
    // The frame is read rather than written so that it holds received trace lists, and the trace
    // chunk stands last so that a shorter stream control makes it move.
    FramePtr frame = Read(V2Wire(Chunk(2, "abcdef") + Chunk(3, "frame") + Chunk(1, "payload") + Chunk(4, trace)), &parsed);
    ASSERT_TRUE(parsed);
    const std::string before = Bytes(*frame);
    std::vector<uint8_t> data(c.data.begin(), c.data.end());
    EXPECT_EQ(frame->ReplaceChunk(ChunkHeader::CHUNK_STREAM_CONTROL, array_view<uint8_t>(data)), c.ok);
    if (c.ok) {
      // V2Wire works out the total afresh, so this also checks that the frame lowered its total
      // size: going from "abcdef" to "XY" takes four bytes off the body.
      EXPECT_EQ(Bytes(*frame), V2Wire(Chunk(2, c.data) + Chunk(3, "frame") + Chunk(1, "payload") + Chunk(4, trace)));
      EXPECT_EQ(Bytes(frame->payload_view), "payload");
      EXPECT_EQ(Bytes(frame->frame_view), "frame");
      EXPECT_EQ(Bytes(frame->stream_control_view), c.data);
      ASSERT_EQ(frame->received_traces.size(), 1u);  // parsed again, not doubled
      EXPECT_EQ(frame->received_traces[0].trace(0).point(), 2008u);
    } else {
      EXPECT_EQ(Bytes(*frame), before);
    }
    EXPECT_VIEWS_INSIDE(frame);
  }
  // A chunk in the middle, and a type that is not there.
  FramePtr frame = Write(RpcFrame::FORMAT_VERSION2, "sc", "frame", "payload");
  // A single byte in place of "frame" moves the payload chunk down by four while the stream
  // control chunk before it stays put.
  std::vector<uint8_t> data = {'F'};
  EXPECT_TRUE(frame->ReplaceChunk(ChunkHeader::CHUNK_FRAME, array_view<uint8_t>(data)));
  EXPECT_EQ(Bytes(*frame), V2Wire(Chunk(2, "sc") + Chunk(3, "F") + Chunk(1, "payload")));
  const std::string before = Bytes(*frame);
  // A version 2 frame without a chunk of that type reports success and stays as it is, so true
  // does not prove that something was replaced.
  EXPECT_TRUE(frame->ReplaceChunk(ChunkHeader::CHUNK_TRACE, array_view<uint8_t>(data)));
  EXPECT_EQ(Bytes(*frame), before);
  // Data taken from the frame's own buffer.
  EXPECT_TRUE(frame->ReplaceChunk(ChunkHeader::CHUNK_STREAM_CONTROL,
                                  array_view<uint8_t>(frame->payload_view.data() + 1, 2)));
  // Bytes 1 and 2 of "payload" are "ay". They are as long as the "sc" they replace, so no chunk
  // moves, and the payload they came from must still be whole.
  EXPECT_EQ(Bytes(*frame), V2Wire(Chunk(2, "ay") + Chunk(3, "F") + Chunk(1, "payload")));
  EXPECT_VIEWS_INSIDE(frame);
}

TEST(RpcFrameTest, FinalizeOnEachFormat) {
  LogCapture capture;
  for (auto format : {RpcFrame::FORMAT_TENTATIVE, RpcFrame::FORMAT_LEGACY}) {
    FramePtr frame = Write(format, "s", "f", "p");
    frame->trace_enabled = true;
    frame->Trace(RpcFrame::TRACE_WRITE);
    const std::string before = Bytes(*frame);
    // The older layouts have no place for a trace chunk, so the call logs and leaves the bytes
    // alone even though a point was recorded.
    frame->Finalize(true);
    EXPECT_EQ(Bytes(*frame), before);
    EXPECT_TRUE(capture.FindText("finalization skipped (format " + std::to_string(format) + ")"));
  }
  EXPECT_EQ(capture.FindText("finalization skipped")->level, log_level::kInfo);

  FramePtr untraced = Write(RpcFrame::FORMAT_VERSION2, "s", "f", "p");
  const std::string before = Bytes(*untraced);
  // With false no chunk is added at all, whereas true adds at least the eight bytes of an empty
  // one.
  untraced->Finalize(false);
  EXPECT_EQ(Bytes(*untraced), before);

  // No recorded point: an empty trace chunk all the same.
  FramePtr empty = Write(RpcFrame::FORMAT_VERSION2, "s", "f", "p");
  empty->Finalize(true);
  EXPECT_EQ(Bytes(*empty), V2Wire(Chunk(2, "s") + Chunk(3, "f") + Chunk(1, "p") + Chunk(4, "")));
  EXPECT_VIEWS_INSIDE(empty);

  // Ten points fit the room kept behind the body.
  FramePtr traced = Write(RpcFrame::FORMAT_VERSION2, "s", "f", std::string(5000, 'p'));
  traced->trace_enabled = true;
  for (int i = 0; i < 10; ++i) traced->Trace(RpcFrame::TRACE_WRITE);
  // Kept to compare after finalizing: the same address means that the chunk went into the spare
  // room and the buffer was not replaced.
  const uint8_t* base = traced->data();
  traced->Finalize(true);
  EXPECT_EQ(traced->data(), base);
  // The spelling has to match the logged text. If the library's wording changes, this check would
  // go on passing without testing anything, so it must change together with the message.
  EXPECT_FALSE(capture.FindText("Reallocaton on trace append"));
  EXPECT_VIEWS_INSIDE(traced);
  bool parsed = false;
  FramePtr back = Read(Bytes(*traced), &parsed);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(back->received_traces.size(), 1u);
  EXPECT_EQ(back->received_traces[0].SerializeAsString(), traced->traces.SerializeAsString());
  EXPECT_EQ(Bytes(back->payload_view), std::string(5000, 'p'));
}

TEST(RpcFrameTest, FinalizeReallocatesOnlyPastTheRoomAndKeepsViewsValid) {
  LogCapture capture;
  FramePtr frame = Write(RpcFrame::FORMAT_VERSION2, "s", "f", "p");
  frame->trace_enabled = true;
  for (int i = 0; i < 40; ++i) frame->Trace(RpcFrame::TRACE_WRITE);  // well over the room
  frame->Finalize(true);
  EXPECT_TRUE(capture.FindText("Reallocaton on trace append, check maximum trace size estimation (old "));
  // The buffer may have moved when the chunk was appended, so views still pointing into the old
  // one would be caught here.
  EXPECT_VIEWS_INSIDE(frame);
  EXPECT_EQ(Bytes(frame->payload_view), "p");
  bool parsed = false;
  FramePtr back = Read(Bytes(*frame), &parsed);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(back->received_traces[0].trace_size(), 40);
  // Confirms what the test rests on. If kTraceRoom grew beyond the size of 40 points, the buffer
  // would not have to grow and the test would miss its case.
  EXPECT_GT(back->received_traces[0].ByteSizeLong(), RpcFrame::kTraceRoom);
}

// Received lists past the few a frame keeps inline: all kept, in wire order, printed in that
// order, and parsed again in place (not doubled, not stale) when a chunk is replaced.
TEST(RpcFrameTest, ManyReceivedTraceListsKeepWireOrder) {
  for (size_t lists : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{9}, RpcFrame::kMaxChunks - 3}) {
    std::string body = Chunk(2, "stream control") + Chunk(3, "F") + Chunk(1, "P");
    std::string expected_text;
    for (size_t i = 0; i < lists; ++i) {
      ostrim::kova::rpc::TracesMsg hop;
      // List i gets i % 3 + 1 points, so neighbouring lists differ in length as well as in time.
      // List 4, for example, has two points at 104 seconds with 0 and 1 nanoseconds, which print
      // as "~104.000000000 c++:forward~104.000000001 c++:write".
      for (size_t j = 0; j <= i % 3; ++j) {
        auto* p = hop.add_trace();
        p->mutable_timestamp()->set_seconds(static_cast<int64_t>(100 + i));
        p->mutable_timestamp()->set_nanos(static_cast<int32_t>(j));
        p->set_point(j == 0 ? 2009 : 2008);
        expected_text += "~" + std::to_string(100 + i) + ".00000000" + std::to_string(j) +
                         (j == 0 ? " c++:forward" : " c++:write");
      }
      body += Chunk(4, hop.SerializeAsString());
    }
    LogCapture capture;
    // The RpcTrace line looked for below comes out of the read itself, since this test does not
    // call PrintTraceInfo.
    ScopedLogLevel level(library_log_level, log_level::kTrace);
    bool parsed = false;
    FramePtr frame = Read(V2Wire(body), &parsed);
    ASSERT_TRUE(parsed) << lists;
    // Run once after reading and again after the replacement. A failed ASSERT in here ends the
    // lambda only, and the test goes on.
    auto check = [&](const char* when) {
      ASSERT_EQ(frame->received_traces.size(), lists) << when << " " << lists;
      size_t i = 0;
      for (const auto& list : frame->received_traces) {
        ASSERT_EQ(list.trace_size(), static_cast<int>(i % 3 + 1)) << when << " " << lists << " list " << i;
        EXPECT_EQ(list.trace(0).timestamp().seconds(), static_cast<int64_t>(100 + i)) << when << " " << i;
        // Going through the lists in a loop and by index must reach the same objects, also once
        // there are more of them than the frame keeps inline.
        EXPECT_EQ(&frame->received_traces[i], &list);
        ++i;
      }
      EXPECT_EQ(frame->chunks.size(), 3 + lists) << when;
      EXPECT_VIEWS_INSIDE(frame);
    };
    check("read");
    const auto line = capture.FindText("RpcTrace ");
    // With no received list and no local point there is nothing to print, so not even an empty
    // line may appear.
    if (lists == 0) {
      EXPECT_FALSE(line);
    } else {
      ASSERT_TRUE(line) << lists;
      EXPECT_EQ(line->text, "RpcTrace " + boost::uuids::to_string(TestId()) + ":" + expected_text);
    }
    // Going from the 14 bytes of "stream control" to 2 moves all the later chunks down by 12, so
    // the trace lists have to be parsed again from their new places.
    std::vector<uint8_t> shorter = {'s', 'c'};
    ASSERT_TRUE(frame->ReplaceChunk(ChunkHeader::CHUNK_STREAM_CONTROL, array_view<uint8_t>(shorter)));
    check("replaced");
    EXPECT_EQ(Bytes(frame->stream_control_view), "sc");
  }
}

// Points past the room the frame keeps for them, and points recorded on two threads as a sent
// frame's are (made on one, written on another): every point kept in order and sent.
TEST(RpcFrameTest, TracePointsPastTheInlineRoomAndFromTwoThreads) {
  FramePtr frame = Write(RpcFrame::FORMAT_VERSION2, "s", "f", "p");
  frame->trace_enabled = true;
  for (int i = 0; i < 12; ++i) frame->Trace(RpcFrame::TRACE_SERIALIZE);
  std::thread other([&frame] {
    for (int i = 0; i < 12; ++i) frame->Trace(RpcFrame::TRACE_WRITE);
  });
  // Joining before the next points are recorded keeps the two threads from touching the frame at
  // the same time and fixes the order that the checks below expect.
  other.join();
  for (int i = 0; i < 12; ++i) frame->Trace(RpcFrame::TRACE_PUSH);
  ASSERT_EQ(frame->traces.trace_size(), 36);
  frame->Finalize(true);
  EXPECT_VIEWS_INSIDE(frame);
  bool parsed = false;
  FramePtr back = Read(Bytes(*frame), &parsed);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(back->received_traces.size(), 1u);
  const auto& list = back->received_traces[0];
  ASSERT_EQ(list.trace_size(), 36);
  int64_t previous = 0;
  for (int i = 0; i < 36; ++i) {
    // The three codes are serialize, write and push in the order they were recorded. They do not
    // rise in that order, so a list sorted by code would fail.
    const uint32_t expected = i < 12 ? 2003u : i < 24 ? 2008u : 2005u;
    EXPECT_EQ(list.trace(i).point(), expected) << i;
    const int64_t at = list.trace(i).timestamp().seconds() * 1000000000LL + list.trace(i).timestamp().nanos();
    // Equal times are allowed, because neighbouring points can fall on the same clock reading.
    EXPECT_GE(at, previous) << i;
    previous = at;
  }
  EXPECT_EQ(list.SerializeAsString(), frame->traces.SerializeAsString());
}

TEST(RpcFrameTest, FinalizeLeavesOutATraceChunkPastTheLimit) {
  LogCapture capture;
  // 3 chunk headers + payload = exactly the limit minus 4 bytes: no room for an 8-byte chunk.
  const size_t payload = RpcFrame::kMaxBodySize - 4 - 3 * 8;
  FramePtr frame = RpcFrame::Allocate(RpcFrame::FORMAT_VERSION2);
  frame->AddChunkDescriptor(ChunkHeader::CHUNK_STREAM_CONTROL, 0);
  frame->AddChunkDescriptor(ChunkHeader::CHUNK_FRAME, 0);
  frame->AddChunkDescriptor(ChunkHeader::CHUNK_PAYLOAD, payload);
  // The payload is never filled in, because this test looks only at sizes.
  frame->AlignWithChunkDescriptors();
  const size_t before = frame->size();
  frame->Finalize(true);
  // An untouched size and chunk count show that the trace chunk was left out as a whole, header
  // included.
  EXPECT_EQ(frame->size(), before);
  EXPECT_EQ(frame->chunks.size(), 3u);
  // The logged size is what the body would have been: the limit minus 4, plus the 8 bytes of an
  // empty trace chunk, is 67108864 + 4 = 67108868.
  auto line = capture.FindText("RpcFrame::Finalize payload is too big in message with size 67108868)");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, log_level::kWarning);
  // Four bytes less of payload and it fits exactly.
  FramePtr fits = RpcFrame::Allocate(RpcFrame::FORMAT_VERSION2);
  fits->AddChunkDescriptor(ChunkHeader::CHUNK_STREAM_CONTROL, 0);
  fits->AddChunkDescriptor(ChunkHeader::CHUNK_FRAME, 0);
  fits->AddChunkDescriptor(ChunkHeader::CHUNK_PAYLOAD, payload - 4);
  fits->AlignWithChunkDescriptors();
  fits->Finalize(true);
  // The body now ends 8 bytes below the limit, and the empty trace chunk fills it exactly.
  // Reaching the limit is allowed, as it is on the reading side.
  EXPECT_EQ(fits->header.total_size, RpcFrame::kMaxBodySize);
  EXPECT_EQ(fits->chunks.size(), 4u);
}

TEST(RpcFrameTest, TraceRecordsOnlyWhenEnabled) {
  FramePtr frame = RpcFrame::Allocate(RpcFrame::FORMAT_VERSION2);
  // Called before tracing is switched on, so it must leave both the list and the last time
  // untouched.
  frame->Trace(RpcFrame::TRACE_ALLOCATE_ON_SEND);
  EXPECT_EQ(frame->traces.trace_size(), 0);
  EXPECT_EQ(frame->last_trace_time, 0);
  frame->trace_enabled = true;
  const int64_t before = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count();
  frame->Trace(RpcFrame::TRACE_ALLOCATE_ON_SEND);
  ASSERT_EQ(frame->traces.trace_size(), 1);
  const auto& point = frame->traces.trace(0);
  EXPECT_EQ(point.point(), 2002u);
  // The timestamp and last_trace_time must be the same instant, so the clock has to be read once
  // and split. Two readings could differ by some nanoseconds.
  EXPECT_EQ(point.timestamp().seconds() * 1000000000LL + point.timestamp().nanos(), frame->last_trace_time);
  EXPECT_GE(frame->last_trace_time, before);
  EXPECT_LT(point.timestamp().nanos(), 1000000000);
}

// Splits nanoseconds into whole seconds and a remainder, so 5000000001 becomes 5 s and 1 ns. The
// time must not be negative, or the remainder would be negative too.
void AddPoint(ostrim::kova::rpc::TracesMsg* list, int64_t ns) {
  auto* p = list->add_trace();
  p->mutable_timestamp()->set_seconds(ns / 1000000000LL);
  p->mutable_timestamp()->set_nanos(static_cast<int32_t>(ns % 1000000000LL));
  p->set_point(2008);
}

TEST(RpcFrameTest, IsDelayedTruthTable) {
  const int64_t s = 1000000000LL;
  const int64_t now = 1700000000LL * s;
  // The rows use fixed times counted back from `now`, so the result does not depend on the clock
  // or on how long the test runs.
  struct Case {
    const char* what;
    std::vector<int64_t> local;                  // points; the last one is last_trace_time
    std::vector<std::vector<int64_t>> received;  // received lists
    int threshold;
    bool expected;
  };
  // The rows pin down what the last local time is compared with: the last point of the last
  // received list if there is one local point, the first of two, the middle of three, and nothing
  // for none or four. An empty last list does not fall back to an earlier one. The age is cut to
  // whole seconds and may equal the threshold, so 5 s less 1 ns counts as 4 and misses 5.
  const Case cases[] = {
      {"no local point", {}, {{now - 10 * s}}, 1, false},
      {"one local, nothing received", {now}, {}, 0, false},
      {"one local, last received list empty", {now}, {{now - 10 * s}, {}}, 1, false},
      {"one local vs last received point, reached", {now}, {{now - 99 * s}, {now - 20 * s, now - 5 * s}}, 5, true},
      {"one local vs last received point, short", {now}, {{now - 5 * s}}, 6, false},
      {"whole seconds, truncated", {now}, {{now - 5 * s + 1}}, 5, false},
      {"two local: the first", {now - 3 * s, now}, {}, 3, true},
      {"two local: the first, short", {now - 3 * s, now}, {}, 4, false},
      {"three local: the middle one", {now - 9 * s, now - 2 * s, now}, {}, 3, false},
      {"three local: the middle one reached", {now - 9 * s, now - 2 * s, now}, {}, 2, true},
      {"four local", {now - 9 * s, now - 8 * s, now - 7 * s, now}, {}, 0, false},
      {"zero threshold", {now - 1, now}, {}, 0, true},
  };
  for (const auto& c : cases) {
    FramePtr frame = RpcFrame::Allocate(RpcFrame::FORMAT_VERSION2);
    for (int64_t t : c.local) AddPoint(&frame->traces, t);
    // AddPoint goes around Trace, which normally keeps this time up to date, so it has to be set
    // here to match the last point.
    frame->last_trace_time = c.local.empty() ? 0 : c.local.back();
    for (const auto& list : c.received) {
      frame->received_traces.emplace_back();
      for (int64_t t : list) AddPoint(&frame->received_traces.back(), t);
    }
    EXPECT_EQ(frame->IsDelayed(std::chrono::seconds(c.threshold)), c.expected) << c.what;
  }
}

// Received points are a peer's numbers: a time 64 bits of nanoseconds cannot hold is absent,
// never an overflow (and so never "delayed").
TEST(RpcFrameTest, IsDelayedTreatsUnrepresentablePeerTimesAsAbsent) {
  const int64_t now = 1700000000LL * 1000000000LL;
  // This is 9223372035, one second less than the division gives, so that adding any nanosecond
  // part below one second still fits into 64 bits.
  const int64_t max_seconds = INT64_MAX / 1000000000LL - 1;
  // The rows with bad nanoseconds take a second that is 10 s old, which alone would count as
  // delayed. Their false therefore shows that the whole time is ignored and not just its
  // nanoseconds. The epoch row shows that zero is a real, very old time and does not mean absent.
  const struct {
    const char* what;
    int64_t seconds;
    int32_t nanos;
    bool expected;  // threshold 1 s
  } cases[] = {
      {"ordinary, 10 s old", 1700000000LL - 10, 0, true},
      {"epoch", 0, 0, true},
      {"largest representable (in the future)", max_seconds, 999999999, false},
      {"seconds INT64_MAX", INT64_MAX, 0, false},
      {"seconds INT64_MIN", INT64_MIN, 0, false},
      {"one past the largest", max_seconds + 1, 0, false},
      {"negative seconds", -1, 0, false},
      {"negative nanos", 1700000000LL - 10, -1, false},
      {"nanos past one second", 1700000000LL - 10, 1000000000, false},
      {"nanos INT32_MIN", 1700000000LL - 10, INT32_MIN, false},
  };
  for (const auto& c : cases) {
    FramePtr frame = RpcFrame::Allocate(RpcFrame::FORMAT_VERSION2);
    AddPoint(&frame->traces, now);
    frame->last_trace_time = now;
    frame->received_traces.emplace_back();
    // Filled field by field because AddPoint can only produce times that are already well formed.
    auto* p = frame->received_traces.back().add_trace();
    p->mutable_timestamp()->set_seconds(c.seconds);
    p->mutable_timestamp()->set_nanos(c.nanos);
    p->set_point(2009);
    EXPECT_EQ(frame->IsDelayed(std::chrono::seconds(1)), c.expected) << c.what;
  }
}

TEST(RpcFrameTest, Texts) {
  // The index is the enum's value, and 0 and 5 lie just outside the valid range of 1 to 4.
  const char* const formats[] = {"<RpcFrame::FrameFormat::INVALID>", "undefined", "tentative", "legacy",
                                 "version 2", "<RpcFrame::FrameFormat::INVALID>"};
  for (int f = 0; f <= 5; ++f) {
    EXPECT_STREQ(RpcFrame::FrameFormatToCStr(static_cast<RpcFrame::FrameFormat>(f)), formats[f]);
  }
  EXPECT_EQ(RpcFrame::ConvertVersionToFrameFormat(0), RpcFrame::FORMAT_LEGACY);
  // Tentative frames can carry version 1 too, but the number alone leads to version 2; telling the
  // two apart takes the high bit of the first header byte.
  EXPECT_EQ(RpcFrame::ConvertVersionToFrameFormat(1), RpcFrame::FORMAT_VERSION2);
  EXPECT_EQ(RpcFrame::ConvertVersionToFrameFormat(2), RpcFrame::FORMAT_UNDEFINED);
  EXPECT_EQ(RpcFrame::ConvertVersionToFrameFormat(0xffffffffu), RpcFrame::FORMAT_UNDEFINED);

  // 2000 and 2011 are the neighbours of the known c++ codes 2001 to 2010, so an off-by-one at
  // either end of the range would show.
  const struct {
    int point;
    const char* text;
  } points[] = {{1001, "java:allocate on send"}, {2001, "c++:allocate on receive"}, {2002, "c++:allocate on send"},
                {2003, "c++:serialize"},         {2004, "c++:deserialize"},         {2005, "c++:push"},
                {2006, "c++:pop"},               {2007, "c++:dispatch"},            {2008, "c++:write"},
                {2009, "c++:forward"},           {2010, "c++:parse"},               {2000, "unknown trace point"},
                {2011, "unknown trace point"},   {0, "unknown trace point"}};
  for (const auto& p : points) {
    EXPECT_STREQ(RpcFrame::TracePointToCStr(static_cast<RpcFrame::TracePoint>(p.point)), p.text) << p.point;
  }
  const char* const types[] = {"UNKNOWN", "Payload", "Stream control", "Frame", "Trace", "Flow control", "UNKNOWN"};
  for (uint32_t t = 0; t <= 6; ++t) EXPECT_STREQ(RpcFrame::PayloadHeader::PayloadTypeToCStr(t), types[t]);

  RpcFrame::HeaderLegacy legacy;
  // The low four bits are the version, 1, and the rest, 8, prints as two hex digits. The size
  // fields below hold their largest values to show that they print as unsigned numbers.
  legacy.version_flags = 0x81;
  legacy.stream_control_size = 255;
  legacy.frame_size = 65535;
  legacy.payload_size = 4294967295u;
  legacy.stream_id = TestId();
  EXPECT_EQ(legacy.ToString(),
            "{version: 1, flags: 08, stream_control_size: 255, frame_size: 65535, payload_size: 4294967295, "
            "stream_id: a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf}");
  RpcFrame::Header v2;
  // The low four bits are again the version, and the remaining bits print as four hex digits:
  // 0xabcd1 gives version 1 and flags ABCD.
  v2.version_flags = 0xabcd1;
  v2.total_size = 17;
  EXPECT_EQ(v2.ToString(), "{version: 1, flags: ABCD, total size: 17, stream_id: 00000000-0000-0000-0000-000000000000}");
  RpcFrame::PayloadHeader chunk;
  chunk.type = 2;
  chunk.size = 9;
  EXPECT_EQ(chunk.ToString(), "{type: Stream control(2), size: 9}");

  FramePtr frame = Write(RpcFrame::FORMAT_VERSION2, "s", "", "pp");
  // The total of 27 is the three chunks with their headers: 9 for "s", 8 for the empty frame part
  // and 10 for "pp".
  EXPECT_EQ(frame->ToString(),
            "{version: 1, flags: 0000, total size: 27, stream_id: a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf} "
            "{type: Stream control(2), size: 1} {type: Frame(3), size: 0} {type: Payload(1), size: 2}");
  EXPECT_EQ(Write(RpcFrame::FORMAT_LEGACY, "s", "", "pp")->ToString(),
            "{version: 0, flags: 00, stream_control_size: 1, frame_size: 0, payload_size: 2, "
            "stream_id: a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf}");
  EXPECT_EQ(RpcFrame::Allocate(RpcFrame::FORMAT_UNDEFINED)->ToString(), "frame format undefined");
  // Zero is not one of the formats, and it gives an empty text instead of the message that the
  // undefined format gets.
  EXPECT_EQ(RpcFrame::Allocate(static_cast<RpcFrame::FrameFormat>(0))->ToString(), "");
}

TEST(RpcFrameTest, AllocateIsEmptyAndLogs) {
  LogCapture capture;
  ScopedLogLevel level(library_log_level, log_level::kTrace);
  FramePtr frame = RpcFrame::Allocate(RpcFrame::FORMAT_LEGACY);
  // Allocating sets up the object without laying out any bytes; even the header view stays empty
  // until the frame is aligned or prepared for reading.
  EXPECT_EQ(frame->size(), 0u);
  EXPECT_FALSE(frame->too_big);
  EXPECT_FALSE(frame->trace_enabled);
  EXPECT_EQ(frame->last_trace_time, 0);
  EXPECT_TRUE(frame->chunks.empty());
  EXPECT_TRUE(frame->header_view.empty());
  EXPECT_EQ(frame->GetStreamId(), boost::uuids::uuid());
  auto line = capture.FindText(" RpcFrame allocate legacy");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, log_level::kTrace);
  EXPECT_EQ(line->component, "kova-rpc");
  // The id reaches only the layout's own header.
  FramePtr undefined = RpcFrame::Allocate(RpcFrame::FORMAT_UNDEFINED);
  undefined->SetStreamId(TestId());
  EXPECT_EQ(undefined->GetStreamId(), boost::uuids::uuid());
}

}  // namespace
}  // namespace rpc
}  // namespace kova
