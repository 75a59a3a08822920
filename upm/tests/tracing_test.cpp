// With tracing on, the decoders, the graph update and the dispatch open their spans under the
// caller's, and the port decoders tag theirs with the port's uuid text.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/upm/update_builders.h"
#include "testing/wft/facade_fixture.h"
#include "upm/upm_service_impl.h"
#include "wft/workflow_util.h"

namespace {

using namespace kova::upm;
using namespace kova::upm::testing;
namespace tdb = ostrim::kova::tarkdb;
using kova::wft::WorkflowUtil;

TEST(UpmTracingTest, ScopesAndTags) {
  // ASSERT_NE returns from the enclosing function on failure, so the lambda must return void.
  EXPECT_TRUE(kova::wft::testing::InChild([] {
    kova::wft::testing::TracerHook hook;
    kova::wft::TraceConfig config;
    config.enabled = true;
    WorkflowUtil::Init(config, "upm-test");
    auto* tracer = kova::wft::testing::CurrentTestTracer();
    ASSERT_NE(nullptr, tracer);
    UPMServiceImpl svc{UPMServiceImpl::DispatchCallback()};
    // Only the LSP entity is monitored, yet spans for all three decoders are expected below: the
    // shared port and node decoder opens its span without asking IsMonitored.
    svc.AddProfileMonitor(ENTITY_LSP, {tdb::IPFIX_SWITCH_PROFILE});
    {
      // The inner block ends the root span before the journal is read; otherwise its end_count
      // would not yet be 1.
      WorkflowUtil root("delivery", true);
      svc.OnTarkdbMsgUpdate(UPMServiceImpl::MonitorUpdates{PortUpdate(tdb::LogSwitchPortConfig, 7, kAdd),
                                                           PortUpdate(tdb::LogRouterPortConfig, 8, kAdd),
                                                           PortUpdate(tdb::TransportNodeConfig, 9, kAdd)},
                             true);
    }
    std::map<std::string, std::vector<std::string>> tags;  // span name -> "key=value"
    for (const auto& record : tracer->journal()->Records()) {
      // Indexing creates the entry even for a span without tags, so count() below tells whether a
      // span of that name was recorded at all. Tags of spans with the same name gather in one
      // list.
      auto& list = tags[record.name];
      for (const auto& tag : record.tags) list.push_back(tag.key + "=" + tag.text);
      EXPECT_EQ(1, record.end_count) << record.name;
    }
    EXPECT_EQ(1u, tags.count("delivery"));
    EXPECT_EQ(1u, tags.count("UPMTable.Update"));
    EXPECT_EQ(1u, tags.count("UPMServiceImpl.Dispatch"));
    // Comparing the whole list also proves that no second tag was set under this name. A span that
    // was not recorded would give an empty list and fail here.
    EXPECT_EQ(std::vector<std::string>{"LSP-ID=" + IdText(7)}, tags["UPMServiceImpl.DecodeLogSwitchPortConfigMsg"]);
    EXPECT_EQ(std::vector<std::string>{"LRP-ID=" + IdText(8)}, tags["UPMServiceImpl.DecodeLogRouterPortConfigMsg"]);
    EXPECT_EQ(std::vector<std::string>{"TN-ID=" + IdText(9)}, tags["UPMServiceImpl.DecodeTransportNodeConfigMsg"]);
  }));
}

}  // namespace
