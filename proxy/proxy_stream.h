// kova::proxy::ProxyStream joins one proxy connection (the TCP side) to one bidirectional call
// of the "ostrim.kova.net.NetProxy" service: chunks read from TCP go out as messages, received
// payloads are written to TCP, and the end of either side ends the other. The frontend and the
// backend each use a subclass that only adds how the two halves are obtained; the owner learns
// of the end through the close callback (called at most once).
// Each direction ends on its own: the TCP side's end of stream ends this side of the call (Done)
// and the peer's end of its side shuts down TCP's sending side once what is queued is written;
// the tunnel is over when both have ended. A call ending with SUCCESS writes what is still
// queued before closing TCP; abortive ends close at once. The frontend opens its call on the
// wire at once with an empty message, which the other end takes as no bytes.
// Failures: none thrown; protocol errors end the call (INVALID_ARGUMENT, logged PRX101).
// Threads: Process, RemoteStatus and CallStatus on the RPC user dispatcher; ReadCallback and
// OnConnectionClose on the networking thread or whichever thread closes the connection. One
// mutex guards the members; lock order stream, then connection. Held by boost::shared_ptr; the
// owner gives the connection first, then the call handle.
#pragma once

#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/weak_ptr.hpp>

#include "common/buffer.h"
#include "common/dispatcher.h"
#include "ostrim/kova/net.pb.h"
#include "proxy/proxy_connection.h"
#include "rpc/call_api.h"
#include "rpc/status.h"

namespace kova {
namespace proxy {

class ProxyStream : public boost::enable_shared_from_this<ProxyStream> {
 public:
  typedef ostrim::kova::net::NetProxyStreamMsg Message;
  typedef rpc::CallHandle<Message> Handle;
  typedef boost::function<void(const boost::system::error_code&)> CloseCallback;

  enum State : uint32_t {
    INIT = 0,                // neither half present
    CALL_ACTIVE = 1,         // call handle, no connection
    CONN_ACTIVE = 2,         // connection, no call handle
    ACTIVE = 3,              // both; data flows
    INACTIVE_CALL_DONE = 4,  // final; entered by no operation
    INACTIVE = 5,            // final; the tunnel is over
  };

  // Receives the call's messages and statuses for the stream while it lives; made by
  // CreateObserver, handed to the RPC layer, deletes itself after CallStatus.
  class StreamObserver : public rpc::CallObserver<Message> {
   public:
    explicit StreamObserver(const boost::weak_ptr<ProxyStream>& stream);
    void Next(const Message& message) override;
    void RemoteStatus(const rpc::Status& status) override;
    void CallStatus(const rpc::Status& status) override;
    ~StreamObserver() override;

    // Keeps `owner` alive while the call may still reach it, and lets it go on `dispatcher` after
    // this observer is gone (the call may still be finishing the delivery that deleted it).
    void HoldUntilDone(const boost::shared_ptr<void>& owner, Dispatcher& dispatcher);

   private:
    boost::weak_ptr<ProxyStream> stream_;
    boost::shared_ptr<void> owner_;
    Dispatcher* dispatcher_ = nullptr;
  };

  explicit ProxyStream(const std::string& name);
  virtual ~ProxyStream();
  ProxyStream(const ProxyStream&) = delete;
  ProxyStream& operator=(const ProxyStream&) = delete;

  // The TCP side ended (end of stream, socket error, or closed).
  virtual void OnConnectionClose(const boost::system::error_code& error);
  // One message received on the call.
  virtual void Process(const Message& message);

  // Attaches the call; from CONN_ACTIVE reading starts and the stream becomes ACTIVE. A null
  // handle (the channel made no call) closes the TCP side, which ends the stream. True when the
  // handle was kept.
  bool SetCallHandle(const boost::intrusive_ptr<Handle>& handle);
  // Attaches the TCP side (INIT or CALL_ACTIVE).
  void SetConnection(const boost::shared_ptr<ProxyConnection>& connection);
  void SetOnClose(const CloseCallback& callback);
  // A new observer bound to this stream; the RPC layer owns it until its CallStatus.
  StreamObserver* CreateObserver();

  // One chunk read from the TCP side.
  void ReadCallback(const boost::system::error_code& error, const boost::intrusive_ptr<SharedBuffer>& buffer);
  // The TCP side's peer ended its sending side.
  void OnReadEnd();
  // The peer ended its side of the call.
  void RemoteStatus(const rpc::Status& status);
  // The call is over.
  void CallStatus(const rpc::Status& status);

  static const char* StateToCStr(State state);

  const std::string& name() const { return name_; }
  State state() const;

 protected:
  // The state, for subclasses holding the mutex.
  State state_locked() const { return state_; }

  const std::string name_;
  mutable boost::mutex mutex_;

 private:
  void ChangeState(State state);
  // Under the mutex: ends the call through the writer unless already ended, then lets it go.
  void EndCallLocked(bool success, const rpc::AppStatus& error);

  static void ReadCallback_(const boost::weak_ptr<ProxyStream>& weak, const std::string& name,
                            const boost::system::error_code& error, const boost::intrusive_ptr<SharedBuffer>& buffer);
  static void OnConnectionClose_(const boost::weak_ptr<ProxyStream>& weak, const std::string& name,
                                 const boost::system::error_code& error);
  static void OnReadEnd_(const boost::weak_ptr<ProxyStream>& weak, const std::string& name);

  State state_ = INIT;
  bool call_ended_ = false;
  // The peer ended its side of the call; and whether any message came on the call yet.
  bool remote_done_ = false;
  bool message_seen_ = false;
  boost::intrusive_ptr<Handle> call_handle_;
  boost::shared_ptr<ProxyConnection> connection_;
  CloseCallback close_callback_;
  // The message each chunk read from TCP is sent in; it keeps the room of small chunks only.
  Message outgoing_;
};

// Drops `owner` in a job posted to `dispatcher`, after the work running now.
void ReleaseLater(Dispatcher& dispatcher, const boost::shared_ptr<void>& owner);

}  // namespace proxy
}  // namespace kova
