// Event types: the sample window, the transition rule (one table of sample sequences), the
// interval tick, feature contexts, definition changes and the host's configuration entry,
// deletion, clearing and the sync operations. Transitions go through a real reporting manager
// into recording reporters; a marker event flushed after each step shows what was reported.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "common/timer.h"
#include "monitoring/config.h"
#include "monitoring/event_instance.h"
#include "monitoring/event_logger.h"
#include "monitoring/event_type.h"
#include "monitoring/log.h"
#include "monitoring/reporting_mgr.h"
#include "testing/log_capture.h"
#include "testing/monitoring/catalogue_files.h"
#include "testing/monitoring/recording_event_source.h"
#include "testing/monitoring/recording_reporters.h"
#include "testing/wait_until.h"

namespace kova {
namespace monitoring {
namespace {

using kova::testing::ReportRecord;

// The fixed 0xab first byte keeps these ids apart from kMarker, and n sits in the last byte, so
// ids sort by n under the bytewise uuid order. DefinitionChanges relies on that when it checks the
// order of two reports.
boost::uuids::uuid Entity(uint8_t n) {
  boost::uuids::uuid id{};
  id.data[0] = 0xab;
  id.data[15] = n;
  return id;
}

const boost::uuids::uuid kMarker = [] {
  boost::uuids::uuid id{};
  for (auto& b : id.data) b = 0xff;
  return id;
}();

// Builds a new Config on each call, so a test can alter the result without affecting another
// type's definition.
boost::shared_ptr<Config> Definition(uint8_t sample_size, uint8_t sensitivity, bool poll_based = true) {
  boost::shared_ptr<Config> c = ConfigFromCatalogue("k", kova::testing::CatalogueEntry(7, 1), 7, "src");
  c->sample_size = sample_size;
  c->sensitivity = sensitivity;
  c->is_poll_based = poll_based;
  return c;
}

// Copies before changing, so the definition already handed to a type stays as it was and the
// result is a distinct object. Tests that compare GetCurrentConfig() or a report's config compare
// pointers, and so can tell the old definition from the new one.
boost::shared_ptr<Config> Changed(const boost::shared_ptr<Config>& from, std::function<void(Config&)> change) {
  boost::shared_ptr<Config> c(new Config(*from));
  change(*c);
  return c;
}

class EventTypeTest : public ::testing::Test {
 protected:
  EventTypeTest()
      : source(timers),
        factory(new kova::testing::RecordingReporterFactory()),
        reporting(source, factory) {
    reporting.Start("src", logger, true);
    // Copies the entries out, so tests can read them after UpdateEventConfig has returned. It
    // captures this, which is why the callback must not outlive the fixture.
    callback = [this](const EventTypeCfgSampleChg* entries, int count) {
      for (int i = 0; i < count; ++i) entries_seen.push_back(entries[i]);
      return 0;
    };
  }

  // The provider reporter's records since the last call: a marker event queued behind them
  // has reached the last reporter, so nothing reported before is still on its way.
  std::vector<ReportRecord> Reports() {
    reporting.ReportEvent(kMarker, Definition(1, 100), false, "", false);
    ++markers;
    // The journal is not emptied between calls, so the wait compares the total of markers seen
    // with the total sent. A timeout records a failure but does not stop the function, and the
    // records gathered by then are still returned.
    EXPECT_TRUE(kova::testing::WaitUntil([&] {
      size_t seen = 0;
      for (const auto& r : factory->journal.RecordsOf("snmp")) seen += r.entityId == kMarker;
      return seen == markers;
    }));
    std::vector<ReportRecord> all = factory->journal.RecordsOf("provider");
    std::vector<ReportRecord> fresh;
    // Markers reach the provider as well, so they are filtered out here. They still count towards
    // consumed, which is an index into the unfiltered list.
    for (size_t i = consumed; i < all.size(); ++i) {
      if (all[i].entityId != kMarker) fresh.push_back(all[i]);
    }
    consumed = all.size();
    return fresh;
  }

