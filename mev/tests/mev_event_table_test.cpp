// The converter table is built once per process: this binary's only test makes the first call.
#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>
#include <vector>

#include "mev/mev_event_type.h"
#include "testing/child_process.h"
#include "testing/log_capture.h"

namespace kova {
namespace mev {
namespace {

using testing::LogCapture;
using testing::RunInChild;

// The table is built once per process: six lines, five remote and one local, also when several
// threads make the first call together.
TEST(MevEventTypeTest, TableBuiltOnceUnderConcurrentFirstCalls) {
  auto result = RunInChild([] {
    LogCapture capture(log_level::kInfo);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([] { (void)MevEventTypeConverter::GetInstance(); });
    for (auto& t : threads) t.join();
    (void)MevEventTypeConverter::ToString(ProfileChange);
    if (capture.CountText("MevEventTypeConverter::EventTypeTuple: event") != 6) _exit(2);
    if (capture.CountText("is remote") != 5) _exit(3);
    if (capture.CountText("MevEventTypeConverter::EventTypeTuple: event 1 is local") != 1) _exit(4);
  });
  EXPECT_TRUE(result.ExitedWith(0)) << result.output;
}

}  // namespace
}  // namespace mev
}  // namespace kova
