/*
 * Builds a fixed table of serialised RPC frames together with JSON manifest entries that say what
 * a reader should find in them. Cases lists the inputs, Write turns one input into bytes by
 * filling a KovaRpcMessage through protobuf reflection, serialising it and optionally tracing,
 * finalising, forwarding or converting the frame, and WriteFrameFiles stores the result. The
 * manifest values come from the inputs and the message rather than from the finished frame's
 * bytes. An input that cannot be built aborts the process; only a failed file write is returned as
 * an error.
 */
#include "testing/rpc/frame_writer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <boost/uuid/uuid_io.hpp>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "common/sha1.h"
#include "rpc/kova_rpc_message.h"

namespace kova {
namespace testing {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using rpc::RpcFrame;
using FramePtr = boost::intrusive_ptr<RpcFrame>;

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "frame writer: %s\n", why.c_str());
  std::abort();
}

// One value to set and its place in the message. The kind picks the member that counts.
// unsigned_number is separate because a value such as 18446744073709551615 does not fit number.
struct Field {
  std::string path;
  enum Kind { kBytes, kInt, kBool } kind;
  std::string bytes;
  long long number = 0;
  unsigned long long unsigned_number = 0;
  bool is_unsigned = false;
  bool flag = false;
};

Field Bytes(const std::string& path, const std::string& value) { return Field{path, Field::kBytes, value}; }
Field Int(const std::string& path, long long value) {
  Field f{path, Field::kInt, ""};
  f.number = value;
  return f;
}
// Meant for uint64 fields. Apply reads unsigned_number only in that branch; the other integer
// branches read number, which stays 0 here.
Field UInt(const std::string& path, unsigned long long value) {
  Field f{path, Field::kInt, ""};
  f.unsigned_number = value;
  f.is_unsigned = true;
  return f;
}
Field Bool(const std::string& path, bool value) {
  Field f{path, Field::kBool, ""};
  f.flag = value;
  return f;
}

std::string Hex(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Sets one field of `root` through reflection; the path's first segment names the part.
void Apply(Message* root, const std::string& path, const Field& field) {
  Message* message = root;
  // Skips the part name: in stream_control.priority the dot is at 14, so the first segment starts
  // at 15. The caller has already picked the message for that part.
  size_t start = path.find('.') + 1;
  while (true) {
    const size_t dot = path.find('.', start);
    std::string segment = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    int index = -1;
    const size_t bracket = segment.find('[');
    if (bracket != std::string::npos) {
      index = std::atoi(segment.c_str() + bracket + 1);
      segment.resize(bracket);
    }
    const FieldDescriptor* fd = message->GetDescriptor()->FindFieldByName(segment);
    if (!fd) Fail("no field " + segment + " in " + path);
    const Reflection* r = message->GetReflection();
    if (dot != std::string::npos) {
      if (fd->is_repeated()) {
        // An element that exists is reused, otherwise one is appended: header[0].key creates
        // element 0 and header[0].value then fills the same one. Only one element is added at a
        // time, so indexes must start at 0 and rise without gaps. A repeated message segment
        // without an index would pass -1.
        message = index < r->FieldSize(*message, fd) ? r->MutableRepeatedMessage(message, fd, index)
                                                     : r->AddMessage(message, fd);
      } else {
        message = r->MutableMessage(message, fd);
      }
      start = dot + 1;
      continue;
    }
    // For the last segment the index is not used: repeated values are appended in the order they
    // are listed. Only the string and uint32 branches can append, so another repeated type needs
    // its own handling first.
    const bool rep = fd->is_repeated();
    switch (fd->cpp_type()) {
      case FieldDescriptor::CPPTYPE_STRING:
        rep ? r->AddString(message, fd, field.bytes) : r->SetString(message, fd, field.bytes);
        break;
      case FieldDescriptor::CPPTYPE_BOOL:
        r->SetBool(message, fd, field.flag);
        break;
      case FieldDescriptor::CPPTYPE_INT32:
        r->SetInt32(message, fd, static_cast<int32_t>(field.number));
        break;
      case FieldDescriptor::CPPTYPE_INT64:
        r->SetInt64(message, fd, field.number);
        break;
      case FieldDescriptor::CPPTYPE_UINT32:
        rep ? r->AddUInt32(message, fd, static_cast<uint32_t>(field.number))
            : r->SetUInt32(message, fd, static_cast<uint32_t>(field.number));
        break;
      case FieldDescriptor::CPPTYPE_UINT64:
        r->SetUInt64(message, fd, field.is_unsigned ? field.unsigned_number : field.number);
        break;
      case FieldDescriptor::CPPTYPE_ENUM:
        r->SetEnumValue(message, fd, static_cast<int>(field.number));
        break;
      default:
        Fail("unsupported field kind at " + path);
    }
    return;
  }
}

// One row of the table. Write applies its options in a fixed order: fields and payload,
// serialising, extra trace points, finalising, forwarding, then conversion.
struct Case {
  Case(std::string case_name, RpcFrame::FrameFormat case_format, std::vector<Field> case_fields = {})
      : name(std::move(case_name)), format(case_format), fields(std::move(case_fields)) {}

  std::string name;
  RpcFrame::FrameFormat format;  // the format the envelope serialises in
  std::vector<Field> fields;
  bool payload = false;  // a payload buffer is set (possibly empty)
  size_t payload_size = 0;
  uint8_t seed = 0;
  bool trace_message = false;          // the envelope's trace flag: point 2002
  std::vector<uint32_t> extra_points;  // recorded on the frame before it is finalised
  enum Finalize { kNotFinalized, kFinalizeOff, kFinalizeOn } finalize = kNotFinalized;
  bool forward = false;                           // read back, point 2009, finalised again
  RpcFrame::FrameFormat convert_to = RpcFrame::FORMAT_UNDEFINED;  // ParseFrom afterwards
  bool decode_raw = false;
};

// Derives the id from the table index so that runs repeat. For n = 0 the bytes begin 1, 30, 59;
// for n = 1 they begin 18, 47, 76. Since 17 is odd, the ids of the first 256 rows differ from each
// other.
boost::uuids::uuid IdFor(size_t n) {
  boost::uuids::uuid id;
  for (int i = 0; i < 16; ++i) id.data[i] = static_cast<uint8_t>(n * 17 + i * 29 + 1);
  return id;
}

// Repeatable filler bytes, with the arithmetic taken modulo 256. Seed 7 starts 7, 138, 13, the
// third from 2 * 131 + 7 = 269. The pattern repeats after 256 bytes.
std::string Pattern(size_t size, uint8_t seed) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + seed) & 0xff);
  return out;
}

