/*
 * Manages byte storage that can grow, and ownership of a file descriptor. ArrayBuffer moves its
 * contents to a larger array when the side being extended lacks room. SharedBuffer leaves storage
 * to a vector, so each change must end in sync(), or the base class's data_ and size_ go stale.
 */
#include "common/buffer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace kova {

// ---- ArrayBuffer ----

ArrayBuffer::ArrayBuffer(size_t capacity, size_t front_room) {
  if (capacity == 0) return;
  storage_ = new uint8_t[capacity];
  capacity_ = capacity;
  data_ = storage_ + std::min(front_room, capacity);
}

ArrayBuffer::~ArrayBuffer() { delete[] storage_; }

uint8_t* ArrayBuffer::push(size_t n) {
  const size_t front = front_room();
  if (front < n) {
    const size_t missing = n - front;
    // Allocated before any member changes, so a throw leaves the buffer intact. With capacity 8,
    // front room 2 and n = 5, the array grows to 11 and the contents move to offset 5.
    uint8_t* array = new uint8_t[capacity_ + missing];
    if (size_ != 0) std::memcpy(array + n, data_, size_);
    delete[] storage_;
    storage_ = array;
    capacity_ += missing;
    data_ = array + n;
  }
  data_ -= n;
  size_ += n;
  return data_;
}

uint8_t* ArrayBuffer::put(size_t n) {
  const size_t back = back_room();
  if (back < n) {
    const size_t front = front_room();
    // With capacity 8 and back room 2, n = 5 gives 8 + max(3, 8) = 16, and n = 20 gives 8 + 18 =
    // 26. The front room is kept.
    const size_t grown = capacity_ + std::max(n - back, capacity_);
    uint8_t* array = new uint8_t[grown];
    if (size_ != 0) std::memcpy(array + front, data_, size_);
    delete[] storage_;
    storage_ = array;
    capacity_ = grown;
    data_ = array + front;
  }
  uint8_t* end = data_ + size_;
  size_ += n;
  return end;
}

// ---- SharedBuffer ----

SharedBuffer::SharedBuffer(const uint8_t* bytes, size_t size) {
  if (size != 0) storage_.assign(bytes, bytes + size);
  sync();
}

SharedBuffer::SharedBuffer(const std::vector<uint8_t>& bytes) : storage_(bytes) { sync(); }

SharedBuffer::~SharedBuffer() = default;

void SharedBuffer::LastReleased() const { delete this; }

void SharedBuffer::reserve(size_t n) {
  storage_.reserve(n);
  sync();
}

void SharedBuffer::resize(size_t n) {
  storage_.resize(n);
  sync();
}

void SharedBuffer::clear() {
  storage_.clear();
  sync();
}

void SharedBuffer::swap(SharedBuffer& other) {
  storage_.swap(other.storage_);
  sync();
  other.sync();
}

void SharedBuffer::swap(std::vector<uint8_t>& bytes) {
  storage_.swap(bytes);
  sync();
}

SharedBuffer& SharedBuffer::append(const uint8_t* bytes, size_t n) {
  if (n != 0) storage_.insert(storage_.end(), bytes, bytes + n);
  sync();
  return *this;
}

SharedBuffer& SharedBuffer::append(const void* bytes, size_t n) {
  return append(static_cast<const uint8_t*>(bytes), n);
}

uint8_t* SharedBuffer::push(size_t) { return nullptr; }

uint8_t* SharedBuffer::put(size_t) { return nullptr; }

// The vector's data() need not be null when it is empty; the buffer's is.
void SharedBuffer::sync() {
  size_ = storage_.size();
  data_ = size_ == 0 ? nullptr : storage_.data();
}

// ---- auto_fd ----

auto_fd& auto_fd::operator=(auto_fd&& other) noexcept {
  // Without this test, self-assignment would close the descriptor it is meant to keep.
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

int auto_fd::close() {
  if (fd_ < 0) return 0;
  const int fd = fd_;
  // Cleared before closing, so even a failed close is not repeated on a number the system may have
  // reused.
  fd_ = -1;
  return ::close(fd) < 0 ? errno : 0;
}

}  // namespace kova
