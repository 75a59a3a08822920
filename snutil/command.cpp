// Running hypervisor commands: word splitting, the child's pipes, the read loop and the reaping.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/zantuser/zantuser_compat.h"
#include "snutil/detail/log.h"
#include "snutil/sn_util.h"

namespace {

using kova::log_level::kDebug;
using kova::log_level::kInfo;
using kova::log_level::kWarning;

// The program's own name counts as a word, so a command has at most six arguments.
constexpr size_t kMaxWords = 7;
// This bounds one silence, not the whole run: each poll starts a new 60 seconds, so a child that
// keeps writing may run for longer.
constexpr int kPollTimeoutMs = 60000;
constexpr size_t kBufferSize = 4096;  // chunks of one less, so each stays NUL-terminated

// Setting the variable to -1 makes a second call harmless, which the cleanup paths below rely on.
void CloseFd(int& fd) {
  if (fd >= 0) {
    close(fd);
    fd = -1;
  }
}

// Appends the chunk up to its first NUL byte.
void AppendChunk(std::string& text, const char* chunk, size_t n) { text.append(chunk, strnlen(chunk, n)); }

enum class ReadOutcome { kData, kEnd, kRetry, kError };

// Clearing the buffer and reading at most 4095 bytes leaves a NUL at the end, which the "%s" log
// lines need. On kError errno is still the one read() set, so the caller must use it before making
// other calls.
ReadOutcome ReadChunk(int fd, char* buffer, ssize_t& n) {
  memset(buffer, 0, kBufferSize);
  n = read(fd, buffer, kBufferSize - 1);
  if (n > 0) return ReadOutcome::kData;
  if (n == 0) return ReadOutcome::kEnd;
  return errno == EINTR ? ReadOutcome::kRetry : ReadOutcome::kError;
}

}  // namespace

// The command is split into words without a shell, so quotes, wildcards and pipes have no special
// meaning. Success is judged by standard error: with output there, apart from the coverage case
// below, the result is -1, while the child's exit status is only logged. The output is appended to
// `output`, so a caller that repeats a command must clear it first.
int SNUtil::ExecuteCommand(std::string command, std::string& output) {
  // Every single blank separates two words, so blanks side by side give empty words.
  std::vector<std::string> words;
  size_t start = 0;
  for (;;) {
    const size_t blank = command.find(' ', start);
    words.push_back(command.substr(start, blank == std::string::npos ? std::string::npos : blank - start));
    if (blank == std::string::npos) break;
    start = blank + 1;
  }
  if (words.size() > kMaxWords) {
    KOVA_SNUTIL_LOG(kInfo).put("Too many arguments %lu", static_cast<unsigned long>(words.size()));
    return -1;
  }
  // Slots beyond the last word stay null and end the list. The pointers lead into `words`, which
  // must not change until ExecCmd returns.
  char* argv[kMaxWords + 1] = {nullptr};
  for (size_t i = 0; i < words.size(); ++i) argv[i] = words[i].data();

  std::string error_text;
  const int r = ExecCmd(argv, output, error_text);
  if (r == -1) {
    // errno is copied before logging, which could overwrite it.
    const int e = errno;
    KOVA_SNUTIL_LOG(kWarning)
        .put("Run commmand %s failed with system error (%s), (%s)", command.c_str(), strerror(e), error_text.c_str());
    return -1;
  }
  if (error_text.empty()) return 0;
  // Both texts must appear. A message such as "profiling: cannot open x.gcda" is ignored, while
  // either text alone still counts as a failure.
  if (error_text.find("profiling") != std::string::npos && error_text.find(".gcda") != std::string::npos) {
    KOVA_SNUTIL_LOG(kWarning)
        .put("Run command %s failed due to code coverage collection. Will ignore this error.", command.c_str());
    return 0;
  }
  KOVA_SNUTIL_LOG(kWarning).put("Run command %s failed with err (%s)", command.c_str(), error_text.c_str());
  return -1;
}

