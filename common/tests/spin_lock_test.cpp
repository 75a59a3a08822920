/*
 * Checks that the lock excludes other threads, once by counting under contention and once by
 * holding it while another thread tries to enter.
 */
#include "common/spin_lock.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace kova {
namespace {

TEST(SpinLockTest, ContendingThreadsLoseNoIncrement) {
  constexpr int kThreads = 8;
  constexpr int kIncrements = 20000;
  SpinLock lock;
  long counter = 0;  // plain on purpose: only the lock orders the updates
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kIncrements; ++i) {
        std::lock_guard<SpinLock> guard(lock);
        ++counter;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Two threads inside the lock at once could lose updates and end below 160000.
  EXPECT_EQ(counter, static_cast<long>(kThreads) * kIncrements);
}

TEST(SpinLockTest, HeldLockMakesTheOtherThreadWait) {
  SpinLock lock;
  lock.lock();
  std::atomic<bool> entered{false};
  std::thread waiter([&] {
    lock.lock();
    entered = true;
    lock.unlock();
  });
  // Gives the waiter time to reach the lock; a slow start cannot fail the check, only weaken it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(entered);
  lock.unlock();
  waiter.join();
  EXPECT_TRUE(entered);
}

}  // namespace
}  // namespace kova
