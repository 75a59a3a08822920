// What libkova-wft exports: curl_multi_wakeup (found by dlsym, returns 0 for a null handle) and
// none of the tracing layer's symbols.
#include <dlfcn.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "wft/otel_trace.h"

namespace {

std::string DynamicSymbols() {
  std::string command = std::string("nm -D -C --defined-only '") + KOVA_WFT_LIBRARY + "'";
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

TEST(ExportedSymbolsTest, CurlMultiWakeupIsExportedAndSucceeds) {
  // The library keeps its span stack in initial-exec TLS, so it cannot be loaded late; this
  // binary links it, and dlopen finds the loaded copy.
  ASSERT_FALSE(kova::wft::OTelTrace::JaegerEndpoint(1).empty());
  void* library = dlopen(KOVA_WFT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  using Wakeup = int (*)(void*);
  auto wakeup = reinterpret_cast<Wakeup>(dlsym(library, "curl_multi_wakeup"));
  ASSERT_NE(wakeup, nullptr);
  EXPECT_EQ(wakeup(nullptr), 0);
  int not_a_handle = 0;
  EXPECT_EQ(wakeup(&not_a_handle), 0);
  dlclose(library);
}

TEST(ExportedSymbolsTest, NoLayerSymbolLeavesTheLibrary) {
  std::string symbols = DynamicSymbols();
  ASSERT_NE(symbols.find(" T curl_multi_wakeup"), std::string::npos) << symbols.substr(0, 2000);
  EXPECT_NE(symbols.find("kova::wft::OTelTrace::OTelTrace"), std::string::npos);
  size_t at = symbols.find("kova::wft::trace::");
  EXPECT_EQ(at, std::string::npos) << symbols.substr(at == std::string::npos ? 0 : symbols.rfind('\n', at) + 1, 300);
  EXPECT_EQ(symbols.find("apache::thrift"), std::string::npos);
}

}  // namespace
