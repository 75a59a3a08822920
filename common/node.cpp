#include "common/node.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/log.h"

namespace kova {
namespace {

constexpr int kSilenceLimitMs = 60 * 1000;
constexpr size_t kReadChunk = 255;
constexpr const char kDefaultIssueFile[] = "/etc/kova_issue";
constexpr const char kSysinfoShell[] = "/bin/murvet";
constexpr const char kBacktraceTool[] = "/bin/zantbacktrace";

std::string ErrnoText(int e) { return std::strerror(e); }

void StripTrailingSpace(std::string& s) {
  size_t n = s.size();
  while (n > 0 && std::isspace(static_cast<unsigned char>(s[n - 1]))) --n;
  s.resize(n);
}

void CloseFd(int& fd) {
  if (fd >= 0) {
    close(fd);
    fd = -1;
  }
}

// Writes `input` with one write call. SIGPIPE is blocked on this thread around the call so a
// child that has gone makes the write fail with EPIPE (or end short) instead of killing the
// process; a SIGPIPE this write raised is taken off the pending set before the mask returns.
ssize_t WriteWithoutSigpipe(int fd, const std::string& input, int& error) {
  sigset_t pipe_set, old_set, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigemptyset(&pending);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t n;
  do {
    n = write(fd, input.data(), input.size());
  } while (n < 0 && errno == EINTR);
  error = n < 0 ? errno : 0;
  // The kernel raises SIGPIPE also when the reader goes away after part of the data was taken
  // (the call then returns the short count), so look at the pending set, not only at EPIPE.
  if (!was_pending) {
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1) {
      const timespec zero{0, 0};
      while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  return n;
}

// The child side between fork and exec: only async-signal-safe calls, nothing that allocates
// or locks (another thread of the parent may have held the allocator's or the logger's lock).
[[noreturn]] void RunChild(int out_w, int err_w, int in_r, char* const* argv, char* const* envp,
                           const int* all_fds, size_t fd_count) {
  // Move the three ends above the standard descriptors first, so none of the dup2 calls below
  // can overwrite another end (the parent may run with 0, 1 or 2 closed).
  int out_hi = fcntl(out_w, F_DUPFD, 3);
  int err_hi = fcntl(err_w, F_DUPFD, 3);
  int in_hi = fcntl(in_r, F_DUPFD, 3);
  if (out_hi < 0 || err_hi < 0 || in_hi < 0 || dup2(out_hi, STDOUT_FILENO) < 0 ||
      dup2(err_hi, STDERR_FILENO) < 0 || dup2(in_hi, STDIN_FILENO) < 0) {
    _exit(127);
  }
  close(out_hi);
  close(err_hi);
  close(in_hi);
  for (size_t i = 0; i < fd_count; ++i) {
    if (all_fds[i] > STDERR_FILENO) close(all_fds[i]);
  }
  execve(argv[0], argv, envp);
  int e = errno;
  static const char kPrefix[] = "Node::ExecuteCmd execve failed. Err=";
  const char* text = strerrordesc_np(e);
  if (text == nullptr) text = "Unknown error";
  (void)!write(STDERR_FILENO, kPrefix, sizeof kPrefix - 1);
  (void)!write(STDERR_FILENO, text, strlen(text));
  (void)!write(STDERR_FILENO, "\n", 1);
  _exit(127);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Node

Node::~Node() = default;

int Node::ExecuteCmd(const std::vector<std::string>& argv, const std::string& input,
                     std::string& out, std::string& err) {
  out.clear();
  err.clear();
  if (argv.empty()) {
    KOVA_CORE_LOG(kova::log_level::kWarning).put("Node::ExecuteCmd called without a command");
    return -1;
  }
  fflush(stdout);
  fflush(stderr);
  fflush(stdin);

  // Everything the child needs is built here, before the fork.
  std::vector<char*> child_argv;
  child_argv.reserve(argv.size() + 1);
  for (const std::string& a : argv) child_argv.push_back(const_cast<char*>(a.c_str()));
  child_argv.push_back(nullptr);
  char* child_envp[] = {nullptr};

  // [0] read end, [1] write end; created in the order error, output, input.
  int err_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  int in_pipe[2] = {-1, -1};
  auto close_all = [&] {
    CloseFd(err_pipe[0]);
    CloseFd(out_pipe[0]);
    CloseFd(in_pipe[1]);
    CloseFd(err_pipe[1]);
    CloseFd(out_pipe[1]);
    CloseFd(in_pipe[0]);
  };
  for (int* p : {err_pipe, out_pipe, in_pipe}) {
    if (pipe2(p, O_CLOEXEC) != 0) {
      int e = errno;
      KOVA_CORE_LOG(kova::log_level::kWarning)
          .put("Node::ExecuteCmd Pipe failed to open. Err=%s", ErrnoText(e).c_str());
      close_all();
      return -1;
    }
  }
  const int all_fds[] = {err_pipe[0], err_pipe[1], out_pipe[0], out_pipe[1], in_pipe[0], in_pipe[1]};

  pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    KOVA_CORE_LOG(kova::log_level::kWarning).put("Node::ExecuteCmd Fork failed. Err=%s", ErrnoText(e).c_str());
    close_all();
    return -1;
  }
  if (pid == 0) {
    RunChild(out_pipe[1], err_pipe[1], in_pipe[0], child_argv.data(), child_envp, all_fds,
             sizeof all_fds / sizeof all_fds[0]);
  }

  CloseFd(out_pipe[1]);
  CloseFd(err_pipe[1]);
  CloseFd(in_pipe[0]);

  bool collect = true;
  if (!input.empty()) {
    int e = 0;
    if (WriteWithoutSigpipe(in_pipe[1], input, e) < 0) {
      KOVA_CORE_LOG(kova::log_level::kWarning)
          .put("Node::ExecuteCmd Input failed. Input=%s, Err=%s", input.c_str(), ErrnoText(e).c_str());
      collect = false;
    }
  }
  // The child sees the end of its input now; keeping the end open would leave a reader of
  // standard input (cat, sh reading a script) waiting for ever.
  CloseFd(in_pipe[1]);

  bool timed_out = false;
  if (collect) {
    out.clear();
    err.clear();
    try {
      bool out_done = false;
      bool err_done = false;
      char buf[kReadChunk];
      // Reads one chunk of a readable pipe; false when the collection must end.
      auto read_chunk = [&](int fd, std::string& into, bool& done, const char* name) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
          int e = errno;
          if (e == EINTR) {
            KOVA_CORE_LOG(kova::log_level::kWarning)
                .put("Node::ExecuteCmd Caught signal while reading from %s, retrying, error string [%s]", name,
                     ErrnoText(e).c_str());
            return 1;  // next pass
          }
          KOVA_CORE_LOG(kova::log_level::kWarning)
              .put("Node::ExecuteCmd Could not read from command %s, error string [%s]", name, ErrnoText(e).c_str());
          return -1;  // leave
        }
        if (n == 0) {
          done = true;
          KOVA_CORE_LOG(kova::log_level::kDebug).put("Node::ExecuteCmd end of file on %s", name);
        } else {
          into.append(buf, static_cast<size_t>(n));
        }
        return 0;
      };
      while (!(out_done && err_done)) {
        pollfd fds[2] = {{out_done ? -1 : out_pipe[0], POLLIN, 0}, {err_done ? -1 : err_pipe[0], POLLIN, 0}};
        int r = poll(fds, 2, kSilenceLimitMs);
        if (r < 0) {
          int e = errno;
          if (e == EINTR) {
            KOVA_CORE_LOG(kova::log_level::kWarning)
                .put("Node::ExecuteCmd Caught signal on Select, retrying error string [%s]", ErrnoText(e).c_str());
            continue;
          }
          KOVA_CORE_LOG(kova::log_level::kWarning)
              .put("Node::ExecuteCmd select failed, error string [%s]", ErrnoText(e).c_str());
          break;
        }
        if (r == 0) {
          KOVA_CORE_LOG(kova::log_level::kWarning).put("Node::ExecuteCmd timeout invoked on select");
          out.clear();
          err.clear();
          timed_out = true;
          break;
        }
        const short kReadable = POLLIN | POLLHUP | POLLERR;
        if (fds[0].revents & kReadable) {
          int step = read_chunk(out_pipe[0], out, out_done, "stdout");
          if (step < 0) break;
          if (step > 0) continue;
        }
        if (fds[1].revents & kReadable) {
          int step = read_chunk(err_pipe[0], err, err_done, "stderr");
          if (step < 0) break;
        }
      }
    } catch (const std::exception& e) {
      KOVA_CORE_LOG(kova::log_level::kWarning).put("Node::ExecuteCmd read failed with reason: %s", e.what());
    }
    // Stripped once over the whole text: the result must not depend on how the pipe chunked it.
    StripTrailingSpace(out);
    StripTrailingSpace(err);
  }

