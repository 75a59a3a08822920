/*
 * Checks that intrusively counted objects are deleted once, by the release that drops the last
 * reference. Counting classes add to g_deleted in their destructors, and each test zeroes it
 * before creating an object. References are taken through boost::intrusive_ptr, through an
 * interface's virtual AddRef and Release, and from several threads at once.
 */
#include "common/ref_counted.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "common/buffer.h"

namespace kova {
namespace {

std::atomic<int> g_deleted{0};

class CountedBuffer : public SharedBuffer {
 public:
  ~CountedBuffer() override { g_deleted.fetch_add(1); }
};

// An interface of its own between IRefCountable and the final class.
class Call : public IRefCountable {
 public:
  virtual int Answer() const = 0;
};

class CountedCall : public RefCounted<CountedCall, Call> {
 public:
  int Answer() const override { return 42; }
  ~CountedCall() override { g_deleted.fetch_add(1); }
};

TEST(RefCountedTest, FirstPointerOwnsANewObjectAndLastReleaseDeletesIt) {
  g_deleted = 0;
  {
    boost::intrusive_ptr<SharedBuffer> buffer(new CountedBuffer);
    // Converting to a const pointer shares the same count, so the object outlives the reset of the
    // first pointer.
    boost::intrusive_ptr<const SharedBuffer> reader = buffer;
    buffer.reset();
    EXPECT_EQ(g_deleted.load(), 0);
  }
  EXPECT_EQ(g_deleted.load(), 1);

  // Through the interface's virtual AddRef and Release.
  g_deleted = 0;
  const Call* call = new CountedCall;
  // A new object starts with no reference counted: two AddRef calls are matched by exactly two
  // Release calls, and the second one deletes.
  call->AddRef();
  call->AddRef();
  EXPECT_EQ(call->Answer(), 42);
  call->Release();
  EXPECT_EQ(g_deleted.load(), 0);
  call->Release();
  EXPECT_EQ(g_deleted.load(), 1);

  g_deleted = 0;
  { boost::intrusive_ptr<CountedCall> held(new CountedCall); }
  EXPECT_EQ(g_deleted.load(), 1);
}

TEST(RefCountedTest, ConcurrentCopiesAndDropsDeleteExactlyOnce) {
  g_deleted = 0;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 1000000 / kThreads;
  boost::intrusive_ptr<SharedBuffer> shared(new CountedBuffer);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The capture copies the pointer while shared still holds the object, so the thread owns a
    // reference before the reset below.
    threads.emplace_back([local = shared, &ready]() mutable {
      ready.fetch_add(1);
      // Spinning until all eight have started makes their copy loops overlap.
      while (ready.load() < kThreads) {
      }
      for (int i = 0; i < kPerThread; ++i) {
        boost::intrusive_ptr<SharedBuffer> copy = local;
        boost::intrusive_ptr<const SharedBuffer> reader(copy);
      }
      // Each thread's last reference goes at a different moment; one of them may be the last.
      local.reset();
    });
  }
  shared.reset();
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(g_deleted.load(), 1);
}

}  // namespace
}  // namespace kova