  // False means either not raised or not known at all. Tests that must tell the two apart call
  // GetEventInstanceStatus directly and look at its return value.
  bool Raised(EventType& type, const boost::uuids::uuid& entity) {
    bool status = false;
    std::string context;
    return type.GetEventInstanceStatus(entity, status, context) && status;
  }

  // Declaration order matters: source is built from timers, and reporting from source and factory,
  // so those must come first. Destruction runs in reverse, so reporting goes before the logger,
  // factory, source and timers it was given.
  kova::NoopTimerFactory timers;
  kova::testing::RecordingEventSource source;
  boost::shared_ptr<kova::testing::RecordingReporterFactory> factory;
  EventLogger logger;
  ReportingMgr reporting;
  EventTypeConfigFunction callback;
  std::vector<EventTypeCfgSampleChg> entries_seen;
  size_t markers = 0;
  size_t consumed = 0;
};

TEST(EventInstanceTest, TheWindowOverwritesItsOldestSample) {
  EventInstance three(3);
  // The fourth sample replaces the first: T T F F in a window of 3 leaves T F F, hence one true
  // bit and three samples. Feeding samples alone changes neither the last reported state nor the
  // instance status.
  for (bool s : {true, true, false, false}) three.SetEventInstSample(s);
  EXPECT_EQ(three.GetNumTrueBits(), 1);
  EXPECT_EQ(three.GetNumSamples(), 3);
  EXPECT_FALSE(three.GetLastReported());
  EXPECT_FALSE(three.GetInstanceStatus());

  EventInstance sixteen(16);
  for (int i = 0; i < 40; ++i) sixteen.SetEventInstSample(true);
  EXPECT_EQ(sixteen.GetNumTrueBits(), 16);
  // Sizes the source would refuse stay inside the 16 bits.
  EventInstance too_big(200);
  for (int i = 0; i < 40; ++i) too_big.SetEventInstSample(true);
  EXPECT_EQ(too_big.GetNumTrueBits(), 16);
  // A size of 0 still holds a sample, so the count becomes 1 rather than staying at 0.
  EventInstance zero(0);
  zero.SetEventInstSample(true);
  EXPECT_EQ(zero.GetNumTrueBits(), 1);
}

// With T = sample_size * sensitivity / 100, an entity is raised once the window holds at least T
// true samples and cleared once it holds fewer. The window need not be full: for 5/60, T is 3, so
// T T F T raises at index 3, and at index 5 the window T F T F F holds only 2 and clears. With T =
// 0 a true sample is still needed to raise.
TEST_F(EventTypeTest, TransitionRule) {
  struct Case {
    uint8_t sample_size;
    uint8_t sensitivity;
    const char* samples;                            // T or F, one per host sample
    std::vector<std::pair<int, bool>> transitions;  // (sample index, new state)
  };
  const std::vector<Case> cases = {
      {5, 60, "TTFTFFTF", {{3, true}, {5, false}}},
      {4, 50, "TFTFFF", {{2, true}, {4, false}}},
      {7, 33, "TTFFTFFF", {{4, true}, {7, false}}},          // 2.31: raise at 3, clear at 2
      {10, 25, "TTTFFFFFFFTF", {{2, true}, {11, false}}},    // 2.5: raise at 3, clear at 2
      {3, 0, "FTFFTFFF", {{1, true}, {7, false}}},           // one true raises, all false clears
      {16, 100, "TTTTTTTTTTTTTTTTF", {{15, true}, {16, false}}},
      {1, 100, "TFTTF", {{0, true}, {1, false}, {2, true}, {4, false}}},  // each sample decides
  };

  uint16_t id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.sample_size) + "/" + std::to_string(c.sensitivity) + " " + c.samples);
    // A new type per case starts with no instances, so the same entity can be reused without
    // samples left over from the previous case.
    EventType type(id++, callback, reporting, logger);
    type.UpdateEventConfig(Definition(c.sample_size, c.sensitivity), false);
    const auto entity = Entity(1);
    std::vector<std::pair<int, bool>> seen;
    bool state = false;
    for (int i = 0; c.samples[i]; ++i) {
      ASSERT_EQ(type.SetEventInstanceSample(entity, c.samples[i] == 'T', ""), 0);
      // Only changes of state are noted, giving a list that can be compared directly with the
      // expected transitions.
      if (Raised(type, entity) != state) {
        state = !state;
        seen.emplace_back(i, state);
      }
    }
    EXPECT_EQ(seen, c.transitions);
    auto reports = Reports();
    // The state read back and the reports sent must agree. The size check has to be fatal because
    // the loop below indexes both lists together.
    ASSERT_EQ(reports.size(), c.transitions.size());
    for (size_t i = 0; i < reports.size(); ++i) {
      EXPECT_EQ(reports[i].status, c.transitions[i].second);
      EXPECT_EQ(reports[i].entityId, entity);
    }
  }
  EXPECT_TRUE(entries_seen.empty());  // notify false: the host is not told
}

