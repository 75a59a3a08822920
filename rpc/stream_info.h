// Identity of one logical stream of an RPC connection: its priority, side and state with their
// fixed printable names, and the value record channels, the transport and the command-line
// service hand around for a stream.
// Threads: plain values and pure functions; any thread. Name functions return static texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/uuid/uuid.hpp>

namespace kova {
namespace rpc {

// Priority of a stream's frames; the numbers are what travels on the wire. 127 is the highest.
enum RpcStreamPriority : int32_t {
  RPC_STREAM_PRIORITY_LOW = 32,
  RPC_STREAM_PRIORITY_NORMAL = 64,
  RPC_STREAM_PRIORITY_HIGH = 96,
  RPC_STREAM_PRIORITY_QUILLON = 127,
};

// The process's side of a stream.
enum RpcStreamSide : int32_t {
  RPC_STREAM_SIDE_CLIENT = 0,     // opened the stream
  RPC_STREAM_SIDE_FORWARDER = 1,  // relays it between two connections
  RPC_STREAM_SIDE_SERVICE = 2,    // serves it
};

enum RpcStreamState : int32_t {
  RPC_STREAM_STATE_OPENING = 0,
  RPC_STREAM_STATE_OPEN = 1,
  RPC_STREAM_STATE_CLOSED = 2,
};

// "low", "normal", "high", "quillon"; "<RpcStreamPriority::INVALID>" for any other value.
const char* RpcStreamPriorityToCStr(RpcStreamPriority priority);
// "client", "forwarder", "service"; "<RpcStreamSide::INVALID>" otherwise.
const char* RpcStreamSideToCStr(RpcStreamSide side);
// "opening", "open", "closed"; "<RpcStreamState::INVALID>" otherwise.
const char* RpcStreamStateToCStr(RpcStreamState state);

// Maps any wire number to a valid priority: 127 -> 127, 65 and up -> 96, 64 -> 64, the rest
// (63 and below, negatives included) -> 32. Nothing is rejected.
RpcStreamPriority Priority_WireToStream(int wire);

// One stream as the rest of the system sees it. An absent optional differs from a present
// empty one (in ==, and in ToString, which prints present ones only).
struct RpcStreamInfo {
  boost::uuids::uuid id = boost::uuids::uuid();  // nil until set
  RpcStreamPriority priority = RPC_STREAM_PRIORITY_LOW;
  std::string service;
  std::optional<std::string> dst;  // a channel puts its endpoint's text here
  std::optional<std::string> src;
  RpcStreamSide side = RPC_STREAM_SIDE_CLIENT;
  RpcStreamState state = RPC_STREAM_STATE_OPENING;
  uint32_t conn_id = 0;
  std::optional<uint32_t> target_conn_id;  // the other leg of a relayed stream

  // True when all nine fields are equal.
  bool operator==(const RpcStreamInfo& other) const;
  bool operator!=(const RpcStreamInfo& other) const { return !(*this == other); }

  // "{id:<uuid> priority:<name> service:<name>[ dst:<text>][ src:<text>] side:<name>
  // state:<name> conn-id:<n>[ target-conn-id:<n>]}" on one line, texts copied unchanged.
  std::string ToString() const;
};

}  // namespace rpc
}  // namespace kova
