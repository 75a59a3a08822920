/*
 * Checks the byte containers SharedBuffer and ArrayBuffer and the descriptor owner auto_fd. The
 * SharedBuffer cases watch that its data pointer and size keep describing the storage through
 * resizing, appending and swapping, with a null pointer whenever it is empty. The ArrayBuffer
 * cases pin down how room at the front and back is used up and by how much the array grows when it
 * runs out. The auto_fd cases use real pipes and ask the system whether a descriptor is still
 * open.
 */
#include "common/buffer.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace kova {
namespace {

// Copies the contents so they can be compared with a literal vector; an empty buffer, whose
// pointer is null, gives an empty range and so an empty vector.
std::vector<uint8_t> Bytes(const SharedBuffer& buffer) {
  return std::vector<uint8_t>(buffer.data(), buffer.data() + buffer.size());
}

TEST(SharedBufferTest, EmptyBufferHasNullData) {
  const std::vector<uint8_t> some = {1, 2, 3};
  struct Case {
    const char* name;
    std::function<void(SharedBuffer&)> make_empty;
  };
  // Each entry brings a fresh buffer to size zero by a different route. After a reserve there is
  // capacity but no content, and the pointer must still be null.
  const Case cases[] = {
      {"default", [](SharedBuffer&) {}},
      {"null bytes, size 0", [](SharedBuffer& b) { SharedBuffer(nullptr, 0).swap(b); }},
      {"empty vector", [](SharedBuffer& b) { SharedBuffer(std::vector<uint8_t>()).swap(b); }},
      {"clear", [&](SharedBuffer& b) { b.append(some.data(), some.size()).clear(); }},
      {"resize 0", [&](SharedBuffer& b) { b.append(some.data(), some.size()).resize(0); }},
      {"reserve only", [](SharedBuffer& b) { b.reserve(64); }},
      {"append nothing", [](SharedBuffer& b) { b.append(static_cast<const void*>(nullptr), 0); }},
  };
  for (const auto& c : cases) {
    SharedBuffer buffer;
    c.make_empty(buffer);
    EXPECT_EQ(buffer.data(), nullptr) << c.name;
    EXPECT_EQ(buffer.size(), 0u) << c.name;
    EXPECT_TRUE(buffer.empty()) << c.name;
  }
}

TEST(SharedBufferTest, ConstructorsCopyTheBytes) {
  std::vector<uint8_t> source = {1, 2, 3, 4};
  SharedBuffer from_pointer(source.data(), source.size());
  SharedBuffer from_vector(source);
  // Changing the source afterwards shows whether a buffer still refers to the vector's bytes.
  source[0] = 9;
  EXPECT_EQ(Bytes(from_pointer), (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(Bytes(from_vector), (std::vector<uint8_t>{1, 2, 3, 4}));
}

TEST(SharedBufferTest, GrowingResizeZeroFillsAndShrinkKeepsCapacity) {
  SharedBuffer buffer;
  buffer.resize(100);
  // Fills all 100 bytes with 0xff so that stale contents can be told from zeros. After shrinking
  // to 3 and growing to 100 again, bytes 3 to 99 must read 0 although the same storage held 0xff
  // there.
  std::memset(buffer.data(), 0xff, buffer.size());
  const size_t capacity = buffer.capacity();
  buffer.resize(3);
  EXPECT_EQ(buffer.capacity(), capacity);
  EXPECT_EQ(Bytes(buffer), (std::vector<uint8_t>{0xff, 0xff, 0xff}));
  buffer.resize(100);
  ASSERT_EQ(buffer.size(), 100u);
  for (size_t i = 3; i < 100; ++i) ASSERT_EQ(buffer.data()[i], 0) << i;

  // Growing past the capacity moves data to the new storage, bytes kept.
  buffer.resize(capacity * 4);
  // The first byte shows that the old contents were carried over, the last that the new tail was
  // zeroed.
  EXPECT_EQ(buffer.data()[0], 0xff);
  EXPECT_EQ(buffer.data()[capacity * 4 - 1], 0);
}

TEST(SharedBufferTest, ReserveBeyondCapacityKeepsContents) {
  const std::string text = "frame header";
  SharedBuffer buffer(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  buffer.reserve(4096);
  EXPECT_GE(buffer.capacity(), 4096u);
  ASSERT_EQ(buffer.size(), text.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), buffer.size()), text);
  // data follows the storage: appending up to the reserved size does not move it.
  const uint8_t* before = buffer.data();
  // The text has 12 bytes, so 4084 more fill the buffer to exactly the 4096 reserved.
  std::vector<uint8_t> more(4096 - text.size(), 7);
  buffer.append(more.data(), more.size());
  EXPECT_EQ(buffer.data(), before);
}

// Swapping the storage alone would leave each side's pointer at the other's bytes, so both sides
// are checked.
TEST(SharedBufferTest, SwapLeavesEachSideDescribingItsNewStorage) {
  SharedBuffer full(std::vector<uint8_t>{1, 2, 3});
  SharedBuffer empty;
  full.swap(empty);
  EXPECT_EQ(full.data(), nullptr);
  EXPECT_EQ(full.size(), 0u);
  EXPECT_EQ(Bytes(empty), (std::vector<uint8_t>{1, 2, 3}));

  std::vector<uint8_t> vector = {7, 8};
  const uint8_t* vector_storage = vector.data();
  empty.swap(vector);
  // The address equals the vector's former storage, which shows that the swap exchanges storage
  // rather than copying bytes.
  EXPECT_EQ(empty.data(), vector_storage);
  EXPECT_EQ(Bytes(empty), (std::vector<uint8_t>{7, 8}));
  EXPECT_EQ(vector, (std::vector<uint8_t>{1, 2, 3}));

  std::vector<uint8_t> nothing;
  empty.swap(nothing);
  // Taking over an empty vector must also bring the pointer back to null.
  EXPECT_EQ(empty.data(), nullptr);
  EXPECT_EQ(nothing, (std::vector<uint8_t>{7, 8}));
}

TEST(SharedBufferTest, AppendKeepsTheOldBytesFirst) {
  SharedBuffer buffer(std::vector<uint8_t>{1, 2});
  const uint8_t bytes[] = {3, 4, 5};
  const char text[] = "ab";
  // Comparing addresses shows that append returns the buffer itself, which allows chained calls.
  EXPECT_EQ(&buffer.append(bytes, sizeof bytes), &buffer);
  // The array also holds a terminating zero; passing 2 leaves it out.
  EXPECT_EQ(&buffer.append(static_cast<const void*>(text), 2), &buffer);
  EXPECT_EQ(Bytes(buffer), (std::vector<uint8_t>{1, 2, 3, 4, 5, 'a', 'b'}));
}

// Called through the base class, both must return null and leave pointer and contents alone, so
// code holding a Buffer reference has to check the result.
TEST(SharedBufferTest, PushAndPutAreNotSupported) {
  SharedBuffer buffer(std::vector<uint8_t>{1, 2});
  const uint8_t* data = buffer.data();
  Buffer& base = buffer;
  EXPECT_EQ(base.push(4), nullptr);
  EXPECT_EQ(base.put(4), nullptr);
  EXPECT_EQ(buffer.data(), data);
  EXPECT_EQ(Bytes(buffer), (std::vector<uint8_t>{1, 2}));
}

TEST(ArrayBufferTest, PushGrowsTheFrontByExactlyWhatIsMissing) {
  ArrayBuffer buffer(8, 2);
  // With 2 of 8 bytes kept free in front and 3 written, 3 remain at the back.
  std::memcpy(buffer.put(3), "abc", 3);
  ASSERT_EQ(buffer.capacity(), 8u);

  uint8_t* front = buffer.push(4);  // 2 bytes of front room: 2 missing
  EXPECT_EQ(buffer.capacity(), 10u);
  EXPECT_EQ(front, buffer.data());
  EXPECT_EQ(buffer.front_room(), 0u);
  // Growth for a push goes to the front only: 0 free, 7 used and 3 free at the back add up to the
  // new capacity of 10.
  EXPECT_EQ(buffer.back_room(), 3u);
  ASSERT_EQ(buffer.size(), 7u);
  std::memcpy(front, "1234", 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data()), buffer.size()), "1234abc");

