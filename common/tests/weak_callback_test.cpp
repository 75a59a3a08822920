/*
 * Exercises callbacks that hold their target weakly, for one and for no argument. The target
 * reports through pointers to variables of the test, which stay readable after it is destroyed.
 * The cases cover a target that is gone, one that loses its last owner during the call, an empty
 * member pointer, and a race between calling and releasing.
 */
#include "common/weak_callback.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include <boost/function.hpp>
#include <boost/make_shared.hpp>

namespace kova {
namespace {

struct Target {
  explicit Target(std::atomic<int>* calls) : calls(calls) {}
  ~Target() {
    if (destroyed_on) *destroyed_on = std::this_thread::get_id();
  }
  void Touch() { calls->fetch_add(1); }
  void Named(const std::string& name) {
    last_name = name;
    calls->fetch_add(1);
  }
  // Drops the last outside reference while the call is running.
  void DropOwner() {
    // Afterwards only the reference taken by the running callback is left. A default thread id
    // means no thread, so an unchanged destroyed_on shows that the destructor has not run yet.
    owner->reset();
    *alive_after_drop = *destroyed_on == std::thread::id();
  }

  std::atomic<int>* calls;
  std::string last_name;
  // DropOwner uses these three pointers unchecked, so a test that calls it must set them all
  // first.
  boost::shared_ptr<Target>* owner = nullptr;
  std::thread::id* destroyed_on = nullptr;
  bool* alive_after_drop = nullptr;
};

TEST(WeakCallbackTest, DoesNothingOnceTheTargetIsGone) {
  std::atomic<int> calls{0};
  auto target = boost::make_shared<Target>(&calls);
  boost::function<void()> zero = WeakCallback0<Target>(&Target::Touch, target);
  std::function<void(const std::string&)> one = WeakCallback1<Target, const std::string&>(&Target::Named, target);
  zero();
  one("first");
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(target->last_name, "first");
  target.reset();
  zero();
  one("second");
  EXPECT_EQ(calls.load(), 2);

  // Built from an already expired pointer.
  boost::weak_ptr<Target> expired;
  { expired = boost::make_shared<Target>(&calls); }
  // The raw pointer captured here is null, but the failed lock returns before it is used.
  WeakCallback0<Target>(&Target::Touch, expired)();
  WeakCallback1<Target, const std::string&>(&Target::Named, expired)("x");
  EXPECT_EQ(calls.load(), 2);
}

TEST(WeakCallbackTest, KeepsTheTargetAliveDuringTheCallAndReleasesItOnTheCallingThread) {
  std::atomic<int> calls{0};
  std::thread::id destroyed_on;
  bool alive_after_drop = false;
  auto target = boost::make_shared<Target>(&calls);
  target->owner = &target;
  target->destroyed_on = &destroyed_on;
  target->alive_after_drop = &alive_after_drop;
  WeakCallback0<Target> callback(&Target::DropOwner, target);
  std::thread::id caller;
  // A second thread makes the destroying thread distinguishable from the one that created the
  // target.
  std::thread other([&] {
    caller = std::this_thread::get_id();
    callback();
  });
  // The join must come before the checks, since the other thread writes the variables they read.
  other.join();
  EXPECT_FALSE(target);
  EXPECT_TRUE(alive_after_drop);
  EXPECT_EQ(destroyed_on, caller);
}

TEST(WeakCallbackTest, EmptyMemberThrowsWhileTheTargetLives) {
  std::atomic<int> calls{0};
  auto target = boost::make_shared<Target>(&calls);
  WeakCallback0<Target> callback(nullptr, target);
  EXPECT_THROW(callback(), boost::bad_function_call);
  target.reset();
  // The lock is tried before the function is called, so an expired target hides the empty member.
  EXPECT_NO_THROW(callback());
}

// One thread keeps calling while another drops the last owner: every call either runs on a live
// target or does nothing.
TEST(WeakCallbackTest, ConcurrentCallsAndDestruction) {
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> calls{0};
    auto target = boost::make_shared<Target>(&calls);
    WeakCallback0<Target> callback(&Target::Touch, target);
    std::atomic<bool> go{false};
    std::thread caller([&] {
      while (!go.load()) {
      }
      for (int i = 0; i < 2000; ++i) callback();
    });
    go = true;
    // May land before, between or during calls, so the count can end anywhere from 0 to 2000.
    target.reset();
    caller.join();
    callback();
    EXPECT_LE(calls.load(), 2000);
  }
}

}  // namespace
}  // namespace kova
