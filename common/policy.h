// Policy arguments of the queue, resolver and UUID generator templates.
#pragma once

namespace kova {
namespace policy {
namespace threading {
// The template's operations run under its own mutex.
struct Locked {};
// No locking: one thread uses the object.
struct Lockless {};
}  // namespace threading

namespace caching {
// What a resolver keeps of its answers.
enum Policy {
  DO_NOT_STORE = 0,  // answers are handed out and forgotten
  STORE_ALL = 2,     // every answer stays; the last one given for a key is its current value
};
}  // namespace caching
}  // namespace policy
}  // namespace kova