  // With enough front room nothing moves.
  ArrayBuffer roomy(8, 4);
  uint8_t* start = roomy.data();
  EXPECT_EQ(roomy.push(3), start - 3);
  EXPECT_EQ(roomy.capacity(), 8u);
}

TEST(ArrayBufferTest, PutAtLeastDoublesTheCapacity) {
  struct Case {
    size_t capacity, front_room, fill, put, expected_capacity;
  };
  // The expected growth is the larger of the capacity and the missing bytes. In the second case 1
  // byte in front and 3 filled use up all 4, so 10 are missing and 4 + 10 gives 14; in the first
  // only 1 is missing, so 4 + 4 gives 8.
  const Case cases[] = {
      {4, 0, 4, 1, 8},    // no back room: doubled
      {4, 1, 3, 10, 14},  // more missing than the capacity: grows by what is missing
      {8, 2, 2, 4, 8},    // enough back room: unchanged
      {0, 0, 0, 5, 5},    // no array yet
  };
  for (const auto& c : cases) {
    ArrayBuffer buffer(c.capacity, c.front_room);
    // Skipped when there is nothing to fill, so the last case reaches the tested put with no
    // earlier call.
    if (c.fill) std::memset(buffer.put(c.fill), 'x', c.fill);
    const size_t front = buffer.front_room();
    uint8_t* end = buffer.put(c.put);
    EXPECT_EQ(buffer.capacity(), c.expected_capacity) << c.capacity << "+" << c.put;
    EXPECT_EQ(buffer.front_room(), front);
    // The returned pointer is where the new bytes begin, just after the filled ones, measured from
    // data() after any move.
    EXPECT_EQ(end, buffer.data() + c.fill);
    EXPECT_EQ(buffer.size(), c.fill + c.put);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data()), c.fill), std::string(c.fill, 'x'));
  }
}

