// Test helpers of the runtime provider tests: options in one expression, a test node kind
// installed for the scope, and a probe that records which threads ran posted work.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "common/node.h"
#include "runtime/asio_kova_provider.h"
#include "testing/common/test_node.h"

namespace kova {
namespace testing {

inline AsioKovaProvider::Options ProviderOptions(bool stop_on_signals, bool livecore_on_block) {
  AsioKovaProvider::Options options;
  options.stop_on_signals = stop_on_signals;
  options.livecore_on_block = livecore_on_block;
  options.io_context = nullptr;
  return options;
}

// Installs a TestNode over `core_dir` with live cores enabled; restores the previous kind and
// switch on destruction.
class ScopedTestNode {
 public:
  explicit ScopedTestNode(const std::string& core_dir)
      : node_(new TestNode(core_dir)), enabled_(NodeUtil::Get().IsLivecoreEnabled()) {
    previous_ = NodeUtil::Get().InstallNode(std::unique_ptr<Node>(node_));
    NodeUtil::Get().EnableLivecore(true);
  }
  ~ScopedTestNode() {
    NodeUtil::Get().InstallNode(std::move(previous_));
    NodeUtil::Get().EnableLivecore(enabled_);
  }
  ScopedTestNode(const ScopedTestNode&) = delete;
  ScopedTestNode& operator=(const ScopedTestNode&) = delete;

  TestNode& node() { return *node_; }

 private:
  TestNode* node_;  // owned by NodeUtil while installed
  std::unique_ptr<Node> previous_;
  bool enabled_;
};

// The ids of the threads that ran Record().
class ThreadRecorder {
 public:
  void Record() {
    std::lock_guard<std::mutex> lock(mutex_);
    ids_.insert(std::this_thread::get_id());
    ++calls_;
  }
  std::set<std::thread::id> ids() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ids_;
  }
  int calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::set<std::thread::id> ids_;
  int calls_ = 0;
};

}  // namespace testing
}  // namespace kova