std::string Sha1Hex(const std::string& bytes) {
  SHA1 sha;
  size_t offset = 0;
  while (offset < bytes.size()) {
    // The length is cast to int, so pieces are capped at 1 << 30 bytes to keep it in range. Empty
    // data skips the loop and gets the digest of no input.
    const size_t n = std::min<size_t>(bytes.size() - offset, 1 << 30);
    sha.input(bytes.data() + offset, static_cast<int>(n));
    offset += n;
  }
  unsigned char digest[SHA1::kDigestSize];
  if (!sha.digest(digest)) Fail("sha1");
  return Hex(std::string(reinterpret_cast<char*>(digest), sizeof(digest)));
}

// Sets fields to false, 0 and the empty string as well as to large values, and one header value
// holds the non-UTF-8 bytes ff fe. Entries of a repeated field must stay in rising order, because
// Apply appends. has_payload is left to Write.
std::vector<Field> FullFields() {
  return {
      Bytes("stream_control.service", "svc.Echo"),
      Bool("stream_control.open_stream", true),
      Bool("stream_control.ack_stream", false),
      Int("stream_control.priority", 96),
      Bytes("stream_control.destination", ""),
      Int("stream_control.stream_settings.versions[0]", 1),
      Int("stream_control.stream_settings.versions[1]", 2),
      Int("stream_control.stream_settings.version", 2),
      Int("stream_control.stream_settings.short_method_names", 1),
      Int("stream_control.stream_settings.flow_control", 0),
      Int("stream_control.stream_settings.trace", 1),
      UInt("stream_control.stream_window_update.byte_offset", 18446744073709551615ull),
      Bytes("frame.header.header[0].key", "k1"),
      Bytes("frame.header.header[0].value", std::string("\xff\xfe odd", 6)),
      Bytes("frame.header.header[1].key", "k2"),
      Bytes("frame.header.header[1].value", ""),
      Bytes("frame.header.context", "ctx"),
      Bytes("frame.settings.endpoint_ids[0]", "ep-a"),
      Bytes("frame.settings.endpoint_ids[1]", "ep-b"),
      Int("frame.settings.version", 2),
      Bytes("frame.settings.services[0]", "svc.Echo"),
      Int("frame.settings.versions[0]", 1),
      Int("frame.settings.versions[1]", 2),
      Int("frame.settings.versions[2]", 3),
      Int("frame.settings.flow_control", 1),
      Int("frame.settings.traces", 0),
      UInt("frame.rpc_control.call_id", 0),
      Bytes("frame.rpc_control.method_name", "Echo"),
      Bool("frame.rpc_control.cancel_call", false),
      Int("frame.rpc_control.status.code", 20),
      Bytes("frame.rpc_control.status.message", "odd code"),
      UInt("frame.keep_alive_request.id", 2),
      UInt("frame.keep_alive_request.timestamp", 123456789),
      UInt("frame.keep_alive_response.id", 3),
      UInt("frame.connection_window_update.byte_offset", 65536),
  };
}

