// Test helper: one process's RPC stack whose RPC timers (connection keepers, stub creations,
// keep-alives) run on a ManualTimerFactory, so back-offs move only when the test advances
// time; the net provider keeps real timers on its internal loop. The publisher under test
// takes `manual` as its own timer factory too.
//   ManualRpcStack stack;
//   RpcPublisher publisher(stack.manual, *stack.provider, options);
//   stack.Advance(std::chrono::seconds(5));  // due callbacks run on the internal loop
// Threads: any thread but the stack's own two; the destructor shuts everything down and joins.
#pragma once

#include <chrono>
#include <memory>

#include <boost/property_tree/ptree.hpp>

#include "common/dispatcher.h"
#include "common/timer.h"
#include "metrics/metric_registry.h"
#include "net/net_provider.h"
#include "rpc/asio_kova_rpc_provider.h"
#include "testing/common/manual_timer_factory.h"
#include "testing/loop_thread.h"

namespace kova {
namespace testing {

class ManualRpcStack {
 public:
  explicit ManualRpcStack(const boost::property_tree::ptree& config = boost::property_tree::ptree());
  ~ManualRpcStack();
  ManualRpcStack(const ManualRpcStack&) = delete;
  ManualRpcStack& operator=(const ManualRpcStack&) = delete;

  // Advances the manual clock on the internal loop and waits for it.
  void Advance(std::chrono::nanoseconds by);
  void Drain() {
    internal_loop.Drain();
    user_loop.Drain();
  }

  LoopThread internal_loop;
  AsioDispatcher internal;
  AsioTimerFactory net_timers;
  ManualTimerFactory manual;
  LoopThread user_loop;
  AsioDispatcher user;
  std::shared_ptr<net::NetProvider> net;
  std::unique_ptr<metrics::MetricRegistry> metric_registry;
  std::unique_ptr<rpc::AsioKovaRpcProvider> provider;
};

}  // namespace testing
}  // namespace kova
