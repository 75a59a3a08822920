// Call contexts: the per-call request headers a client sends with a call's first envelope, and
// what the server knows of the call (those headers, the caller's endpoint and TLS identity).
// BaseContext owns the headers and their packing into and out of an envelope's headers part.
// Failures: UnpackFrom returns false (logged with errorCode:RPC150); PackTo never fails.
// Threads: plain values used by one thread at a time; no lock.
#pragma once

#include <string>

#include <boost/unordered_map.hpp>

#include "net/endpoint.h"
#include "net/x509_certificate.h"

namespace kova {
namespace rpc {

class KovaRpcMessage;

class BaseContext {
 public:
  using Headers = boost::unordered_map<std::string, std::string>;
  using StandardHeaders = boost::unordered_map<std::string, std::string BaseContext::*>;

  BaseContext() = default;
  BaseContext(const BaseContext&) = default;
  BaseContext& operator=(const BaseContext&) = default;
  virtual ~BaseContext() = default;

  // Appends one header entry per header and, when not empty, the context string; a context
  // with neither leaves the message untouched. Always true.
  bool PackTo(KovaRpcMessage& message) const;
  // Applies the message's header entries in order: a reserved name goes to its member, any
  // other is added unless already present (the first occurrence wins); then the context
  // string when the message has one. An entry without key or value stops the walk (entries
  // before it stay applied) and returns false.
  bool UnpackFrom(const KovaRpcMessage& message);

  const std::string& context() const { return context_; }
  void set_context(const std::string& context) { context_ = context; }
  const Headers& headers() const { return headers_; }

  // Reserved header names and the members they are routed to; built at load, empty here.
  static StandardHeaders InitStandardHeaders();
  static const StandardHeaders standard_headers;

 protected:
  std::string context_;
  Headers headers_;
};

class ClientContext : public BaseContext {
 public:
  // Sets one header, replacing a value of the same name.
  void Add(const std::string& name, const std::string& value) { headers_[name] = value; }
};

class ServerContext : public BaseContext {
 public:
  ServerContext() = default;
  ServerContext(const net::Endpoint& remote, const net::PeerAuthentication& peer)
      : remote_endpoint_(remote), peer_authentication_(peer) {}

  // The caller's address as the accepted connection reports it.
  const net::Endpoint& remote_endpoint() const { return remote_endpoint_; }
  // The caller's certificate (null without TLS or client certificate) and its SHA-256 digest.
  const net::PeerAuthentication& peer_authentication() const { return peer_authentication_; }

 private:
  net::Endpoint remote_endpoint_;
  net::PeerAuthentication peer_authentication_;
};

}  // namespace rpc
}  // namespace kova
