// The generic forms behind the option setters of net/connection_options.h, over any asio TCP
// stream socket or acceptor and any UNIX acceptor.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstddef>
#include <string>
#include <type_traits>

#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/optional.hpp>
#include <boost/system/error_code.hpp>

#include "net/connection_options.h"
#include "net/log.h"

namespace kova {
namespace net {
namespace detail {

// The network-stack option of the target's kernel (level SOL_SOCKET).
constexpr int kSoNetworkStack = 4122;

// A socket option of any level and number holding a 32-bit integer.
class IntegerOption {
 public:
  IntegerOption(int level, int name, int value) : level_(level), name_(name), value_(value) {}
  template <typename Protocol>
  int level(const Protocol&) const { return level_; }
  template <typename Protocol>
  int name(const Protocol&) const { return name_; }
  template <typename Protocol>
  const int* data(const Protocol&) const { return &value_; }
  template <typename Protocol>
  std::size_t size(const Protocol&) const { return sizeof(value_); }

 private:
  int level_;
  int name_;
  int value_;
};

// The network-stack name as the raw bytes of SOL_SOCKET option 4122 (no terminator).
class NetworkStackOption {
 public:
  explicit NetworkStackOption(const std::string& name) : name_(name) {}
  template <typename Protocol>
  int level(const Protocol&) const { return SOL_SOCKET; }
  template <typename Protocol>
  int name(const Protocol&) const { return kSoNetworkStack; }
  template <typename Protocol>
  const char* data(const Protocol&) const { return name_.data(); }
  template <typename Protocol>
  std::size_t size(const Protocol&) const { return name_.size(); }

 private:
  const std::string& name_;
};

template <typename S>
struct is_acceptor : std::false_type {};
template <typename Protocol, typename Executor>
struct is_acceptor<boost::asio::basic_socket_acceptor<Protocol, Executor>> : std::true_type {};

// SO_REUSEADDR 1 on an acceptor (failure thrown as "set_option"); nothing on a stream socket,
// which is connected rather than bound to a listening address.
template <typename S>
void socket_set_option_reuse_address(S& socket) {
  if constexpr (is_acceptor<S>::value) socket.set_option(boost::asio::socket_base::reuse_address(true));
}

// Sets one keep-alive tunable when present. Returns true when it was absent or set; a refusal
// is logged as a warning and returns false.
template <typename S>
bool set_tcp_socket_option_if_nonzero(S& socket, int option, const char* option_name,
                                      const boost::optional<int32_t>& value) {
  if (!value) return true;
  boost::system::error_code ec;
  socket.set_option(IntegerOption(IPPROTO_TCP, option, *value), ec);
  if (!ec) return true;
  KOVA_NET_LOG(kova::log_level::kWarning)
      .put("Failed to set %s to %d for fd %d (error %d:%s)", option_name, *value,
           static_cast<int>(socket.native_handle()), ec.value(), ec.message().c_str());
  return false;
}

// The TCP set, for a TCP stream socket or a TCP acceptor.
template <typename S>
void SetSocketOptions(const ConnectionOptions& options, S& socket) {
  KOVA_NET_LOG(kova::log_level::kDebug).put("Setting socket options %s", options.to_string().c_str());
  if (!options.ns.empty()) socket.set_option(NetworkStackOption(options.ns));
  if (options.acceptor.reuse_address) socket_set_option_reuse_address(socket);
  if (options.nodelay) {
    boost::system::error_code ignored;
    socket.set_option(IntegerOption(IPPROTO_TCP, TCP_NODELAY, 1), ignored);
  }
  if (options.keepalive) {
    socket.set_option(boost::asio::socket_base::keep_alive(true));
    set_tcp_socket_option_if_nonzero(socket, TCP_KEEPIDLE, "TCP_KEEPIDLE", options.keepalive_idle);
    set_tcp_socket_option_if_nonzero(socket, TCP_KEEPCNT, "TCP_KEEPCNT", options.keepalive_count);
    set_tcp_socket_option_if_nonzero(socket, TCP_KEEPINTVL, "TCP_KEEPINTVL", options.keepalive_interval);
  }
  if (options.linger) {
    const bool on = *options.linger >= 0;
    socket.set_option(boost::asio::socket_base::linger(on, on ? *options.linger : 0));
  }
}

// The UNIX set, for a UNIX acceptor: address reuse only.
template <typename A>
void SetUdsSocketOpts(const ConnectionOptions& options, A& acceptor) {
  KOVA_NET_LOG(kova::log_level::kDebug).put("Setting socket options %s", options.to_string().c_str());
  if (options.acceptor.reuse_address) socket_set_option_reuse_address(acceptor);
}

// The socket file settings of a bound UNIX acceptor. The bits replace the file's old ones;
// only permission bits are taken, so the value can never turn into boost's add/remove flags.
template <typename A>
void ApplyUdsFileOpts(const ConnectionOptions& options, A& /*acceptor*/, const std::string& path) {
  KOVA_NET_LOG(kova::log_level::kDebug).put("Applying UDS file options %s", options.to_string().c_str());
  if (options.uds.perm) {
    boost::filesystem::permissions(path, static_cast<boost::filesystem::perms>(*options.uds.perm) &
                                             boost::filesystem::perms_mask);
  }
}

}  // namespace detail
}  // namespace net
}  // namespace kova
