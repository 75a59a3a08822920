// kova_recording_collector URI [--log-level N]: a RecordingCollector on its own runtime
// provider. Prints "listening", then "report <call> <hex of the serialized report>" for each
// report; stops at SIGTERM through the provider's signal handler.
#include <cstdio>
#include <string>

#include <boost/property_tree/ptree.hpp>

#include "common/log.h"
#include "common/string_format.h"
#include "metrics/log.h"
#include "platform/logging/logger.h"
#include "rpc/log.h"
#include "runtime/asio_kova_provider.h"
#include "testing/runtime/recording_collector.h"

// Exits with 2 when no URI was given, 1 when serving throws and 0 after a normal stop. With
// several URIs the last one is used.
int main(int argc, char** argv) {
  std::string uri;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--log-level" && i + 1 < argc) {
      const int level = std::stoi(argv[++i]);
      kova::Logger::logLevel = level;
      kova::rpc::library_log_level = level;
      kova::metrics::library_log_level = level;
      kova::core::library_log_level = level;
    } else {
      uri = arg;
    }
  }
  if (uri.empty()) {
    std::fprintf(stderr, "usage: %s [--log-level N] URI\n", argv[0]);
    return 2;
  }
  try {
    kova::AsioKovaProvider provider(boost::property_tree::ptree(), "recording-collector");
    // Declared after the provider, so it is destroyed first and its Stop still finds the
    // provider's registry.
    kova::testing::RecordingCollector collector(provider.rpc(), uri);
    // Set before "listening" is printed, so a client that waits for that line has its reports
    // printed from the first one.
    collector.set_hook([](const kova::testing::ReceivedReport& received) {
      std::string bytes = received.report.SerializeAsString();
      std::string hex;
      hex.reserve(bytes.size() * 2);
      // The unsigned type keeps high bytes at two digits: 0xff prints as "ff", where a negative
      // char would widen to "ffffffff". Byte 10 prints as "0a".
      for (unsigned char c : bytes) hex += kova::string_format("%02x", c);
      std::printf("report %d %s\n", received.call, hex.c_str());
      std::fflush(stdout);
    });
    std::printf("listening\n");
    std::fflush(stdout);
    provider.Run(1);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "recording collector: %s\n", e.what());
    return 1;
  }
  return 0;
}
