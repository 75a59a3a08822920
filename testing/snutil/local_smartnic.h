// Test helper: makes SNUtil learn this node as a SmartNIC, once per process, from a fake
// quorcli that answers at once: the SmartNIC at 169.254.0.2, its host at 169.254.0.1.
#pragma once

#include "snutil/sn_util.h"
#include "testing/fake_tool.h"
#include "testing/temp_dir.h"

namespace kova {
namespace testing {

// Whether SNUtil::Init succeeded; later calls return the first call's result.
inline bool LearnLocalSmartNic() {
  static const bool learned = [] {
    static TempDir dir;
    static FakeTool quorcli(dir.path(), "quorcli");
    quorcli.Otherwise(
        FakeToolReply{R"({"Local Endpoint Address":"169.254.0.2","Peer Transport Address":"169.254.0.1"})", "", 0});
    bareMetalCmd = quorcli.path() + " hardwareinternal baremetal get";
    RETRY_IP_FETCH_DELAY = 0;
    return SNUtil::Init();
  }();
  return learned;
}

}  // namespace testing
}  // namespace kova
