// The C interface as a C host meets it: no exception may leave an entry point, whatever fails
// inside. Allocation failures are injected through this binary's own operator new: the Nth
// allocation on the calling thread throws, once, and a sweep over N reaches every allocation
// of a call.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/property_tree/ptree.hpp>

#include "monitoring/detail/path_root.h"
#include "monitoring/detail/test_hooks.h"
#include "monitoring/event_source.h"
#include "monitoring/event_source_core.h"
#include "monitoring/log.h"
#include "testing/child_process.h"
#include "testing/common/manual_timer_factory.h"
#include "testing/log_capture.h"
#include "testing/monitoring/catalogue_files.h"
#include "testing/monitoring/recording_reporters.h"
#include "testing/temp_dir.h"

namespace {

// -1: no allocation fails. N >= 0: the allocation after N more on this thread throws, once.
thread_local long allocationsBeforeFailure = -1;
thread_local bool failureInjected = false;

void* Allocate(std::size_t size) {
  if (allocationsBeforeFailure == 0) {
    allocationsBeforeFailure = -1;
    failureInjected = true;
    throw std::bad_alloc();
  }
  if (allocationsBeforeFailure > 0) --allocationsBeforeFailure;
  void* memory = std::malloc(size ? size : 1);
  if (!memory) throw std::bad_alloc();
  return memory;
}

void* AllocateNoThrow(std::size_t size) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return AllocateNoThrow(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return AllocateNoThrow(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }

namespace kova {
namespace monitoring {
namespace {

namespace pt = boost::property_tree;
using kova::testing::CatalogueEntry;

const char kEvents[] = "/opt/ostrim/kova-monitoring/python/kova_monitoring/events.json";

int AcceptConfig(const EventTypeCfgSampleChg*, int) { return 0; }
void IgnorePoll(const uint16_t*, int) {}

EventSourceUuid Entity(uint8_t n) {
  EventSourceUuid id;
  memset(id.data, n, sizeof id.data);
  return id;
}

// Arms the injector for one call: the allocation after `before` others fails.
class FailingAllocation {
 public:
  explicit FailingAllocation(long before) {
    failureInjected = false;
    allocationsBeforeFailure = before;
  }
  ~FailingAllocation() { allocationsBeforeFailure = -1; }
  // Whether the call reached the failing allocation (false: the sweep is past its last one).
  bool Injected() const { return failureInjected; }
};

// A sweep ends when the call no longer reaches the failing allocation; bounded all the same.
const long kSweepLimit = 20000;

class EventSourceCBoundaryTest : public kova::testing::TempDirTest {
 protected:
  void SetUp() override {
    detail::SetPathRootForTest(dir());
    detail::SetTimerFactoryMakerForTest([](kova::AsioKovaProvider&) {
      return std::unique_ptr<kova::TimerFactory>(new kova::testing::ManualTimerFactory);
    });
    detail::SetReporterFactoryForTest(boost::make_shared<kova::testing::RecordingReporterFactory>());
    kova::testing::WriteTextFile(dir() + "/etc/kova_issue", "node-type kova-edge\n");
    // 1: interrupt-driven; 2: poll-based.
    pt::ptree root;
    for (uint16_t id : {1, 2}) {
      pt::ptree e = CatalogueEntry(7, id);
      e.put("is_poll_based", id == 2);
      e.put("sampling_interval", 5);
      e.put("sample_size", 1);
      e.put("sensitivity", 100);
      e.put("threshold", 1);
      root.push_back({"key" + std::to_string(id), e});
    }
    kova::testing::WriteJsonFile(dir() + kEvents, root);
  }
  void TearDown() override {
    detail::SetTimerFactoryMakerForTest(nullptr);
    detail::SetReporterFactoryForTest(nullptr);
    detail::SetPathRootForTest("");
  }
  EventSourceHandle Created() {
    EventSourceHandle h = EventSource_Create(7);
    EXPECT_NE(h, nullptr);
    if (h) {
      EXPECT_EQ(EventSource_SetConfigCallback(h, AcceptConfig), 0);
    }
    return h;
  }
  EventSourceHandle Started() {
    EventSourceHandle h = Created();
    if (h) {
      EXPECT_EQ(EventSource_Start(h), 0);
    }
    return h;
  }
};

// A count far beyond any array the host holds is refused before anything is read or reserved.
TEST_F(EventSourceCBoundaryTest, AHugeEntityCountIsRefused) {
  auto result = kova::testing::RunInChild([&] {
    EventSourceHandle h = Started();
    if (!h) std::_Exit(3);
    kova::testing::LogCapture capture;
    EventSourceUuid one = Entity(1);
    EventSource_UpdateDeletedEntities(h, 1, &one, INT_MAX);
    EventSource_ClearEntities(h, 1, &one, INT_MAX);
    if (capture.CountText("entity count 2147483647 is above the limit of 1048576") != 2) std::_Exit(4);
    if (capture.FindText("Update delete entities") || capture.FindText("Clear entities")) std::_Exit(5);
    // A count within the bound still works.
    EventSource_UpdateDeletedEntities(h, 1, &one, 1);
    if (!capture.FindText("Update delete entities for eventTypeId: 1")) std::_Exit(6);
    EventSource_Destroy(h);
  });
  EXPECT_TRUE(result.ExitedWith(0)) << (result.signaled ? "signal " + std::to_string(result.signal)
                                                        : "exit " + std::to_string(result.exit_code))
                                    << "\n"
                                    << result.output.substr(result.output.size() > 4000 ? result.output.size() - 4000 : 0);
}

// Runs `run(n)` for n = 0, 1, ... until it reports that the call no longer reached its nth
// allocation; `run` arms FailingAllocation(n) around the call and returns Injected().
template <class Run>
void SweepAllocations(const std::string& name, const Run& run) {
  long n = 0;
  for (; n < kSweepLimit; ++n) {
    SCOPED_TRACE(name + ", allocation " + std::to_string(n));
    if (!run(n)) break;
  }
  EXPECT_GT(n, 0) << name << " allocates nothing";
  EXPECT_LT(n, kSweepLimit) << name << " never ran to its end";
}

// The call with the allocation after `before` others failing; false when it never got there.
template <class Call>
bool CallFailing(long before, int& result, const Call& call) {
  FailingAllocation failing(before);
  EXPECT_NO_THROW(result = call());
  return failing.Injected();
}

// Each status function answers an allocation failure with an error status (2, or 1 where a
// step maps its own failure so) or absorbs it (0 where a log line the logger dropped failed),
// never throws, and a failed Start leaves the source unstarted: an unarmed Start afterwards
// succeeds.
TEST_F(EventSourceCBoundaryTest, AnAllocationFailureGivesAnErrorStatus) {
  const uint16_t poll = 2;
  SweepAllocations("SetPollCallback", [&](long n) {
    EventSourceHandle h = Created();
    int result = -1;
    const bool injected = CallFailing(n, result, [&] { return EventSource_SetPollCallback(h, IgnorePoll, &poll, 1); });
    EXPECT_TRUE(injected ? result >= 0 && result <= 2 : result == 0) << result;
    EventSource_Destroy(h);
    return injected;
  });
  SweepAllocations("Start", [&](long n) {
    EventSourceHandle h = Created();
    int result = -1;
    const bool injected = CallFailing(n, result, [&] { return EventSource_Start(h); });
    EXPECT_TRUE(injected ? result >= 0 && result <= 2 : result == 0) << result;
    if (result != 0) {
      EXPECT_EQ(EventSource_SetConfigCallback(h, AcceptConfig), 0) << "a failed Start leaves the source unstarted";
      EXPECT_EQ(EventSource_Start(h), 0);
    }
    EXPECT_EQ(EventSource_SetConfigCallback(h, AcceptConfig), 4) << "started";
    EventSource_Destroy(h);
    return injected;
  });

  EventSourceHandle h = Started();
  ASSERT_NE(h, nullptr);
  const EventSourceUuid entities[] = {Entity(1), Entity(2)};
  const struct {
    const char* name;
    std::function<int()> call;
  } calls[] = {
      {"SetEventInstanceSample", [&] { return EventSource_SetEventInstanceSample(h, 1, entities[0], true, "{\"a\": 1}"); }},
      // Their answers in the started state (3: not a cluster event, 4: too late) count as done.
      {"SetClusterEventLeader", [&] {
         const uint16_t one = 1;
         const int r = EventSource_SetClusterEventLeader(h, false, &one, 1);
         return r == 3 ? 0 : r;
       }},
      {"SetConfigCallback", [&] {
         const int r = EventSource_SetConfigCallback(h, AcceptConfig);
         return r == 4 ? 0 : r;
       }},
      {"UpdateDeletedEntities", [&] { EventSource_UpdateDeletedEntities(h, 1, entities, 2); return 0; }},
      {"ClearEntities", [&] { EventSource_ClearEntities(h, 1, entities, 2); return 0; }},
  };
  for (const auto& c : calls) {
    SweepAllocations(c.name, [&](long n) {
      int result = -1;
      const bool injected = CallFailing(n, result, c.call);
      EXPECT_TRUE(injected ? result >= 0 && result <= 2 : result == 0) << result;
      return injected;
    });
  }
  EventSource_Destroy(h);
}

}  // namespace
}  // namespace monitoring
}  // namespace kova
