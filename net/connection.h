// kova::net::Connection: the abstract byte-stream connection that the transport hands out and
// that RPC connections, exporters and the stream proxy read and write, with the values that
// describe one (ConnectionInfo, ConnectionSide, ConnectionPriority, CloseReason).
// Its one implementation is the stream connection.
#pragma once

#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/streambuf.hpp>
#include <boost/function.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "common/array_view.h"
#include "common/buffer.h"
#include "net/endpoint.h"
#include "net/x509_certificate.h"

namespace kova {
namespace net {

class StreamSocket;

enum class ConnectionSide : uint32_t {
  Client = 0,
  Server = 1,
};

enum class ConnectionPriority : uint32_t {
  Low = 0,
  Normal = 1,
  High = 2,
};

// Why a net connection closed.
enum class CloseReason : uint32_t {
  Unknown = 0,
  NetworkError = 1,
  ByPeer = 2,
  ByUser = 3,
  Shutdown = 4,
};

// Fixed texts ("client", "normal", "by peer", ...); a value out of range gives
// "<StreamSide::INVALID>", "<ConnectionPriority::INVALID>" or "<CloseReason::INVALID>".
const char* ConnectionSideToCStr(ConnectionSide side);
const char* ConnectionPriorityToCStr(ConnectionPriority priority);
const char* CloseReasonToCStr(CloseReason reason);

// A snapshot of what describes one connection; owns copies of everything.
struct ConnectionInfo {
  uint32_t id = 0;
  ConnectionPriority priority = ConnectionPriority::Low;
  ConnectionSide side = ConnectionSide::Client;
  Endpoint endpoint;        // the connect target, or the listening endpoint that accepted it
  Endpoint local_endpoint;  // the local socket address
  Endpoint peer_endpoint;   // the remote socket address
  PeerAuthentication peer_authentication;

  // "{id: 7, pr: normal, side: client, endpoint: ..., local-ep: ..., peer-ep: ..., peer-auth: ...}"
  std::string to_string() const;
  // Every field equal: endpoints by their texts, the peer authentication by its own equality.
  bool operator==(const ConnectionInfo& other) const;
  bool operator!=(const ConnectionInfo& other) const { return !(*this == other); }
};

// Held by boost::shared_ptr. Callers use the queries directly and reach the operations only
// through the front doors (Connect ... ReadUntil). The order of the virtual members is part of
// the interface between libraries: new members go at the end.
class Connection {
 public:
  // How the connection came to be; its side is Client for Outgoing, Server otherwise.
  enum Type : uint32_t {
    Outgoing = 1,  // made by the transport for a connect
    Accepted = 2,  // made by a listener for an accepted socket
  };

  typedef boost::function<void(CloseReason)> CloseHandler;
  typedef boost::function<void(const boost::system::error_code&)> ConnectHandler;
  // The error and the number of bytes transferred.
  typedef boost::function<void(const boost::system::error_code&, size_t)> IoHandler;

  Connection(uint32_t connection_id, ConnectionPriority connection_priority)
      : id(connection_id), priority(connection_priority) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Called once when the connection closes.
  virtual void SetOnClose(const CloseHandler& handler) = 0;
  // Empty before a socket exists.
  virtual boost::shared_ptr<StreamSocket> Socket() const = 0;
  virtual Endpoint LocalEndpoint() const = 0;
  virtual Endpoint RemoteEndpoint() const = 0;
  // Empty when the peer is not authenticated.
  virtual PeerAuthentication GetRemoteAuthentication() const = 0;
  // The TLS library's verified peer chain, still owned by the connection; null when not
  // connected over TLS.
  virtual STACK_OF(X509) * GetRemoteCertChain() const = 0;
  // The verified peer chain as concatenated PEM blocks; none when not connected over TLS.
  virtual boost::optional<std::string> GetRemotePemCertChain() const = 0;
  // Connected.
  virtual bool IsActive() const = 0;
  virtual ConnectionInfo GetInfo() const = 0;
  virtual ~Connection();

  // Front doors. A region must lie inside its buffer, which the reference keeps alive until the
  // handler has run; the forms without a region use the whole buffer (null and 0 when empty).
  void Connect(const ConnectHandler& handler) { ConnectImpl(handler); }
  void Accept() { AcceptImpl(); }
  void Close(CloseReason reason) { CloseImpl(reason); }
  void Write(const boost::intrusive_ptr<const SharedBuffer>& buffer, const IoHandler& handler) {
    WriteImpl(buffer, WholeBuffer(buffer), handler);
  }
  void Write(const boost::intrusive_ptr<const SharedBuffer>& buffer, cbyte_array_view region,
             const IoHandler& handler) {
    WriteImpl(buffer, region, handler);
  }
  // Fills the whole region before the handler runs.
  void Read(const boost::intrusive_ptr<SharedBuffer>& buffer, const IoHandler& handler) {
    ReadImpl(buffer, WholeBuffer(buffer), true, handler);
  }
  void Read(const boost::intrusive_ptr<SharedBuffer>& buffer, array_view<uint8_t> region, const IoHandler& handler) {
    ReadImpl(buffer, region, true, handler);
  }
  // Completes with whatever arrives first.
  void ReadSome(const boost::intrusive_ptr<SharedBuffer>& buffer, const IoHandler& handler) {
    ReadImpl(buffer, WholeBuffer(buffer), false, handler);
  }
  void ReadSome(const boost::intrusive_ptr<SharedBuffer>& buffer, array_view<uint8_t> region,
                const IoHandler& handler) {
    ReadImpl(buffer, region, false, handler);
  }
  // Reads until the delimiter has arrived (boost.asio read-until rules).
  void ReadUntil(const std::shared_ptr<boost::asio::streambuf>& streambuf, const std::string& delimiter,
                 const IoHandler& handler) {
    ReadUntilImpl(streambuf, delimiter, handler);
  }

  const uint32_t id;
  const ConnectionPriority priority;

 protected:
  virtual void ConnectImpl(const ConnectHandler& handler) = 0;
  virtual void AcceptImpl() = 0;
  virtual void CloseImpl(CloseReason reason) = 0;
  virtual void WriteImpl(const boost::intrusive_ptr<const SharedBuffer>& buffer, cbyte_array_view region,
                         const IoHandler& handler) = 0;
  virtual void ReadImpl(const boost::intrusive_ptr<SharedBuffer>& buffer, array_view<uint8_t> region, bool complete,
                        const IoHandler& handler) = 0;
  virtual void ReadUntilImpl(const std::shared_ptr<boost::asio::streambuf>& streambuf, const std::string& delimiter,
                             const IoHandler& handler) = 0;

 private:
  // A null reference counts as an empty buffer.
  static cbyte_array_view WholeBuffer(const boost::intrusive_ptr<const SharedBuffer>& buffer) {
    if (!buffer) return cbyte_array_view();
    return cbyte_array_view(buffer->data(), buffer->size());
  }
  static array_view<uint8_t> WholeBuffer(const boost::intrusive_ptr<SharedBuffer>& buffer) {
    if (!buffer) return array_view<uint8_t>();
    return array_view<uint8_t>(buffer->data(), buffer->size());
  }
};

}  // namespace net
}  // namespace kova