TEST(ArrayBufferTest, EmptyBufferGrowsFromNoArray) {
  ArrayBuffer buffer;
  EXPECT_EQ(buffer.capacity(), 0u);
  // With no front room all 3 bytes are missing, so the capacity becomes exactly 3.
  uint8_t* front = buffer.push(3);
  EXPECT_EQ(buffer.capacity(), 3u);
  EXPECT_EQ(front, buffer.data());
  EXPECT_EQ(buffer.size(), 3u);
}

TEST(AutoFdTest, SecondCloseClosesNothing) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto_fd read_end(fds[0]);
  auto_fd write_end(fds[1]);
  EXPECT_EQ(read_end.close(), 0);
  EXPECT_EQ(read_end.get(), -1);
  // The freed number is handed out again; a second close must not close that new descriptor.
  const int reused = dup(fds[1]);
  // dup returns the lowest free number, which is the one just closed; the checks below mean
  // something only if that holds.
  ASSERT_EQ(reused, fds[0]);
  EXPECT_EQ(read_end.close(), 0);
  // F_GETFD fails on a closed descriptor, so any other result shows the reused number is still
  // open.
  EXPECT_NE(fcntl(reused, F_GETFD), -1);
  ::close(reused);
}

TEST(AutoFdTest, ReportsCloseErrorsAndClosesOnDestruction) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    auto_fd owned(fds[0]);
  }
  // The owner went out of scope above, so the system must no longer know the number.
  EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);
  auto_fd stale(fds[0]);  // already closed
  // A failed close is reported as the errno value itself, not as -1.
  EXPECT_EQ(stale.close(), EBADF);

  auto_fd moved_from(fds[1]);
  auto_fd moved_to(std::move(moved_from));
  // The source gives up its number, so only one object is left to close it.
  EXPECT_EQ(moved_from.get(), -1);
  EXPECT_EQ(moved_to.get(), fds[1]);
  EXPECT_EQ(moved_to.close(), 0);
}

}  // namespace
}  // namespace kova
