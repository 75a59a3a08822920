// kova::rpc::AsioKovaRpcProvider: the RPC provider. For now only the process-wide connection
// watcher hook, which daemons set and the RPC connections read; the provider never sets it.
// Threads: set it before connections exist; read from any thread.
#pragma once

#include "rpc/kova_rpc_connection_watcher.h"

namespace kova {
namespace rpc {

class AsioKovaRpcProvider {
 public:
  // Not owned; null by default.
  static KovaRpcConnectionWatcher* rpc_connection_watcher_;
};

}  // namespace rpc
}  // namespace kova
