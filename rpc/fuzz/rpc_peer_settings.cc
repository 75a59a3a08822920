// Fuzz entry point: connections of several kinds announce endpoint ids and services (SettingsMsg
// bytes parsed as a peer's), register, resolve and unregister through the RPC transport's
// settings handling, with connection doubles over in-memory net connections and a loop run
// step by step. Checks: no crash, leak or undefined behaviour; at most one answer per Resolve;
// once every connection has unregistered, no announced mapping is left in either resolver.
//
// Input: a sequence of operations, each one byte (op % 4) and its operands:
//   0 kind        a new connection double of kind (kind % 6), registered when kind & 8
//   1 k len bytes the settings message of connection k (k % live), `len` bytes of SettingsMsg
//   2 which len   a Resolve of the key (`len` bytes) on the endpoint (which even) or service resolver
//   3 k           connection k unregisters
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>

#include "common/dispatcher.h"
#include "net/net_transport.h"
#include "ostrim/kova/rpc.pb.h"
#include "rpc/log.h"
#include "rpc/rpc_endpoint_resolver.h"
#include "rpc/rpc_service_registry.h"
#include "rpc/rpc_service_resolver.h"
#include "rpc/rpc_transport.h"
#include "rpc/rpc_transport_remote_services.h"
#include "testing/common/manual_timer_factory.h"
#include "testing/fuzz/fuzz_check.h"
#include "testing/fuzz/fuzz_input.h"
#include "testing/net/memory_connection.h"
#include "testing/rpc/transport_doubles.h"

namespace {

kova::testing::ConnectionDoubleOptions Kind(uint8_t kind) {
  kova::testing::ConnectionDoubleOptions options;
  options.type = kova::rpc::RpcConnection::CONNECTION_TYPE_ACCEPTED;
  switch (kind % 6) {
    case 0:
      options.type = kova::rpc::RpcConnection::CONNECTION_TYPE_OUTGOING;
      options.listening = options.remote = "tcp://192.0.2.1:" + std::to_string(1000 + kind);
      break;
    case 1:
      options.listening = "unix:///fuzz.sock";
      options.remote = "unix://";
      break;
    case 2:
      options.remote = "tcp://127.0.0.1:" + std::to_string(2000 + kind);
      break;
    case 3:
      options.listening = "ssl-tcp://0.0.0.0:1";
      options.remote = "ssl-tcp://192.0.2.2:" + std::to_string(3000 + kind);
      options.certificate = true;
      break;
    case 4:
      options.remote = "tcp://192.0.2.3:4000";
      break;
    default:
      options.remote = "tcp://192.0.2.4:5000";
      options.options.accept_unidentified_announcements = true;
      break;
  }
  return options;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kova::rpc::library_log_level.store(0);
  boost::asio::io_context io;
  kova::AsioDispatcher dispatcher(io);
  kova::testing::ManualTimerFactory timers;
  kova::testing::RefusingNetTransport net;
  kova::rpc::RpcServiceRegistry registry(0);
  kova::rpc::RpcEndpointResolver endpoint_resolver(0, dispatcher);
  kova::rpc::RpcServiceResolver service_resolver(0, dispatcher);
  auto answers = std::make_shared<std::vector<int>>();
  std::set<std::string> announced_ids, announced_services;
  {
    auto transport = boost::make_shared<kova::rpc::RpcTransport>(
        0, boost::shared_ptr<kova::rpc::ChannelFactory>(), registry, service_resolver, endpoint_resolver, dispatcher,
        dispatcher, timers, net, boost::shared_ptr<kova::rpc::RpcMetrics>(), false, kova::rpc::RpcTransportOptions());
    std::vector<boost::shared_ptr<kova::testing::ConnectionDouble>> live;
    std::vector<kova::testing::MemoryConnectionPair> pairs;
    uint32_t next_id = 1;
    kova::testing::FuzzInput in(data, size);
    while (!in.empty() && live.size() < 64) {
      switch (in.Byte() % 4) {
        case 0: {
          const uint8_t kind = in.Byte();
          pairs.push_back(kova::testing::MakeMemoryConnectionPair(dispatcher));
          auto connection = boost::make_shared<kova::testing::ConnectionDouble>(
              next_id++, Kind(kind), pairs.back().server, boost::weak_ptr<kova::rpc::Transport>(), dispatcher, timers);
          if (kind & 8) transport->RegisterConnection(boost::shared_ptr<kova::rpc::RpcConnection>(connection));
          live.push_back(connection);
          break;
        }
        case 1: {
          const uint8_t k = in.Byte();
          const std::string bytes = in.Chunk(in.Byte());
          if (live.empty()) break;
          ostrim::kova::rpc::SettingsMsg settings;
          if (!settings.ParseFromString(bytes)) break;
          std::vector<std::string> ids(settings.endpoint_ids().begin(), settings.endpoint_ids().end());
          std::vector<std::string> services(settings.services().begin(), settings.services().end());
          announced_ids.insert(ids.begin(), ids.end());
          announced_services.insert(services.begin(), services.end());
          auto& connection = live[k % live.size()];
          connection->SetAnnouncement(ids, services);
          transport->ConnectionSettingsHandler(connection);
          break;
        }
        case 2: {
          const bool endpoint = in.Byte() % 2 == 0;
          const std::string key = in.Chunk(in.Byte() % 32);
          const size_t index = answers->size();
          answers->push_back(0);
          auto callback = [answers, index](const std::string&, const boost::optional<kova::net::Endpoint>&,
                                           const boost::system::error_code&) { ++(*answers)[index]; };
          if (endpoint) {
            endpoint_resolver.Resolve(key, callback);
          } else {
            service_resolver.Resolve(key, callback);
          }
          break;
        }
        case 3: {
          const uint8_t k = in.Byte();
          if (live.empty()) break;
          const size_t index = k % live.size();
          transport->UnregisterConnection(boost::shared_ptr<kova::rpc::RpcConnection>(live[index]));
          live.erase(live.begin() + index);
          break;
        }
      }
      io.poll();
      io.restart();
    }
    for (const auto& connection : live) {
      transport->UnregisterConnection(boost::shared_ptr<kova::rpc::RpcConnection>(connection));
    }
    io.poll();
    io.restart();
    for (int answered : *answers) KOVA_FUZZ_CHECK(answered <= 1);
    for (const auto& id : announced_ids) KOVA_FUZZ_CHECK(!endpoint_resolver.TryGet(id));
    for (const auto& service : announced_services) KOVA_FUZZ_CHECK(!service_resolver.TryGet(service));
    KOVA_FUZZ_CHECK(transport->RemoteServiceManagerForTesting().AnnouncementCount() == 0);
    KOVA_FUZZ_CHECK(transport->EnumerateConnections({}) == 0);
    live.clear();
    for (auto& pair : pairs) {
      pair.client->Close(kova::net::CloseReason::ByUser);
      pair.server->Close(kova::net::CloseReason::ByUser);
    }
    kova::testing::DrainLoop(io);
  }
  // Waiting requests are answered at shutdown; the last ones after that.
  endpoint_resolver.Shutdown();
  service_resolver.Shutdown();
  kova::testing::DrainLoop(io);
  for (int answered : *answers) KOVA_FUZZ_CHECK(answered <= 1);
  return 0;
}
