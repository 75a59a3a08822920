/*
 * Checks a registry that finds local services and their methods by name, together with its stream
 * hooks and the text and copying of service options. The fixture pairs a registry with a log
 * capture, and small fake services supply descriptors with two methods each. Tests register them,
 * look them up by full method name or service name, and unregister them again. The registry works
 * with pointers to the fakes, so each fake stays alive while it is registered.
 */
#include "rpc/rpc_service_registry.h"

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rpc/log.h"
#include "testing/log_capture.h"

namespace kova {
namespace rpc {
namespace {

// Only its names and address matter here; no test calls the method, so a null handler is enough.
class PlainMethod : public RpcServiceMethod {
 public:
  PlainMethod(const char* short_name, const char* full_name)
      : RpcServiceMethod("", "", "", short_name, full_name, RMT_SIMPLE, SERVER) {}
  MethodHandler* handler() override { return nullptr; }
};

// A service named `name` with the methods "<name>/A" and "<name>/B".
class PlainService : public ServiceBase {
 public:
  explicit PlainService(const std::string& name)
      : name_(name), full_a_(name + "/A"), full_b_(name + "/B"), a_("A", full_a_.c_str()), b_("B", full_b_.c_str()) {
    descriptor_.name = name_.c_str();
    // The descriptor points at this object's own methods, so a service must stay at its address
    // while it is registered.
    descriptor_.methods = {&a_, &b_};
  }
  const RpcServiceDescriptor* service() override { return &descriptor_; }
  RpcServiceMethod* a() { return &a_; }
  RpcServiceMethod* b() { return &b_; }

