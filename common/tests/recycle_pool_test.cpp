#include "common/queue/recycle_pool.h"

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kova {
namespace queue {
namespace {

// Counts the live objects, so a test sees what the pool deleted.
struct Item {
  explicit Item(int v) : value(v) { ++live; }
  ~Item() { --live; }
  int value;
  Item* recycle_next = nullptr;
  static std::atomic<int> live;
};
std::atomic<int> Item::live{0};

TEST(RecyclePoolTest, KeepsUpToItsLimitAndDeletesTheRestOnTake) {
  {
    RecyclePool<Item> pool(3);
    EXPECT_EQ(pool.Take(), nullptr);
    for (int i = 0; i < 5; ++i) pool.Give(new Item(i));
    EXPECT_EQ(Item::live.load(), 5);
    std::set<int> taken;
    for (int i = 0; i < 3; ++i) {
      Item* item = pool.Take();
      ASSERT_NE(item, nullptr) << i;
      EXPECT_EQ(item->recycle_next, nullptr);
      taken.insert(item->value);
      delete item;
    }
    // The two beyond the limit went on the first take; nothing is handed out twice.
    EXPECT_EQ(taken.size(), 3u);
    EXPECT_EQ(Item::live.load(), 0);
    EXPECT_EQ(pool.Take(), nullptr);
    // Objects handed back while kept ones remain wait for the next collection.
    pool.Give(new Item(10));
    pool.Give(new Item(11));
    Item* first = pool.Take();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(pool.kept(), 1u);
    pool.Give(first);
    pool.Give(new Item(12));
    EXPECT_EQ(Item::live.load(), 3);  // one kept, two handed back
  }
  // The destructor deletes what was kept and what was handed back since.
  EXPECT_EQ(Item::live.load(), 0);
}

// Several threads hand back what one thread takes and makes: every object is either reused or
// deleted exactly once, and none is handed out while another holder has it.
TEST(RecyclePoolTest, ConcurrentGiversAndOneTaker) {
  constexpr int kGivers = 4;
  constexpr int kRounds = 20000;
  {
    RecyclePool<Item> pool(8);
    std::vector<std::atomic<Item*>> hand(kGivers);
    for (auto& slot : hand) slot.store(nullptr);
    std::atomic<bool> done{false};
    std::vector<std::thread> givers;
    for (int g = 0; g < kGivers; ++g) {
      givers.emplace_back([&, g] {
        for (;;) {
          Item* item = hand[g].exchange(nullptr, std::memory_order_acquire);
          if (item != nullptr) {
            EXPECT_EQ(item->value, g);
            item->value = -1;
            pool.Give(item);
          } else if (done.load(std::memory_order_acquire)) {
            return;
          } else {
            std::this_thread::yield();
          }
        }
      });
    }
    int made = 0;
    for (int round = 0; round < kRounds; ++round) {
      const int g = round % kGivers;
      if (hand[g].load(std::memory_order_acquire) != nullptr) continue;
      Item* item = pool.Take();
      if (item == nullptr) {
        item = new Item(0);
        ++made;
      } else {
        EXPECT_EQ(item->value, -1);
      }
      item->value = g;
      hand[g].store(item, std::memory_order_release);
    }
    done.store(true, std::memory_order_release);
    for (auto& giver : givers) giver.join();
    for (auto& slot : hand) {
      Item* left = slot.exchange(nullptr);
      if (left != nullptr) pool.Give(left);
    }
    EXPECT_GT(made, 0);
  }
  EXPECT_EQ(Item::live.load(), 0);
}

}  // namespace
}  // namespace queue
}  // namespace kova
