#include "testing/mount_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "testing/child_test_body.h"

namespace kova {
namespace testing {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void SetupFailed(const std::string& what) {
  std::string line = "private mount namespace: " + what + ": " + strerror(errno) + "\n";
  (void)!write(STDERR_FILENO, line.data(), line.size());
  _exit(3);
}

void MountTmpfs(const std::string& path) {
  if (mount("kova-test", path.c_str(), "tmpfs", 0, "mode=1777") != 0) SetupFailed("tmpfs on " + path);
}

// Makes `path` exist inside the namespace only: overlays its nearest existing ancestor with an
// upper layer on the scratch tmpfs, then creates the missing directories in the overlay. The
// scratch is reached through its descriptor, since a tmpfs mounted earlier on its parent (say
// /tmp) hides its path.
void CreateInsideOverlay(const fs::path& path, int scratch_fd, int index) {
  fs::path ancestor = path.parent_path();
  std::error_code ec;
  while (!ancestor.empty() && !fs::is_directory(ancestor, ec)) ancestor = ancestor.parent_path();
  if (ancestor.empty() || ancestor == ancestor.root_path()) {
    errno = EINVAL;
    SetupFailed("no ancestor but / to overlay for " + path.string());
  }
  std::string upper = "upper" + std::to_string(index);
  std::string work = "work" + std::to_string(index);
  if (mkdirat(scratch_fd, upper.c_str(), 0755) != 0 || mkdirat(scratch_fd, work.c_str(), 0755) != 0) {
    SetupFailed("scratch dirs");
  }
  std::string fd_dir = "/proc/self/fd/" + std::to_string(scratch_fd) + "/";
  std::string options = "lowerdir=" + ancestor.string() + ",upperdir=" + fd_dir + upper +
                        ",workdir=" + fd_dir + work;
  if (mount("kova-test", ancestor.c_str(), "overlay", 0, options.c_str()) != 0) {
    SetupFailed("overlay on " + ancestor.string());
  }
  fs::create_directories(path, ec);
  if (ec) {
    errno = ec.value();
    SetupFailed("mkdir " + path.string());
  }
}

void EnterPrivateMounts(const std::vector<std::string>& tmpfs_paths, const std::string& scratch) {
  if (unshare(CLONE_NEWNS) != 0) SetupFailed("unshare(CLONE_NEWNS)");
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) SetupFailed("make / private");
  if (mount("kova-test", scratch.c_str(), "tmpfs", 0, "mode=0700") != 0) SetupFailed("scratch tmpfs");
  int scratch_fd = open(scratch.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (scratch_fd < 0) SetupFailed("open scratch");
  int index = 0;
  for (const std::string& p : tmpfs_paths) {
    std::error_code ec;
    if (!fs::is_directory(p, ec)) {
      // Below a tmpfs mounted just before, the directory can simply be made.
      bool under_private = false;
      for (const std::string& done : tmpfs_paths) {
        if (&done == &p) break;
        std::string prefix = done.back() == '/' ? done : done + "/";
        if (p.compare(0, prefix.size(), prefix) == 0) under_private = true;
      }
      if (under_private) {
        fs::create_directories(p, ec);
        if (ec) {
          errno = ec.value();
          SetupFailed("mkdir " + p);
        }
      } else {
        CreateInsideOverlay(p, scratch_fd, index++);
      }
    }
    MountTmpfs(p);
  }
  // The descriptor is left open for the child's life: the overlays use the scratch layers.
}

// A mount point of /proc/self/mountinfo with its octal escapes ("\040" for a blank) undone.
std::string UnescapeMountPoint(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 3), nullptr, 8));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The mount points directly below the root mount (each bound recursively carries the rest).
std::vector<std::string> MountsBelowRoot(const std::string& skip) {
  std::ifstream in("/proc/self/mountinfo");
  std::vector<std::pair<std::string, std::string>> mounts;  // (id, parent id) by mount point
  std::vector<std::string> points;
  std::string line, root_id;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    point = UnescapeMountPoint(point);
    if (point == "/") root_id = id;  // the last mount on "/" is the visible one
    mounts.emplace_back(id, parent);
    points.push_back(point);
  }
  std::vector<std::string> below;
  for (size_t i = 0; i < mounts.size(); ++i) {
    if (mounts[i].second == root_id && points[i] != "/" && points[i] != skip) below.push_back(points[i]);
  }
  return below;
}

