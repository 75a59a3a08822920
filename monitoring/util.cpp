/*
 * Waits on descriptors, writes whole buffers and runs shell commands with input on a pipe.
 * ExecuteCmd opens the pipe, sends the input through WriteData and ends with ClosePipeBrell, which
 * collects the exit code. WriteData calls IsReadyToBeRead after an interrupted write, to watch for
 * shutdown. The state they share is fdShutdown, read anew on each wait.
 */
#include "monitoring/util.h"

#include <poll.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/string_format.h"
#include "monitoring/log.h"

extern "C" {
int fdShutdown = -1;
}

namespace kova {
namespace monitoring {

const char* Util::GetErrMsg(int errnum) { return errnum == 0 ? "" : strerror(errnum); }

// poll rather than select: descriptors of 1024 and above do not fit an fd_set.
int Util::IsReadyToBeRead(int fd, bool* shutdown, int seconds) {
  pollfd fds[2];
  nfds_t count = 0;
  int fdIndex = -1;
  int shutdownIndex = -1;
  if (fd >= 0) {
    fds[count] = pollfd{fd, POLLIN, 0};
    fdIndex = static_cast<int>(count++);
  }
  const int shutdownFd = fdShutdown;
  if (shutdownFd >= 0) {
    fds[count] = pollfd{shutdownFd, POLLIN, 0};
    shutdownIndex = static_cast<int>(count++);
  }
  // A negative number of seconds waits without limit. With no descriptor at all, poll is a plain
  // sleep.
  int rc = poll(fds, count, seconds < 0 ? -1 : seconds * 1000);
  if (rc < 0) {
    KOVA_MON_LOG(log_level::kError)
        .tag("ERR_FD_SELECT_FAIL")
        .put("[%s] select failed: [%s]\n", "IsReadyToBeRead", GetErrMsg(errno));
    return -1;
  }
  // A hang-up or an error counts as readable too, so the caller goes on to read and meets it
  // there.
  const short readable = POLLIN | POLLHUP | POLLERR;
  // Set but never cleared here, so the caller must start it at false.
  if (shutdownIndex >= 0 && (fds[shutdownIndex].revents & readable) && shutdown != nullptr) *shutdown = true;
  return fdIndex >= 0 && (fds[fdIndex].revents & readable) ? 1 : 0;
}

int Util::WriteData(int fd, const char* buffer, size_t length) {
  size_t written = 0;
  while (written < length) {
    ssize_t n = write(fd, buffer + written, length - written);
    if (n >= 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    // Saved first because logging may change errno.
    int error = errno;
    KOVA_MON_LOG(log_level::kError)
        .tag("ERR_FD_WRITE_FAIL")
        .put("[%s] writing to fd [%d] failed with error [ %s : %d]\n", "WriteData", fd, GetErrMsg(error), error);
    if (error != EINTR) return -1;
    bool shutdown = false;
    // Watches for shutdown alone, for up to 10 seconds; without one the loop resumes at buffer +
    // written.
    IsReadyToBeRead(-1, &shutdown, 10);
    if (shutdown) return -1;
  }
  KOVA_MON_LOG(log_level::kTrace).put("[%s] fd [%d] byteWrite [%d]\n", "WriteData", fd, static_cast<int>(written));
  return 0;
}

int Util::ExecuteCmd(const std::string& command, const std::string& input, std::string& err) {
  fflush(stdin);
  ZantuserCompat_POpenHandle handle{-1, -1};
  int rc = ZantuserCompat_POpen(command.c_str(), "w", &handle);
  if (rc != 0) {
    KOVA_MON_LOG(log_level::kError)
        .tag("ERR_FD_POPEN_FAIL")
        .put("ZantuserCompat_POpen failed with error [%d] for cmd [%s]", rc, command.c_str());
    err = "ZantuserCompat_POpen failed";
    return -1;
  }
  bool writeFailed = WriteData(handle.fd, input.data(), input.size()) != 0;
  if (writeFailed) {
    const char* text = GetErrMsg(errno);
    err = kova::string_format("write failed: %s", text);
    KOVA_MON_LOG(log_level::kError)
        .tag("ERR_FD_PWRITE_FAIL")
        .put("[%s] failed to write cmd [%s], error [%s]", "ExecuteCmd", command.c_str(), text);
  }
  std::string closeErr;
  // Runs after a failed write too, so that the descriptor is closed and the child reaped; err then
  // keeps the write's text.
  int result = ClosePipeBrell(handle, closeErr);
  if (writeFailed) return -1;
  err = closeErr;
  return result;
}

int Util::ClosePipeBrell(ZantuserCompat_POpenHandle& handle, std::string& err) {
  err.clear();
  if (handle.fd == -1) return 0;
  // Closed before the wait, or a child that reads to the end of its input would never finish.
  close(handle.fd);
  KOVA_MON_LOG(log_level::kDebug).put("[%s] closed BRELL pipe [%d]\n", "ClosePipeBrell", handle.fd);
  handle.fd = -1;
  int status = 0;
  pid_t pid;
  do {
    pid = waitpid(handle.pid, &status, 0);
  } while (pid < 0 && errno == EINTR);
  if (pid < 0) {
    err = std::string("waitpid failed: ") + GetErrMsg(errno);
    return -1;
  }
  KOVA_MON_LOG(log_level::kDebug).put("[%s] waitpid returned [%d]\n", "ClosePipeBrell", static_cast<int>(pid));
  // An exit with code 3 gives 3; a child killed by signal 9 without a core dump gives the raw
  // status 9.
  return WIFEXITED(status) ? WEXITSTATUS(status) : status;
}

}  // namespace monitoring
}  // namespace kova
