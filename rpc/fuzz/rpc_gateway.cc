// Fuzz entry point: a gateway transport (forwarding on) between in-process connections whose
// peers announce endpoint ids and services, open forwarded streams to fuzzed destinations
// ("kova://" or "service://", explicitly empty names included), send frames on them, give
// forwarders back and go away, in any order, with the internal loop stepped between steps.
// Checks: no crash or leak, every forwarder has neither leg left once both of its connections
// are gone, and no remote service is left once every connection is gone and the transport
// has shut down.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>
#include <boost/uuid/uuid.hpp>

#include "common/dispatcher.h"
#include "net/net_transport.h"
#include "rpc/kova_rpc_message.h"
#include "rpc/log.h"
#include "rpc/rpc_endpoint_resolver.h"
#include "rpc/rpc_service_registry.h"
#include "rpc/rpc_service_resolver.h"
#include "rpc/rpc_stream_forwarder_impl.h"
#include "rpc/rpc_transport.h"
#include "rpc/rpc_transport_remote_services.h"
#include "testing/common/manual_timer_factory.h"
#include "testing/fuzz/fuzz_check.h"
#include "testing/fuzz/fuzz_input.h"
#include "testing/net/memory_connection.h"
#include "testing/rpc/transport_doubles.h"

namespace {

// So few names that announcements and destinations often meet. A position here is also the bit
// number in the announcement mask below.
const char* const kKeys[] = {"A", "B", "C", ""};

std::string Key(uint8_t byte) { return kKeys[byte % 4]; }

// An opened forwarder with the connection that asked for it. The strong source pointer keeps that
// connection alive after it leaves the live list, so its leg can still be named in a release.
struct Stream {
  boost::shared_ptr<kova::rpc::RpcStreamForwarder> forwarder;
  boost::shared_ptr<kova::rpc::RpcConnection> source;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kova::rpc::library_log_level.store(0);
  boost::asio::io_context io;
  kova::AsioDispatcher dispatcher(io);
  kova::testing::ManualTimerFactory timers;
  kova::testing::RefusingNetTransport net;
  // The registry, resolvers and streams are declared outside the inner block, so they outlive the
  // transport built there.
  kova::rpc::RpcServiceRegistry registry(0);
  kova::rpc::RpcEndpointResolver endpoint_resolver(0, dispatcher);
  kova::rpc::RpcServiceResolver service_resolver(0, dispatcher);
  std::vector<Stream> streams;
  {
    auto transport = boost::make_shared<kova::rpc::RpcTransport>(
        0, boost::shared_ptr<kova::rpc::ChannelFactory>(), registry, service_resolver, endpoint_resolver, dispatcher,
        dispatcher, timers, net, boost::shared_ptr<kova::rpc::RpcMetrics>(), false, kova::rpc::RpcTransportOptions());
    transport->EnableForwarding();
    kova::rpc::RemoteServiceManager& remote = transport->RemoteServices();
    std::vector<boost::shared_ptr<kova::testing::ConnectionDouble>> live;
    std::vector<kova::testing::MemoryConnectionPair> pairs;
    uint32_t next_id = 1;
    // A connection going away gives back the forwarders it is a leg of, as a closing one does.
    auto release_legs = [&](const boost::shared_ptr<kova::rpc::RpcConnection>& connection) {
      // Matches by source, the one leg a Stream records. Entries stay in the list after a release,
      // so a forwarder given back earlier may be released again here.
      for (const Stream& stream : streams) {
        if (stream.source == connection) remote.ReleaseStreamForwarder(stream.forwarder, connection);
      }
    };
    kova::testing::FuzzInput in(data, size);
    // Reaching 32 connections or 256 streams ends the steps and leaves the remaining input unread.
    while (!in.empty() && live.size() < 32 && streams.size() < 256) {
      switch (in.Byte() % 6) {
        case 0: {
          const uint8_t kind = in.Byte();
          kova::testing::ConnectionDoubleOptions options;
          options.type = kova::rpc::RpcConnection::CONNECTION_TYPE_OUTGOING;
          // The id is part of the port, so each connection has its own endpoint: the first gets
          // 1001.
          options.listening = options.remote = "tcp://192.0.2.1:" + std::to_string(1000 + next_id);
          // Bit 0 makes the peer a gateway, bits 1 and 2 are its two arguments: kind 5 passes
          // zero, then nonzero.
          if (kind & 1) options.options.gateway = kova::rpc::RpcConnectionOptions::Gateway(kind & 2, kind & 4);
          // Pairs are kept until the end, even for connections that went away, so both ends can be
          // closed there.
          pairs.push_back(kova::testing::MakeMemoryConnectionPair(dispatcher));
          auto connection = boost::make_shared<kova::testing::ConnectionDouble>(
              next_id++, options, pairs.back().server, boost::weak_ptr<kova::rpc::Transport>(), dispatcher, timers);
          transport->RegisterConnection(boost::shared_ptr<kova::rpc::RpcConnection>(connection));
          live.push_back(connection);
          break;
        }
        case 1: {
          // Operands are read before the check for an empty list, so a step takes the same bytes
          // whether or not it can act. The later steps do the same.
          const uint8_t k = in.Byte();
          const uint8_t mask = in.Byte();
          if (live.empty()) break;
          std::vector<std::string> ids;
          std::vector<std::string> services;
          // The low four bits choose ids and the high four services: mask 0x21 announces id "A"
          // and service "B". Mask 0 announces nothing, and a repeated step replaces the
          // connection's announcement.
          for (int bit = 0; bit < 4; ++bit) {
            if (mask & (1 << bit)) ids.push_back(kKeys[bit]);
            if (mask & (16 << bit)) services.push_back(kKeys[bit]);
          }
          auto& connection = live[k % live.size()];
          connection->SetAnnouncement(ids, services);
          transport->ConnectionSettingsHandler(connection);
          break;
        }
        case 2: {
          const uint8_t k = in.Byte();
          const uint8_t destination = in.Byte();
          const uint8_t id = in.Byte();
          if (live.empty()) break;
          boost::shared_ptr<kova::rpc::RpcConnection> source = live[k % live.size()];
          // The other bytes are zero, so equal id bytes give equal stream ids and duplicates are
          // reachable.
          boost::uuids::uuid stream_id = boost::uuids::uuid();
          stream_id.data[0] = id;
          const std::string uri = (destination & 4 ? "service://" : "kova://") + Key(destination);
          boost::function<void()> on_failure;
          if (destination & 8) on_failure = [] {};
          auto forwarder = remote.RequestForwarding(kova::net::Endpoint(uri), stream_id,
                                                    kova::rpc::RPC_STREAM_PRIORITY_NORMAL, source, on_failure);
          if (forwarder) streams.push_back(Stream{forwarder, source});
          break;
        }
        case 3: {
          const uint8_t s = in.Byte();
          const uint8_t k = in.Byte();
          if (streams.empty() || live.empty()) break;
          kova::rpc::KovaRpcMessage message;
          message.set_stream_id(streams[s % streams.size()].forwarder->stream_id());
          auto frame = message.Serialize(kova::rpc::RpcFrame::FORMAT_VERSION2);
          // The sender is any live connection, not necessarily a leg, and the forwarder may
          // already have been given back. Bit 0 of k also sets the open flag, so with two
          // connections the second one sends with it set.
          if (frame) streams[s % streams.size()].forwarder->Send(frame, *live[k % live.size()], k & 1);
          break;
        }
        case 4: {
          const uint8_t s = in.Byte();
          if (streams.empty()) break;
          const Stream& stream = streams[s % streams.size()];
          // An odd s gives back the source's leg, an even one passes a null connection. The entry
          // stays listed, so later steps can send on it or release it again.
          remote.ReleaseStreamForwarder(stream.forwarder, s & 1 ? stream.source : nullptr);
          break;
        }
        case 5: {
          const uint8_t k = in.Byte();
          if (live.empty()) break;
          const size_t index = k % live.size();
          // This copy keeps the connection alive through the erase and has the base type that
          // release_legs takes.
          boost::shared_ptr<kova::rpc::RpcConnection> connection(live[index]);
          transport->UnregisterConnection(connection);
          release_legs(connection);
          live.erase(live.begin() + index);
          break;
        }
      }
      // Runs what is ready without waiting for more. A poll that runs out of work stops the
      // context, and without the restart later polls would run nothing.
      io.poll();
      io.restart();
    }
    // The list is not cleared yet, so the counts checked below must reach zero through
    // unregistering and releasing, not through destruction of the connections.
    for (const auto& connection : live) {
      boost::shared_ptr<kova::rpc::RpcConnection> rpc(connection);
      transport->UnregisterConnection(rpc);
      release_legs(rpc);
    }
    // Handlers posted by the releases must run before the legs are counted.
    kova::testing::DrainLoop(io);
    for (const Stream& stream : streams) {
      // A forwarder of another type gives a null cast and fails the check too.
      auto* impl = dynamic_cast<kova::rpc::RpcStreamForwarderImpl*>(stream.forwarder.get());
      KOVA_FUZZ_CHECK(impl && impl->active_connections() == 0);
    }
    transport->Shutdown();
    kova::testing::DrainLoop(io);
    KOVA_FUZZ_CHECK(transport->RemoteServiceManagerForTesting().RemoteServiceCount() == 0);
    KOVA_FUZZ_CHECK(transport->EnumerateConnections({}) == 0);
    live.clear();
    for (auto& pair : pairs) {
      pair.client->Close(kova::net::CloseReason::ByUser);
      pair.server->Close(kova::net::CloseReason::ByUser);
    }
    kova::testing::DrainLoop(io);
  }
  // Drops the last forwarders and source connections held here while the resolvers, dispatcher and
  // loop still exist.
  streams.clear();
  endpoint_resolver.Shutdown();
  service_resolver.Shutdown();
  // Runs what the shutdowns posted before the objects it may use are destroyed.
  kova::testing::DrainLoop(io);
  return 0;
}
