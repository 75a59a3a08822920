#include <cstdio>

#include "platform/logging/logger.h"

int main() {
  kova::Logger(kova::log_level::kInfo).s2comp("consumer").put("linked against the installed tree");
  std::puts("consumer ok");
  return 0;
}
