// swap_destroy, Stopwatch, array_view, not_null and owner.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <boost/function.hpp>
#include <boost/intrusive_ptr.hpp>

#include "common/array_view.h"
#include "common/buffer.h"
#include "common/pointers.h"
#include "common/stopwatch.h"
#include "common/swap_destroy.h"

namespace kova {
namespace {

// Reads the member it was stored in when it is destroyed, as a callback that reaches back into
// its owner would.
struct ReachesBack {
  // Copies of the functor carry the same address, so whichever copy dies looks at the one member
  // under test.
  boost::function<void()>* member;
  // Shared with the test, so the answer can still be read after the functor is gone.
  std::shared_ptr<bool> saw_empty;
  void operator()() const {}
  // Runs for temporaries too and overwrites the flag each time, so the last copy destroyed decides
  // what the test sees.
  ~ReachesBack() {
    if (member && saw_empty) *saw_empty = member->empty();
  }
};

TEST(SwapDestroyTest, MemberIsEmptyWhenItsOldContentsDie) {
  boost::function<void()> member;
  auto saw_empty = std::make_shared<bool>(false);
  member = ReachesBack{&member, saw_empty};
  *saw_empty = false;  // the assignment destroyed temporaries
  swap_destroy(member);
  EXPECT_TRUE(member.empty());
  // True only if the member already reported empty while the stored functor was being destroyed.
  EXPECT_TRUE(*saw_empty);

  boost::function<void()> empty;
  swap_destroy(empty);
  EXPECT_TRUE(empty.empty());

  std::vector<int> queue = {1, 2, 3};
  swap_destroy(queue);
  EXPECT_TRUE(queue.empty());
}

TEST(StopwatchTest, StoppedStopwatchKeepsItsAccumulatedTime) {
  Stopwatch stopwatch;
  EXPECT_FALSE(stopwatch.IsRunning());
  EXPECT_EQ(stopwatch.Elapsed().count(), 0);

  stopwatch.Start();
  // sleep_for waits at least this long but may wait longer, so the test sets a lower bound on the
  // elapsed time and no upper one.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  stopwatch.Stop();
  const auto first = stopwatch.Elapsed();
  EXPECT_GE(first, std::chrono::milliseconds(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Exact equality holds because the second sleep falls while the stopwatch is stopped.
  EXPECT_EQ(stopwatch.Elapsed(), first);

  // A second interval adds up; a copy made while running measures from the same start.
  stopwatch.Start();
  // The copy is const and is never started itself, yet it must go on counting past the first
  // interval.
  const Stopwatch copy = stopwatch;
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_GT(stopwatch.Elapsed(), first);
  EXPECT_GT(copy.Elapsed(), first);
  // Called while running, so it has to stop the stopwatch as well as clear the total.
  stopwatch.Reset();
  EXPECT_EQ(stopwatch.Elapsed().count(), 0);
  EXPECT_FALSE(stopwatch.IsRunning());
}

TEST(ArrayViewTest, EmptyViewsHaveNullData) {
  std::vector<uint8_t> empty_vector;
  // Gives the vector storage while its size stays 0, so its own data() need not be null. The view
  // has to go by the size, as with the address of byte and length 0 below.
  empty_vector.reserve(8);
  SharedBuffer empty_buffer;
  uint8_t byte = 0;
  const array_view<uint8_t> views[] = {array_view<uint8_t>(), array_view<uint8_t>(&byte, 0),
                                       array_view<uint8_t>(empty_vector), array_view<uint8_t>(empty_buffer)};
  for (const auto& view : views) {
    EXPECT_EQ(view.data(), nullptr);
    EXPECT_TRUE(view.empty());
  }
}

TEST(ArrayViewTest, ViewsOfContainersAndConversionToConst) {
  std::vector<uint8_t> bytes = {1, 2, 3};
  array_view<uint8_t> writable(bytes);
  writable[0] = 9;
  cbyte_array_view readable = writable;
  // Equal addresses show that the conversion refers to the same elements and copies none.
  EXPECT_EQ(readable.data(), bytes.data());
  EXPECT_EQ(readable.size(), 3u);
  EXPECT_EQ(std::vector<uint8_t>(readable.begin(), readable.end()), (std::vector<uint8_t>{9, 2, 3}));

  const SharedBuffer buffer(bytes);
  cbyte_array_view of_buffer(buffer);
  EXPECT_EQ(of_buffer.data(), buffer.data());
  EXPECT_EQ(of_buffer.size(), buffer.size());

  int array[4] = {};
  // The length comes from the array type and counts elements, not bytes.
  EXPECT_EQ(array_view<int>(array).size(), 4u);
}

TEST(PointerMarkersTest, HaveTheRepresentationOfWhatTheyWrap) {
  static_assert(sizeof(not_null<int*>) == sizeof(int*), "not_null adds nothing");
  // An intrusive_ptr is a single pointer because the reference count lives in the object.
  static_assert(sizeof(not_null<boost::intrusive_ptr<SharedBuffer>>) == sizeof(SharedBuffer*), "");
  static_assert(sizeof(owner<int*>) == sizeof(int*), "owner adds nothing");

  int value = 5;
  not_null<int*> pointer(&value);
  EXPECT_EQ(*pointer, 5);
  int* raw = pointer;
  EXPECT_EQ(raw, &value);

  boost::intrusive_ptr<SharedBuffer> shared(new SharedBuffer(std::vector<uint8_t>{1}));
  not_null<boost::intrusive_ptr<SharedBuffer>> held(shared);
  EXPECT_EQ(held->size(), 1u);

  std::vector<int> list;
  // Wraps a reference, so the push_back through get() must show up in list itself.
  owner<std::vector<int>&> given(list);
  given.get().push_back(1);
  EXPECT_EQ(list.size(), 1u);
}

}  // namespace
}  // namespace kova
