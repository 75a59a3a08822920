/*
 * Stores two process-wide hooks behind one mutex. Setters replace a hook and getters return a
 * copy, so a caller runs its copy after the lock is released, and replacing the hook meanwhile
 * does not disturb that call.
 */
#include "wft/detail/facade_hooks.h"

#include <mutex>

namespace kova {
namespace wft {
namespace detail {
namespace {

std::mutex& HookMutex() {
  static std::mutex* mutex = new std::mutex;  // never destroyed: usable during static destruction
  return *mutex;
}

CreateTracerHook& CreateHook() {
  // Created on first use and never freed, like the mutex, so static destructors can still read it.
  static CreateTracerHook* hook = new CreateTracerHook;
  return *hook;
}

RetryTimerFactoryHook& TimerHook() {
  static RetryTimerFactoryHook* hook = new RetryTimerFactoryHook;
  return *hook;
}

}  // namespace

void SetCreateTracerHook(CreateTracerHook hook) {
  std::lock_guard<std::mutex> lock(HookMutex());
  CreateHook() = std::move(hook);
}

CreateTracerHook GetCreateTracerHook() {
  std::lock_guard<std::mutex> lock(HookMutex());
  return CreateHook();
}

void SetRetryTimerFactoryHook(RetryTimerFactoryHook hook) {
  std::lock_guard<std::mutex> lock(HookMutex());
  TimerHook() = std::move(hook);
}

RetryTimerFactoryHook GetRetryTimerFactoryHook() {
  std::lock_guard<std::mutex> lock(HookMutex());
  return TimerHook();
}

}  // namespace detail
}  // namespace wft
}  // namespace kova
