// The provider link on a node whose SmartNIC uuid is unknown (the node utility's tool fails):
// nothing connects, reports are dropped, destruction only logs that it happened.
#include "monitoring/provider_reporter.h"

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include "monitoring/config.h"
#include "monitoring/event_source_core.h"
#include "monitoring/log.h"
#include "snutil/sn_util.h"
#include "testing/common/manual_timer_factory.h"
#include "testing/fake_tool.h"
#include "testing/log_capture.h"
#include "testing/monitoring/catalogue_files.h"
#include "testing/monitoring/fake_monitoring_provider.h"
#include "testing/monitoring/recording_event_source.h"
#include "testing/temp_dir.h"

namespace kova {
namespace monitoring {
namespace {

// Runs a provider link whose SmartNIC lookup fails, and shows through captured log lines and the
// fake provider's empty call list that it stays idle. The lookup settings are globals, so they are
// changed before the reporter is built. Report and RequestSourceSync still return true, although
// what they were asked to send is dropped with a log line.
TEST(ProviderLinkNoSmartNicTest, StaysConstructedAndNeverConnects) {
  kova::testing::TempDir dir;
  kova::testing::FakeTool tool(dir.path(), "quorcli");
  tool.Otherwise(kova::testing::FakeToolReply{"", "no such device", 1});
  bareMetalCmd = tool.path() + " hardwareinternal baremetal get";
  // No delay and limits of one keep the lookup short, since the tool exits with 1 whatever it is
  // asked.
  RETRY_IP_FETCH_DELAY = 0;
  RETRY_CMD_EXEC_HOST_NUM_MAX = 1;
  RETRY_IP_FETCH_HOST_NUM_MAX = 1;

  kova::testing::FakeMonitoringProvider fake;
  kova::testing::LogCapture capture(6);
  kova::testing::ScopedLogLevel level(library_log_level, 6);
  kova::AsioKovaProvider provider(GetProviderOptions(), "event-source");
  provider.RunAsync(1);
  kova::testing::ManualTimerFactory timers;
  kova::testing::RecordingEventSource source(timers);
  {
    ProviderReporter reporter(source, provider, "src-1");
    EXPECT_EQ(1u, capture.CountText("Source src-1 has empty snic proxy uuid"));
    auto config = ConfigFromCatalogue("k", kova::testing::CatalogueEntry(9, 12), 9, "src-1");
    auto event = boost::make_shared<ReportedEvent>(boost::uuids::uuid{}, config, true, "");
    EXPECT_TRUE(reporter.Report(event));
    EXPECT_EQ(1u, capture.CountText("snic can't send event reports due to missing sn uuid"));
    EXPECT_TRUE(reporter.RequestSourceSync());
    EXPECT_EQ(1u, capture.CountText("RequestSourceSync, Alarms Provider Service stub not ready"));
    // Emptying the capture here makes the counts below cover just the reporter's destruction and
    // what follows it.
    capture.Clear();
  }
  // A link that had been up would log a teardown at this point; this one had no connection to
  // close.
  EXPECT_EQ(0u, capture.CountText("Connection teardown"));
  EXPECT_EQ(1u, capture.CountText("AlarmsProviderCommunicator destroyed"));
  provider.StopAndWait(true);
  EXPECT_TRUE(fake.Calls().empty());
  EXPECT_EQ(0u, capture.CountText("Connection keeper"));
}

}  // namespace
}  // namespace monitoring
}  // namespace kova
