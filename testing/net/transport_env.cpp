/*
 * Assembles a transport with its dispatcher, timers and resolver, and offers blocking helpers
 * around its asynchronous calls. The constructor wires the parts and starts the loop threads last;
 * the destructor takes them down in the opposite direction, with the loop stopped at the end.
 * RunOnLoop is the bridge from the test thread to the loop, and Advance goes through it.
 * ConnectRecorder does the same for connect results, keeping them in shared state that a handler
 * fills.
 */
#include "testing/net/transport_env.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>

#include <boost/make_shared.hpp>

#include "net/stream_connection.h"
#include "testing/loop_thread.h"

namespace kova {
namespace testing {

TransportEnv::TransportEnv(const TransportEnvOptions& options) : security_(0) {
  if (options.manual_timers) {
    auto manual = std::make_unique<ManualTimerFactory>();
    // timers_ takes ownership next; this raw pointer keeps the manual type reachable for Advance.
    manual_ = manual.get();
    timers_ = std::move(manual);
  } else {
    timers_ = std::make_unique<kova::AsioTimerFactory>(dispatcher_.io_service());
  }
  // Made even when the real resolver is chosen, so that fake_resolver() has an object to return.
  fake_ = std::make_unique<FakeHostNameResolver>(dispatcher_);
  net::HostNameResolver* resolver = fake_.get();
  if (!options.fake_resolver) {
    real_ = std::make_unique<net::NetNameResolver>(0, dispatcher_, dispatcher_.io_service());
    resolver = real_.get();
  }
  transport_ = net::make_NetTransportImpl(0, dispatcher_.io_service(), dispatcher_, *timers_, *resolver, security_);
  transport_->Init();
  dispatcher_.RunAsync(options.threads);
}

TransportEnv::~TransportEnv() {
  // The transport was given references to the timers and the resolver, so it is shut down and
  // dropped before the resolvers are.
  if (transport_) transport_->Shutdown();
  transport_.reset();
  if (real_) real_->Shutdown();
  fake_->Shutdown();
  // Let posted close callbacks and socket closes run before the loop goes.
  RunOnLoop([] {});
  dispatcher_.StopAndWait(false);
}

// Must not be called from the loop's only thread: the wait would block the thread that has to run
// fn, and end in the abort below.
void TransportEnv::RunOnLoop(const std::function<void()>& fn) {
  // Shared with the posted function, so the promise outlives set_value even if the waiter has
  // already returned.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> waited = done->get_future();
  dispatcher_.Post([fn, done] {
    fn();
    done->set_value();
  });
  // fn may refer to the caller's locals, so a loop that never runs it cannot be left behind:
  // a stuck loop ends the test program with a clear line well within any test time-out.
  if (waited.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    std::fprintf(stderr, "TransportEnv::RunOnLoop: the loop did not run the function within 60 s\n");
    std::abort();
  }
}

void TransportEnv::Advance(std::chrono::nanoseconds by) {
  // Needs an environment made with manual_timers; otherwise manual_ is null.
  RunOnLoop([this, by] { manual_->Advance(by); });
}

struct ConnectRecorder::State {
  mutable std::mutex mutex;
  int calls = 0;
  boost::system::error_code error;
};

ConnectRecorder::ConnectRecorder() : state_(std::make_shared<State>()) {}

net::Connection::ConnectHandler ConnectRecorder::Handler() {
  // The handler owns a share of the state, so it may still run after the recorder is gone, as when
  // ConnectAndWait gives up.
  auto state = state_;
  return [state](const boost::system::error_code& ec) {
    std::lock_guard<std::mutex> lock(state->mutex);
    // Each call is counted, but only the first one's error is kept.
    if (state->calls++ == 0) state->error = ec;
  };
}

int ConnectRecorder::Calls() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->calls;
}

boost::system::error_code ConnectRecorder::Error() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->error;
}

bool ConnectRecorder::Wait(std::chrono::milliseconds timeout) const {
  return WaitUntil([this] { return Calls() > 0; }, timeout);
}

boost::system::error_code ConnectAndWait(const boost::shared_ptr<net::Connection>& connection) {
  ConnectRecorder recorder;
  connection->Connect(recorder.Handler());
  if (!recorder.Wait()) return boost::system::error_code(ETIME, boost::system::generic_category());
  return recorder.Error();
}

std::string NameOf(const boost::shared_ptr<net::Connection>& connection) {
  // The connection must be a StreamConnection, since the cast result is used unchecked.
  return boost::dynamic_pointer_cast<net::StreamConnection>(connection)->Name();
}

std::string StateOf(const boost::shared_ptr<net::Connection>& connection) {
  const std::string name = NameOf(connection);
  const size_t first = name.find(' ');
  const size_t second = name.find(' ', first + 1);
  // Takes the second blank-separated word: in "x Connected y" the blanks are at 1 and 11, so 9
  // characters from 2 are returned. Without a second blank the rest of the name is returned, and
  // without any blank the whole name.
  return name.substr(first + 1, second - first - 1);
}

}  // namespace testing
}  // namespace kova
