// kova::rpc::RpcStreamForwarderImpl: one relayed stream of a gateway transport. Frames that
// arrive before the destination connection is known are queued; BindTo hands them over in
// order and relays every later frame unchanged to the other leg at the stream's priority.
// A destination equal to the source is refused with status 13 "No Service <key>" on the
// source. Release detaches both legs and tells each other one to give the forwarder back.
// Threads: any thread; one plain mutex guards the members and is never held while a
// connection is called, so connections may call in while holding their own locks.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/uuid/uuid.hpp>

#include "rpc/rpc_connection.h"
#include "rpc/rpc_frame.h"
#include "rpc/rpc_stream_forwarder.h"
#include "rpc/stream_info.h"

namespace kova {
namespace rpc {

class RpcStreamForwarderImpl : public RpcStreamForwarder,
                               public boost::enable_shared_from_this<RpcStreamForwarderImpl> {
 public:
  // `service` is the key of the remote service it belongs to. Create with boost::make_shared.
  RpcStreamForwarderImpl(const boost::uuids::uuid& stream_id, RpcStreamPriority priority, const std::string& service,
                         const boost::shared_ptr<RpcConnection>& source);
  ~RpcStreamForwarderImpl() override;

  // True when bound; false when released already, refused as the source itself, or refused by
  // the destination's AddForwarder (queued frames are dropped then).
  bool BindTo(const boost::shared_ptr<RpcConnection>& destination);

  void Release(const boost::shared_ptr<RpcConnection>& connection) override;
  // From the source to the destination, from any other connection to the source; queued
  // before binding (true); false once released or when the relay failed.
  bool Send(const boost::intrusive_ptr<RpcFrame>& frame, RpcConnection& from, bool discardable) override;
  boost::uuids::uuid stream_id() const override;
  RpcStreamPriority stream_priority() const override;

  std::string service() const;
  // How many of source and destination are set: 0, 1 or 2.
  size_t active_connections() const;
  const std::string& Name() const { return name_; }

 private:
  // `from`: the connection the frame was read from (null for frames queued before binding).
  bool SendFrame(const boost::intrusive_ptr<RpcFrame>& frame, const boost::shared_ptr<RpcConnection>& target,
                 bool discardable, RpcConnection* from);
  void Refuse(const boost::shared_ptr<RpcConnection>& source);

  const std::string name_;
  const boost::uuids::uuid stream_id_;
  const RpcStreamPriority priority_;
  const std::string service_;
  mutable boost::mutex mutex_;
  boost::shared_ptr<RpcConnection> source_;
  boost::shared_ptr<RpcConnection> destination_;
  std::vector<boost::intrusive_ptr<RpcFrame>> queued_;
  bool close_destination_ = true;
};

}  // namespace rpc
}  // namespace kova
