// What describes one RPC connection: its id, its priority, what the peer announced in its
// settings, and the identity of the net connection below.
// Threads: plain values; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net/connection.h"

namespace kova {
namespace rpc {

// Priority of an RPC connection. Every RPC connection is made with 1.
enum class ConnectionPriority : uint32_t {
  Low = 0,
  Normal = 1,
  High = 2,
};

struct ConnectionInfo {
  uint32_t id = 0;
  ConnectionPriority priority = ConnectionPriority::Low;
  std::vector<std::string> remote_endpoint_ids;
  std::vector<std::string> remote_services;
  kova::net::ConnectionInfo net;
};

}  // namespace rpc
}  // namespace kova
