// Test fixture of the configuration database client: the client over its own runtime provider
// (user dispatcher on 2 threads) against the fake server on a provider of its own, over a UNIX
// path in a temporary directory (or a TCP loopback port).
#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/make_shared.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "platform/logging/logger.h"
#include "rpc/log.h"
#include "runtime/asio_kova_provider.h"
#include "tarkdb/log.h"
#include "tarkdb/tarkdb_client.h"
#include "testing/log_capture.h"
#include "testing/tarkdb/fake_tarkdb_server.h"
#include "testing/temp_dir_core.h"
#include "testing/wait_until.h"

namespace kova {
namespace tarkdb {

struct TarkDbClientTestAccess {
  static std::list<TarkDbClient::ModifyQueueEntry>& queue(TarkDbClient& client) {
    return client.pending_modification_requests;
  }
  static boost::recursive_mutex& lock(TarkDbClient& client) { return *client.lock_; }
  // The client's timers from now on (retries, restarts, schema time-outs); `timers` must
  // outlive the client.
  static void use_timers(TarkDbClient& client, kova::TimerFactory& timers) {
    boost::lock_guard<boost::recursive_mutex> guard(*client.lock_);
    client.timers_ = &timers;
  }
  // Monitor tables, read under the client lock.
  static std::map<int, std::string> statements(TarkDbClient& client, uint16_t vdb_id) {
    boost::lock_guard<boost::recursive_mutex> guard(*client.lock_);
    std::map<int, std::string> copy;
    auto it = client.monitor_statements_.find(vdb_id);
    if (it != client.monitor_statements_.end()) copy.insert(it->second.begin(), it->second.end());
    return copy;
  }
  static std::set<uint32_t> modules(TarkDbClient& client, uint16_t vdb_id, int type) {
    boost::lock_guard<boost::recursive_mutex> guard(*client.lock_);
    std::set<uint32_t> copy;
    auto it = client.monitor_modules_.find(vdb_id);
    if (it == client.monitor_modules_.end()) return copy;
    auto set = it->second.find(type);
    if (set != it->second.end()) copy.insert(set->second.begin(), set->second.end());
    return copy;
  }
  static std::set<uint32_t> pending_barriers(TarkDbClient& client, uint16_t vdb_id) {
    boost::lock_guard<boost::recursive_mutex> guard(*client.lock_);
    std::set<uint32_t> copy;
    auto it = client.pending_barriers_.find(vdb_id);
    if (it != client.pending_barriers_.end()) copy.insert(it->second.begin(), it->second.end());
    return copy;
  }
  static bool has_session(TarkDbClient& client, uint16_t vdb_id) {
    boost::lock_guard<boost::recursive_mutex> guard(*client.lock_);
    return client.monitor_ids_.count(vdb_id) != 0;
  }
  // States the public operations cannot reach: a barrier callback without an update callback,
  // statements whose module sets are gone.
  static void add_barrier_only(TarkDbClient& client, uint16_t vdb_id, uint32_t module_id) {
    boost::lock_guard<boost::recursive_mutex> guard(*client.lock_);
    client.barrier_callbacks_[vdb_id][module_id] = [] {};
  }
  static void drop_modules(TarkDbClient& client, uint16_t vdb_id) {
    boost::lock_guard<boost::recursive_mutex> guard(*client.lock_);
    client.monitor_modules_.erase(vdb_id);
  }
  static void drop_module_set(TarkDbClient& client, uint16_t vdb_id, int type) {
    boost::lock_guard<boost::recursive_mutex> guard(*client.lock_);
    client.monitor_modules_[vdb_id].erase(type);
  }
  static bool modify_in_flight(TarkDbClient& client) {
    boost::lock_guard<boost::recursive_mutex> guard(*client.lock_);
    return !client.pending_modification_requests.empty() && boost::get<2>(client.pending_modification_requests.front());
  }
  // The last value the pending-request metric reports ("v~last: N, ..."), -1 when unreadable.
  static long pending_metric(TarkDbClient& client) {
    const std::string text = client.pending_metric_->string(true);
    const std::string prefix = "v~last: ";
    if (text.compare(0, prefix.size(), prefix) != 0) return -1;
    return std::stol(text.substr(prefix.size()));
  }
};

class ClientTest : public ::testing::Test {
 protected:
  ClientTest()
      : capture_(kova::log_level::kTrace),
        tarkdb_level_(library_log_level, kova::log_level::kTrace),
        rpc_level_(kova::rpc::library_log_level, kova::log_level::kTrace),
        uri_("unix://" + dir_.path() + "/tarkdb.sock"),
        provider_(new kova::AsioKovaProvider(kova::AsioKovaProvider::Options{false, false, nullptr},
                                             boost::property_tree::ptree(), "tarkdb-test")) {
    provider_->RunAsync(2);
  }
  ~ClientTest() override {
    client_.reset();
    // The server goes first: the client's connections then close while the client's provider
    // still runs the channels' close (a provider stopped with connections open keeps them).
    server_.reset();
    provider_->StopAndWait(true);
    provider_.reset();
  }

  // A loopback endpoint on a port the kernel just handed out (and took back).
  static std::string FreeTcpUri() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(
        io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    return "tcp://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  }
  void MakeServer() { MakeServer(kova::testing::FakeTarkDbServer::Services()); }
  void MakeServer(kova::testing::FakeTarkDbServer::Services services) {
    server_.reset(new kova::testing::FakeTarkDbServer(uri_, services));
    server_->Start();
  }
  void MakeClient(boost::recursive_mutex* lock = nullptr) {
    client_ = boost::make_shared<TarkDbClient>("test-client", kova::net::Endpoint(uri_), *provider_, lock, false,
                                               false, false);
  }
  struct Flags {
    bool default_monitor_session = false;
    bool setup_monitors_on_connect = false;
    bool check_server_schema = false;
  };
  void MakeClient(Flags flags) {
    client_ = boost::make_shared<TarkDbClient>("test-client", kova::net::Endpoint(uri_), *provider_, nullptr,
                                               flags.default_monitor_session, flags.setup_monitors_on_connect,
                                               flags.check_server_schema);
  }
  // Start on a thread of its own, joined with a deadline.
  bool StartWithin(std::chrono::seconds timeout = std::chrono::seconds(10)) {
    auto done = std::async(std::launch::async, [this] { client_->Start(); });
    return done.wait_for(timeout) == std::future_status::ready;
  }
  bool WaitConnected() {
    return kova::testing::WaitUntil([this] { return client_->state() == TarkDbClient::CONNECTED; });
  }

  kova::testing::LogCapture capture_;
  kova::testing::ScopedLogLevel tarkdb_level_;
  kova::testing::ScopedLogLevel rpc_level_;
  kova::testing::TempDir dir_;
  std::string uri_;
  std::unique_ptr<kova::testing::FakeTarkDbServer> server_;
  std::unique_ptr<kova::AsioKovaProvider> provider_;
  boost::shared_ptr<TarkDbClient> client_;
};

}  // namespace tarkdb
}  // namespace kova
