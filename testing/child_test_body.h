// For test helpers that run a test body in a forked child (private mounts, private network):
// runs the body and ends the child with the exit code that tells the parent how it went.
// Threads: call only in the forked child.
#pragma once

#include <functional>

namespace kova {
namespace testing {

// Runs `body`, then _exit(0) when it returned without a GoogleTest failure, _exit(1) when it
// failed or threw (the exception's text goes to stderr). Output is flushed first: _exit does not.
[[noreturn]] void RunTestBodyAndExit(const std::function<void()>& body);

}  // namespace testing
}  // namespace kova
