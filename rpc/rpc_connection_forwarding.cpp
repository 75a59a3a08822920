// RpcConnection: the forwarder table, the forwarding setup of an open it cannot serve, and the
// "source-connection-thumbprint" header of forwarded opens.
#include <algorithm>
#include <cstring>

#include <boost/uuid/uuid_io.hpp>

#include "crypto/digest.h"
#include "rpc/detail/connection_peers.h"
#include "rpc/log.h"
#include "rpc/rpc_connection.h"
#include "rpc/uuid_tail.h"

namespace kova {
namespace rpc {

// Kept as an array and not a pointer, because FrameMentionsThumbprint takes the key length from
// sizeof.
const char kSourceConnectionThumbprintKey[] = "source-connection-thumbprint";

namespace {

// The key is compared exactly, including case, and the search stops at the first match.
bool HasThumbprintHeader(const KovaRpcMessage& message) {
  for (const auto& header : message.header().header()) {
    if (header.key() == kSourceConnectionThumbprintKey) return true;
  }
  return false;
}

// Removes every thumbprint header; a client may have put its own in front of the true one.
void RemoveThumbprintHeaders(KovaRpcMessage& message) {
  // Returning early leaves a message without the header untouched, with no mutable access to its
  // header list.
  if (!HasThumbprintHeader(message)) return;
  auto* headers = message.mutable_header()->mutable_header();
  // remove_if moves the kept headers forward in their old order, and erase then cuts off the tail.
  // With keys a, T, b, T, where T is the thumbprint key, a and b remain.
  auto end = std::remove_if(headers->begin(), headers->end(), [](const ostrim::kova::rpc::HeaderMsg& header) {
    return header.key() == kSourceConnectionThumbprintKey;
  });
  headers->erase(end, headers->end());
}

// The peer's certificate digest as the header, when the peer presented a certificate.
void AddSrcCertThumbprint(KovaRpcMessage& message, const net::PeerAuthentication& authentication) {
  // Without a certificate or its digest no header is added. Callers remove incoming headers first,
  // so the next hop then sees no thumbprint at all instead of one the client made up.
  if (!authentication.certificate() || !authentication.certificate_sha256_digest()) return;
  ostrim::kova::rpc::HeaderMsg* header = message.mutable_header()->add_header();
  header->set_key(kSourceConnectionThumbprintKey);
  header->set_value(kova::crypto::DigestToHexString(*authentication.certificate_sha256_digest()));
}

// A cheap test on the raw bytes that avoids decoding most frames. It can say yes when the text
// merely occurs in other data, so a match only means that the message must be decoded and checked
// properly.
bool FrameMentionsThumbprint(const RpcFrame& frame) {
  // sizeof counts the terminating NUL, which is not part of the key in the frame: 29 - 1 = 28
  // bytes to look for.
  const size_t key_size = sizeof(kSourceConnectionThumbprintKey) - 1;
  const uint8_t* begin = frame.frame_view.data();
  const uint8_t* end = begin + frame.frame_view.size();
  if (frame.frame_view.size() < key_size) return false;
  return std::search(begin, end, kSourceConnectionThumbprintKey, kSourceConnectionThumbprintKey + key_size) != end;
}

std::string ShortId(const boost::uuids::uuid& id) {
  return Logger::logLevel.load() >= 6 ? boost::uuids::to_string(id) : UuidTail(id);
}

}  // namespace

// Gets a forwarder for the stream, prepares the opening frame for the next hop, enters the
// forwarder in the table and then sends. The entry is made before the send, so that a failed send
// can be undone through ReleaseForwarder. A failure before that point is answered with a status
// reply.
void RpcConnection::SetupForwarding(const boost::intrusive_ptr<RpcFrame>& frame, const KovaRpcMessage& message,
                                    detail::RpcTransportControl& transport, const std::string& destination,
                                    RpcStreamPriority reply_priority, bool local_destination) {
  const boost::uuids::uuid stream_id = message.stream_id();
  const std::string service = message.service();
  boost::shared_ptr<RpcConnection> self = shared_from_this();
  // Holds the message, the service name and a shared pointer to this connection by value, so it
  // can run at a later time without relying on the caller's references.
  const boost::function<void()> on_failure = [self, message, service, reply_priority] {
    self->SendReply(message, Status::UNAVAILABLE,
                    "Requested service " + service + " is not registered with forwarder. Check with service provider",
                    reply_priority);
  };
  RemoteServiceManager& remote = transport.RemoteServices();
  boost::shared_ptr<RpcStreamForwarder> forwarder =
      remote.RequestForwarding(net::Endpoint(destination), stream_id, reply_priority, self, on_failure);
  // No forwarder was handed out, so the failure reply is sent from here and nothing has to be
  // undone.
  if (!forwarder) {
    on_failure();
    return;
  }

  boost::intrusive_ptr<RpcFrame> out = frame;
  bool prepared = true;
  const bool forged = HasThumbprintHeader(message);
  const bool stamped = local_destination && insert_src_cert_thumbprint_;
  // Stamping comes first because its rebuild also drops incoming thumbprint headers and the
  // destination. Next comes a rebuild for incoming headers alone, then an in-place patch when only
  // the destination must go. If none applies, the original frame is passed on.
  if (stamped) {
    out = NewFrameWithSrcCertThumbprint(message);
    prepared = static_cast<bool>(out);
  } else if (forged) {
    // Rebuilt without the incoming headers; the destination goes only when it is our own id.
    KovaRpcMessage copy(message);
    RemoveThumbprintHeaders(copy);
    if (local_destination) copy.mutable_stream_control()->clear_destination();
    out = copy.Serialize(frame_format_.load());
    prepared = static_cast<bool>(out);
  } else if (local_destination) {
    // Only the stream control chunk is rewritten, which spares decoding and serializing the whole
    // message for one field.
    ostrim::kova::rpc::StreamControlMsg control = message.stream_control();
    control.clear_destination();
    std::string bytes = control.SerializeAsString();
    prepared = frame->ReplaceChunk(ChunkHeader::CHUNK_STREAM_CONTROL,
                                   array_view<uint8_t>(reinterpret_cast<uint8_t*>(&bytes[0]), bytes.size()));
  }
  if (prepared) {
    // Runs on whichever frame was chosen above, since a rebuilt frame can carry the window update
    // as well. It may return a different frame, or null on failure.
    out = TakeConnectionWindow(out);
    prepared = static_cast<bool>(out);
  }
  if (!prepared) {
    KOVA_RPC_LOG(log_level::kError)
        .tag("errorCode:RPC60")
        .put("%s Failed to patch stream_control for stream %s", ToString().c_str(), ShortId(stream_id).c_str());
    // Nothing stays registered for a stream that never opens.
    remote.ReleaseStreamForwarder(forwarder, self);
    SendReply(message, Status::INTERNAL, "Failed to setup forwarding for " + service, reply_priority);
    return;
  }

  {
    // The table entry and the stamped mark are set under one lock, and ReleaseForwarder erases
    // both under the same lock, so neither is seen without the other.
    boost::lock_guard<boost::recursive_mutex> guard(mutex_);
    forwarders_[stream_id] = forwarder;
    if (stamped) stamped_streams_.insert(stream_id);
    KOVA_RPC_LOG(log_level::kDebug)
        .put("%s Forwarding open_stream message. stream id [%s] service [%s] open stream [%d]", ToString().c_str(),
             boost::uuids::to_string(stream_id).c_str(), service.c_str(), 1);
  }
  // The forwarder locks the other connection: never under this one's lock, or two gateways
  // forwarding to each other take the two locks in opposite orders.
  if (!forwarder->Send(out, *this, true)) {
    // The peer's stream was accepted but cannot go further, so the table entry is taken back and
    // the peer is sent a close.
    ReleaseForwarder(forwarder->stream_id(), forwarder->stream_priority(), true);
  }
}

// Consumes the connection window update of a frame that is to be forwarded: the offset is applied
// to this connection and the field is removed. A frame with no update, or whose header does not
// parse, comes back as it is. Null means that the frame could not be rebuilt.
boost::intrusive_ptr<RpcFrame> RpcConnection::TakeConnectionWindow(const boost::intrusive_ptr<RpcFrame>& frame) {
  ostrim::kova::rpc::FrameMsg part;
  if (!part.ParseFromArray(frame->frame_view.data(), static_cast<int>(frame->frame_view.size())) ||
      !part.has_connection_window_update()) {
    return frame;
  }
  // The offset is the previous hop's window for this connection, not the next hop's.
  if (part.connection_window_update().has_byte_offset()) {
    const uint64_t offset = part.connection_window_update().byte_offset();
    KOVA_RPC_LOG(log_level::kDebug)
        .put("%s ConnectionFlowControl received window update %lu", ToString().c_str(),
             static_cast<unsigned long>(offset));
    SetRemoteByteOffset(offset);
  }
  // The field is cleared even when it held no byte offset, so no part of the update reaches the
  // next hop.
  part.clear_connection_window_update();
  std::string bytes = part.SerializeAsString();
  // The format is tested first, so ReplaceChunk is tried only on version 2 frames. If it fails
  // there, the full rebuild below takes over.
  if (frame->format == RpcFrame::FORMAT_VERSION2 &&
      frame->ReplaceChunk(ChunkHeader::CHUNK_FRAME,
                          array_view<uint8_t>(reinterpret_cast<uint8_t*>(&bytes[0]), bytes.size()))) {
    return frame;
  }
  // The legacy layouts patch only the stream control in place.
  KovaRpcMessage message;
  if (!message.Deserialize(frame)) return boost::intrusive_ptr<RpcFrame>();
  message.mutable_frame_header()->clear_connection_window_update();
  // Serialized in the frame's own format, not in the connection's current one.
  return message.Serialize(frame->format);
}

// Works in two stages: the byte search rules out most frames, and the decoded headers settle the
// rest. When there is nothing to remove the same frame object is returned, so callers must not
// expect a copy; null means that decoding failed.
boost::intrusive_ptr<RpcFrame> RpcConnection::StripThumbprintHeaders(const boost::intrusive_ptr<RpcFrame>& frame) {
  if (!FrameMentionsThumbprint(*frame)) return frame;
  KovaRpcMessage message;
  if (!message.Deserialize(frame)) return boost::intrusive_ptr<RpcFrame>();
  if (!HasThumbprintHeader(message)) return frame;
  RemoveThumbprintHeaders(message);
  return message.Serialize(frame->format);
}

// A frame with a method name gets this connection's thumbprint. Frames without one, and frames
// whose header does not parse, only have incoming thumbprint headers removed, so a peer cannot
// slip its own value into a later frame.
boost::intrusive_ptr<RpcFrame> RpcConnection::StampCallOpening(const boost::intrusive_ptr<RpcFrame>& frame) {
  ostrim::kova::rpc::FrameMsg part;
  if (!part.ParseFromArray(frame->frame_view.data(), static_cast<int>(frame->frame_view.size())) ||
      part.rpc_control().method_name().empty()) {
    return StripThumbprintHeaders(frame);
  }
  KovaRpcMessage message;
  if (!message.Deserialize(frame)) return boost::intrusive_ptr<RpcFrame>();
  // Removing before adding leaves at most one thumbprint header, and its value comes from this
  // connection's authentication.
  RemoveThumbprintHeaders(message);
  AddSrcCertThumbprint(message, GetRemoteAuthentication());
  return message.Serialize(frame->format);
}

// Works on a copy because the caller still needs the original message, for instance for the
// failure reply. It uses the connection's current frame format, as no source frame is passed in.
boost::intrusive_ptr<RpcFrame> RpcConnection::NewFrameWithSrcCertThumbprint(const KovaRpcMessage& message) {
  KovaRpcMessage copy(message);
  copy.mutable_stream_control()->clear_destination();
  RemoveThumbprintHeaders(copy);
  AddSrcCertThumbprint(copy, GetRemoteAuthentication());
  return copy.Serialize(frame_format_.load());
}

// Enters a forwarder under the given stream id. When it returns false the table is unchanged and
// the caller still has to deal with its forwarder.
bool RpcConnection::AddForwarder(const boost::uuids::uuid& stream_id,
                                 const boost::shared_ptr<RpcStreamForwarder>& forwarder) {
  boost::lock_guard<boost::recursive_mutex> guard(mutex_);
  const std::string full = boost::uuids::to_string(stream_id);
  const ConnectionState state = state_.load();
  // A connection that is still negotiating is accepted as well as a connected one; every other
  // state is refused. The state is read with the lock held.
  if (state != CONNECTION_STATE_NEGOTIATING && state != CONNECTION_STATE_CONNECTED) {
    KOVA_RPC_LOG(log_level::kDebug)
        .put("%s Can't add RpcStreamForwarder[%s] - not connected", ToString().c_str(), full.c_str());
    return false;
  }
  // Without this check the assignment below would silently replace the forwarder of a running
  // stream.
  if (forwarders_.count(stream_id) != 0) {
    KOVA_RPC_LOG(log_level::kError)
        .tag("errorCode:RPC60")
        .put("%s Can't add RpcStreamForwarder[%s] - already present", ToString().c_str(), full.c_str());
    return false;
  }
  KOVA_RPC_LOG(log_level::kDebug).put("%s Adding RpcStreamForwarder[%s]", ToString().c_str(), full.c_str());
  forwarders_[stream_id] = forwarder;
  return true;
}

// Takes the stream out of the table, sends the peer a close if asked, and then tells the remote
// service manager. A second call for the same id finds no entry and returns, so one registration
// does not lead to two closes.
void RpcConnection::ReleaseForwarder(const boost::uuids::uuid& stream_id, RpcStreamPriority priority,
                                     bool send_close) {
  const std::string full = boost::uuids::to_string(stream_id);
  boost::unique_lock<boost::recursive_mutex> lock(mutex_);
  auto it = forwarders_.find(stream_id);
  if (it == forwarders_.end()) {
    KOVA_RPC_LOG(log_level::kDebug)
        .put("%s Can't release RpcStreamForwarder[%s] - not found", ToString().c_str(), full.c_str());
    return;
  }
  KOVA_RPC_LOG(log_level::kDebug).put("%s Releasing RpcStreamForwarder[%s]", ToString().c_str(), full.c_str());
  // The copy keeps the forwarder alive past the erase, which destroys the table's own reference;
  // it is still needed for the last call.
  boost::shared_ptr<RpcStreamForwarder> forwarder = it->second;
  forwarders_.erase(it);
  stamped_streams_.erase(stream_id);
  detail::RpcTransportControl* control = nullptr;
  // The returned pointer keeps the transport alive while the raw control pointer is in use. If the
  // transport is gone, the last step is skipped.
  boost::shared_ptr<Transport> transport = LockTransport(&control);
  if (send_close) {
    KOVA_RPC_LOG(log_level::kDebug)
        .put("%s Sending close stream for stream id[%s]", ToString().c_str(), full.c_str());
    KovaRpcMessage close;
    close.set_stream_id(stream_id);
    close.mutable_stream_control()->set_close_stream(true);
    Send(close, priority);
  }
  // Unlocked before calling into the service manager, following the same rule as the send in
  // SetupForwarding: work that can reach another connection is not done under this one's lock.
  lock.unlock();
  if (transport) control->RemoteServices().ReleaseStreamForwarder(forwarder, shared_from_this());
}

// Releases a whole set handed in by the caller. It neither reads nor changes forwarders_, so
// emptying that table is up to the caller.
void RpcConnection::ReleaseForwarders(const Forwarders& forwarders, const boost::shared_ptr<Transport>& transport) {
  if (forwarders.empty()) {
    KOVA_RPC_LOG(log_level::kDebug).put("%s No stream forwarders to release", ToString().c_str());
    return;
  }
  KOVA_RPC_LOG(log_level::kDebug).put("%s Releasing stream forwarders", ToString().c_str());
  // The result is null both when the transport is gone and when it lacks this interface; the two
  // cases take the same fallback.
  detail::RpcTransportControl* control =
      transport ? dynamic_cast<detail::RpcTransportControl*>(transport.get()) : nullptr;
  if (control) {
    for (const auto& entry : forwarders) control->RemoteServices().ReleaseStreamForwarder(entry.second, shared_from_this());
    return;
  }
  KOVA_RPC_LOG(log_level::kDebug)
      .put("%s Can't release stream forwarders to transport because it is already destroyed", ToString().c_str());
  // With no service manager to go through, each forwarder is told directly that this connection
  // lets go of it.
  for (const auto& entry : forwarders) entry.second->Release(shared_from_this());
}

}  // namespace rpc
}  // namespace kova
