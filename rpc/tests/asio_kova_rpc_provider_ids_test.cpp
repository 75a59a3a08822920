// Process-wide provider ids, in a forked child of a process that made no provider yet: the
// first two providers are 0 and 1, as their registries' and transports' lines show.
#include <memory>

#include <gtest/gtest.h>

#include "rpc/asio_kova_rpc_provider.h"
#include "rpc/log.h"
#include "rpc/rpc_cli_service.h"
#include "rpc/server.h"
#include "testing/child_process.h"
#include "testing/log_capture.h"
#include "testing/rpc/provider_stack.h"

namespace kova {
namespace rpc {
namespace {

TEST(AsioKovaRpcProviderIdsTest, FirstTwoProvidersAreZeroAndOne) {
  testing::ChildResult result = testing::RunInChild([] {
    if (AsioKovaRpcProvider::ID.load() != 0) _exit(2);
    testing::LogCapture logs(log_level::kTrace);
    testing::ScopedLogLevel level(library_log_level, log_level::kTrace);
    {
      testing::ProviderStack first;
      testing::ProviderStack second;
      // Registering a service makes each registry log under its name.
      RpcCliService first_cli(first.provider->transport());
      RpcCliService second_cli(second.provider->transport());
      std::unique_ptr<Server>(first.provider->NewServerBuilder().RegisterService(first_cli.service(), {}).BuildStarted());
      std::unique_ptr<Server>(second.provider->NewServerBuilder().RegisterService(second_cli.service(), {}).BuildStarted());
    }
    for (const char* name : {"RpcServiceRegistry[0]", "RpcServiceRegistry[1]", "RpcTransport[0]", "RpcTransport[1]"}) {
      if (!logs.FindText(name)) _exit(3);
    }
    if (AsioKovaRpcProvider::ID.load() != 2) _exit(4);
  });
  EXPECT_TRUE(result.ExitedWith(0)) << result.exit_code << "\n" << result.output.substr(0, 2000);
}

}  // namespace
}  // namespace rpc
}  // namespace kova
