/*
 * Sets the default values of the option records and renders each record as one line of text. A
 * nested record's to_string brings its own braces, so the outer one only puts a name such as
 * "ping:" in front and adds the result as a single item. Records with items that may be left out
 * collect them in an ItemList, which handles the spacing; the others use one fixed format string.
 * No value is range-checked here.
 */
#include "rpc/connection_options.h"

#include "common/string_format.h"

namespace kova {
namespace rpc {
namespace {

const char* Bool(bool value) { return value ? "true" : "false"; }

// Items joined by one space between braces.
class ItemList {
 public:
  void add(const std::string& item) {
    // The separator goes in front of every item but the first, so "endpoint" and "service" give
    // "{endpoint service}" and no items give "{}".
    if (!text_.empty()) text_ += ' ';
    text_ += item;
  }
  std::string braced() const { return "{" + text_ + "}"; }

 private:
  std::string text_;
};

}  // namespace

RpcKeepaliveOptions::RpcKeepaliveOptions()
    : enabled(true), max_idle_time(60), probe_rsp_timeout(60), probe_max_retry(2) {}

std::string RpcKeepaliveOptions::to_string() const {
  // The casts match the arguments to %ld, because int64_t is long on some platforms and long long
  // on others.
  return string_format("{ enabled:%s max_idle_time:%ld probe_rsp_timeout:%ld probe_max_retry:%u}", Bool(enabled),
                       static_cast<long>(max_idle_time), static_cast<long>(probe_rsp_timeout), probe_max_retry);
}

RpcPingOptions::RpcPingOptions() : enabled(false), frequency(60) {}

std::string RpcPingOptions::to_string() const {
  return string_format("{ enabled:%s frequency:%ld}", Bool(enabled), static_cast<long>(frequency));
}

RpcConnectionOptions::Gateway::Gateway(bool endpoint, bool service) : endpoint(endpoint), service(service) {}

std::string RpcConnectionOptions::Gateway::to_string() const {
  ItemList items;
  if (endpoint) items.add("endpoint");
  if (service) items.add("service");
  return items.braced();
}

std::string RpcConnectionOptions::Internal::to_string() const {
  ItemList items;
  if (force_legacy_format) items.add("force_legacy_format:true");
  // Tests presence, not value: a version set to 0 is still printed.
  if (rpc_version) items.add(string_format("rpc_version:%u", *rpc_version));
  return items.braced();
}

RpcConnectionOptions::RpcConnectionOptions()
    : negotiation_timeout(60),
      register_remote_net_endpoint_id(false),
      rx_window(0),
      max_receive_window(0),
      rpc_trace_logging(true),
      trace_latency_threshold(3),
      log_cooldown_timeout(60),
      accept_unidentified_announcements(false) {}

std::string RpcConnectionOptions::to_string() const {
  ItemList items;
  // A gateway that is present with both flags false prints "gw:{}", which tells it apart from an
  // absent one.
  if (gateway) items.add("gw:" + gateway->to_string());
  items.add(string_format("negotiation_timeout:%ld", static_cast<long>(negotiation_timeout)));
  items.add("keepalive:" + keepalive.to_string());
  items.add("ping:" + ping.to_string());
  if (register_remote_net_endpoint_id) items.add("register_remote_net_endpoint_id:true");
  // The braces are written by hand because the window is a plain field; 4096 prints
  // "flow_control:{rx_window:4096}".
  if (rx_window != 0) items.add(string_format("flow_control:{rx_window:%lu}", static_cast<unsigned long>(rx_window)));
  if (internal) items.add("internal:" + internal->to_string());
  if (max_receive_window != 0) {
    items.add(string_format("max_receive_window:%lu", static_cast<unsigned long>(max_receive_window)));
  }
  if (log_cooldown_timeout != 0) {
    items.add(string_format("log_cooldown_timeout:%lu", static_cast<unsigned long>(log_cooldown_timeout)));
  }
  // Printed for false as well, unlike register_remote_net_endpoint_id, which appears only when
  // true.
  items.add(string_format("rpc_trace_logging:%s", Bool(rpc_trace_logging)));
  if (trace_latency_threshold != 0) {
    items.add(string_format("trace_latency_threshold:%lu", static_cast<unsigned long>(trace_latency_threshold)));
  }
  return items.braced();
}

}  // namespace rpc
}  // namespace kova