// A destination (frame part: a header value) whose length gives the part exactly `size` bytes.
Field SizedField(bool stream_control, size_t size) {
  // Tries lengths downwards from size, each on a fresh probe message, until tag, length prefix and
  // content add up exactly. If the tag takes one byte, a target of 255 is met at n = 252: 1 + 2 +
  // 252.
  for (size_t n = size; n > 0; --n) {
    rpc::KovaRpcMessage probe;
    Field f = Bytes(stream_control ? "stream_control.destination" : "frame.header.header[0].value", std::string(n, 'x'));
    Apply(stream_control ? static_cast<Message*>(probe.mutable_stream_control())
                         : static_cast<Message*>(probe.mutable_frame_header()),
          f.path, f);
    const size_t got = stream_control ? probe.stream_control().ByteSizeLong() : probe.frame_header().ByteSizeLong();
    if (got == size) return f;
  }
  // Some sizes cannot be reached, because the length prefix grows from one byte to two at 128.
  // With a one-byte tag, 127 characters take 129 bytes and 128 take 131, so 130 has no answer.
  Fail("no length fits " + std::to_string(size));
}

// A row's position feeds its stream id, so inserting or moving a row changes the bytes of the rows
// after it. Names become file names and must be unique, or one file overwrites another.
std::vector<Case> Cases() {
  std::vector<Case> cases;
  const struct {
    const char* name;
    RpcFrame::FrameFormat format;
  } formats[] = {{"tentative", RpcFrame::FORMAT_TENTATIVE},
                 {"legacy", RpcFrame::FORMAT_LEGACY},
                 {"v2", RpcFrame::FORMAT_VERSION2}};
  for (const auto& f : formats) {
    Case empty{std::string(f.name) + "_empty", f.format};
    cases.push_back(empty);

    Case full{std::string(f.name) + "_full", f.format, FullFields()};
    full.payload = true;
    full.payload_size = 1000;
    full.seed = 7;
    full.decode_raw = true;
    cases.push_back(full);

    // Payload set with size 0: has_payload is still true, unlike in the empty case above, where no
    // payload is set.
    Case empty_payload{std::string(f.name) + "_empty_payload", f.format, {Bytes("stream_control.service", "s")}};
    empty_payload.payload = true;
    cases.push_back(empty_payload);

    // 255 and 65535 are the largest values of one and two unsigned bytes; the stream control and
    // frame parts get exactly these sizes.
    Case limits{std::string(f.name) + "_part_limits", f.format, {SizedField(true, 255), SizedField(false, 65535)}};
    cases.push_back(limits);

    Case big{std::string(f.name) + "_big_payload", f.format, {UInt("frame.rpc_control.call_id", 77)}};
    big.payload = true;
    big.payload_size = 5 * 1024 * 1024 + 3;
    big.seed = 99;
    cases.push_back(big);
  }

  Case traced{"v2_finalized_traced", RpcFrame::FORMAT_VERSION2, {Bytes("stream_control.service", "svc.Trace")}};
  traced.payload = true;
  traced.payload_size = 64;
  traced.trace_message = true;
  traced.extra_points = {2008};
  traced.finalize = Case::kFinalizeOn;
  traced.decode_raw = true;
  cases.push_back(traced);

  Case untraced = traced;
  untraced.name = "v2_finalized_untraced";
  untraced.finalize = Case::kFinalizeOff;
  cases.push_back(untraced);

  // Finalised with true though no point was recorded: the manifest expects one trace that is
  // empty, not zero traces.
  Case no_points{"v2_finalized_no_points", RpcFrame::FORMAT_VERSION2, {Bool("stream_control.close_stream", true)}};
  no_points.finalize = Case::kFinalizeOn;
  cases.push_back(no_points);

  Case forwarded = traced;
  forwarded.name = "v2_forwarded";
  forwarded.forward = true;
  cases.push_back(forwarded);

  Case legacy_to_v2{"parsefrom_legacy_to_v2", RpcFrame::FORMAT_LEGACY, FullFields()};
  legacy_to_v2.payload = true;
  legacy_to_v2.payload_size = 300;
  legacy_to_v2.seed = 3;
  legacy_to_v2.convert_to = RpcFrame::FORMAT_VERSION2;
  legacy_to_v2.decode_raw = true;
  cases.push_back(legacy_to_v2);

  Case v2_to_tentative = traced;
  v2_to_tentative.name = "parsefrom_v2_to_tentative";
  v2_to_tentative.convert_to = RpcFrame::FORMAT_TENTATIVE;
  cases.push_back(v2_to_tentative);

  Case v2_to_legacy = legacy_to_v2;
  v2_to_legacy.name = "parsefrom_v2_to_legacy";
  v2_to_legacy.format = RpcFrame::FORMAT_VERSION2;
  v2_to_legacy.convert_to = RpcFrame::FORMAT_LEGACY;
  cases.push_back(v2_to_legacy);
  return cases;
}