  close_all();

  // A child silent for the whole limit is ended here rather than waited for without bound.
  if (timed_out) kill(pid, SIGKILL);
  int status = 0;
  errno = 0;
  pid_t w;
  do {
    w = waitpid(pid, &status, 0);
  } while (w < 0 && errno == EINTR);
  if (w == pid && WIFEXITED(status)) return WEXITSTATUS(status);
  int e = errno;
  KOVA_CORE_LOG(kova::log_level::kWarning)
      .put("Node::ExecuteCmd process terminated abnormally, err=%s, status=%d", ErrnoText(e).c_str(),
           w < 0 ? -1 : status);
  return -1;
}

bool Node::CreateDirectoryIfNotExists(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    // The staging directory lies below a world-writable parent: only a real directory of our
    // own that nobody else can write into is used, never what another user put there.
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  }
  if (errno != ENOENT) {
    KOVA_CORE_LOG(kova::log_level::kWarning)
        .put("Error creating directory: %s: %s", path.c_str(), ErrnoText(errno).c_str());
    return false;
  }
  try {
    boost::filesystem::path p(path);
    if (p.has_parent_path()) boost::filesystem::create_directories(p.parent_path());
  } catch (const std::exception& e) {
    KOVA_CORE_LOG(kova::log_level::kWarning).put("Error creating directory: %s", e.what());
    return false;
  }
  if (mkdir(path.c_str(), 0700) != 0) {
    KOVA_CORE_LOG(kova::log_level::kWarning)
        .put("Error creating directory: %s: %s", path.c_str(), ErrnoText(errno).c_str());
    return false;
  }
  return true;
}

