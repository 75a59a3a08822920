// Test helper: a net transport built by hand the way a provider builds one: an AsioDispatcher run
// by its own threads, a timer factory on its loop (real or manual time), a host-name resolver
// (the real one or the scripted fake) and a security manager; plus waits for connect results and
// a reader of a connection's state.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "common/dispatcher.h"
#include "common/timer.h"
#include "net/connection.h"
#include "net/host_name_resolver.h"
#include "net/net_transport_impl.h"
#include "net/security_manager.h"
#include "testing/common/manual_timer_factory.h"
#include "testing/net/fake_host_name_resolver.h"

namespace kova {
namespace testing {

struct TransportEnvOptions {
  bool manual_timers = false;  // ManualTimerFactory instead of AsioTimerFactory
  bool fake_resolver = false;  // FakeHostNameResolver instead of NetNameResolver
  size_t threads = 1;          // threads running the loop
};

class TransportEnv {
 public:
  explicit TransportEnv(const TransportEnvOptions& options = TransportEnvOptions());
  // Shuts the transport down, drops it and stops the loop.
  ~TransportEnv();
  TransportEnv(const TransportEnv&) = delete;
  TransportEnv& operator=(const TransportEnv&) = delete;

  kova::AsioDispatcher& dispatcher() { return dispatcher_; }
  kova::TimerFactory& timers() { return *timers_; }
  // Null unless manual_timers.
  ManualTimerFactory* manual_timers() { return manual_; }
  // Scripts the fake resolver (usable whichever resolver the transport was given).
  FakeHostNameResolver& fake_resolver() { return *fake_; }
  net::NetSecurityManager& security() { return security_; }
  boost::shared_ptr<net::NetTransportImpl>& transport() { return transport_; }

  // Runs `fn` on the loop and waits for it.
  void RunOnLoop(const std::function<void()>& fn);
  // Advances manual time from the loop.
  void Advance(std::chrono::nanoseconds by);

 private:
  kova::AsioDispatcher dispatcher_;
  std::unique_ptr<kova::TimerFactory> timers_;
  ManualTimerFactory* manual_ = nullptr;
  std::unique_ptr<FakeHostNameResolver> fake_;
  std::unique_ptr<net::NetNameResolver> real_;
  net::NetSecurityManager security_;
  boost::shared_ptr<net::NetTransportImpl> transport_;
};

// Collects the calls of one connect handler.
class ConnectRecorder {
 public:
  ConnectRecorder();
  net::Connection::ConnectHandler Handler();
  int Calls() const;
  boost::system::error_code Error() const;
  // Waits (at most 10 s) for the first call; false when none came.
  bool Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Connects and waits for the handler; generic ETIME when it did not run within 10 s.
boost::system::error_code ConnectAndWait(const boost::shared_ptr<net::Connection>& connection);

// The state text in the connection's name ("Connected", "Error", ...).
std::string StateOf(const boost::shared_ptr<net::Connection>& connection);
std::string NameOf(const boost::shared_ptr<net::Connection>& connection);

}  // namespace testing
}  // namespace kova