// Passes a frame through the reading steps in order: header bytes, then PrepareToReadBody, which
// has to run before body_view can be filled, then ParseBody. The result is a new frame that holds
// its own copy of the data.
FramePtr ReadBack(const FramePtr& sent) {
  FramePtr frame = RpcFrame::Allocate(RpcFrame::FORMAT_UNDEFINED);
  frame->PrepareToReadHeader();
  std::memcpy(frame->header_view.data(), sent->data(), RpcFrame::kHeaderSize);
  if (!frame->PrepareToReadBody() || frame->too_big) Fail("frame not readable");
  if (!frame->body_view.empty()) std::memcpy(frame->body_view.data(), sent->data() + 24, frame->body_view.size());
  if (!frame->ParseBody()) Fail("body not parsed");
  return frame;
}

// Paths are written without JSON escaping, so they must not contain quotes or backslashes. Byte
// values go out as hex and can hold anything.
std::string Json(const Field& f) {
  std::string out = "{\"path\": \"" + f.path + "\", ";
  switch (f.kind) {
    case Field::kBytes:
      return out + "\"kind\": \"bytes\", \"value\": \"" + Hex(f.bytes) + "\"}";
    case Field::kBool:
      return out + "\"kind\": \"bool\", \"value\": " + (f.flag ? "true" : "false") + "}";
    case Field::kInt:
      return out + "\"kind\": \"int\", \"value\": " +
             (f.is_unsigned ? std::to_string(f.unsigned_number) : std::to_string(f.number)) + "}";
  }
  return out + "}";
}

