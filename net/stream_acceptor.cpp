#include "net/stream_acceptor.h"

namespace kova {
namespace net {

std::atomic<uint32_t> StreamAcceptor::ID{0};

}  // namespace net
}  // namespace kova