 private:
  // Members are initialized in declaration order. a_ and b_ take c_str() of the full names, so
  // those strings must be declared before them.
  std::string name_, full_a_, full_b_;
  PlainMethod a_, b_;
  RpcServiceDescriptor descriptor_;
};

// The window of 0 used when none is given equals the default, as the text of plain options in the
// last test shows.
RpcServiceOptions WithPriority(RpcChannelPriority priority, uint64_t window = 0) {
  RpcServiceOptions options;
  options.channel.priority = priority;
  options.channel.flow_control.max_rx_window = window;
  return options;
}

class RpcServiceRegistryTest : public ::testing::Test {
 protected:
  // Opened down to trace so that the lookup lines searched for below are not held back by the log
  // level.
  kova::testing::ScopedLogLevel level_{library_log_level, log_level::kTrace};
  kova::testing::LogCapture logs_;
  // The id 7 reappears in the "RpcServiceRegistry[7]" prefix of the expected log lines.
  RpcServiceRegistry registry_{7};
};

TEST_F(RpcServiceRegistryTest, RegisterLookUpAndUnregister) {
  PlainService echo("ostrim.kova.test.EchoTest");
  PlainService other("ostrim.kova.test.Other");
  registry_.RegisterService(&echo, WithPriority(RPC_CHANNEL_PRIORITY_HIGH, 4096));
  registry_.RegisterService(&other, RpcServiceOptions());
  EXPECT_TRUE(logs_.FindText("RpcServiceRegistry[7] Registering local service ostrim.kova.test.EchoTest"));

  EXPECT_EQ(registry_.GetMethod("ostrim.kova.test.EchoTest/A"), echo.a());
  EXPECT_EQ(registry_.GetMethod("ostrim.kova.test.Other/B"), other.b());
  // Methods are keyed by full name, so the short name alone finds nothing, though two services
  // have an "A".
  EXPECT_EQ(registry_.GetMethod("A"), nullptr);
  EXPECT_TRUE(logs_.FindText("RpcServiceRegistry[7] GetMethod(A)"));
  const auto entry = registry_.GetServiceInfo("ostrim.kova.test.EchoTest");
  EXPECT_EQ(entry.service, &echo);
  EXPECT_EQ(entry.options.channel.priority, RPC_CHANNEL_PRIORITY_HIGH);
  // The stream view is derived from the registered options: the channel priority is carried over
  // and max_rx_window becomes the receive window, here 4096.
  const detail::ServiceInfo stream = registry_.GetStreamServiceInfo("ostrim.kova.test.EchoTest");
  EXPECT_TRUE(stream.registered);
  EXPECT_EQ(stream.options.priority, RPC_CHANNEL_PRIORITY_HIGH);
  EXPECT_EQ(stream.stream_receive_window, 4096u);
  std::vector<std::string> names = registry_.GetServiceNames();
  // Sorted so that the test does not depend on the order in which the registry lists names.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"ostrim.kova.test.EchoTest", "ostrim.kova.test.Other"}));

  registry_.UnregisterService(&echo);
  EXPECT_TRUE(logs_.FindText("RpcServiceRegistry[7] Unregistering local service ostrim.kova.test.EchoTest"));
  EXPECT_EQ(registry_.GetMethod("ostrim.kova.test.EchoTest/A"), nullptr);
  EXPECT_EQ(registry_.GetMethod("ostrim.kova.test.EchoTest/B"), nullptr);
  // An unknown name yields a null service with default options. The priority is back to NORMAL,
  // not the HIGH it was registered with.
  const auto gone = registry_.GetServiceInfo("ostrim.kova.test.EchoTest");
  EXPECT_EQ(gone.service, nullptr);
  EXPECT_EQ(gone.options.channel.priority, RPC_CHANNEL_PRIORITY_NORMAL);
  EXPECT_TRUE(logs_.FindText("RpcServiceRegistry[7] GetService(ostrim.kova.test.EchoTest)"));
  EXPECT_FALSE(registry_.GetStreamServiceInfo("ostrim.kova.test.EchoTest").registered);
  // The remaining service also has a method ending in "/A" and must keep it.
  EXPECT_EQ(registry_.GetMethod("ostrim.kova.test.Other/A"), other.a());
  registry_.UnregisterService(&echo);  // absent: skipped
}

TEST_F(RpcServiceRegistryTest, DuplicateNameIsRefusedWholeAndItsUnregisterTakesNothing) {
  PlainService first("svc.Dup");
  PlainService second("svc.Dup");
  // The two registrations differ in priority, which shows whose options survive the clash.
  registry_.RegisterService(&first, WithPriority(RPC_CHANNEL_PRIORITY_LOW));
  registry_.RegisterService(&second, WithPriority(RPC_CHANNEL_PRIORITY_HIGH));
  const auto refusal = logs_.FindText("RpcServiceRegistry[7] Refusing to register local service svc.Dup - already registered");
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->level, log_level::kError);
  EXPECT_EQ(refusal->tag, "errorCode:RPC500");
  EXPECT_EQ(registry_.GetServiceInfo("svc.Dup").service, &first);
  EXPECT_EQ(registry_.GetServiceInfo("svc.Dup").options.channel.priority, RPC_CHANNEL_PRIORITY_LOW);
  EXPECT_EQ(registry_.GetMethod("svc.Dup/A"), first.a());
  EXPECT_EQ(registry_.GetMethod("svc.Dup/B"), first.b());
  // The second service carries the same service and method names, so removal must compare the
  // registered object and not just the name.
  registry_.UnregisterService(&second);
  EXPECT_EQ(registry_.GetServiceInfo("svc.Dup").service, &first);
  EXPECT_EQ(registry_.GetMethod("svc.Dup/A"), first.a());
}

TEST_F(RpcServiceRegistryTest, EmptyRegistryAndServiceList) {
  EXPECT_TRUE(registry_.GetServiceNames().empty());
  registry_.LogServices();
  const auto line = logs_.FindText("Services registered: ");
  ASSERT_TRUE(line);
  // An empty registry still writes the line, ending in the space after the colon.
  EXPECT_EQ(line->text, "Services registered: ");
  EXPECT_EQ(line->level, log_level::kInfo);
  PlainService one("svc.One");
  registry_.RegisterService(&one, RpcServiceOptions());
  logs_.Clear();
  registry_.LogServices();
  ASSERT_TRUE(logs_.FindText("Services registered: svc.One"));
}

TEST_F(RpcServiceRegistryTest, HooksAreCopiesAndMayCallBackIn) {
  EXPECT_TRUE(registry_.GetOnStreamOpen().empty());
  EXPECT_TRUE(registry_.GetOnStreamClose().empty());
  PlainService one("svc.One");
  std::vector<std::string> seen;
  // The hook registers a service, reads the names and finally replaces itself with an empty hook.
  // It can do so while running because the caller invokes its own copy.
  registry_.SetOnStreamOpen([&](const RpcStreamInfo&) {
    // Back into the registry from the hook, as a user may.
    registry_.RegisterService(&one, RpcServiceOptions());
    seen.push_back("open:" + std::to_string(registry_.GetServiceNames().size()));
    registry_.SetOnStreamOpen(ServiceRegistry::StreamOpenHook());
  });
  registry_.SetOnStreamClose([&](const RpcStreamInfo&, CloseReason reason) {
    seen.push_back("close:" + std::to_string(static_cast<int>(reason)));
    registry_.LogServices();
  });
  const RpcStreamInfo info;
  auto open = registry_.GetOnStreamOpen();
  ASSERT_FALSE(open.empty());
  open(info);
  // The registry's hook is now empty, although the copy in open was the one that ran.
  EXPECT_TRUE(registry_.GetOnStreamOpen().empty());
  auto close = registry_.GetOnStreamClose();
  // The cast value is only passed through; it comes back as "close:5".
  close(info, static_cast<CloseReason>(5));
  EXPECT_EQ(seen, (std::vector<std::string>{"open:1", "close:5"}));
}

TEST(RpcServiceOptionsTest, TextsAndCopies) {
  RpcServiceOptions plain;
  // Unset internal parts are left out of the text; once set, as below, they print as "internal:{}"
  // at their own level.
  EXPECT_EQ(plain.to_string(), "{channel:{priority:normal flow control:{max rx window:0}}}");
  RpcServiceOptions full = WithPriority(RPC_CHANNEL_PRIORITY_HIGH, 10);
  full.internal = RpcServiceOptions::Internal();
  full.channel.internal = RpcChannelOptions::Internal();
  EXPECT_EQ(full.to_string(),
            "{channel:{priority:high flow control:{max rx window:10} internal:{}} internal:{}}");
  RpcServiceOptions copy;
  {
    // The source is destroyed before the copy is examined, so the copy must not depend on its
    // internal parts.
    auto source = std::make_unique<RpcServiceOptions>(full);
    copy = *source;
  }
  EXPECT_TRUE(copy.internal);
  EXPECT_TRUE(copy.channel == full.channel);
}

}  // namespace
}  // namespace rpc
}  // namespace kova
