/*
 * Turns a trace id into hex text by laying its two words out as UUID bytes and dropping the
 * hyphens.
 */
#include "wft/detail/parent_trace_id.h"

#include <exception>

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace kova {
namespace wft {
namespace detail {

bool (*parent_trace_id_fault_hook)(const TraceInfo& info) = nullptr;

bool ParentTraceIdText(const TraceInfo& info, std::string* text) {
  if (parent_trace_id_fault_hook && parent_trace_id_fault_hook(info)) return false;
  try {
    boost::uuids::uuid bytes;
    for (int i = 0; i < 8; ++i) {
      // Byte 0 is the lowest byte: a high word of 0x0102030405060708 starts the text with
      // 0807060504030201, the reverse of the big-endian order in OTelTraceIdFromWords.
      bytes.data[i] = static_cast<uint8_t>(info.trace_id_high >> (8 * i));
      bytes.data[8 + i] = static_cast<uint8_t>(info.trace_id_low >> (8 * i));
    }
    std::string uuid = boost::uuids::to_string(bytes);
    // Built locally so that an exception leaves the caller's text untouched.
    std::string hex;
    hex.reserve(32);
    for (char c : uuid) {
      if (c != '-') hex.push_back(c);
    }
    *text = std::move(hex);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace detail
}  // namespace wft
}  // namespace kova
