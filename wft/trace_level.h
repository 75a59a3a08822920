// The detail level of child-span scopes: a scope of a level above the one in force opens no
// span. Shared by every caller that opens child scopes (WorkflowUtil).
// Threads: plain values; TraceLevelName returns a fixed text.
#pragma once

#include <cstdint>

namespace kova {
namespace wft {

enum TraceLevel : uint8_t {
  NONE = 0,
  WARN = 1,
  INFO = 2,
  DEBUG = 3,
  TRIVIAL = 4,
};

// "WARN", "INFO", "DEBUG", "TRIVIAL"; any other value (0 included) "NONE".
const char* TraceLevelName(TraceLevel level);

}  // namespace wft
}  // namespace kova
