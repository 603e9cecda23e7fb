#pragma once
// A value and the lock that guards it, reached only through with_lock, so no caller can touch
// the value without holding the lock.
//
// Thread-safety: with_lock is safe from any thread; a reference to the value must not leave fn.

#include <mutex>
#include <utility>

namespace base {

template <class T>
class Guarded {
 public:
  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // fn(value) under the lock; its result.
  template <class F>
  decltype(auto) with_lock(F&& fn) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(fn)(value_);
  }

 private:
  std::mutex mutex_;  // guards value_
  T value_;
};

}  // namespace base
