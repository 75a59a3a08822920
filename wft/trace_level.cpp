/*
 * Maps a trace level to a string literal, which the caller may keep but must not free.
 */
#include "wft/trace_level.h"

namespace kova {
namespace wft {

const char* TraceLevelName(TraceLevel level) {
  switch (level) {
    case WARN:
      return "WARN";
    case INFO:
      return "INFO";
    case DEBUG:
      return "DEBUG";
    case TRIVIAL:
      return "TRIVIAL";
    default:
      return "NONE";
  }
}

}  // namespace wft
}  // namespace kova