// For a type that is not poll based, a host sample only sets the entity's latest value; the tick
// is what writes that value into the window.
TEST_F(EventTypeTest, InterruptDrivenTypesSampleOnTheTick) {
  EventType type(1, callback, reporting, logger);
  type.UpdateEventConfig(Definition(3, 100, false), false);
  const auto entity = Entity(1);
  EXPECT_EQ(type.SetEventInstanceSample(entity, true, ""), 0);
  EXPECT_EQ(type.SetEventInstanceSample(entity, true, ""), 0);
  EXPECT_FALSE(Raised(type, entity));  // host samples alone never raise
  type.UpdateEntitiesWithLastVal(true);
  type.UpdateEntitiesWithLastVal(true);
  // Had the two host samples gone into the window, the first tick would have been the third true
  // sample and raised the entity already.
  EXPECT_FALSE(Raised(type, entity));
  type.UpdateEntitiesWithLastVal(true);  // the third true sample in the window of 3
  EXPECT_TRUE(Raised(type, entity));
  type.UpdateEntitiesWithLastVal(true);
  type.UpdateEntitiesWithLastVal(true);
  EXPECT_TRUE(Raised(type, entity));
  // One false tick among the true ones clears (100 % of 3 needed).
  type.SetEventInstanceSample(entity, false, "");
  // The false value is stored but the window still holds three true samples. The next tick writes
  // it in, leaving 2 of the 3 needed, and the entity clears.
  EXPECT_TRUE(Raised(type, entity));
  type.UpdateEntitiesWithLastVal(true);
  EXPECT_FALSE(Raised(type, entity));
  auto reports = Reports();
  // Six ticks give two reports, because a tick that leaves the state unchanged reports nothing.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_TRUE(reports[0].status);
  EXPECT_FALSE(reports[1].status);
}

TEST_F(EventTypeTest, FeatureContexts) {
  EventType type(1, callback, reporting, logger);
  type.UpdateEventConfig(Definition(1, 100), false);
  const auto entity = Entity(2);
  type.SetEventInstanceSample(entity, true, "{\"port\":\"eth0\"}");
  type.SetEventInstanceSample(entity, false, "");  // keeps the earlier context
  type.SetEventInstanceSample(entity, true, "");
  type.ClearAll();                                  // drops instances, not contexts
  EXPECT_FALSE(Raised(type, entity));
  type.SetEventInstanceSample(entity, true, "");
  auto reports = Reports();
  // With a window of 1 the reports are raise, clear, raise, and then a raise again after ClearAll.
  // Without ClearAll the last true sample would be no change and there would be only three.
  ASSERT_EQ(reports.size(), 4u);
  for (const auto& r : reports) EXPECT_EQ(r.featureContext, "{\"port\":\"eth0\"}");
  bool status = false;
  std::string context;
  ASSERT_TRUE(type.GetEventInstanceStatus(entity, status, context));
  EXPECT_TRUE(status);
  EXPECT_EQ(context, "{\"port\":\"eth0\"}");
  // Unknown entity: not found, outputs untouched.
  status = false;
  context = "untouched";
  EXPECT_FALSE(type.GetEventInstanceStatus(Entity(99), status, context));
  EXPECT_EQ(context, "untouched");
  EXPECT_FALSE(status);
}

