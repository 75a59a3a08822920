// What describes one RPC connection to the keepers, the connection manager, the transport's
// connection handlers and enumeration, and the command-line service: its id, its priority,
// what the peer announced in its settings, and the identity of the net connection below.
// Threads: plain values and pure functions; any thread. A ConnectionInfo is a snapshot that
// owns copies of everything it holds. Nothing here fails but allocation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net/connection.h"

namespace kova {
namespace rpc {

// Priority of an RPC connection: a type of its own, although the numbers match the net
// connection's priority. Every RPC connection is made with 1.
enum class ConnectionPriority : uint32_t {
  Low = 0,
  Normal = 1,
  High = 2,
};

// "low", "normal", "high"; "<ConnectionPriority::INVALID>" for any other value. Never null.
const char* ConnectionPriorityToCStr(ConnectionPriority priority);

struct ConnectionInfo {
  uint32_t id = 0;  // the key under which the transport registers the connection
  ConnectionPriority priority = ConnectionPriority::Low;
  std::vector<std::string> remote_endpoint_ids;  // from the peer's settings, in the order received
  std::vector<std::string> remote_services;      // from the peer's settings, in the order received
  kova::net::ConnectionInfo net;                 // the net connection's identity

  // "{id: 7, pr: normal, remote endpoint ids:[A, B], remote services:[s], net: {...}}"; the two
  // lists appear only when not empty, their items as they are.
  std::string to_string() const;
  // Every field equal; the lists position by position (order matters), `net` by its own ==.
  bool operator==(const ConnectionInfo& other) const;
};

}  // namespace rpc
}  // namespace kova
