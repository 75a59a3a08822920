// Test fixture: a hypervisor-host node whose commands are scripted instead of run, so the
// live-core sequence can be checked argument by argument on a machine without the host's tools.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "common/node.h"

namespace kova {
namespace testing {

struct ScriptedReply {
  int status = 0;
  std::string out;
  std::string err;
};

class ScriptedBrellNode : public BrellNode {
 public:
  explicit ScriptedBrellNode(std::string process_name = "agent") : scripted_name_(std::move(process_name)) {}

  // Replies are used in order, one per command; a command without a scripted reply gets
  // {-1, "", "no scripted reply"}.
  void Script(std::vector<ScriptedReply> replies);
  // Every argv the node ran, in order.
  const std::vector<std::vector<std::string>>& Commands() const { return commands_; }

  int ExecuteCmd(const std::vector<std::string>& argv, const std::string& input, std::string& out,
                 std::string& err) override;
  // The scripted name, or the real lookup (which runs ps through ExecuteCmd, so it is scripted
  // too) after UseRealProcessNameLookup().
  std::string GetProcessName() override {
    return real_lookup_ ? BrellNode::GetProcessName() : scripted_name_;
  }
  void UseRealProcessNameLookup() { real_lookup_ = true; }

  // The switch node path the live core reads and writes for this process.
  static std::string SwitchNode();

 private:
  std::string scripted_name_;
  bool real_lookup_ = false;
  std::deque<ScriptedReply> replies_;
  std::vector<std::vector<std::string>> commands_;
};

}  // namespace testing
}  // namespace kova
