#pragma once
// One piece of work on a thread of its own while the caller goes on: get() joins it and hands
// over the answer. Where no thread could start, or the work ended in a panic there, get() does
// the work on the caller's thread, so the answer never depends on whether the thread ran. The
// destructor joins, so the work never outlives what it refers to.
//
// Thread-safety: one owner; get() and the destructor from the owning thread only.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "base/panic_barrier.h"
#include "base/signal_stack.h"

namespace base {

template <class T>
class Beside {
 public:
  Beside(std::string_view label, std::function<T()> work) : work_(std::move(work)) {
    try {
      thread_ = start_jthread(
          [this, label = std::string(label)] { guard_os_callback(label, [&] { answer_.emplace(work_()); }); });
    } catch (const std::system_error&) {
      // No thread: get() does the work.
    }
  }
  Beside(const Beside&) = delete;
  Beside& operator=(const Beside&) = delete;

  [[nodiscard]] T& get() {
    if (thread_.joinable()) thread_.join();
    if (!answer_) answer_.emplace(work_());
    return *answer_;
  }

 private:
  std::function<T()> work_;
  std::optional<T> answer_;  // written by the thread, read after the join
  std::jthread thread_;      // last: joined before the rest goes
};

}  // namespace base
