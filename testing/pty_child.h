// Test helper: runs a body in a forked child whose controlling terminal is a pseudo-terminal,
// for checks that code never prompts on (and so never blocks on) the terminal.
#pragma once

#include <functional>

#include "testing/child_process.h"

namespace kova {
namespace testing {

// Forks; the child starts a new session with the pseudo-terminal's slave as its controlling
// terminal and as stdin, stdout and stderr, then runs `body` and exits 0 (1 when the body throws
// or a GoogleTest assertion failed in it). The parent collects what the child wrote to the
// terminal (output) and kills the child with SIGKILL after `timeout_seconds`.
ChildResult RunInPtyChild(const std::function<void()>& body, int timeout_seconds = 30);

}  // namespace testing
}  // namespace kova
