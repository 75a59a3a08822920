// Test helper: checks that every view of an RpcFrame (header, body, parts, chunk headers and
// data) lies inside the frame's buffer, and that a version-2 frame's chunks add up to its
// total size. Used by the frame tests and the frame-reader fuzz target.
#pragma once

#include <string>

#include "rpc/rpc_frame.h"

namespace kova {
namespace testing {

// Empty when all views are inside the buffer, else a description of the first one that is not.
std::string FrameViewViolation(const rpc::RpcFrame& frame);

}  // namespace testing
}  // namespace kova
