#pragma once
// A call that must run on the main thread and answers through a callback there, waited for
// from a worker of the blocking pool (never from the main thread itself).
//
// Thread-safety: call from a blocking-pool thread.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "base/panic_barrier.h"
#include "base/result.h"
#include "framework/app.h"

namespace framework {

// Starts `start` on the main thread and waits at most `wait` for its answer; `no_answer` is
// the error when none came. `label` names the call in the panic line.
template <class T>
base::Result<T> call_on_main(App& app, std::string_view label, std::chrono::milliseconds wait,
                             std::string_view no_answer, std::function<void(std::function<void(T)>)> start) {
  auto slot = std::make_shared<std::promise<T>>();
  auto answer = slot->get_future();
  auto posted = app.post_main([slot, label = std::string(label), start = std::move(start)]() mutable {
    base::guard_os_callback(label, [&] {
      start([slot](T value) {
        try {
          slot->set_value(std::move(value));
        } catch (const std::future_error&) {}
      });
    });
  });
  if (!posted) return std::unexpected(posted.error());
  slot.reset();
  if (answer.wait_for(wait) != std::future_status::ready) return base::fail(std::string(no_answer));
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return base::fail(std::string(no_answer));
  }
}

}  // namespace framework
