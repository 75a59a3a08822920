/*
 * Turns stream priorities, sides and states into fixed names, maps wire numbers to priorities, and
 * compares and prints the stream record. Printing builds on the name functions, so a value without
 * a name still yields a readable line.
 */
#include "rpc/stream_info.h"

#include <boost/uuid/uuid_io.hpp>

namespace kova {
namespace rpc {

// There is no default label, so compilers that warn about unhandled enumerators can flag a new
// one; the final return catches numbers cast into the enum.
const char* RpcStreamPriorityToCStr(RpcStreamPriority priority) {
  switch (priority) {
    case RPC_STREAM_PRIORITY_LOW:
      return "low";
    case RPC_STREAM_PRIORITY_NORMAL:
      return "normal";
    case RPC_STREAM_PRIORITY_HIGH:
      return "high";
    case RPC_STREAM_PRIORITY_QUILLON:
      return "quillon";
  }
  return "<RpcStreamPriority::INVALID>";
}

const char* RpcStreamSideToCStr(RpcStreamSide side) {
  switch (side) {
    case RPC_STREAM_SIDE_CLIENT:
      return "client";
    case RPC_STREAM_SIDE_FORWARDER:
      return "forwarder";
    case RPC_STREAM_SIDE_SERVICE:
      return "service";
  }
  return "<RpcStreamSide::INVALID>";
}

const char* RpcStreamStateToCStr(RpcStreamState state) {
  switch (state) {
    case RPC_STREAM_STATE_OPENING:
      return "opening";
    case RPC_STREAM_STATE_OPEN:
      return "open";
    case RPC_STREAM_STATE_CLOSED:
      return "closed";
  }
  return "<RpcStreamState::INVALID>";
}

RpcStreamPriority Priority_WireToStream(int wire) {
  // Has to come before the range test, which would otherwise turn 127 into HIGH. Only the exact
  // number gets the top priority: 128 falls through and becomes HIGH.
  if (wire == RPC_STREAM_PRIORITY_QUILLON) return RPC_STREAM_PRIORITY_QUILLON;
  if (wire >= 65) return RPC_STREAM_PRIORITY_HIGH;
  if (wire == RPC_STREAM_PRIORITY_NORMAL) return RPC_STREAM_PRIORITY_NORMAL;
  return RPC_STREAM_PRIORITY_LOW;
}

// State takes part, so two records of one stream, one opening and one open, are unequal. A new
// field must be added here as well.
bool RpcStreamInfo::operator==(const RpcStreamInfo& other) const {
  return id == other.id && priority == other.priority &&
         service == other.service && dst == other.dst && src == other.src && side == other.side &&
         state == other.state && conn_id == other.conn_id &&
         target_conn_id == other.target_conn_id;
}

std::string RpcStreamInfo::ToString() const {
  std::string out;
  // Only a size hint to save reallocations; longer output still grows the string.
  out.reserve(96 + service.size() + (dst ? dst->size() : 0) + (src ? src->size() : 0));
  out += "{id:";
  out += boost::uuids::to_string(id);
  out += " priority:";
  out += RpcStreamPriorityToCStr(priority);
  out += " service:";
  out += service;
  if (dst) {
    out += " dst:";
    out += *dst;
  }
  if (src) {
    out += " src:";
    out += *src;
  }
  out += " side:";
  out += RpcStreamSideToCStr(side);
  out += " state:";
  out += RpcStreamStateToCStr(state);
  out += " conn-id:";
  out += std::to_string(conn_id);
  if (target_conn_id) {
    out += " target-conn-id:";
    out += std::to_string(*target_conn_id);
  }
  out += "}";
  return out;
}

}  // namespace rpc
}  // namespace kova
