// RpcConnection: the dispatch of stream messages to channels, new server channels, the
// forwarding path or a status reply.
#include <boost/uuid/uuid_io.hpp>

#include "rpc/channel_priority.h"
#include "rpc/detail/connection_peers.h"
#include "rpc/flowcontrol.h"
#include "rpc/log.h"
#include "rpc/rpc_connection.h"
#include "rpc/rpc_version.h"
#include "rpc/uuid_tail.h"

namespace kova {
namespace rpc {

namespace {

// Log arguments only: a macro's arguments are built only when its line is printed.
std::string FullId(const boost::uuids::uuid& id) { return boost::uuids::to_string(id); }

// Gives the whole uuid once the log level is 6 or higher, and just what UuidTail returns below
// that. ProcessKovaRpcMessage calls it for every message, whether or not a line is printed, so the
// level is tested here.
std::string ShortId(const boost::uuids::uuid& id) {
  return Logger::logLevel.load() >= 6 ? boost::uuids::to_string(id) : UuidTail(id);
}

// Version and mode from a stream's settings; version 0 means no common version.
struct StreamNegotiation {
  // These defaults describe a stream that brought no settings: version 1, with the feature flags
  // taken literally from the message, which makes them all off.
  uint32_t version = 1;
  bool explicit_mode = true;
};

// Turns the peer's settings into one version. A non-empty versions list wins over the single
// version field, and with neither the defaults stay. explicit_mode turns false as soon as a
// version was offered in either form, which changes how ConfigureChannel treats absent flags.
StreamNegotiation NegotiateStream(const ostrim::kova::rpc::StreamControlMsg& control) {
  StreamNegotiation result;
  if (!control.has_stream_settings()) return result;
  const ostrim::kova::rpc::StreamSettingsMsg& settings = control.stream_settings();
  if (!settings.versions().empty()) {
    result.version = SelectRpcVersion(settings.versions());
    result.explicit_mode = false;
  } else if (settings.has_version()) {
    // A lone version 3 is selected as if the peer had said 2; other single values go to
    // SelectRpcVersion unchanged. The list form above has no such mapping.
    result.version = SelectRpcVersion(settings.version() == 3 ? 2u : settings.version());
    result.explicit_mode = false;
  }
  return result;
}

// Applies the negotiated version and the peer's flags to a channel, for a stream opened by the
// peer and for an ack to our own open alike. Callers must turn away version 0 first, because the
// value is cast straight to RpcVersion.
void ConfigureChannel(RpcChannel& channel, const ostrim::kova::rpc::StreamControlMsg& control,
                      const StreamNegotiation& negotiation) {
  const ostrim::kova::rpc::StreamSettingsMsg& settings = control.stream_settings();
  // An absent flag and a flag of 0 both count as off; any other value counts as on.
  const bool short_names = settings.has_short_method_names() && settings.short_method_names() != 0;
  const bool flow_control = settings.has_flow_control() && settings.flow_control() != 0;
  const bool trace = settings.has_trace() && settings.trace() != 0;
  channel.SetRpcVersion(static_cast<ostrim::kova::rpc::RpcVersion>(negotiation.version));
  // In explicit mode the peer's flags are final, so an absent flag switches the feature off. In
  // the other mode a flag can only switch a feature on: if the channel already has flow control
  // enabled and the peer sends 0, it stays enabled.
  if (negotiation.explicit_mode) {
    channel.SetShortMethodNamesEnabled(short_names);
    channel.SetFlowControlEnabled(flow_control);
  } else {
    if (short_names) channel.SetShortMethodNamesEnabled(true);
    if (flow_control) channel.SetFlowControlEnabled(true);
  }
  channel.SetTraceEnabled(trace);
  // The raw request is passed on in both modes, since after the branch above FlowControlEnabled()
  // may be true without the peer having asked for it.
  if (auto* control = dynamic_cast<detail::ChannelControl*>(&channel)) control->SetPeerFlowControlRequested(flow_control);
}

std::string SettingsText(const ostrim::kova::rpc::StreamControlMsg& control) {
  return control.has_stream_settings() ? control.stream_settings().ShortDebugString() : std::string("<null>");
}

}  // namespace

// Addresses the reply by the stream id of the message it answers. The call id is copied only when
// present, so a reply to a bare stream message does not carry an invented call id.
KovaRpcMessage MakeStatusReply(const KovaRpcMessage& message, const Status& status) {
  KovaRpcMessage reply;
  reply.set_stream_id(message.stream_id());
  if (message.has_call_id()) reply.set_call_id(message.call_id());
  FillStatusMsg(status, reply.mutable_rpc_control()->mutable_status());
  return reply;
}

void RpcConnection::SendReply(const KovaRpcMessage& message, int32_t code, const std::string& text,
                              RpcStreamPriority priority) {
  KovaRpcMessage reply = MakeStatusReply(message, Status(code, text));
  Send(reply, priority);
}

// Handles one decoded message in a fixed order: the connection window, then an existing channel,
// then messages for unknown streams that need no channel, and last the opening of a new stream. An
// open ends as a local server channel, in SetupForwarding, or in a status reply. The early returns
// matter, because later steps assume that the earlier kinds are gone.
void RpcConnection::ProcessKovaRpcMessage(const boost::intrusive_ptr<RpcFrame>& frame, KovaRpcMessage& message,
                                          detail::RpcTransportControl& transport) {
  const boost::uuids::uuid& stream_id = message.stream_id();
  const std::string short_id = ShortId(stream_id);
  boost::shared_ptr<RpcChannel> channel = GetChannel(stream_id);

  if (message.has_connection_byte_offset()) {
    KOVA_RPC_LOG(log_level::kDebug)
        .put("%s ConnectionFlowControl received window update %lu", ToString().c_str(),
             static_cast<unsigned long>(message.connection_byte_offset()));
    // Applied before any branch, so the update counts even when the rest of the message is dropped
    // or refused.
    SetRemoteByteOffset(message.connection_byte_offset());
  }
  const ostrim::kova::rpc::StreamControlMsg& control = message.stream_control();
  // Payload that reaches no channel's queue is consumed here (before any reply carries the
  // window), or the peer's window would shrink for good.
  const bool to_channel = channel && !(control.has_close_stream() && control.close_stream()) && !control.has_ack_stream();
  // An open with a 40-byte payload is credited here too, because channel is still null at this
  // point even if a server channel is created further down. Ordinary data for an existing channel
  // is left out, as it goes on to that channel below.
  if (!to_channel && message.has_payload()) CreditConsumed(message.payload_size());

  if (channel) {
    auto* impl = dynamic_cast<detail::ChannelControl*>(channel.get());
    KOVA_RPC_LOG(log_level::kTrace)
        .put("%s Received frame on an existing channel %s", ToString().c_str(), short_id.c_str());
    // Here the flag must be true to close the channel; a close_stream field set to false falls
    // through to normal handling.
    if (control.has_close_stream() && control.close_stream()) {
      KOVA_RPC_LOG(log_level::kDebug).put("%s Received stream close %s", ToString().c_str(), short_id.c_str());
      if (impl) impl->Close(false, CLOSE_REASON_CLOSED_BY_REMOTE);
      return;
    }
    if (message.has_stream_byte_offset()) {
      KOVA_RPC_LOG(log_level::kDebug)
          .put("%s StreamFlowControl received window update %lu", channel->ToString().c_str(),
               static_cast<unsigned long>(message.stream_byte_offset()));
      // Done before the ack and data branches, so a window update riding on either of them takes
      // effect first.
      if (impl) impl->SetRemoteByteOffset(message.stream_byte_offset());
    }
    if (!control.has_ack_stream()) {
      KOVA_RPC_LOG(log_level::kDebug)
          .put("%s Received frame on an existing channel %s", ToString().c_str(), short_id.c_str());
      // The internal interface gets the message first; the public Receive is used when the channel
      // lacks that interface or TakeReceived returns false.
      if (!impl || !impl->TakeReceived(message)) channel->Receive(message);
      return;
    }
    if (!control.ack_stream()) {
      KOVA_RPC_LOG(log_level::kError).tag("errorCode:RPC55").put("%s Failed to open a channel", ToString().c_str());
      return;
    }
    // The ack carries the other side's answer to our open, and it is read by the same rules as an
    // incoming open. Version 0 leaves before ConfigureChannel, so the channel is not set to it.
    const StreamNegotiation negotiation = NegotiateStream(control);
    if (negotiation.version == 0) {
      KOVA_RPC_LOG(log_level::kError)
          .tag("errorCode:RPC55")
          .put("%s ack stream: unsupported version %s, closing", ToString().c_str(), SettingsText(control).c_str());
      if (impl) impl->Close(true, CLOSE_REASON_VERSION_NOT_SUPPORTED);
      return;
    }
    ConfigureChannel(*channel, control, negotiation);
    KOVA_RPC_LOG(log_level::kDebug)
        .put("%s Received ack stream settings %s, negotiated: version %i short method names %i flow control %i "
             "trace flow %i",
             ToString().c_str(), SettingsText(control).c_str(), static_cast<int>(negotiation.version),
             channel->ShortMethodNamesEnabled() ? 1 : 0, channel->FlowControlEnabled() ? 1 : 0,
             channel->TraceEnabled() ? 1 : 0);
    // Comes after ConfigureChannel so that the version and flags are already in place when the
    // channel learns of the ack.
    if (impl) impl->ReceiveAckStream();
    return;
  }

  const RpcStreamPriority reply_priority = message.has_priority() ? message.priority() : RPC_STREAM_PRIORITY_NORMAL;
  if (control.has_ack_stream()) {
    // A positive ack means the peer holds a stream that this side does not know, so it is told to
    // close it. A negative ack leaves nothing open and needs no answer.
    if (control.ack_stream()) {
      KOVA_RPC_LOG(log_level::kWarning)
          .put("%s Received ack for unknown stream %s - replying with close", ToString().c_str(),
               FullId(stream_id).c_str());
      KovaRpcMessage close;
      close.set_stream_id(stream_id);
      close.mutable_stream_control()->set_close_stream(true);
      Send(close, reply_priority);
    } else {
      KOVA_RPC_LOG(log_level::kDebug)
          .put("%s Received nack for unknown stream %s - ignoring", ToString().c_str(), FullId(stream_id).c_str());
    }
    return;
  }
  // The presence of the field is enough here, whatever its value. Answering would serve no
  // purpose, since the stream is unknown on this side already.
  if (control.has_close_stream()) {
    KOVA_RPC_LOG(log_level::kDebug)
        .put("%s Received close for unknown stream %s - ignoring", ToString().c_str(), short_id.c_str());
    return;
  }
  // Must come before the replies below. Those replies carry a status themselves, so answering a
  // status for an unknown stream could make two peers send errors back and forth without end.
  if (message.rpc_control().has_status()) {
    KOVA_RPC_LOG(log_level::kWarning)
        .put("%s Dropping a frame received from an unknown stream %s with status %s", ToString().c_str(),
             FullId(stream_id).c_str(), MsgToStatus(message.rpc_control().status()).ToString().c_str());
    return;
  }
  const std::string& service = message.service();
  // From here on the message has to start a stream and name a service; if either is missing the
  // sender gets INTERNAL with no text.
  if (!message.open_stream() || service.empty()) {
    KOVA_RPC_LOG(log_level::kWarning)
        .put("%s Dropping a frame received from an unknown stream %s without %s", ToString().c_str(),
             FullId(stream_id).c_str(), service.empty() ? "service name" : "open_stream setting");
    SendReply(message, Status::INTERNAL, std::string(), reply_priority);
    return;
  }
  // Three outcomes are possible. No destination gives final and not local, a destination that is
  // an endpoint of this transport gives final and local, and any other destination gives neither.
  bool final_stream = true;
  bool local = false;
  if (message.has_destination()) {
    // An empty destination that was set on purpose is an error, unlike an absent one, which means
    // that this node may serve the stream.
    if (message.destination().empty()) {
      KOVA_RPC_LOG(log_level::kWarning)
          .put("%s Dropping open_stream received with explicitly empty destination (stream %s)", ToString().c_str(),
               FullId(stream_id).c_str());
      SendReply(message, Status::INVALID_ARGUMENT, std::string(), reply_priority);
      return;
    }
    local = transport.HasLocalEndpoint(message.destination());
    final_stream = local;
  }
  KOVA_RPC_LOG(log_level::kDebug)
      .put("%s Received frame with open_stream with%s destination %s (final:%s, local:%s)", ToString().c_str(),
           message.has_destination() ? "" : "out", message.destination().c_str(), final_stream ? "y" : "n",
           local ? "y" : "n");

  std::string forward_to;
  if (!final_stream) {
    forward_to = "kova://" + message.destination();
  } else {
    detail::ServiceRegistryControl& registry = transport.ServiceRegistry();
    const detail::ServiceInfo info = registry.GetStreamServiceInfo(service);
    if (!info.registered) {
      // The stream may end here but the service is not registered, so the forwarding address is
      // built from the service name instead of a node.
      forward_to = "service://" + service;
    } else {
      // Window acceptance and version are both checked before the factory is called, so a refused
      // stream leaves no channel behind.
      if (!flowcontrol::IsConnectionAcceptStreamWithWindow(shared_from_this(), info.stream_receive_window)) return;
      const StreamNegotiation negotiation = NegotiateStream(control);
      if (negotiation.version == 0) {
        KOVA_RPC_LOG(log_level::kError)
            .tag("errorCode:RPC55")
            .put("%s open stream: unsupported version %s, closing", ToString().c_str(), SettingsText(control).c_str());
        SendReply(message, Status::UNIMPLEMENTED, std::string(), reply_priority);
        return;
      }
      boost::shared_ptr<RpcChannel> created =
          channel_factory_->NewServerChannel(endpoint_.uri, service, stream_id, shared_from_this(), info.options);
      if (!created) return;
      // The settings go in before Open(), so the channel does not open with its defaults.
      ConfigureChannel(*created, control, negotiation);
      KOVA_RPC_LOG(log_level::kDebug)
          .put("%s Received frame on a new channel %s priority %s settings %s. Negotiated: version %d short method "
               "names %i flow control %i trace flow %i",
               ToString().c_str(), short_id.c_str(),
               RpcChannelPriorityToCStr(Priority_StreamToChannel(message.priority())), SettingsText(control).c_str(),
               static_cast<int>(negotiation.version), created->ShortMethodNamesEnabled() ? 1 : 0,
               created->FlowControlEnabled() ? 1 : 0, created->TraceEnabled() ? 1 : 0);
      created->Open();
      if (boost::function<void(const RpcStreamInfo&)> on_open = registry.GetOnStreamOpen()) {
        const RpcStreamInfo stream_info = created->GetInfo();
        // The handler and the stream info are captured by value and posted, so the callback
        // depends neither on this stack frame nor on the channel still existing when it runs.
        user_dispatcher_.Post([on_open, stream_info] { on_open(stream_info); });
      }
      if (boost::function<void(const RpcStreamInfo&, CloseReason)> on_close = registry.GetOnStreamClose()) {
        created->SetOnClose(on_close);
      }
      return;
    }
  }

  if (transport.IsForwardingEnabled()) {
    SetupForwarding(frame, message, transport, forward_to, reply_priority, message.has_destination() && local);
    return;
  }
  KOVA_RPC_LOG(log_level::kWarning)
      .put("%s Dropping a frame received from an unknown stream %s for unknown service %s, destination ('%s') is "
           "%sfinal, forwarding is not enabled",
           ToString().c_str(), FullId(stream_id).c_str(), service.c_str(), message.destination().c_str(),
           final_stream ? "" : "not ");
  transport.ServiceRegistry().LogServices();
  // Reached when the stream can be neither served nor forwarded. For service "Echo" the sender
  // reads "No Service Echo".
  SendReply(message, Status::UNAVAILABLE, "No Service " + service, reply_priority);
}

}  // namespace rpc
}  // namespace kova