void EnterOverlayRoot(const std::vector<std::string>& tmpfs_paths, const std::string& scratch) {
  if (unshare(CLONE_NEWNS) != 0) SetupFailed("unshare(CLONE_NEWNS)");
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) SetupFailed("make / private");
  if (mount("kova-test", scratch.c_str(), "tmpfs", 0, "mode=0700") != 0) SetupFailed("scratch tmpfs");
  const std::string upper = scratch + "/upper", work = scratch + "/work", merged = scratch + "/root";
  for (const std::string& d : {upper, work, merged}) {
    if (mkdir(d.c_str(), 0755) != 0) SetupFailed("mkdir " + d);
  }
  const std::string options = "lowerdir=/,upperdir=" + upper + ",workdir=" + work;
  if (mount("kova-test", merged.c_str(), "overlay", 0, options.c_str()) != 0) SetupFailed("overlay of /");
  for (const std::string& point : MountsBelowRoot(scratch)) {
    const std::string target = merged + point;
    std::error_code ec;
    if (!fs::is_directory(target, ec)) continue;  // a file bind or a hidden point: not needed
    // Only what the system cannot run without must be there; other mounts are a convenience.
    if (mount(point.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 &&
        (point == "/proc" || point == "/dev")) {
      SetupFailed("bind " + point);
    }
  }
  if (chroot(merged.c_str()) != 0 || chdir("/") != 0) SetupFailed("chroot");
  for (const std::string& p : tmpfs_paths) {
    std::error_code ec;
    fs::create_directories(p, ec);
    if (ec) {
      errno = ec.value();
      SetupFailed("mkdir " + p);
    }
    MountTmpfs(p);
  }
}

}  // namespace

std::string MountNamespaceUnavailableReason() {
  static std::once_flag once;
  static std::string reason;
  std::call_once(once, [] {
    if (geteuid() != 0) {
      reason = "private mount namespaces need root";
      return;
    }
    ChildResult probe = RunInChild([] {
      if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        _exit(3);
      }
    }, 10);
    if (!probe.ExitedWith(0)) reason = "unshare(CLONE_NEWNS) is not permitted here";
  });
  return reason;
}

ChildResult RunInPrivateMounts(const std::vector<std::string>& tmpfs_paths,
                               const std::function<void()>& body, int timeout_seconds) {
  // The scratch mount point is made on the machine (it must exist before the namespace can
  // mount on it) and removed again once the child is gone; it stays empty out here.
  const char* base = getenv("TMPDIR");
  std::string scratch = std::string(base && *base ? base : "/tmp") + "/kova-mntns-XXXXXX";
  if (!mkdtemp(scratch.data())) throw std::runtime_error("mkdtemp failed for " + scratch);
  ChildResult result = RunInChild([&] {
    EnterPrivateMounts(tmpfs_paths, scratch);
    RunTestBodyAndExit(body);
  }, timeout_seconds);
  rmdir(scratch.c_str());
  return result;
}

ChildResult RunInOverlayRoot(const std::vector<std::string>& tmpfs_paths,
                             const std::function<void()>& body, int timeout_seconds) {
  const char* base = getenv("TMPDIR");
  std::string scratch = std::string(base && *base ? base : "/tmp") + "/kova-ovlroot-XXXXXX";
  if (!mkdtemp(scratch.data())) throw std::runtime_error("mkdtemp failed for " + scratch);
  ChildResult result = RunInChild([&] {
    EnterOverlayRoot(tmpfs_paths, scratch);
    RunTestBodyAndExit(body);
  }, timeout_seconds);
  rmdir(scratch.c_str());
  return result;
}

namespace {
::testing::AssertionResult ChildAssertion(const ChildResult& r) {
  if (r.ExitedWith(0)) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure();
  if (r.exited) {
    failure << "child exited with " << r.exit_code;
  } else if (r.signaled) {
    failure << "child killed by signal " << r.signal;
  } else {
    failure << "child ended oddly";
  }
  return failure << "; its output:\n" << r.output;
}
}  // namespace

::testing::AssertionResult InPrivateMounts(const std::vector<std::string>& tmpfs_paths,
                                           const std::function<void()>& body, int timeout_seconds) {
  return ChildAssertion(RunInPrivateMounts(tmpfs_paths, body, timeout_seconds));
}

::testing::AssertionResult InOverlayRoot(const std::vector<std::string>& tmpfs_paths,
                                         const std::function<void()>& body, int timeout_seconds) {
  return ChildAssertion(RunInOverlayRoot(tmpfs_paths, body, timeout_seconds));
}

}  // namespace testing
}  // namespace kova
