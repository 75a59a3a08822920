/*
 * Opens a set of listening endpoints on a transport and closes them again on destruction. Starting
 * publishes the local endpoint ids and then listens on each endpoint in turn; a mutex-guarded flag
 * makes this happen once and tells the destructor whether there is anything to undo.
 */
#include "rpc/server.h"

#include <exception>

#include <boost/thread/lock_guard.hpp>

#include "rpc/log.h"

namespace kova {
namespace rpc {

KovaRpcServer::KovaRpcServer(Transport& transport, const std::vector<ListeningEndpoint>& endpoints,
                             const std::vector<std::string>& local_endpoint_ids)
    : transport_(transport), endpoints_(endpoints), local_endpoint_ids_(local_endpoint_ids) {
  KOVA_RPC_LOG(log_level::kTrace).put("KovaRpcServer: is being created");
}

KovaRpcServer::~KovaRpcServer() {
  KOVA_RPC_LOG(log_level::kTrace).put("KovaRpcServer: is being destroyed");
  bool started;
  {
    boost::lock_guard<boost::mutex> lock(mutex_);
    started = started_;
  }
  if (!started) return;
  for (const ListeningEndpoint& endpoint : endpoints_) {
    // Caught per endpoint, so one failure does not keep the others from being stopped and no
    // exception from StopListening leaves the destructor.
    try {
      transport_.StopListening(std::get<0>(endpoint));
    } catch (const std::exception& e) {
      KOVA_RPC_LOG(log_level::kWarning)
          .put("KovaRpcServer: stop listening on %s failed: %s", std::get<0>(endpoint).uri.c_str(), e.what());
    } catch (...) {
      KOVA_RPC_LOG(log_level::kWarning)
          .put("KovaRpcServer: stop listening on %s failed", std::get<0>(endpoint).uri.c_str());
    }
  }
}

void KovaRpcServer::StartImpl() {
  boost::lock_guard<boost::mutex> lock(mutex_);
  if (started_) {
    KOVA_RPC_LOG(log_level::kError).tag("errorCode:RPC500").put("KovaRpcServer: already started");
    return;
  }
  // Set before any listening is attempted and kept if some endpoints fail, so the destructor calls
  // StopListening for every endpoint, including those whose Listen threw.
  started_ = true;
  KOVA_RPC_LOG(log_level::kInfo).put("KovaRpcServer: starting");
  // The ids are added before the first Listen, so they are in place when a peer connects through
  // these endpoints.
  transport_.AddLocalEndpointIds(local_endpoint_ids_);
  for (const ListeningEndpoint& endpoint : endpoints_) {
    // The network layer reports a listen it refuses; the other endpoints still listen.
    try {
      transport_.Listen(std::get<0>(endpoint), std::get<1>(endpoint), std::get<2>(endpoint),
                        Transport::ConnectionCallback());
    } catch (const std::exception& e) {
      KOVA_RPC_LOG(log_level::kWarning)
          .put("KovaRpcServer: listen on %s failed: %s", std::get<0>(endpoint).uri.c_str(), e.what());
    } catch (...) {
      KOVA_RPC_LOG(log_level::kWarning).put("KovaRpcServer: listen on %s failed", std::get<0>(endpoint).uri.c_str());
    }
  }
  KOVA_RPC_LOG(log_level::kInfo).put("KovaRpcServer: started accepting connections");
}

void KovaRpcServer::StopImpl() {
  KOVA_RPC_LOG(log_level::kError).tag("errorCode:RPC501").put("KovaRpcServer: stop is not implemented!");
}

}  // namespace rpc
}  // namespace kova
