// The daemon program of the metrics command-line tests: a runtime provider whose registry
// holds the text values of the command line, the metrics command-line service started on it,
// and a second server that only listens on the given endpoint (the service has none of its
// own). Prints "listening" once both are up; when its standard input ends it destroys the
// service and prints "destroyed"; SIGTERM or SIGINT stops the provider.
//   metrics_cli_daemon [--start-twice] URI [PATH=VALUE]...
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "cli/metrics_cli_server.h"
#include "metrics/metric_string.h"
#include "rpc/server.h"
#include "runtime/asio_kova_provider.h"

namespace {

// Waits (in short steps, so a stopping daemon is not held up) until standard input ends or
// `stopping` is set; true when the input ended.
bool WaitForEndOfInput(const std::atomic<bool>& stopping) {
  char buffer[256];
  while (!stopping) {
    pollfd in{STDIN_FILENO, POLLIN, 0};
    if (poll(&in, 1, 100) <= 0) continue;
    if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  bool start_twice = false;
  std::string uri;
  std::vector<std::pair<std::string, std::string>> values;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const size_t equals = arg.find('=');
    if (arg == "--start-twice") {
      start_twice = true;
    } else if (equals != std::string::npos) {
      values.emplace_back(arg.substr(0, equals), arg.substr(equals + 1));
    } else {
      uri = arg;
    }
  }
  if (uri.empty()) {
    std::fprintf(stderr, "usage: %s [--start-twice] URI [PATH=VALUE]...\n", argv[0]);
    return 2;
  }
  try {
    kova::AsioKovaProvider provider(boost::property_tree::ptree(), "metrics-cli-daemon");
    // Held, as a daemon holds its metrics: a key nobody holds is swept at the next collection.
    std::vector<boost::intrusive_ptr<kova::metrics::MetricKey>> keys;
    for (const auto& v : values) {
      keys.push_back(provider.metrics().key(v.first));
      auto value = keys.back()->get_or_create_value(
          kova::metrics::detail::create0<kova::metrics::MetricString>());
      static_cast<kova::metrics::MetricString*>(value.get())->update(v.second);
    }
    // The service is made, started and destroyed on this one thread, as its header asks.
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::condition_variable stopped;
    std::thread control([&] {
      std::unique_ptr<kova::cli::MetricsCliServer> cli(new kova::cli::MetricsCliServer(provider));
      cli->StartAsync();
      if (start_twice) cli->StartAsync();
      std::unique_ptr<kova::rpc::Server> listener(provider.rpc().NewServerBuilder().AddListeningEndpoint(uri).BuildStarted());
      std::printf("listening\n");
      std::fflush(stdout);
      if (WaitForEndOfInput(stopping)) {
        cli.reset();
        std::printf("destroyed\n");
        std::fflush(stdout);
      }
      {
        std::unique_lock<std::mutex> lock(mutex);
        stopped.wait(lock, [&] { return stopping.load(); });
      }
      cli.reset();
      listener.reset();
    });
    provider.Run(1);
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
    }
    stopped.notify_all();
    control.join();
    std::printf("stopped\n");
    std::fflush(stdout);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "metrics_cli_daemon: %s\n", e.what());
    return 1;
  }
  return 0;
}
