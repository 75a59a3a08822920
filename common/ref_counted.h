// Intrusive reference counting behind the system's boost::intrusive_ptr objects (buffers,
// certificates, keys, security contexts, RPC calls, metric values). A new object has count 0;
// the first intrusive_ptr that takes it owns it, and the last release deletes it (or, for a T
// that declares a release hook, hands it to T::LastReleased, which may keep it for reuse).
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>

namespace kova {

class IRefCountable {
 public:
  virtual ~IRefCountable() = default;
  virtual void AddRef() const = 0;
  virtual void Release() const = 0;
};

namespace detail {
template <class T, class = void>
struct HasReleaseHook : std::false_type {};
template <class T>
struct HasReleaseHook<T, std::void_t<typename T::ReleaseHook>> : std::true_type {};
}  // namespace detail

// T is the final class deriving from RefCounted<T, I>; I is IRefCountable or an interface derived
// from it. Copies and drops of references are safe from any thread; the last Release deletes the
// object as a T through its virtual destructor.
template <class T, class I = IRefCountable>
class RefCounted : public I {
 public:
  void AddRef() const override { ref_count_.fetch_add(1, std::memory_order_relaxed); }
  void Release() const override { ReleaseRef(); }

 protected:
  RefCounted() = default;
  ~RefCounted() override = default;

 private:
  template <class U, class J>
  friend void intrusive_ptr_add_ref(const RefCounted<U, J>* object);
  template <class U, class J>
  friend void intrusive_ptr_release(const RefCounted<U, J>* object);

  void ReleaseRef() const {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer does not model stand-alone fences; an acq_rel decrement orders the same.
    if (ref_count_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      Destroy();
    }
#else
    if (ref_count_.fetch_sub(1, std::memory_order_release) == 1) {
      // Every holder's last access happens before the deletion.
      std::atomic_thread_fence(std::memory_order_acquire);
      Destroy();
    }
#endif
  }

  // A T with a public `using ReleaseHook = void;` befriends RefCounted and defines
  // `void LastReleased() const`, which owns the object from then on.
  void Destroy() const {
    if constexpr (detail::HasReleaseHook<T>::value) {
      static_cast<const T*>(this)->LastReleased();
    } else {
      delete static_cast<const T*>(this);
    }
  }

  mutable std::atomic<uint32_t> ref_count_{0};
};

// Found by boost::intrusive_ptr through argument-dependent lookup; no virtual call.
template <class T, class I>
void intrusive_ptr_add_ref(const RefCounted<T, I>* object) {
  object->ref_count_.fetch_add(1, std::memory_order_relaxed);
}

template <class T, class I>
void intrusive_ptr_release(const RefCounted<T, I>* object) {
  object->ReleaseRef();
}

}  // namespace kova
