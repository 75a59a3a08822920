// Marker wrappers that say at the declaration what a pointer promises: not_null (the caller
// guarantees it is not null; no run-time check) and owner (ownership passes to the callee).
// Both have the representation of the wrapped pointer or reference.
#pragma once

#include <cstddef>
#include <utility>

namespace kova {

template <class P>
class not_null {
 public:
  not_null(P pointer) : pointer_(std::move(pointer)) {}
  not_null(std::nullptr_t) = delete;

  const P& get() const { return pointer_; }
  operator const P&() const { return pointer_; }
  const P& operator->() const { return pointer_; }
  decltype(auto) operator*() const { return *pointer_; }

 private:
  P pointer_;
};

template <class P>
class owner {
 public:
  owner(P pointer) : pointer_(std::forward<P>(pointer)) {}

  P get() const { return pointer_; }
  operator P() const { return pointer_; }

 private:
  P pointer_;
};

}  // namespace kova
