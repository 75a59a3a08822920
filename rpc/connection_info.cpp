/*
 * Renders a connection's description for people to read and compares two descriptions field by
 * field. A field added to ConnectionInfo must be added to both functions by hand.
 */
#include "rpc/connection_info.h"

namespace kova {
namespace rpc {

namespace {

// Writes its own leading separator, so it can follow any earlier field and an empty list leaves no
// trace. Label "remote services" with items A and B appends ", remote services:[A, B]".
void AppendList(std::string& out, const char* label, const std::vector<std::string>& items) {
  if (items.empty()) return;
  out += ", ";
  out += label;
  out += ":[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += items[i];
  }
  out += "]";
}

}  // namespace

const char* ConnectionPriorityToCStr(ConnectionPriority priority) {
  switch (priority) {
    case ConnectionPriority::Low:
      return "low";
    case ConnectionPriority::Normal:
      return "normal";
    case ConnectionPriority::High:
      return "high";
  }
  return "<ConnectionPriority::INVALID>";
}

std::string ConnectionInfo::to_string() const {
  std::string out = "{id: " + std::to_string(id) + ", pr: " + ConnectionPriorityToCStr(priority);
  AppendList(out, "remote endpoint ids", remote_endpoint_ids);
  AppendList(out, "remote services", remote_services);
  out += ", net: ";
  out += net.to_string();
  out += "}";
  return out;
}

bool ConnectionInfo::operator==(const ConnectionInfo& other) const {
  // The two numbers are compared first, so differing ids settle the result before any list is
  // walked.
  return id == other.id && priority == other.priority && remote_endpoint_ids == other.remote_endpoint_ids &&
         remote_services == other.remote_services && net == other.net;
}

}  // namespace rpc
}  // namespace kova
