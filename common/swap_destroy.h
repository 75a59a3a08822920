// Clears a member whose destruction may reach back into its owner (a callback with bound
// arguments, a queue of them): the member is already empty when its old contents die.
#pragma once

#include <utility>

namespace kova {

// Leaves `object` default-constructed and destroys its former contents. An exception from that
// destruction ends the process.
template <class T>
void swap_destroy(T& object) noexcept {
  T old;
  using std::swap;
  swap(object, old);
}

}  // namespace kova
