// Kept in a binary of its own: the instance counter is process-wide, so the child forked here
// must not inherit dispatchers made by other tests.
#include "common/dispatcher.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "common/log.h"
#include "testing/child_process.h"
#include "testing/log_capture.h"

namespace kova {
namespace {

using kova::testing::LogCapture;
using kova::testing::RunInChild;
using kova::testing::ScopedLogLevel;

void Check(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what.c_str());
    throw std::runtime_error(what);
  }
}

TEST(DispatcherNumberingTest, FirstDispatcherOfAProcessIsZeroAndNumbersSpanAllClasses) {
  auto child = RunInChild([] {
    LogCapture capture;
    ScopedLogLevel level(core::library_log_level, log_level::kTrace);
    AsioDispatcher first;
    auto created = capture.FindText("AsioDispatcher[0]: created");
    Check(created.has_value(), "AsioDispatcher[0]: created is logged");
    Check(created->level == log_level::kTrace, "at trace level");
    Check(first.id() == 0, "first id is 0");
    ManualDispatcher manual;
    NoopDispatcher noop;
    Check(manual.id() == 1 && noop.id() == 2, "manual and noop take 1 and 2");
    AsioDispatcher fourth;
    Check(capture.FindText("AsioDispatcher[3]: created").has_value(), "AsioDispatcher[3]: created is logged");
    Check(Dispatcher::ID == 4, "counter is 4 after four dispatchers");
  });
  EXPECT_TRUE(child.ExitedWith(0)) << child.output;
}

}  // namespace
}  // namespace kova
