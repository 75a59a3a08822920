// Callbacks bound to a member function of an object held by boost::shared_ptr that do nothing
// once the object is gone, for timers and dispatchers that may outlive their owner. While a call
// runs the target is kept alive; when the call held the last reference the target dies on the
// calling thread after the call.
#pragma once

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

namespace kova {

template <class T>
class WeakCallback0 {
 public:
  WeakCallback0(void (T::*member)(), const boost::weak_ptr<T>& target) : target_(target) {
    T* raw = target.lock().get();
    if (member) function_ = [member, raw] { (raw->*member)(); };
  }

  // Nothing when the target is gone; an empty member throws boost::bad_function_call.
  void operator()() const {
    boost::shared_ptr<T> alive = target_.lock();
    if (!alive) return;
    function_();
  }

 private:
  boost::weak_ptr<T> target_;
  boost::function<void()> function_;
};

template <class T, class A>
class WeakCallback1 {
 public:
  WeakCallback1(void (T::*member)(A), const boost::weak_ptr<T>& target) : target_(target) {
    T* raw = target.lock().get();
    if (member) function_ = [member, raw](A argument) { (raw->*member)(static_cast<A>(argument)); };
  }

  void operator()(A argument) const {
    boost::shared_ptr<T> alive = target_.lock();
    if (!alive) return;
    function_(static_cast<A>(argument));
  }

 private:
  boost::weak_ptr<T> target_;
  boost::function<void(A)> function_;
};

}  // namespace kova
