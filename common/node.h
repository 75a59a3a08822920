// Which kind of node the process runs on (manager, edge, hypervisor host) and what that means for
// diagnostics: where live cores go, the name the system knows the process by, and how a live core
// of the running process is taken. NodeUtil is the process-wide entry point; the runtime asks it
// for the core directory and a live core when a dispatcher is found blocked.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kova {

// Deployment constant: the hypervisor sysinfo shell's prefix of per-process nodes, the part of
// a process's node path before its process id (the core-dump switch of process P is
// kSysinfoProcessNodePrefix + P + "/debug/coreDumpEnabled"). Set it to the hypervisor's value
// when packaging for a real host.
constexpr const char kSysinfoProcessNodePrefix[] = "/system/processes/";

// Staging directory of the backtrace tool while a live core is taken.
constexpr const char kLiveCoreDumpDirectory[] = "/tmp/dmp";

// One node kind. Failures are reported by return value (false, -1, empty string) and one
// warning line; nothing is thrown apart from memory exhaustion.
class Node {
 public:
  virtual ~Node() = 0;

  // Takes a live core; on success sets `core_path` (possibly empty when the kind makes none).
  virtual bool GenerateLiveCore(std::string& core_path, const std::string& prefix) = 0;
  // Directory that receives live cores, empty when the kind has none.
  virtual std::string GetCoreFilePath() const = 0;
  // The name the operating system knows the process by, empty when unknown.
  virtual std::string GetProcessName() = 0;

  // Runs argv[0] (a path, no search) with the arguments `argv` and an empty environment, feeds it
  // `input` and collects its standard output and error, each without trailing whitespace.
  // Returns the exit status (0-255), or -1 when the command could not be started, did not exit
  // normally, or stayed silent for 60 s (it is then killed). `argv` must not be empty (-1 and a
  // warning otherwise). Blocks the calling thread for the child's whole run.
  virtual int ExecuteCmd(const std::vector<std::string>& argv, const std::string& input,
                         std::string& out, std::string& err);

  // Makes sure `path` is a private directory: creates it with mode 0700 when absent (parents
  // as needed); when present, it must be a real directory (no symbolic link) owned by the
  // effective user and not writable by group or others. Returns false otherwise or on failure.
  bool CreateDirectoryIfNotExists(const std::string& path);
  // Removes `path` and everything below it; false (and a warning) on failure.
  bool RemoveDirectory(const std::string& path);

 protected:
  std::string process_name_;        // cached by BrellNode::GetProcessName
  std::mutex process_name_mutex_;   // guards the cache only, never held while a command runs
  std::mutex live_core_mutex_;      // one live core at a time
};

class ManagerNode : public Node {
 public:
  bool GenerateLiveCore(std::string& core_path, const std::string& prefix) override;
  std::string GetCoreFilePath() const override;
  std::string GetProcessName() override;
};

class EdgeNode : public Node {
 public:
  bool GenerateLiveCore(std::string& core_path, const std::string& prefix) override;
  std::string GetCoreFilePath() const override;
  std::string GetProcessName() override;
};

// Hypervisor host: live cores through the sysinfo shell ("/bin/murvet") and the backtrace tool
// ("/bin/zantbacktrace"), cores in "/var/core/".
class BrellNode : public Node {
 public:
  bool GenerateLiveCore(std::string& core_path, const std::string& prefix) override;
  std::string GetCoreFilePath() const override;
  // Looked up once with ps and cached; a failed lookup is retried on the next call. Safe from
  // several threads (two first calls may both run the lookup).
  std::string GetProcessName() override;
};

// The process's node: reads the node description file once (on first Get()) and keeps the
// matching kind.
class NodeUtil {
 public:
  static NodeUtil& Get();

  NodeUtil(const NodeUtil&) = delete;
  NodeUtil& operator=(const NodeUtil&) = delete;

  // The type named by the first line containing "node-type: " in `path`; empty without one or
  // when the file cannot be read.
  std::string GetNodeType(std::string path);
  // Installs the kind for the type in `path` ("/etc/kova_issue" when empty); an unknown type
  // keeps the current kind. Not synchronised: call it before other threads use the node.
  void SetNode(std::string path);
  // Installs `node` as the kind (null: none) and returns the previous one. Not synchronised,
  // like SetNode; for hosts and tests that bring their own kind.
  std::unique_ptr<Node> InstallNode(std::unique_ptr<Node> node);

  void EnableLivecore(bool enable);
  bool IsLivecoreEnabled() const;

  // The installed kind, null while none was recognised.
  const Node* GetNode() const { return node_.get(); }
  // Empty strings without a kind.
  std::string GetCoreFilePath() const;
  std::string GetProcessName() const;
  // False without a kind (no log line) or with live cores disabled ("Livecore is disabled").
  bool GenerateLiveCore(std::string& core_path, std::string prefix);

 private:
  NodeUtil();
  ~NodeUtil();

  std::atomic<bool> live_core_enabled_;
  std::unique_ptr<Node> node_;
};

}  // namespace kova