// Returns the number of bytes read from standard output, so 0 means a silent child, or -1 on
// failure. Texts are appended to `out` and `err`, and after a failure in the read loop they may
// hold the part read so far.
int SNUtil::ExecCmd(char* const argv[], std::string& out, std::string& err) {
  if (argv == nullptr || argv[0] == nullptr) {
    KOVA_SNUTIL_LOG(kWarning).put("ExecCmd: no program to run");
    errno = EINVAL;
    return -1;
  }
  KOVA_SNUTIL_LOG(kInfo).put("Doing ZantuserCompat_ForkExec() of %s", argv[0]);
  for (int i = 1; argv[i] != nullptr; ++i) KOVA_SNUTIL_LOG(kInfo).put("   -> arg: %s", argv[i]);

  // Close-on-exec, so no other command started meanwhile keeps one of these ends open.
  int out_pipe[2] = {-1, -1}, in_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  // This works at every stage, because ends not yet created are -1 and are skipped.
  auto close_all = [&] {
    for (int* p : {out_pipe, in_pipe, err_pipe}) {
      CloseFd(p[0]);
      CloseFd(p[1]);
    }
  };
  for (int* ends : {out_pipe, in_pipe, err_pipe}) {
    if (pipe2(ends, O_CLOEXEC) != 0) {
      // Logging and closing may change errno, so it is saved here and put back for the caller,
      // which reports it.
      const int e = errno;
      if (ends == out_pipe) {
        KOVA_SNUTIL_LOG(kWarning).put("Failed to create stdout pipe: %d", e);
      } else if (ends == in_pipe) {
        KOVA_SNUTIL_LOG(kWarning).put("Failed to create stdin pipe: %d", e);
      } else {
        KOVA_SNUTIL_LOG(kWarning).put("Failed to create stderr pipe: %d", e);
      }
      close_all();
      errno = e;
      return -1;
    }
  }

  // The environment handed over holds just this entry instead of a copy of this process's own, so
  // a command cannot count on inherited variables such as PATH.
  static char env_entry[] = "LD_LIBRARY_PATH=/lib64/:/usr/lib64/:/lib/";
  char* envp[] = {env_entry, nullptr};
  // The order is standard input, output and error: the child reads from the first and writes to
  // the other two.
  const int map[3] = {in_pipe[0], out_pipe[1], err_pipe[1]};
  pid_t pid = -1;
  const int e = ZantuserCompat_ForkExec(argv[0], argv, envp, -1, map, 3, -1, -1, 0, &pid);
  if (e != 0) {
    KOVA_SNUTIL_LOG(kWarning).put("ZantuserCompat_ForkExec failed with error %d", e);
    close_all();
    errno = e;
    return -1;
  }
  // Nothing is ever written to the child's standard input.
  CloseFd(in_pipe[0]);
  CloseFd(in_pipe[1]);
  // The parent must drop its copies of the write ends. While one stayed open, read() would not
  // report the end of the output and the loop would run into the timeout.
  CloseFd(out_pipe[1]);
  CloseFd(err_pipe[1]);

  // Both outputs are read to their end: a child still writing to the other pipe after one has
  // ended would otherwise block on it and never be reaped.
  int total = 0;
  bool failed = false;
  char buffer[kBufferSize] = {0};
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  // An ended stream is marked by -1 in `fds`, an entry poll ignores. The descriptor itself stays
  // in its pipe array and is closed after the loop.
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    const int ready = poll(fds, 2, kPollTimeoutMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      KOVA_SNUTIL_LOG(kWarning).put("poll error: %s", strerror(errno));
      failed = true;
      break;
    }
    if (ready == 0) {
      KOVA_SNUTIL_LOG(kWarning).put("poll timeout");
      failed = true;
      break;
    }
    ssize_t n = 0;
    // A hang-up without data must also lead to a read, since the 0 it returns is what ends the
    // stream.
    if (fds[0].fd >= 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ReadOutcome outcome = ReadChunk(fds[0].fd, buffer, n);
      if (outcome == ReadOutcome::kRetry) {
        KOVA_SNUTIL_LOG(kWarning).put("Caught signal while reading from stdout, retrying");
        continue;
      }
      if (outcome == ReadOutcome::kError) {
        KOVA_SNUTIL_LOG(kWarning).put("Could not read from command: %s", strerror(errno));
        failed = true;
        break;
      }
      if (outcome == ReadOutcome::kEnd) {
        fds[0].fd = -1;
      } else {
        // The count takes all bytes read, while the text stops at the first NUL: the five bytes
        // "ab", NUL, "cd" add 5 here but only "ab" to `out`.
        total += static_cast<int>(n);
        KOVA_SNUTIL_LOG(kInfo).put("Command output: %s", buffer);
        AppendChunk(out, buffer, static_cast<size_t>(n));
        memset(buffer, 0, sizeof buffer);
      }
    }
    if (fds[1].fd >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ReadOutcome outcome = ReadChunk(fds[1].fd, buffer, n);
      if (outcome == ReadOutcome::kRetry) {
        KOVA_SNUTIL_LOG(kWarning).put("Caught signal while reading from stderr, retrying");
        continue;
      }
      if (outcome == ReadOutcome::kError) {
        KOVA_SNUTIL_LOG(kWarning).put("Could not read from command stderr output: %s", strerror(errno));
        failed = true;
        break;
      }
      if (outcome == ReadOutcome::kEnd) {
        fds[1].fd = -1;
      } else {
        KOVA_SNUTIL_LOG(kInfo).put("Command stderr output: %s", buffer);
        AppendChunk(err, buffer, static_cast<size_t>(n));
        memset(buffer, 0, sizeof buffer);
      }
    }
  }
  const int result = failed ? -1 : total;
  // A child that went silent or whose output cannot be read is not waited for without end.
  if (failed) kill(pid, SIGKILL);

  int status = 0;
  errno = 0;
  pid_t waited;
  do {
    // The wait has no time limit, which is why a failed read loop kills the child first. Waiting
    // also removes the child's entry from the process table.
    waited = waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited == pid && WIFEXITED(status)) {
    KOVA_SNUTIL_LOG(kDebug).put("Reaped child %s, exit status = %d", argv[0], WEXITSTATUS(status));
  }
  CloseFd(out_pipe[0]);
  CloseFd(err_pipe[0]);
  return result;
}
