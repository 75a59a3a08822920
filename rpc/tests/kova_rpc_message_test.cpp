/*
 * Checks how KovaRpcMessage turns into an RpcFrame and back in the tentative, legacy and version-2
 * formats. Most tests serialize a message, copy the frame's bytes into a fresh frame the way a
 * socket read would fill it, deserialize that and compare. Others probe the size limits from both
 * sides, the shortening of an overlong close reason, parts that do not parse, field presence and
 * the priority mappings. Expected log lines are caught by a LogCapture, which has to exist before
 * the call that logs them.
 */
#include "rpc/kova_rpc_message.h"

#include <climits>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "rpc/channel_priority.h"
#include "rpc/log.h"
#include "testing/log_capture.h"
#include "testing/rpc/frame_invariants.h"

namespace kova {
namespace rpc {
namespace {

using kova::testing::FrameViewViolation;
using kova::testing::LogCapture;
using FramePtr = boost::intrusive_ptr<RpcFrame>;

// The formats that can be serialized. FORMAT_UNDEFINED is left out because Serialize refuses it;
// Receive uses it for a frame whose header has not been read yet.
const RpcFrame::FrameFormat kFormats[] = {RpcFrame::FORMAT_TENTATIVE, RpcFrame::FORMAT_LEGACY,
                                          RpcFrame::FORMAT_VERSION2};

// Byte i becomes 0x10 * i + i, so byte 3 is 0x33 and byte 15 is 0xff. Printed, that is the id
// 00112233-4455-6677-8899-aabbccddeeff which PartLimitsAtTheBoundary expects in its log line.
boost::uuids::uuid TestId() {
  boost::uuids::uuid id;
  for (int i = 0; i < 16; ++i) id.data[i] = static_cast<uint8_t>(0x10 * (i % 16) + i);
  return id;
}

boost::intrusive_ptr<SharedBuffer> Buffer(const std::string& text) {
  return boost::intrusive_ptr<SharedBuffer>(
      new SharedBuffer(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

boost::intrusive_ptr<SharedBuffer> Buffer(size_t size, char fill) { return Buffer(std::string(size, fill)); }

std::string Text(const cbyte_array_view& v) { return std::string(reinterpret_cast<const char*>(v.data()), v.size()); }

// The frame's bytes as a fresh frame filled by a socket read.
FramePtr Receive(const FramePtr& sent) {
  // The steps follow the order of a real read: the 24 header bytes must be in place before
  // PrepareToReadBody, which works out the size of body_view from them, and the body must be
  // complete before ParseBody. The checks are EXPECT rather than ASSERT because a function that
  // returns a value cannot use gtest's fatal assertions.
  FramePtr frame = RpcFrame::Allocate(RpcFrame::FORMAT_UNDEFINED);
  frame->PrepareToReadHeader();
  std::memcpy(frame->header_view.data(), sent->data(), 24);
  EXPECT_TRUE(frame->PrepareToReadBody());
  EXPECT_FALSE(frame->too_big);
  // memcpy must not be given an invalid pointer even for zero bytes, so an empty body is not
  // copied.
  if (!frame->body_view.empty()) std::memcpy(frame->body_view.data(), sent->data() + 24, frame->body_view.size());
  EXPECT_TRUE(frame->ParseBody());
  EXPECT_EQ(FrameViewViolation(*frame), "");
  return frame;
}

// A refused serialization is recorded as a failure and gives back a default message, so the
// caller's comparisons fail instead of the test dereferencing a null frame.
KovaRpcMessage RoundTrip(const KovaRpcMessage& message, RpcFrame::FrameFormat format) {
  FramePtr frame = message.Serialize(format);
  EXPECT_TRUE(frame);
  KovaRpcMessage back;
  if (!frame) return back;
  EXPECT_EQ(FrameViewViolation(*frame), "");
  frame->Finalize(true);
  EXPECT_TRUE(back.Deserialize(Receive(frame)));
  return back;
}

// Runs every shape through every format, twelve round trips in all. SCOPED_TRACE adds the format
// and the shape to each failure, since the loops share the same assertions.
TEST(KovaRpcMessageTest, RoundTripsInEveryFormat) {
  struct Shape {
    const char* what;
    bool payload, headers, settings, windows;
  };
  const Shape shapes[] = {{"empty", false, false, false, false},
                          {"payload", true, false, false, false},
                          {"headers", false, true, false, false},
                          {"everything", true, true, true, true}};
  for (auto format : kFormats) {
    for (const auto& shape : shapes) {
      SCOPED_TRACE(std::string(RpcFrame::FrameFormatToCStr(format)) + " " + shape.what);
      KovaRpcMessage message;
      message.set_stream_id(TestId());
      message.mutable_stream_control()->set_service("svc.Echo");
      message.mutable_stream_control()->set_open_stream(true);
      message.set_priority(RPC_STREAM_PRIORITY_HIGH);
      message.set_call_id(9);
      message.set_method_name("Echo");
      if (shape.payload) message.set_payload(Buffer("payload bytes"));
      if (shape.headers) {
        auto* h = message.mutable_header()->add_header();
        h->set_key("k");
        h->set_value("v");
        message.mutable_header()->set_context("ctx");
      }
      if (shape.settings) {
        message.mutable_settings()->add_endpoint_ids("ep-1");
        message.mutable_settings()->add_versions(3);
        message.mutable_settings()->set_flow_control(1);
      }
      if (shape.windows) {
        // This offset needs more than 32 bits, so a narrowing anywhere on the way would change it.
        message.set_stream_byte_offset(1ull << 40);
        message.set_connection_byte_offset(12345);
      }
      const KovaRpcMessage back = RoundTrip(message, format);
      EXPECT_EQ(back.stream_id(), TestId());
      // A legacy frame comes back as version 0, the other two formats as version 1.
      EXPECT_EQ(back.version(), format == RpcFrame::FORMAT_LEGACY ? 0u : 1u);
      // The stream control is compared by its encoded bytes because DebugString, compared next,
      // covers only the frame header with the call id, method name, headers and settings.
      EXPECT_EQ(back.stream_control().SerializeAsString(), message.stream_control().SerializeAsString());
      EXPECT_EQ(back.DebugString(false), message.DebugString(false));
      EXPECT_EQ(back.has_payload(), shape.payload);
      // "payload bytes" is 13 characters long. Without a payload both the size and the view must
      // be empty.
      EXPECT_EQ(back.payload_size(), shape.payload ? 13u : 0u);
      EXPECT_EQ(Text(back.get_payload()), shape.payload ? "payload bytes" : "");
      EXPECT_EQ(back.has_settings(), shape.settings);
      EXPECT_EQ(back.has_stream_byte_offset(), shape.windows);
      EXPECT_EQ(back.has_connection_byte_offset(), shape.windows);
      EXPECT_EQ(back.stream_byte_offset(), shape.windows ? 1ull << 40 : 0u);
      EXPECT_EQ(back.connection_byte_offset(), shape.windows ? 12345u : 0u);
      EXPECT_EQ(back.priority(), RPC_STREAM_PRIORITY_HIGH);
      EXPECT_TRUE(back.open_stream());
      EXPECT_EQ(back.service(), "svc.Echo");
      EXPECT_TRUE(back.has_stream_control());
      EXPECT_TRUE(back.has_frame());
    }
  }
}

TEST(KovaRpcMessageTest, ReceivedPayloadStaysInTheFrameAndCopiesShareIt) {
  KovaRpcMessage message;
  message.set_payload(Buffer(100000, 'q'));
  FramePtr received = Receive(message.Serialize(RpcFrame::FORMAT_VERSION2));
  KovaRpcMessage copy;
  {
    KovaRpcMessage original;
    ASSERT_TRUE(original.Deserialize(received));
    const cbyte_array_view payload = original.get_payload();
    // The payload view must lie inside the received frame's own memory, which shows that
    // deserializing did not copy the 100000 bytes. Whoever uses the view therefore depends on the
    // frame staying alive.
    EXPECT_GE(payload.data(), received->data());
    EXPECT_LE(payload.data() + payload.size(), received->data() + received->size());
    EXPECT_EQ(payload.data(), received->payload_view.data());
    // Taken before tracing is switched on, so this copy keeps the flag off, while the one made
    // after it has the flag on. Later changes to the original do not reach an existing copy.
    copy = original;
    original.set_trace_enabled(true);
    KovaRpcMessage traced(original);
    EXPECT_TRUE(traced.trace_enabled());  // a copy copies the trace flag
  }
  // The original has gone out of scope by now, and this drops the test's own reference to the
  // frame, so the payload read next can be valid only if the copy holds a reference too.
  received.reset();  // the copy keeps the frame alive
  EXPECT_EQ(Text(copy.get_payload()), std::string(100000, 'q'));
  EXPECT_FALSE(copy.trace_enabled());
}

// A received message holds its payload in a frame rather than in a buffer given to set_payload,
// and Serialize has to find it there. All nine pairs of incoming and outgoing format are tried, as
// a forwarder may receive in one and send in another.
TEST(KovaRpcMessageTest, ReserialisedReceivedMessageKeepsItsPayload) {
  for (auto in : kFormats) {
    for (auto out : kFormats) {
      KovaRpcMessage message;
      message.set_stream_id(TestId());
      message.set_payload(Buffer("forwarded payload"));
      KovaRpcMessage received;
      ASSERT_TRUE(received.Deserialize(Receive(message.Serialize(in))));
      const KovaRpcMessage again = RoundTrip(received, out);
      EXPECT_TRUE(again.has_payload());
      EXPECT_EQ(Text(again.get_payload()), "forwarded payload");
    }
  }
}

// A stream control of exactly `size` encoded bytes through a destination of the right length.
KovaRpcMessage StreamControlOfSize(size_t size) {
  // Searches downwards from a string that is certainly too long once its tag and length are added.
  // Some sizes cannot be reached, because a protobuf length prefix grows by a byte at 128: with a
  // one-byte tag, 127 characters encode to 129 bytes and 128 characters to 131, so 130 is skipped.
  // Such a size ends in ADD_FAILURE.
  KovaRpcMessage message;
  for (size_t n = size; n > 0; --n) {
    message.set_destination(std::string(n, 'd'));
    if (message.stream_control().ByteSizeLong() == size) return message;
  }
  ADD_FAILURE() << "no destination gives " << size;
  return message;
}

// A frame part of exactly `size` encoded bytes through a header value of the right length.
KovaRpcMessage FrameOfSize(size_t size) {
  // Works like StreamControlOfSize, but the value is nested in a header entry, so the length
  // prefixes of the enclosing messages count towards the size as well.
  KovaRpcMessage message;
  auto* header = message.mutable_header()->add_header();
  for (size_t n = size; n > 0; --n) {
    header->set_value(std::string(n, 'v'));
    if (message.frame_header().ByteSizeLong() == size) return message;
  }
  ADD_FAILURE() << "no header value gives " << size;
  return message;
}

TEST(KovaRpcMessageTest, PartLimitsAtTheBoundary) {
  for (auto format : kFormats) {
    SCOPED_TRACE(RpcFrame::FrameFormatToCStr(format));
    // Created anew for each format, so that a line logged for one format cannot satisfy the check
    // for the next.
    LogCapture capture;
    EXPECT_TRUE(StreamControlOfSize(255).Serialize(format));
    KovaRpcMessage long_destination = StreamControlOfSize(256);
    // The id is set so that the log line can be matched as a whole. The sizes and the version in
    // that line are still zero in all three formats, although the message itself is too large.
    long_destination.set_stream_id(TestId());
    EXPECT_FALSE(long_destination.Serialize(format));
    auto line = capture.FindText("KovaRpcMessage: Stream control size is over maximum (256/255) for {version: 0, "
                                 "flags: 00, stream_control_size: 0, frame_size: 0, payload_size: 0, stream_id: "
                                 "00112233-4455-6677-8899-aabbccddeeff}");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->level, log_level::kWarning);

    // The frame part has its own limit, 65535 bytes against 255 for the stream control, and again
    // the limit itself is accepted and one byte more is refused.
    EXPECT_TRUE(FrameOfSize(65535).Serialize(format));
    EXPECT_FALSE(FrameOfSize(65536).Serialize(format));
    EXPECT_TRUE(capture.FindText("KovaRpcMessage: Frame size is over maximum (65536/65535) for {version: 0"));
  }
}

TEST(KovaRpcMessageTest, PayloadAndBodyLimits) {
  LogCapture capture;
  // The payload limit applies in every format, but in version 2 the body, which also holds the
  // chunk headers and the other parts, has a limit of the same size. A payload of exactly
  // kMaxPayloadSize therefore passes in the first two formats and fails in version 2.
  KovaRpcMessage at_limit;
  at_limit.set_payload(Buffer(KovaRpcMessage::kMaxPayloadSize, 'p'));
  for (auto format : {RpcFrame::FORMAT_TENTATIVE, RpcFrame::FORMAT_LEGACY}) {
    FramePtr frame = at_limit.Serialize(format);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->payload_view.size(), KovaRpcMessage::kMaxPayloadSize);
  }
  // The same payload does not fit a version-2 body with its chunk headers and parts.
  EXPECT_FALSE(at_limit.Serialize(RpcFrame::FORMAT_VERSION2));
  // Three chunk headers of 8 bytes and 4 bytes of frame part are added to the payload: 67108864 +
  // 24 + 4 = 67108892.
  EXPECT_TRUE(capture.FindText("KovaRpcMessage: Body size is over maximum (67108892/67108864) for {version: 0"));

  KovaRpcMessage over;
  over.set_payload(Buffer(KovaRpcMessage::kMaxPayloadSize + 1, 'p'));
  for (auto format : kFormats) EXPECT_FALSE(over.Serialize(format));
  // One line per format: version 2 reports the payload limit here too, not just the body limit.
  EXPECT_EQ(capture.CountText("KovaRpcMessage: Payload size is over maximum (67108865/67108864) for {"), 3u);

  // A version-2 body exactly at the limit is framed.
  KovaRpcMessage body_at_limit;
  body_at_limit.set_payload(Buffer(RpcFrame::kMaxBodySize - 3 * 8 - 4, 'p'));  // 4: rpc control with the flag
  // Guards the 4 used in the payload size above. If the encoded frame header changed its length,
  // the body would no longer be exactly at the limit and the check below would lose its point.
  ASSERT_EQ(body_at_limit.frame_header().ByteSizeLong(), 4u);
  FramePtr frame = body_at_limit.Serialize(RpcFrame::FORMAT_VERSION2);
  ASSERT_TRUE(frame);
  // total_size counts the chunk headers and the parts, but not the 24-byte frame header.
  EXPECT_EQ(frame->header.total_size, RpcFrame::kMaxBodySize);
}

TEST(KovaRpcMessageTest, CloseReasonIsCutOrRemovedToFit) {
  LogCapture capture;
  KovaRpcMessage message;
  message.mutable_stream_control()->set_close_stream(true);
  // With 300 characters the stream control is well past 255 bytes, but a close reason is only
  // informative text and is shortened instead of making the message fail.
  message.mutable_stream_control()->set_close_reason(std::string(300, 'r'));
  for (auto format : kFormats) {
    FramePtr frame = message.Serialize(format);
    ASSERT_TRUE(frame);
    const size_t sc = frame->stream_control_view.size();
    // The cut leaves 253 - R characters, with R the encoded size when the reason is empty: 2 bytes
    // for close_stream and 2 for the reason's tag and length. That gives 249 characters, whose
    // length prefix takes a second byte, so the total is 4 + 249 + 1 = 254 and stays within 255.
    EXPECT_TRUE(sc == 253 || sc == 254) << sc;
    KovaRpcMessage back;
    ASSERT_TRUE(back.Deserialize(Receive(frame)));
    EXPECT_EQ(back.stream_control().close_reason(), std::string(253 - 4, 'r'));  // R = 4
    EXPECT_TRUE(back.close_stream());
  }
  EXPECT_EQ(message.stream_control().close_reason().size(), 300u);  // the message is unchanged
  auto line = capture.FindText("KovaRpcMessage: Close reason truncated from 300 to 249 bytes");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, log_level::kWarning);

  // When even an empty reason does not fit, the reason goes; the rest still fits here...
  KovaRpcMessage removed = StreamControlOfSize(254);
  // The rest already takes 254 bytes and even an empty reason adds 2, making 256, so cutting
  // cannot help. Without the field the 254 bytes fit.
  removed.mutable_stream_control()->set_close_reason("why");
  capture.Clear();
  FramePtr frame = removed.Serialize(RpcFrame::FORMAT_LEGACY);
  ASSERT_TRUE(frame);
  EXPECT_TRUE(capture.FindText("KovaRpcMessage: Close reason removed"));
  KovaRpcMessage back;
  ASSERT_TRUE(back.Deserialize(Receive(frame)));
  EXPECT_FALSE(back.stream_control().has_close_reason());
  // ...and when it does not, the message is refused.
  KovaRpcMessage refused = StreamControlOfSize(256);
  refused.mutable_stream_control()->set_close_reason("why");
  // The previous case logged the same removal line, which would satisfy the check below if it were
  // kept.
  capture.Clear();
  EXPECT_FALSE(refused.Serialize(RpcFrame::FORMAT_VERSION2));
  EXPECT_TRUE(capture.FindText("KovaRpcMessage: Close reason removed"));
  // Removal happens before the size check, which then still finds 256 bytes and refuses the
  // message. Both lines are logged.
  EXPECT_TRUE(capture.FindText("KovaRpcMessage: Stream control size is over maximum (256/255)"));
}

TEST(KovaRpcMessageTest, DeserializeRefusesPartsThatDoNotParse) {
  const struct {
    bool bad_stream_control;
    const char* text;
  } cases[] = {{true, "KovaRpcMessage: Failed to parse StreamControlMsg"},
               {false, "KovaRpcMessage: Failed to parse FrameMsg"}};
  for (const auto& c : cases) {
    // The frame is put together by hand because Serialize would not produce broken parts. The
    // descriptors come first, then AlignWithChunkDescriptors sets up the views, and only then can
    // bytes be written through them.
    FramePtr frame = RpcFrame::Allocate(RpcFrame::FORMAT_VERSION2);
    frame->AddChunkDescriptor(ChunkHeader::CHUNK_STREAM_CONTROL, 3);
    frame->AddChunkDescriptor(ChunkHeader::CHUNK_FRAME, 3);
    frame->AddChunkDescriptor(ChunkHeader::CHUNK_PAYLOAD, 0);
    frame->AlignWithChunkDescriptors();
    // The second byte announces 127 bytes where just one is left.
    const uint8_t garbage[] = {0x0a, 0x7f, 0x01};  // a length past the end
    const uint8_t empty_field[] = {0x10, 0x01, 0x18};  // stream control: open_stream, then a lone tag
    std::memcpy(frame->stream_control_view.data(), c.bad_stream_control ? garbage : empty_field, 3);
    // Cutting the view to two bytes drops the lone tag and leaves a stream control that parses, so
    // the failure has to come from the frame part.
    if (!c.bad_stream_control) frame->stream_control_view = array_view<uint8_t>(frame->stream_control_view.data(), 2);
    std::memcpy(frame->frame_view.data(), garbage, 3);
    LogCapture capture;
    KovaRpcMessage message;
    EXPECT_FALSE(message.Deserialize(frame));
    auto line = capture.FindText(c.text);
    ASSERT_TRUE(line) << c.text;
    EXPECT_EQ(line->level, log_level::kError);
    EXPECT_EQ(line->tag, "errorCode:RPC400");
  }
  KovaRpcMessage message;
  // A null frame is refused with false, not dereferenced.
  EXPECT_FALSE(message.Deserialize(nullptr));
}

TEST(KovaRpcMessageTest, EmptyPartsOfIgnoredChunksDeserialise) {
  FramePtr frame = RpcFrame::Allocate(RpcFrame::FORMAT_VERSION2);
  // Neither chunk type is one the message reads. The frame still passes ParseBody in Receive, and
  // the message comes out with no parts and no payload instead of being refused.
  frame->AddChunkDescriptor(static_cast<ChunkHeader::ChunkType>(5), 2);
  frame->AddChunkDescriptor(static_cast<ChunkHeader::ChunkType>(99), 0);
  frame->AlignWithChunkDescriptors();
  KovaRpcMessage message;
  ASSERT_TRUE(message.Deserialize(Receive(frame)));
  EXPECT_FALSE(message.has_stream_control());
  EXPECT_FALSE(message.has_frame());
  EXPECT_EQ(message.payload_size(), 0u);
  EXPECT_FALSE(message.has_payload());
}

// One message is changed step by step, so the checks depend on their order: each one sees the
// fields that earlier steps set.
TEST(KovaRpcMessageTest, Accessors) {
  KovaRpcMessage message;
  EXPECT_EQ(message.priority(), RPC_STREAM_PRIORITY_LOW);  // absent
  EXPECT_FALSE(message.has_priority());
  message.mutable_stream_control()->set_priority(100);
  EXPECT_EQ(message.priority(), RPC_STREAM_PRIORITY_HIGH);
  message.set_priority(RPC_STREAM_PRIORITY_QUILLON);
  EXPECT_EQ(message.stream_control().priority(), 127);
  EXPECT_EQ(message.priority(), RPC_STREAM_PRIORITY_QUILLON);

  EXPECT_FALSE(message.has_destination());
  message.set_destination("");
  // Presence counts, not content: an empty destination is still a destination.
  EXPECT_TRUE(message.has_destination());

  EXPECT_FALSE(message.has_call_id());
  EXPECT_FALSE(message.has_payload());
  message.set_payload(Buffer("abc"));
  EXPECT_TRUE(message.has_payload());
  EXPECT_TRUE(message.rpc_control().has_has_payload());
  EXPECT_FALSE(message.has_call_id());  // the rpc control exists, the id does not
  // Setting false removes the flag from the rpc control instead of storing false. The flag and the
  // buffer are separate, so has_payload() and payload_size() can disagree until clear_payload()
  // drops the buffer.
  message.set_has_payload(false);
  EXPECT_FALSE(message.has_payload());
  EXPECT_FALSE(message.rpc_control().has_has_payload());
  EXPECT_EQ(message.payload_size(), 3u);  // the buffer stays
  message.clear_payload();
  EXPECT_EQ(message.payload_size(), 0u);

  ostrim::kova::rpc::SettingsMsg settings;
  settings.set_version(2);
  // This overload encodes a protobuf message into the payload. A message with no fields set gives
  // a buffer of size 0 rather than a null pointer, and version 2 alone takes two bytes, a tag and
  // a value.
  message.set_payload(&settings);
  EXPECT_TRUE(message.has_payload());
  EXPECT_EQ(message.payload_size(), settings.ByteSizeLong());
  EXPECT_EQ(serialize(ostrim::kova::rpc::SettingsMsg())->size(), 0u);
  EXPECT_EQ(serialize(settings)->size(), 2u);

  EXPECT_FALSE(message.has_stream_byte_offset());
  message.mutable_stream_control()->mutable_stream_window_update();
  EXPECT_FALSE(message.has_stream_byte_offset());  // the update alone is not enough
  // Zero is a valid offset and must count as present once set, so callers have to test presence
  // and not compare with zero.
  message.set_stream_byte_offset(0);
  EXPECT_TRUE(message.has_stream_byte_offset());
  EXPECT_FALSE(message.has_connection_byte_offset());
  message.set_connection_byte_offset(0);
  EXPECT_TRUE(message.has_connection_byte_offset());

  message.set_cancel_call(true);
  EXPECT_TRUE(message.cancel_call());
  message.mutable_keep_alive_request()->set_id(2);
  EXPECT_TRUE(message.has_keep_alive_request());
  EXPECT_FALSE(message.has_keep_alive_response());

  // The debug text covers the frame header only.
  message.mutable_stream_control()->set_service("not-in-debug-text");
  EXPECT_EQ(message.DebugString(false).find("not-in-debug-text"), std::string::npos);
  EXPECT_NE(message.DebugString(false).find("cancel_call: true"), std::string::npos);
  EXPECT_NE(message.DebugString(true).find('\n'), std::string::npos);
  EXPECT_EQ(message.DebugString(false).find('\n'), std::string::npos);
}

TEST(KovaRpcMessageTest, NewMessageAndTraceFlag) {
  KovaRpcMessage message;
  EXPECT_EQ(message.stream_id(), boost::uuids::uuid());
  EXPECT_EQ(message.version(), 0u);
  EXPECT_FALSE(message.trace_enabled());
  EXPECT_EQ(message.payload_size(), 0u);
  EXPECT_TRUE(message.get_payload().empty());
  EXPECT_FALSE(message.has_stream_control());
  FramePtr quiet = message.Serialize(RpcFrame::FORMAT_VERSION2);
  EXPECT_EQ(quiet->traces.trace_size(), 0);
  message.set_trace_enabled(true);
  FramePtr traced = message.Serialize(RpcFrame::FORMAT_VERSION2);
  // The traced flag is read at Serialize and recorded in the frame made by that call; the quiet
  // frame before it has no trace entry.
  ASSERT_EQ(traced->traces.trace_size(), 1);
  EXPECT_EQ(traced->traces.trace(0).point(), 2002u);
  EXPECT_TRUE(traced->trace_enabled);
  // Three descriptors of 8 bytes are written even though their parts are empty. The trace entry
  // does not count in the body at this point.
  EXPECT_EQ(traced->body_view.size(), 24u);  // three empty chunks
  EXPECT_FALSE(message.Serialize(RpcFrame::FORMAT_UNDEFINED));
}

// On the wire the priority is any int. Values below 64 mean low, 64 normal, 127 its own level, and
// everything else above 64 high, so 128 falls back to high. Channels have only three levels, and
// 127 shares the high one.
TEST(KovaRpcMessageTest, PriorityMappings) {
  const struct {
    int wire;
    RpcStreamPriority stream;
    RpcChannelPriority channel;
  } cases[] = {
      {INT_MIN, RPC_STREAM_PRIORITY_LOW, RPC_CHANNEL_PRIORITY_LOW},
      {-1, RPC_STREAM_PRIORITY_LOW, RPC_CHANNEL_PRIORITY_LOW},
      {0, RPC_STREAM_PRIORITY_LOW, RPC_CHANNEL_PRIORITY_LOW},
      {32, RPC_STREAM_PRIORITY_LOW, RPC_CHANNEL_PRIORITY_LOW},
      {63, RPC_STREAM_PRIORITY_LOW, RPC_CHANNEL_PRIORITY_LOW},
      {64, RPC_STREAM_PRIORITY_NORMAL, RPC_CHANNEL_PRIORITY_NORMAL},
      {65, RPC_STREAM_PRIORITY_HIGH, RPC_CHANNEL_PRIORITY_HIGH},
      {100, RPC_STREAM_PRIORITY_HIGH, RPC_CHANNEL_PRIORITY_HIGH},
      {127, RPC_STREAM_PRIORITY_QUILLON, RPC_CHANNEL_PRIORITY_HIGH},
      {128, RPC_STREAM_PRIORITY_HIGH, RPC_CHANNEL_PRIORITY_HIGH},
      {INT_MAX, RPC_STREAM_PRIORITY_HIGH, RPC_CHANNEL_PRIORITY_HIGH},
  };
  for (const auto& c : cases) {
    KovaRpcMessage message;
    message.mutable_stream_control()->set_priority(c.wire);
    EXPECT_EQ(message.priority(), c.stream) << c.wire;
    EXPECT_EQ(Priority_StreamToChannel(message.priority()), c.channel) << c.wire;
  }
  // Numbers that are not stream priorities map to normal.
  for (int raw : {0, 1, 63, 65, 126, 128}) {
    // This mapping goes by exact enumerators and not by range: 65 gives normal here but high when
    // it is read from the wire. A raw wire number has to pass through priority() first.
    EXPECT_EQ(Priority_StreamToChannel(static_cast<RpcStreamPriority>(raw)), RPC_CHANNEL_PRIORITY_NORMAL) << raw;
  }
  // The channel is kept as an int so that values outside 0 to 2 can be cast and tried. They map to
  // normal and still yield a printable text. Since channel 2 gives back plain high, a stream
  // priority of 127 does not survive the trip to a channel and back.
  const struct {
    int channel;
    RpcStreamPriority stream;
    const char* text;
  } back[] = {{-1, RPC_STREAM_PRIORITY_NORMAL, "<RpcChannelPriority::INVALID>"},
              {0, RPC_STREAM_PRIORITY_LOW, "low"},
              {1, RPC_STREAM_PRIORITY_NORMAL, "normal"},
              {2, RPC_STREAM_PRIORITY_HIGH, "high"},
              {3, RPC_STREAM_PRIORITY_NORMAL, "<RpcChannelPriority::INVALID>"},
              {5, RPC_STREAM_PRIORITY_NORMAL, "<RpcChannelPriority::INVALID>"}};
  for (const auto& c : back) {
    EXPECT_EQ(Priority_ChannelToStream(static_cast<RpcChannelPriority>(c.channel)), c.stream) << c.channel;
    EXPECT_STREQ(RpcChannelPriorityToCStr(static_cast<RpcChannelPriority>(c.channel)), c.text) << c.channel;
  }
}

}  // namespace
}  // namespace rpc
}  // namespace kova
