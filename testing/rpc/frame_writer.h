// Test helper: a table of RPC frames written through the envelope and the frame (formats 2, 3
// and 4; empty and full parts; parts at their size limits; a payload of several MiB; version-2
// frames finalised with and without tracing, forwarded once more; frames that passed
// ParseFrom), each with a manifest entry written from the writer's own inputs, never read back
// from the frame. The layout check decodes the frames independently and compares them with
// the manifest; the frame-reader fuzz target seeds from the small ones.
//
// Manifest (JSON): {"frames": [{"name", "file", "format", "first_byte", "version",
//   "stream_id", "stream_control_size", "frame_size", "payload_size", "payload_sha1",
//   "chunks": [types], "traces": [[point ids]...], "decode_raw": bool,
//   "fields": [{"path": "stream_control.service", "kind": "bytes"|"int"|"bool",
//               "value": hex text | number | bool}]}]}
// Paths walk the two parts by field name; "name[i]" is element i of a repeated field.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kova {
namespace testing {

struct WrittenFrame {
  std::string name;
  std::vector<uint8_t> bytes;
  std::string manifest_entry;  // one JSON object
};

// Builds the whole table; aborts the test program on an internal inconsistency.
std::vector<WrittenFrame> WriteFrameTable();

// Writes <dir>/<name>.bin for every frame (only frames of at most `max_size` bytes) and, when
// `manifest` is set, <dir>/manifest.json. False with `error` set when a file cannot be written.
bool WriteFrameFiles(const std::string& dir, bool manifest, size_t max_size, std::string* error);

}  // namespace testing
}  // namespace kova
