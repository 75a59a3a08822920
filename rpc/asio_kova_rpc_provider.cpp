#include "rpc/asio_kova_rpc_provider.h"

namespace kova {
namespace rpc {

KovaRpcConnectionWatcher* AsioKovaRpcProvider::rpc_connection_watcher_ = nullptr;

}  // namespace rpc
}  // namespace kova
