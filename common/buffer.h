// Byte buffers of the I/O path. SharedBuffer carries every network read and write, serialised
// message and exported batch: filled once by its producer, then shared read-only through
// boost::intrusive_ptr<SharedBuffer> without copying. ArrayBuffer can grow at both ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/ref_counted.h"

namespace kova {

// The contents are size() bytes from data() on.
class Buffer {
 public:
  virtual ~Buffer() = default;

  // Room for n more bytes in front of the contents; returns the new first byte, or null when
  // this buffer cannot grow.
  virtual uint8_t* push(size_t n) = 0;
  // Room for n more bytes behind the contents; returns the first of them, or null when this
  // buffer cannot grow.
  virtual uint8_t* put(size_t n) = 0;

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 protected:
  Buffer() = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// A heap array with the contents somewhere inside it. push grows the front by exactly what is
// missing; put grows the back by at least doubling. Allocation failure throws std::bad_alloc
// and leaves the buffer unchanged.
class ArrayBuffer : public Buffer {
 public:
  // No array; the first push or put allocates one.
  ArrayBuffer() = default;
  // An array of `capacity` bytes with empty contents starting `front_room` bytes in
  // (front_room is clamped to capacity).
  explicit ArrayBuffer(size_t capacity, size_t front_room = 0);
  ~ArrayBuffer() override;

  uint8_t* push(size_t n) override;
  uint8_t* put(size_t n) override;

  size_t capacity() const { return capacity_; }
  size_t front_room() const { return static_cast<size_t>(data_ - storage_); }
  size_t back_room() const { return capacity_ - front_room() - size_; }

 private:
  uint8_t* storage_ = nullptr;
  size_t capacity_ = 0;
};

// A growable byte vector shared by intrusive count. data() is null whenever the buffer is empty.
// Capacity or length above the vector's maximum throws std::length_error, allocation failure
// std::bad_alloc; a failed reserve, resize or append leaves the buffer unchanged.
class SharedBuffer : public Buffer, public RefCounted<SharedBuffer, IRefCountable> {
 public:
  SharedBuffer() = default;
  // Copies `size` bytes (bytes may be null when size is 0).
  SharedBuffer(const uint8_t* bytes, size_t size);
  explicit SharedBuffer(const std::vector<uint8_t>& bytes);
  ~SharedBuffer() override;

  // Room for n bytes without reallocating; the contents are unchanged.
  void reserve(size_t n);
  // New bytes are zero; shrinking keeps the capacity.
  void resize(size_t n);
  // Length 0, capacity kept.
  void clear();
  // Exchanges the storage (not the reference counts).
  void swap(SharedBuffer& other);
  void swap(std::vector<uint8_t>& bytes);
  SharedBuffer& append(const uint8_t* bytes, size_t n);
  SharedBuffer& append(const void* bytes, size_t n);

  size_t capacity() const { return storage_.capacity(); }

  // Not supported: both return null and change nothing.
  uint8_t* push(size_t n) override;
  uint8_t* put(size_t n) override;

  // The last reference goes through LastReleased rather than a plain delete.
  using ReleaseHook = void;

 protected:
  // Called once the last reference is gone: deletes the buffer. A kind of buffer that is kept
  // for reuse takes itself back instead.
  virtual void LastReleased() const;

 private:
  friend class RefCounted<SharedBuffer, IRefCountable>;

  void sync();

  std::vector<uint8_t> storage_;
};

// An owned file descriptor, closed on destruction; -1 when none is held.
class auto_fd {
 public:
  auto_fd() = default;
  explicit auto_fd(int fd) : fd_(fd) {}
  auto_fd(auto_fd&& other) noexcept : fd_(other.release()) {}
  auto_fd& operator=(auto_fd&& other) noexcept;
  auto_fd(const auto_fd&) = delete;
  auto_fd& operator=(const auto_fd&) = delete;
  ~auto_fd() { close(); }

  int get() const { return fd_; }
  // Gives the descriptor up without closing it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the held descriptor: 0 when none was held or it closed cleanly, else close's errno.
  int close();

 private:
  int fd_ = -1;
};

}  // namespace kova