bool Node::RemoveDirectory(const std::string& path) {
  try {
    boost::filesystem::remove_all(path);
    return true;
  } catch (const std::exception& e) {
    KOVA_CORE_LOG(kova::log_level::kWarning).put("Node::RemoveDirectory Failed with exception (%s)", e.what());
    return false;
  }
}

// ---------------------------------------------------------------------------------------------
// Manager and edge: no live cores.

bool ManagerNode::GenerateLiveCore(std::string& core_path, const std::string&) {
  core_path.clear();
  return true;
}
std::string ManagerNode::GetCoreFilePath() const { return std::string(); }
std::string ManagerNode::GetProcessName() { return std::string(); }

bool EdgeNode::GenerateLiveCore(std::string& core_path, const std::string&) {
  core_path.clear();
  return true;
}
std::string EdgeNode::GetCoreFilePath() const { return std::string(); }
std::string EdgeNode::GetProcessName() { return std::string(); }

// ---------------------------------------------------------------------------------------------
// Hypervisor host

std::string BrellNode::GetCoreFilePath() const { return "/var/core/"; }

std::string BrellNode::GetProcessName() {
  {
    std::lock_guard<std::mutex> lock(process_name_mutex_);
    if (!process_name_.empty()) return process_name_;
  }
  std::string cmd = "ps -Tcjstv|awk '{if($1==$2&&$1==" + std::to_string(getpid()) + ")print$3}'";
  KOVA_CORE_LOG(kova::log_level::kInfo).put("BrellNode::GetProcessName cmd {%s}", cmd.c_str());
  std::string out, err;
  int rc = ExecuteCmd({"/bin/sh", "-c", cmd}, "", out, err);
  if (rc != 0) {
    KOVA_CORE_LOG(kova::log_level::kWarning)
        .put("BrellNode::GetProcessName Failed to exec cmd [%d][%s][%s]", rc, out.c_str(), err.c_str());
    return std::string();
  }
  {
    std::lock_guard<std::mutex> lock(process_name_mutex_);
    process_name_ = out;
  }
  KOVA_CORE_LOG(kova::log_level::kInfo).put("BrellNode::GetProcessName done : [%s]", out.c_str());
  return out;
}

