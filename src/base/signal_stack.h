#pragma once
// Threads with an alternate signal stack: a fatal-signal handler needs stack to run on, and a
// thread whose own stack overflowed has none left, so without one its crash goes unreported.
// The program starts every thread through start_thread / start_jthread (ThreadGroup and Beside
// do); the stack is freed when the thread ends.
//
// Thread-safety: ensure_signal_stack acts on the calling thread only.

#include <thread>
#include <utility>

namespace base {

// Gives the calling thread an alternate signal stack unless it already has one.
void ensure_signal_stack();

// std::thread / std::jthread whose body runs with an alternate signal stack.
template <class F>
[[nodiscard]] std::thread start_thread(F&& body) {
  return std::thread([body = std::forward<F>(body)]() mutable {
    ensure_signal_stack();
    body();
  });
}

template <class F>
[[nodiscard]] std::jthread start_jthread(F&& body) {
  return std::jthread([body = std::forward<F>(body)]() mutable {
    ensure_signal_stack();
    body();
  });
}

}  // namespace base
