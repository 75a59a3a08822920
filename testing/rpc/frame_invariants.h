// Test helper: checks that every view of an RpcFrame (header, body, parts, chunk headers and
// data) lies inside the frame's buffer, and that a version-2 frame's chunks add up to its
// total size. Used by the frame tests and the frame-reader fuzz target (header only, so the
// fuzz build needs no test library).
#pragma once

#include <cstdint>
#include <string>

#include "rpc/rpc_frame.h"

namespace kova {
namespace testing {

namespace detail {

inline bool Inside(const rpc::RpcFrame& frame, const array_view<uint8_t>& view) {
  if (view.empty()) return true;
  const uintptr_t begin = reinterpret_cast<uintptr_t>(frame.data());
  const uintptr_t end = begin + frame.size();
  const uintptr_t v = reinterpret_cast<uintptr_t>(view.data());
  return frame.data() != nullptr && v >= begin && v <= end && view.size() <= end - v;
}

inline bool InsideBody(const rpc::RpcFrame& frame, const array_view<uint8_t>& view) {
  if (view.empty()) return true;
  const uintptr_t begin = reinterpret_cast<uintptr_t>(frame.body_view.data());
  const uintptr_t end = begin + frame.body_view.size();
  const uintptr_t v = reinterpret_cast<uintptr_t>(view.data());
  return v >= begin && v <= end && view.size() <= end - v;
}

}  // namespace detail

// Empty when all views are inside the buffer, else a description of the first one that is not.
inline std::string FrameViewViolation(const rpc::RpcFrame& frame) {
  if (!detail::Inside(frame, frame.header_view)) return "header_view outside the buffer";
  if (!detail::Inside(frame, frame.body_view)) return "body_view outside the buffer";
  const struct {
    const char* name;
    const array_view<uint8_t>& view;
  } parts[] = {{"stream_control_view", frame.stream_control_view},
               {"frame_view", frame.frame_view},
               {"payload_view", frame.payload_view}};
  for (const auto& part : parts) {
    if (!detail::Inside(frame, part.view)) return std::string(part.name) + " outside the buffer";
    if (!detail::InsideBody(frame, part.view)) return std::string(part.name) + " outside the body";
  }
  size_t sum = 0;
  for (size_t i = 0; i < frame.chunks.size(); ++i) {
    const auto& chunk = frame.chunks[i];
    if (!detail::Inside(frame, chunk.header_view) || !detail::Inside(frame, chunk.data_view)) {
      return "chunk " + std::to_string(i) + " outside the buffer";
    }
    if (!chunk.header_view.empty() && chunk.data_view.size() != chunk.header.size) {
      return "chunk " + std::to_string(i) + " data view differs from its size";
    }
    sum += rpc::RpcFrame::kChunkHeaderSize + chunk.header.size;
  }
  if (frame.format == rpc::RpcFrame::FORMAT_VERSION2 && !frame.chunks.empty() &&
      !frame.chunks.front().header_view.empty() && sum != frame.header.total_size) {
    return "chunks add up to " + std::to_string(sum) + ", total size is " +
           std::to_string(frame.header.total_size);
  }
  return std::string();
}


}  // namespace testing
}  // namespace kova
