/*
 * Turns the values that describe a connection into text and compares them.
 * ConnectionInfo::to_string builds its line from the enum texts here and from the endpoints' and
 * the authentication's own text. The enum functions return string literals, so callers may keep
 * the pointers and must not free them.
 */
#include "net/connection.h"

#include "common/string_format.h"

namespace kova {
namespace net {

const char* ConnectionSideToCStr(ConnectionSide side) {
  switch (side) {
    case ConnectionSide::Client:
      return "client";
    case ConnectionSide::Server:
      return "server";
  }
  // Reached when the value matches no case, such as a number cast to the enum.
  return "<StreamSide::INVALID>";
}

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

const char* CloseReasonToCStr(CloseReason reason) {
  switch (reason) {
    case CloseReason::Unknown:
      return "unknown";
    case CloseReason::NetworkError:
      return "network error";
    case CloseReason::ByPeer:
      return "by peer";
    case CloseReason::ByUser:
      return "by user";
    case CloseReason::Shutdown:
      return "shutdown";
  }
  return "<CloseReason::INVALID>";
}

std::string ConnectionInfo::to_string() const {
  // The temporary string from peer_authentication lives until the end of this full expression, so
  // its c_str() is valid during the call.
  return kova::string_format("{id: %u, pr: %s, side: %s, endpoint: %s, local-ep: %s, peer-ep: %s, peer-auth: %s}", id,
                             ConnectionPriorityToCStr(priority), ConnectionSideToCStr(side), endpoint.uri.c_str(),
                             local_endpoint.uri.c_str(), peer_endpoint.uri.c_str(),
                             peer_authentication.to_string().c_str());
}

bool ConnectionInfo::operator==(const ConnectionInfo& other) const {
  return id == other.id && priority == other.priority && side == other.side && endpoint == other.endpoint &&
         local_endpoint == other.local_endpoint && peer_endpoint == other.peer_endpoint &&
         peer_authentication == other.peer_authentication;
}

// Defined out of line although defaulted: derived destructors call it, so a definition must exist.
Connection::~Connection() = default;

}  // namespace net
}  // namespace kova