TEST_F(EventTypeTest, ContextReportsOnEveryHostSample) {
  EventType type(1, callback, reporting, logger);
  auto definition = Definition(5, 60);
  definition->interrupt_delta_log_level = std::string("info");
  type.UpdateEventConfig(definition, false);
  // The library's own level is set above info, yet the context reports are expected at info: their
  // level comes from the definition and the library level does not hold them back.
  kova::testing::ScopedLogLevel quiet(library_log_level, log_level::kWarning);
  kova::testing::LogCapture logs(log_level::kInfo);
  const auto entity = Entity(3);
  type.SetEventInstanceSample(entity, true, "{\"a\":1}");
  type.SetEventInstanceSample(entity, false, "");
  // Also on a disabled type.
  type.UpdateEventConfig(Changed(definition, [](Config& c) { c.is_disabled = true; }), false);
  type.SetEventInstanceSample(entity, true, "");
  std::vector<std::string> texts;
  for (const auto& m : logs.Messages()) {
    // rfind with position 0 matches only at the start of the text, so this is a prefix test.
    if (m.text.rfind("Context report: ", 0) == 0) {
      texts.push_back(m.text);
      EXPECT_EQ(m.level, log_level::kInfo);
      EXPECT_EQ(m.component, "kova-monitoring");
      EXPECT_EQ(m.entid, UuidText(entity));
    }
  }
  // An empty context is logged as a pair of quotes. The context kept from the first sample is not
  // substituted here, unlike in the reports to the reporters.
  EXPECT_EQ(texts, (std::vector<std::string>{"Context report: {\"a\":1}", "Context report: \"\"",
                                             "Context report: \"\""}));
}

TEST_F(EventTypeTest, DefinitionChanges) {
  EventType type(1, callback, reporting, logger);
  auto five = Definition(5, 60);
  type.UpdateEventConfig(five, false);
  const auto raised = Entity(1), quiet = Entity(2);
  // T is 3 for 5/60, so the third true sample raises this entity, while quiet with its single true
  // sample stays below.
  for (int i = 0; i < 3; ++i) type.SetEventInstanceSample(raised, true, "");
  type.SetEventInstanceSample(quiet, true, "{\"q\":1}");
  ASSERT_TRUE(Raised(type, raised));
  ASSERT_EQ(Reports().size(), 1u);

  // A new sample_size drops every instance without a report.
  auto six = Changed(five, [](Config& c) { c.sample_size = 6; });
  type.UpdateEventConfig(six, false);
  bool status;
  std::string context;
  // The return value is checked rather than Raised(), since the point is that the instances are
  // gone and not merely cleared.
  EXPECT_FALSE(type.GetEventInstanceStatus(raised, status, context));
  EXPECT_FALSE(type.GetEventInstanceStatus(quiet, status, context));
  EXPECT_TRUE(Reports().empty());
  EXPECT_EQ(type.GetCurrentConfig(), six);

  // Disabling reports false for every known entity, raised or not; samples then do nothing.
  for (int i = 0; i < 4; ++i) type.SetEventInstanceSample(raised, true, "");  // 4 of 6: raised
  type.SetEventInstanceSample(quiet, true, "");
  type.SetEventInstanceSample(quiet, true, "");                               // 2 of 6: not
  ASSERT_EQ(Reports().size(), 1u);
  auto disabled = Changed(six, [](Config& c) { c.is_disabled = true; });
  type.UpdateEventConfig(disabled, false);
  auto reports = Reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].entityId, raised);  // uuid order
  EXPECT_EQ(reports[1].entityId, quiet);
  EXPECT_FALSE(reports[0].status);
  EXPECT_FALSE(reports[1].status);
  EXPECT_EQ(reports[0].config, disabled);
  // This context was given before the sample_size change, so it outlived the instance it came
  // with.
  EXPECT_EQ(reports[1].featureContext, "{\"q\":1}");
  EXPECT_EQ(type.SetEventInstanceSample(quiet, true, ""), 0);
  EXPECT_EQ(type.SetEventInstanceSample(Entity(7), true, ""), 0);
  // A sample on a disabled type returns 0 like an accepted one, but creates no instance for a new
  // entity.
  EXPECT_FALSE(type.GetEventInstanceStatus(Entity(7), status, context));
  EXPECT_FALSE(Raised(type, raised));
  EXPECT_TRUE(Reports().empty());

  // Re-enabling continues the windows: quiet holds 2 true of 6 (T = 3.6), two more raise it.
  type.UpdateEventConfig(six, false);
  // This brings quiet to 3 of 6, below 3.6. Had the sample sent while disabled been counted, this
  // one would have been the fourth and raised it.
  type.SetEventInstanceSample(quiet, true, "");
  EXPECT_FALSE(Raised(type, quiet));
  type.SetEventInstanceSample(quiet, true, "");
  EXPECT_TRUE(Raised(type, quiet));
  // raised kept its 4 true samples: the next true sample raises it again.
  type.SetEventInstanceSample(raised, true, "");
  EXPECT_TRUE(Raised(type, raised));
  // One raise for each entity; re-enabling by itself reports nothing.
  EXPECT_EQ(Reports().size(), 2u);
}

