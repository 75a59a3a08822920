// The C++ API under the C interface.
#pragma once

namespace scratch {
class Counter {
 public:
  void Add(int n);
  int value() const { return value_; }

 private:
  int value_ = 0;
};
}  // namespace scratch
