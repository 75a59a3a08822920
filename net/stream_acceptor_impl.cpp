/*
 * Removes the socket files of UNIX listeners and instantiates the acceptor template for plain UNIX
 * and plain TCP. socket_file_id notes which file a path names, and the unlink_socket_file that
 * takes such an id compares it with the file there now before it passes on to the one that
 * unlinks.
 */
#include "net/stream_acceptor_impl.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "net/detail/stream_acceptor_impl.ipp"

namespace kova {
namespace net {

namespace detail {

void unlink_socket_file(const std::string& name, const Endpoint& endpoint, const char* moment) {
  KOVA_NET_LOG(log_level::kTrace).put("%s Attempting to unlink file %s", name.c_str(), moment);
  const std::string path = to_string(endpoint.path);
  struct stat st {};
  int error = 0;
  // lstat does not follow a symbolic link, so a link that points to a socket is seen as a link and
  // stays.
  if (::lstat(path.c_str(), &st) != 0) {
    error = errno;
  } else if (!S_ISSOCK(st.st_mode)) {
    // A misconfigured path must not cost anyone a regular file, a directory or a link.
    error = ENOTSOCK;
  } else if (::unlink(path.c_str()) != 0) {
    error = errno;
  }
  if (error != 0 && error != ENOENT) {
    KOVA_NET_LOG(log_level::kError)
        .tag("errorCode:NET31")
        .put("%s Failed to unlink file %s (error: %i)", name.c_str(), moment, error);
  }
}

boost::optional<SocketFileId> socket_file_id(const Endpoint& endpoint) {
  const std::string path = to_string(endpoint.path);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return boost::none;
  return SocketFileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

void unlink_socket_file(const std::string& name, const Endpoint& endpoint, const char* moment, const SocketFileId& own) {
  const boost::optional<SocketFileId> now = socket_file_id(endpoint);
  // An inode number is unique only within its device, so both numbers must match.
  if (!now || now->device != own.device || now->inode != own.inode) {
    KOVA_NET_LOG(log_level::kTrace).put("%s Not unlinking file %s - it is not ours any more", name.c_str(), moment);
    return;
  }
  unlink_socket_file(name, endpoint, moment);
}

}  // namespace detail

template class StreamAcceptorImpl<boost::asio::local::stream_protocol>;
template class StreamAcceptorImpl<boost::asio::ip::tcp>;

}  // namespace net
}  // namespace kova
