/*
 * Checks that a program built against the installed package can link and use its protobuf
 * messages, rpc status conversion, logger and generated stubs. Any mismatch gives exit code 1.
 */
#include <cstdio>
#include <cstring>

#include "ostrim/kova/core.pb.h"
#include "ostrim/kova/net.kova.pb.h"
#include "ostrim/kova/rpc.pb.h"
#include "platform/logging/logger.h"
#include "rpc/status.h"

int main() {
  ostrim::kova::Timestamp stamp;
  stamp.set_seconds(1);
  ostrim::kova::rpc::RpcStatusMsg status;
  // Fills status from an application NOT_FOUND; the code is compared further down.
  if (!kova::rpc::FillStatusMsg(kova::rpc::AppStatus::NOT_FOUND("consumer"), &status)) return 1;
  kova::Logger(kova::log_level::kInfo).s2comp("consumer").put("linked against the installed tree");
  // A generated stub header of the rpc library, its method records and stub names linked.
  if (std::strcmp(ostrim::kova::net::NetProxy::method_Stream().full_name, "ostrim.kova.net.NetProxy/Stream") != 0 ||
      std::strcmp(ostrim::kova::net::NetProxy::Stub::service_full_name(), "ostrim.kova.net.NetProxy") != 0) {
    return 1;
  }
  // A timestamp with seconds set to 1 must serialize to at least one byte, as only default values
  // are left out.
  if (stamp.ByteSizeLong() == 0 || status.code() != ostrim::kova::rpc::RpcStatusMsg::NOT_FOUND) return 1;
  std::puts("consumer ok");
  return 0;
}
