#include <cstdio>

#include "ostrim/kova/core.pb.h"
#include "platform/logging/logger.h"

int main() {
  ostrim::kova::Timestamp stamp;
  stamp.set_seconds(1);
  kova::Logger(kova::log_level::kInfo).s2comp("consumer").put("linked against the installed tree");
  if (stamp.ByteSizeLong() == 0) return 1;
  std::puts("consumer ok");
  return 0;
}
