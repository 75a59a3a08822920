// Test fixture: a node kind whose cores go to a directory the test chooses and whose live core
// is a small file written there under the requested name. It can be told to fail, to throw, or
// to act like an edge node (success with no file and an empty path).
#pragma once

#include <atomic>
#include <string>

#include "common/node.h"

namespace kova {
namespace testing {

class TestNode : public Node {
 public:
  enum class Mode { kWrite, kFail, kThrow, kEdge };

  explicit TestNode(std::string core_dir) : core_dir_(std::move(core_dir)) {}

  void SetMode(Mode mode) { mode_ = mode; }
  // Live cores asked for so far, whatever the mode.
  int calls() const { return calls_; }

  // kWrite: writes "<dir>/<name>" (with ".<n>" added when taken) and sets `core_path` to it (false when it cannot be written);
  // kFail: false; kThrow: std::runtime_error "test node: live core failed"; kEdge: true, empty path.
  bool GenerateLiveCore(std::string& core_path, const std::string& name) override;
  std::string GetCoreFilePath() const override { return core_dir_; }
  std::string GetProcessName() override { return "test"; }

 private:
  const std::string core_dir_;
  std::atomic<Mode> mode_{Mode::kWrite};
  std::atomic<int> calls_{0};
};

}  // namespace testing
}  // namespace kova
