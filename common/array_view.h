// A non-owning view of contiguous elements, passed by value: the argument of every write of
// bytes (cbyte_array_view) and of every read into a caller's buffer (array_view<uint8_t>).
// An empty view has a null data pointer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace kova {

template <class T>
class array_view {
 public:
  using element_type = T;
  using value_type = std::remove_cv_t<T>;
  using iterator = T*;

  array_view() noexcept = default;
  array_view(T* data, size_t size) noexcept : data_(size == 0 ? nullptr : data), size_(size) {}
  template <size_t N>
  array_view(T (&array)[N]) noexcept : data_(array), size_(N) {}

  // A view of a contiguous container with data() and size() (vectors, boost::array, buffers).
  template <class C,
            class = std::enable_if_t<!std::is_same<std::remove_cv_t<C>, array_view>::value &&
                                     std::is_convertible<decltype(std::declval<C&>().data()), T*>::value>,
            class = decltype(std::declval<C&>().size())>
  array_view(C& container) noexcept : array_view(container.data(), container.size()) {}

  // array_view<U> to array_view<const U>.
  template <class U, class = std::enable_if_t<!std::is_same<U, T>::value && std::is_convertible<U*, T*>::value>>
  array_view(const array_view<U>& other) noexcept : data_(other.data()), size_(other.size()) {}

  T* data() const noexcept { return data_; }
  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  T& operator[](size_t index) const { return data_[index]; }
  T* begin() const noexcept { return data_; }
  T* end() const noexcept { return data_ + size_; }

 private:
  T* data_ = nullptr;
  size_t size_ = 0;
};

using cbyte_array_view = array_view<const uint8_t>;

}  // namespace kova
