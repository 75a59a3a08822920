/*
 * Runs posted tasks one at a time, in order, on a single delivery thread; posted_ and done_ count
 * them so that Drain can tell when earlier work is finished. Registrations fill modules_ and
 * channel_callbacks_, which the delivery tasks later read to pick whom to call. client_lock_ is
 * taken before mutex_ wherever both are held, and mutex_ is released before a callback runs, so a
 * callback may call back into the client.
 */
#include "testing/upm/fake_tarkdb_client.h"

#include <chrono>

namespace kova {
namespace upm {
namespace testing {

using ostrim::kova::tarkdb::MonitorStatementMsg;
using ostrim::kova::tarkdb::MonitorUpdateMsg;

// thread_ is the last member declared, so the queue, locks and flags that Loop uses exist before
// it starts.
FakeTarkDbClient::FakeTarkDbClient(bool connected) : connected_(connected), thread_([this] { Loop(); }) {}

FakeTarkDbClient::~FakeTarkDbClient() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  // Loop empties the queue before it returns, so tasks posted earlier still run, and the objects
  // they use must live until this join ends.
  thread_.join();
}

void FakeTarkDbClient::Loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    cv_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
    if (tasks_.empty()) return;
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    lock.lock();
    // Counted after the task has returned, so done_ never includes a task still running.
    ++done_;
    cv_.notify_all();
  }
}

void FakeTarkDbClient::Post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
    ++posted_;
  }
  cv_.notify_all();
}

bool FakeTarkDbClient::Drain() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Fixed at entry: with 3 posted and 1 done it waits for done_ to reach 3, and later posts do not
  // extend the wait. Called from a delivery task it would wait out the 30 seconds and return
  // false, as that task is not yet counted.
  const size_t target = posted_;
  return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return done_ >= target; });
}

void FakeTarkDbClient::RefuseRegister(bool refuse) {
  std::lock_guard<std::mutex> lock(mutex_);
  refuse_register_ = refuse;
}

void FakeTarkDbClient::RefuseConfigure(bool refuse) {
  std::lock_guard<std::mutex> lock(mutex_);
  refuse_configure_ = refuse;
}

void FakeTarkDbClient::FireChannel(bool up) {
  Post([this, up] {
    std::lock_guard<std::recursive_mutex> client_lock(client_lock_);
    std::vector<kova::tarkdb::ChannelStatusCallback> callbacks;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      connected_ = up;
      // The copy lets the callbacks run without mutex_; one added by a callback meanwhile is not
      // called in this round.
      callbacks = channel_callbacks_;
    }
    for (auto& callback : callbacks) callback(up);
  });
  Drain();
}

void FakeTarkDbClient::FireUpdates(uint16_t vdb, const std::vector<MonitorUpdateMsg>& updates, bool barrier) {
  PostUpdates(vdb, updates, barrier);
  Drain();
}

void FakeTarkDbClient::PostUpdates(uint16_t vdb, const std::vector<MonitorUpdateMsg>& updates, bool barrier) {
  Post([this, vdb, updates, barrier] {
    std::lock_guard<std::recursive_mutex> client_lock(client_lock_);
    // A snapshot: a module whose session is removed by a callback during this delivery still gets
    // the remaining updates and the barrier.
    std::vector<Module> modules;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& entry : modules_) {
        if (entry.first.first == vdb) modules.push_back(entry.second);
      }
    }
    for (const MonitorUpdateMsg& update : updates) {
      for (auto& module : modules) module.update(update);
    }
    if (barrier) {
      for (auto& module : modules) module.barrier();
    }
  });
}

// With no updates only the barrier loop does anything, reaching every module registered on vdb.
void FakeTarkDbClient::FireBarrier(uint16_t vdb) { FireUpdates(vdb, {}, true); }

std::vector<FakeTarkDbClient::Call> FakeTarkDbClient::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::vector<FakeTarkDbClient::ConfigureCall> FakeTarkDbClient::configure_calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return configure_calls_;
}

std::vector<uint16_t> FakeTarkDbClient::added_sessions() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return added_sessions_;
}

std::vector<uint16_t> FakeTarkDbClient::removed_sessions() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return removed_sessions_;
}

bool FakeTarkDbClient::registered(uint32_t module_id, uint16_t vdb_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return modules_.count(std::make_pair(vdb_id, module_id)) != 0;
}

bool FakeTarkDbClient::RegisterMonitorCallback(uint32_t module_id, const kova::tarkdb::MonitorUpdateCallback& update,
                                               const kova::tarkdb::MonitorBarrierCallback& barrier, uint16_t vdb_id) {
  std::lock_guard<std::recursive_mutex> client_lock(client_lock_);
  std::lock_guard<std::mutex> lock(mutex_);
  // Recorded before the decision, so refused and duplicate attempts show in calls() too; a
  // duplicate leaves the first registration in place.
  calls_.push_back({"RegisterMonitorCallback", module_id, vdb_id});
  const auto key = std::make_pair(vdb_id, module_id);
  if (refuse_register_ || modules_.count(key) != 0) return false;
  modules_[key] = Module{update, barrier};
  return true;
}

void FakeTarkDbClient::AddChannelStatusCallback(const kova::tarkdb::ChannelStatusCallback& callback) {
  std::lock_guard<std::recursive_mutex> client_lock(client_lock_);
  bool connected;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back({"AddChannelStatusCallback", 0, 0});
    channel_callbacks_.push_back(callback);
    connected = connected_;
  }
  // client_lock_ stays held from the registration to here, so FireChannel cannot deliver a newer
  // state before this first one.
  callback(connected);
}

bool FakeTarkDbClient::AddMonitorSession(uint16_t vdb_id) {
  std::lock_guard<std::recursive_mutex> client_lock(client_lock_);
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back({"AddMonitorSession", 0, vdb_id});
  added_sessions_.push_back(vdb_id);
  return true;
}

bool FakeTarkDbClient::RemoveMonitorSession(uint16_t vdb_id) {
  std::lock_guard<std::recursive_mutex> client_lock(client_lock_);
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back({"RemoveMonitorSession", 0, vdb_id});
  removed_sessions_.push_back(vdb_id);
  // Drops every module of this VDb, so the same module id can be registered on it again.
  for (auto it = modules_.begin(); it != modules_.end();) {
    it = it->first.first == vdb_id ? modules_.erase(it) : std::next(it);
  }
  return true;
}

bool FakeTarkDbClient::ConfigureMonitor(const std::list<MonitorStatementMsg>& add,
                                        const std::list<MonitorStatementMsg>& remove, uint32_t module_id,
                                        uint16_t vdb_id) {
  std::lock_guard<std::recursive_mutex> client_lock(client_lock_);
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back({"ConfigureMonitor", module_id, vdb_id});
  configure_calls_.push_back({add, remove, module_id, vdb_id});
  return !refuse_configure_;
}

}  // namespace testing
}  // namespace upm
}  // namespace kova
