// The value records an RPC connection is made with: negotiation time-out, keep-alive and ping
// settings, connection flow control, slow-frame trace logging, endpoint-id registration and the
// gateway role. Callers fill them in code (no configuration key feeds them); each connection
// copies its record at creation and logs it with to_string().
// Threads: plain values; any thread. Nothing here fails but allocation.
#pragma once

#include <cstdint>
#include <string>

#include <boost/optional.hpp>

namespace kova {
namespace rpc {

// Idle-connection probing.
struct RpcKeepaliveOptions {
  RpcKeepaliveOptions();

  bool enabled;               // true: the connection runs a keep-alive
  int64_t max_idle_time;      // seconds of silence after the last data message before a probe; 60
  int64_t probe_rsp_timeout;  // seconds to wait for the answer to one probe; 60
  uint32_t probe_max_retry;   // probes sent without answer before the connection closes; 2

  // "{ enabled:true max_idle_time:60 probe_rsp_timeout:60 probe_max_retry:2}"
  std::string to_string() const;
};

// Periodic round-trip measurement.
struct RpcPingOptions {
  RpcPingOptions();

  bool enabled;       // true: the connection runs a ping; false
  int64_t frequency;  // seconds between ping requests (and until a missing answer is late); 60

  // "{ enabled:false frequency:60}"
  std::string to_string() const;
};

struct RpcConnectionOptions {
  // Default answer of resolution while the connection is registered.
  struct Gateway {
    Gateway(bool endpoint, bool service);

    bool endpoint;  // the peer answers endpoint ids nobody else has
    bool service;   // the peer answers service names nobody else has

    // "{endpoint service}", "{endpoint}", "{service}" or "{}".
    std::string to_string() const;
  };

  // Protocol overrides.
  struct Internal {
    bool force_legacy_format = false;     // send legacy frames from the start and keep them
    boost::optional<uint32_t> rpc_version;  // highest protocol version offered; 3 when absent

    // "{force_legacy_format:true rpc_version:N}" with absent items left out; "{}" for neither.
    std::string to_string() const;
  };

  // The defaults documented beside each field.
  RpcConnectionOptions();

  boost::optional<Gateway> gateway;         // absent
  int64_t negotiation_timeout;              // seconds an accepted connection waits for settings; 60; <= 0 no limit
  RpcKeepaliveOptions keepalive;            // enabled
  RpcPingOptions ping;                      // disabled
  bool register_remote_net_endpoint_id;     // add the peer's net endpoint to its endpoint ids; false
  uint64_t rx_window;                       // connection receive window in bytes; 0 keeps flow control off
  // Held by value: a copied record carries its own overrides and never points at a destroyed one.
  boost::optional<Internal> internal;       // absent
  uint64_t max_receive_window;              // queued frames at which droppable frames are dropped; 0 no limit
  bool rpc_trace_logging;                   // log trace points of slow frames; true
  uint64_t trace_latency_threshold;         // seconds, threshold of the slow-frame test; 3
  uint64_t log_cooldown_timeout;            // seconds, delay of the log cooldown timer; 60
  // On a listener: honour the endpoint ids and services announced by accepted plain-TCP peers
  // from non-loopback addresses (which are not identified); false. Not printed by to_string.
  bool accept_unidentified_announcements;

  // "{negotiation_timeout:60 keepalive:{...} ping:{...} log_cooldown_timeout:60
  // rpc_trace_logging:true trace_latency_threshold:3}" for the defaults; optional items
  // (gw, register_remote_net_endpoint_id, flow_control, internal, max_receive_window,
  // log_cooldown_timeout, trace_latency_threshold) appear only when set or not 0.
  std::string to_string() const;
};

}  // namespace rpc
}  // namespace kova
