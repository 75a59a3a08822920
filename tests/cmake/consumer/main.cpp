#include <cstdio>

#include "ostrim/kova/core.pb.h"
#include "ostrim/kova/rpc.pb.h"
#include "platform/logging/logger.h"
#include "rpc/status.h"

int main() {
  ostrim::kova::Timestamp stamp;
  stamp.set_seconds(1);
  ostrim::kova::rpc::RpcStatusMsg status;
  if (!kova::rpc::FillStatusMsg(kova::rpc::AppStatus::NOT_FOUND("consumer"), &status)) return 1;
  kova::Logger(kova::log_level::kInfo).s2comp("consumer").put("linked against the installed tree");
  if (stamp.ByteSizeLong() == 0 || status.code() != ostrim::kova::rpc::RpcStatusMsg::NOT_FOUND) return 1;
  std::puts("consumer ok");
  return 0;
}
