/*
 * Copies a call's headers and context string into an envelope's header part and back. Both
 * directions work on headers_ and context_; unpacking first looks each name up in standard_headers
 * and merges into what the object already holds.
 */
#include "rpc/context.h"

#include "rpc/kova_rpc_message.h"
#include "rpc/log.h"

namespace kova {
namespace rpc {

BaseContext::StandardHeaders BaseContext::InitStandardHeaders() { return StandardHeaders(); }

const BaseContext::StandardHeaders BaseContext::standard_headers = BaseContext::InitStandardHeaders();

bool BaseContext::PackTo(KovaRpcMessage& message) const {
  // mutable_header() creates the part, so it is called only when there is something to write.
  if (!headers_.empty() || !context_.empty()) {
    ostrim::kova::rpc::HeadersMsg* part = message.mutable_header();
    for (const auto& header : headers_) {
      ostrim::kova::rpc::HeaderMsg* entry = part->add_header();
      entry->set_key(header.first);
      entry->set_value(header.second);
    }
    if (!context_.empty()) part->set_context(context_);
  }
  KOVA_RPC_LOG(log_level::kDebug).put("Context: Successfully packed");
  return true;
}

bool BaseContext::UnpackFrom(const KovaRpcMessage& message) {
  // Without a header part this yields the empty default message, so unpacking succeeds and changes
  // nothing.
  const ostrim::kova::rpc::HeadersMsg& part = message.header();
  for (const ostrim::kova::rpc::HeaderMsg& entry : part.header()) {
    if (!entry.has_key() || !entry.has_value()) {
      KOVA_RPC_LOG(log_level::kError)
          .tag("errorCode:RPC150")
          .put("Context: Unpacking failure - header '%s' is incomplete", entry.ShortDebugString().c_str());
      return false;
    }
    auto reserved = standard_headers.find(entry.key());
    if (reserved != standard_headers.end()) {
      // Assignment lets a repeated reserved name take its last value, whereas emplace below keeps
      // the first.
      this->*(reserved->second) = entry.value();
    } else {
      headers_.emplace(entry.key(), entry.value());
    }
  }
  if (part.has_context()) context_ = part.context();
  KOVA_RPC_LOG(log_level::kDebug).put("Context: Successfully unpacked");
  return true;
}

}  // namespace rpc
}  // namespace kova