bool BrellNode::GenerateLiveCore(std::string& core_path, const std::string& prefix) {
  std::lock_guard<std::mutex> lock(live_core_mutex_);
  const std::string dump_dir = kLiveCoreDumpDirectory;
  const std::string switch_node =
      std::string(kSysinfoProcessNodePrefix) + std::to_string(getpid()) + "/debug/coreDumpEnabled";
  const std::string name = GetProcessName();

  if (prefix.empty()) {
    KOVA_CORE_LOG(kova::log_level::kWarning).put("BrellNode::GenerateLiveCore prefix empty");
    return false;
  }
  if (name.empty()) return false;
  if (!CreateDirectoryIfNotExists(dump_dir)) {
    KOVA_CORE_LOG(kova::log_level::kWarning)
        .put("BrellNode::GenerateLiveCore failed to create (%s) directory", dump_dir.c_str());
    return false;
  }

  std::string out, err;
  int rc = ExecuteCmd({kSysinfoShell, "-e", "get", switch_node}, "", out, err);
  if (rc != 0 || out.empty()) {
    KOVA_CORE_LOG(kova::log_level::kWarning)
        .put("BrellNode::GenerateLiveCore Failed to get coreDumpEnabled [%d][%s][%s]", rc, out.c_str(), err.c_str());
    return false;
  }
  const std::string saved_state = out;
  const bool switched_on = saved_state == "0";
  if (switched_on) {
    rc = ExecuteCmd({kSysinfoShell, "-e", "set", switch_node, "1"}, "", out, err);
    if (rc != 0) {
      KOVA_CORE_LOG(kova::log_level::kWarning)
          .put("BrellNode::GenerateLiveCore Failed to set coreDumpEnabled [%d][%s][%s]", rc, out.c_str(), err.c_str());
      return false;
    }
  }
  auto restore = [&] {
    if (!switched_on) return;
    std::string rout, rerr;
    int rrc = ExecuteCmd({kSysinfoShell, "-e", "set", switch_node, saved_state}, "", rout, rerr);
    if (rrc != 0) {
      KOVA_CORE_LOG(kova::log_level::kWarning)
          .put("BrellNode::GenerateLiveCore Failed to restore coreDumpEnabled state [%d][%s][%s]", rrc, rout.c_str(),
               rerr.c_str());
    }
  };

  std::string response, response_err;
  rc = ExecuteCmd({kBacktraceTool, "-n", name, "-w", "-l", prefix, "-d", dump_dir}, "", response, response_err);
  if (rc != 0 || response.empty()) {
    KOVA_CORE_LOG(kova::log_level::kWarning)
        .put("BrellNode::GenerateLiveCore zantbacktrace failed[%d[%s][%s]", rc, response.c_str(), response_err.c_str());
    restore();
    return false;
  }
  restore();

  // Comma-terminated fields: the last one names the core, possibly in double quotes.
  std::string field, last;
  std::istringstream fields(response);
  while (std::getline(fields, field, ',')) last = field;
  last.erase(std::remove(last.begin(), last.end(), '"'), last.end());
  core_path = last;

  struct stat st {};
  if (core_path.empty() || stat(core_path.c_str(), &st) != 0) {
    KOVA_CORE_LOG(kova::log_level::kWarning)
        .put("BrellNode::GenerateLiveCore extracted file (%s) does not exist. Response (%s)", core_path.c_str(),
             response.c_str());
    return false;
  }
  return RemoveDirectory(dump_dir);
}

// ---------------------------------------------------------------------------------------------
// NodeUtil

NodeUtil& NodeUtil::Get() {
  static NodeUtil instance;
  return instance;
}

NodeUtil::NodeUtil() : live_core_enabled_(true) { SetNode(std::string()); }

NodeUtil::~NodeUtil() = default;

std::string NodeUtil::GetNodeType(std::string path) {
  static const std::string kKey = "node-type: ";
  KOVA_CORE_LOG(kova::log_level::kWarning).put("KOVA ISSUE FILE %s", path.c_str());
  try {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      // The type is taken from the key's length on, counted from the line's start.
      if (line.find(kKey) != std::string::npos) return line.substr(kKey.size());
    }
  } catch (const std::exception& e) {
    KOVA_CORE_LOG(kova::log_level::kWarning).put("Error GetNodeType: %s", e.what());
  }
  return std::string();
}

void NodeUtil::SetNode(std::string path) {
  if (path.empty()) path = kDefaultIssueFile;
  const std::string type = GetNodeType(path);
  KOVA_CORE_LOG(kova::log_level::kInfo).put("NodeUtil: node: %s", type.c_str());
  std::unique_ptr<Node> kind;
  if (type.find("kova-manager") != std::string::npos || type.find("global-manager") != std::string::npos ||
      type == "kova-cluster-control-plane") {
    kind.reset(new ManagerNode);
  } else if (type == "kova-edge") {
    kind.reset(new EdgeNode);
  } else if (type == "kova-brell") {
    kind.reset(new BrellNode);
  } else {
    KOVA_CORE_LOG(kova::log_level::kWarning).put("NodeUtil: Unknown nodeType (%s)", type.c_str());
    return;
  }
  // The new kind is in place before the old one goes.
  std::unique_ptr<Node> previous(node_.release());
  node_ = std::move(kind);
  previous.reset();
}

std::unique_ptr<Node> NodeUtil::InstallNode(std::unique_ptr<Node> node) {
  std::unique_ptr<Node> previous(node_.release());
  node_ = std::move(node);
  return previous;
}

void NodeUtil::EnableLivecore(bool enable) { live_core_enabled_.store(enable); }

bool NodeUtil::IsLivecoreEnabled() const { return live_core_enabled_.load(); }

std::string NodeUtil::GetCoreFilePath() const { return node_ ? node_->GetCoreFilePath() : std::string(); }

std::string NodeUtil::GetProcessName() const { return node_ ? node_->GetProcessName() : std::string(); }

bool NodeUtil::GenerateLiveCore(std::string& core_path, std::string prefix) {
  if (!node_) return false;
  if (!IsLivecoreEnabled()) {
    KOVA_CORE_LOG(kova::log_level::kWarning).put("Livecore is disabled");
    return false;
  }
  return node_->GenerateLiveCore(core_path, prefix);
}

}  // namespace kova
