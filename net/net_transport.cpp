#include "net/net_transport.h"

namespace kova {
namespace net {

NetTransport::~NetTransport() = default;

}  // namespace net
}  // namespace kova
