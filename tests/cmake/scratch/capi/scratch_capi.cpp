/*
 * Wraps the C++ counter in C functions by passing a heap object as an untyped handle, which each
 * call casts back.
 */
#include "capi/scratch_capi.h"

#include "capi/scratch_counter.h"

namespace scratch {
void Counter::Add(int n) { value_ += n; }
}  // namespace scratch

ScratchCounterHandle ScratchCounterSetup(void) { return new scratch::Counter; }
int ScratchCounterAdd(ScratchCounterHandle handle, int n) {
  auto* counter = static_cast<scratch::Counter*>(handle);
  counter->Add(n);
  return counter->value();
}
// The cast is needed because deleting through a void pointer would not run the destructor.
void ScratchCounterDestroy(ScratchCounterHandle handle) { delete static_cast<scratch::Counter*>(handle); }
