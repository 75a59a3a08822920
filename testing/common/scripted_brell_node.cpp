/*
 * Answers commands from a queue of prepared replies and records their arguments, so nothing is
 * executed.
 */
#include "testing/common/scripted_brell_node.h"

#include <unistd.h>

namespace kova {
namespace testing {

void ScriptedBrellNode::Script(std::vector<ScriptedReply> replies) {
  // Replaces any replies still unused; recorded commands are kept.
  replies_.assign(replies.begin(), replies.end());
}

int ScriptedBrellNode::ExecuteCmd(const std::vector<std::string>& argv, const std::string&, std::string& out,
                                  std::string& err) {
  // Recorded before the reply is chosen, so unscripted commands are listed too.
  commands_.push_back(argv);
  ScriptedReply reply{-1, "", "no scripted reply"};
  if (!replies_.empty()) {
    reply = replies_.front();
    replies_.pop_front();
  }
  out = reply.out;
  err = reply.err;
  return reply.status;
}

std::string ScriptedBrellNode::SwitchNode() {
  return std::string(kSysinfoProcessNodePrefix) + std::to_string(getpid()) + "/debug/coreDumpEnabled";
}

}  // namespace testing
}  // namespace kova