WrittenFrame Write(size_t n, const Case& c) {
  rpc::KovaRpcMessage message;
  const boost::uuids::uuid id = IdFor(n);
  message.set_stream_id(id);
  std::vector<Field> fields = c.fields;
  if (c.payload) fields.push_back(Bool("frame.rpc_control.has_payload", true));
  for (const Field& f : fields) {
    // rfind with position 0 tests for the prefix alone. A path that does not start with it goes to
    // the frame header. The casts give both branches the common type Message*.
    Message* part = f.path.rfind("stream_control.", 0) == 0 ? static_cast<Message*>(message.mutable_stream_control())
                                                            : static_cast<Message*>(message.mutable_frame_header());
    Apply(part, f.path, f);
  }
  const std::string payload = Pattern(c.payload_size, c.seed);
  if (c.payload) {
    message.set_payload(boost::intrusive_ptr<SharedBuffer>(
        new SharedBuffer(reinterpret_cast<const uint8_t*>(payload.data()), payload.size())));
  }
  message.set_trace_enabled(c.trace_message);

  // What the manifest expects, from the inputs.
  std::vector<uint32_t> points;
  if (c.trace_message) points.push_back(RpcFrame::TRACE_ALLOCATE_ON_SEND);
  points.insert(points.end(), c.extra_points.begin(), c.extra_points.end());
  std::vector<std::vector<uint32_t>> traces;
  // Each Finalize(true) yields one list. For v2_forwarded that makes [2002, 2008] from the first
  // pass and [2009] from the forward.
  if (c.finalize == Case::kFinalizeOn) traces.push_back(c.trace_message || !c.extra_points.empty() ? points : std::vector<uint32_t>());
  if (c.forward) traces.push_back({RpcFrame::TRACE_FORWARD});

  FramePtr frame = message.Serialize(c.format);
  if (!frame) Fail("serialize " + c.name);
  for (uint32_t p : c.extra_points) {
    frame->trace_enabled = true;
    frame->Trace(static_cast<RpcFrame::TracePoint>(p));
  }
  if (c.finalize != Case::kNotFinalized) frame->Finalize(c.finalize == Case::kFinalizeOn);
  if (c.forward) {
    frame = ReadBack(frame);
    frame->trace_enabled = true;
    frame->Trace(RpcFrame::TRACE_FORWARD);
    frame->Finalize(true);
  }
  RpcFrame::FrameFormat format = c.format;
  if (c.convert_to != RpcFrame::FORMAT_UNDEFINED) {
    FramePtr converted = RpcFrame::Allocate(c.convert_to);
    if (!converted->ParseFrom(c.format == RpcFrame::FORMAT_VERSION2 && c.finalize != Case::kNotFinalized
                                  ? ReadBack(frame)
                                  : frame)) {
      Fail("ParseFrom " + c.name);
    }
    frame = converted;
    format = c.convert_to;
    traces.clear();  // never carried over
  }

  const size_t sc_size = message.stream_control().ByteSizeLong();
  const size_t frame_size = message.frame_header().ByteSizeLong();
  std::string chunks;
  if (format == RpcFrame::FORMAT_VERSION2) {
    // One 4 per expected trace follows the three fixed chunks, so v2_forwarded gives 2, 3, 1, 4,
    // 4. The list stays empty for the other formats.
    chunks = "2, 3, 1";
    for (size_t i = 0; i < traces.size(); ++i) chunks += ", 4";
  }
  std::string trace_json;
  for (size_t i = 0; i < traces.size(); ++i) {
    trace_json += i ? ", [" : "[";
    for (size_t j = 0; j < traces[i].size(); ++j) trace_json += (j ? ", " : "") + std::to_string(traces[i][j]);
    trace_json += "]";
  }
  // Judged by the final format, so converted rows describe the frame after ParseFrom. The manifest
  // holds it in decimal: 0x81 appears as 129.
  const int first_byte = format == RpcFrame::FORMAT_LEGACY ? 0x00 : format == RpcFrame::FORMAT_TENTATIVE ? 0x81 : 0x01;
  std::string fields_json;
  for (size_t i = 0; i < fields.size(); ++i) fields_json += (i ? ",\n      " : "") + Json(fields[i]);

  WrittenFrame out;
  out.name = c.name;
  out.bytes.assign(frame->data(), frame->data() + frame->size());
  out.manifest_entry = "{\"name\": \"" + c.name + "\", \"file\": \"" + c.name + ".bin\", \"format\": " +
                       std::to_string(format) + ", \"first_byte\": " + std::to_string(first_byte) +
                       ", \"version\": " + std::to_string(format == RpcFrame::FORMAT_LEGACY ? 0 : 1) +
                       ", \"stream_id\": \"" + boost::uuids::to_string(id) +
                       "\", \"stream_control_size\": " + std::to_string(sc_size) +
                       ", \"frame_size\": " + std::to_string(frame_size) +
                       ", \"payload_size\": " + std::to_string(payload.size()) + ", \"payload_sha1\": \"" +
                       Sha1Hex(payload) + "\", \"chunks\": [" + chunks + "], \"traces\": [" + trace_json +
                       "], \"decode_raw\": " + (c.decode_raw ? "true" : "false") + ",\n    \"fields\": [" +
                       fields_json + "]}";
  return out;
}

}  // namespace

std::vector<WrittenFrame> WriteFrameTable() {
  std::vector<WrittenFrame> frames;
  const std::vector<Case> cases = Cases();
  for (size_t i = 0; i < cases.size(); ++i) frames.push_back(Write(i, cases[i]));
  return frames;
}

bool WriteFrameFiles(const std::string& dir, bool manifest, size_t max_size, std::string* error) {
  std::string entries;
  for (const WrittenFrame& frame : WriteFrameTable()) {
    // A frame above the limit is left out of both the directory and the manifest, so the two
    // agree. A limit of 1 MiB drops the three big payload rows.
    if (frame.bytes.size() > max_size) continue;
    const std::string path = dir + "/" + frame.name + ".bin";
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(frame.bytes.data()), static_cast<std::streamsize>(frame.bytes.size()));
    // One test covers both a failed open and a failed write, since writing to an unopened stream
    // leaves it failed. ofstream creates no directories, so dir must exist. On failure error must
    // be non-null, and files already written stay.
    if (!file) {
      *error = "cannot write " + path;
      return false;
    }
    entries += (entries.empty() ? "\n  " : ",\n  ") + frame.manifest_entry;
  }
  if (manifest) {
    const std::string path = dir + "/manifest.json";
    std::ofstream file(path, std::ios::trunc);
    file << "{\"frames\": [" << entries << "\n]}\n";
    if (!file) {
      *error = "cannot write " + path;
      return false;
    }
  }
  return true;
}

}  // namespace testing
}  // namespace kova