TEST_F(EventTypeTest, TheHostGetsOneEntryPerChange) {
  struct Case {
    const char* name;
    boost::optional<int32_t> threshold;
    boost::optional<double> floating;
    bool disabled;
    // The fields are, in order: type id, disabled flag, floating point flag, integer threshold,
    // floating point threshold. When only the floating value is set, the integer field gets it
    // truncated towards zero (2.75 gives 2, -2.75 gives -2), limited to the int32 range, with NaN
    // giving 0. When both are set, the integer keeps its own value.
    EventTypeCfgSampleChg expected;
    const char* warning;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {"integer", 75, boost::none, false, {9, 0, 0, 75, 0.0}, nullptr},
      {"floating", boost::none, 2.75, true, {9, 1, 1, 2, 2.75}, nullptr},
      {"negative floating", boost::none, -2.75, false, {9, 0, 1, -2, -2.75}, nullptr},
      {"both", 5, 0.5, false, {9, 0, 1, 5, 0.5},
       "Invalid alarm config, threshold and thresholdFloatingPoint both cannot be configured"},
      {"neither", boost::none, boost::none, false, {9, 0, 0, 0, 0.0},
       "Invalid alarm config, threshold and thresholdFloatingPoint both are missing"},
      {"too large", boost::none, 1e300, false, {9, 0, 1, std::numeric_limits<int32_t>::max(), 1e300},
       "is outside the 32-bit range"},
      {"too small", boost::none, -1e300, false, {9, 0, 1, std::numeric_limits<int32_t>::min(), -1e300},
       "is outside the 32-bit range"},
      {"nan", boost::none, nan, false, {9, 0, 1, 0, nan}, "is not a number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    entries_seen.clear();
    EventType type(9, callback, reporting, logger);
    auto d = Definition(5, 60);
    d->event_type_id = 9;
    d->threshold = c.threshold;
    d->threshold_floating_point = c.floating;
    d->is_disabled = c.disabled;
    kova::testing::LogCapture logs;
    type.UpdateEventConfig(d, true);
    ASSERT_EQ(entries_seen.size(), 1u);
    const EventTypeCfgSampleChg& e = entries_seen[0];
    EXPECT_EQ(e.eventTypeId, c.expected.eventTypeId);
    EXPECT_EQ(e.isDisabled, c.expected.isDisabled);
    EXPECT_EQ(e.isFloatingPoint, c.expected.isFloatingPoint);
    EXPECT_EQ(e.threshold, c.expected.threshold);
    // NaN never compares equal to itself, so it needs its own check.
    if (std::isnan(c.expected.thresholdFloatingPoint)) {
      EXPECT_TRUE(std::isnan(e.thresholdFloatingPoint));
    } else {
      EXPECT_EQ(e.thresholdFloatingPoint, c.expected.thresholdFloatingPoint);
    }
    if (c.warning) {
      auto found = logs.FindText(c.warning);
      ASSERT_TRUE(found);
      EXPECT_EQ(found->level, log_level::kWarning);
    } else {
      EXPECT_FALSE(logs.FindText("Invalid alarm config"));
    }
    // The definition is adopted in the warning cases too; a bad threshold is logged and does not
    // reject the change.
    EXPECT_EQ(type.GetCurrentConfig(), d);
  }
  // An empty callback throws to the caller and the definition is not adopted.
  EventTypeConfigFunction empty;
  EventType type(9, empty, reporting, logger);
  EXPECT_THROW(type.UpdateEventConfig(Definition(5, 60), true), boost::bad_function_call);
  // The current definition is still null, so the host is called before the new definition is
  // stored. A callback that throws therefore leaves the type as it was.
  EXPECT_FALSE(type.GetCurrentConfig());
}

TEST_F(EventTypeTest, DeletionClearingAndSync) {
  kova::testing::ScopedLogLevel debug(library_log_level, log_level::kDebug);
  EventType type(1, callback, reporting, logger);
  type.UpdateEventConfig(Definition(1, 100), false);
  const auto a = Entity(1), b = Entity(2), c = Entity(3), idle = Entity(4);
  type.SetEventInstanceSample(a, true, "{\"e\":\"a\"}");
  type.SetEventInstanceSample(b, true, "");
  type.SetEventInstanceSample(c, true, "");
  type.SetEventInstanceSample(idle, false, "");
  // idle gets an instance from its false sample but no report, since it was not raised before
  // either.
  ASSERT_EQ(Reports().size(), 3u);

  // Full sync: raised entities only, to the provider only.
  type.ReportAll();
  auto reports = Reports();
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].entityId, a);
  EXPECT_EQ(reports[0].featureContext, "{\"e\":\"a\"}");
  EXPECT_TRUE(reports[2].status);
  size_t syslog_for_a = 0;
  // A full sync that also went to syslog would make this count 2.
  for (const auto& r : factory->journal.RecordsOf("syslog")) syslog_for_a += r.entityId == a;
  EXPECT_EQ(syslog_for_a, 1u);  // only the raise itself

  // Deletion: last given first; a raised entity is cleared, an unknown one logged.
  kova::testing::LogCapture logs;
  // Entries are taken from the back, so b is handled first, then the unknown id, then a. The
  // caller's deque is emptied on the way.
  std::deque<boost::uuids::uuid> deleted = {a, Entity(50), b};
  type.UpdateDeletedEntities(deleted);
  EXPECT_TRUE(deleted.empty());
  reports = Reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].entityId, b);
  EXPECT_EQ(reports[1].entityId, a);
  EXPECT_FALSE(reports[0].status);
  // The clearing report still carries the context, although deletion removes that context from the
  // table as well.
  EXPECT_EQ(reports[1].featureContext, "{\"e\":\"a\"}");
  EXPECT_TRUE(logs.FindText("Unable to delete entityId: " + UuidText(Entity(50)) + ", which doesn't exist"));
  EXPECT_TRUE(logs.FindText("EventType - Removing dynamic context: {\"e\":\"a\"} out of instance context table "
                            "for entityId: " + UuidText(a) + "."));
  bool status;
  std::string context;
  EXPECT_FALSE(type.GetEventInstanceStatus(a, status, context));

  // Clearing a raised entity reports nothing and makes the info record.
  logs.Clear();
  std::deque<boost::uuids::uuid> cleared = {Entity(60), c};
  type.ClearEntities(cleared);
  // Unlike deletion, which sends a false report for a raised entity, clearing drops the instance
  // silently; the log record checked below is the trace it leaves.
  EXPECT_TRUE(Reports().empty());
  EXPECT_FALSE(type.GetEventInstanceStatus(c, status, context));
  auto record = logs.FindText("Clear entity: " + UuidText(c));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->level, log_level::kInfo);
  EXPECT_EQ(record->entid, UuidText(c));
  EXPECT_EQ(record->tag, "eventState:Off, eventFeatureName:links, eventSev:info, eventType:link_down");
  EXPECT_TRUE(logs.FindText("Unable to clear entityId: " + UuidText(Entity(60)) + ", which doesn't exist"));
}

}  // namespace
}  // namespace monitoring
}  // namespace kova
