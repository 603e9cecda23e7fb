#pragma once
// code_process::run_blocking: runs a command's blocking body on the runtime's blocking
// pool and hands its result back to the awaiting task. A body that throws, or that is
// dropped at shutdown before it ran, yields the text
// "Der Vorgang konnte nicht ausgeführt werden: {reason}".
//
// Thread-safety: call from a task on the runtime; the body runs on another thread and
// must take the locks of whatever state it touches.

#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/panic_barrier.h"
#include "base/result.h"
#include "framework/ipc.h"
#include "framework/runtime.h"
#include "framework/task.h"

namespace framework {

namespace internal {

// Delivers a result to the waiting coroutine exactly once; destroyed undelivered (the
// job was dropped) it delivers the cancellation text.
template <class T, class Handler>
class Delivery {
 public:
  explicit Delivery(Handler h) : handler_(std::move(h)) {}
  Delivery(Delivery&& other) noexcept : handler_(std::move(other.handler_)), live_(std::exchange(other.live_, false)) {}
  Delivery(const Delivery&) = delete;
  ~Delivery() {
    if (live_) deliver(std::unexpected(framework::task_cancelled_text()));
  }
  void deliver(base::Result<T> r) {
    live_ = false;
    auto ex = boost::asio::get_associated_executor(handler_);
    boost::asio::post(ex, [h = std::move(handler_), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
  }

 private:
  Handler handler_;
  bool live_ = true;
};

}  // namespace internal

// g++ 12 destroys a temporary with a non-trivial destructor that lives across a co_await
// twice. Bind the body to a named local first, never pass a capturing lambda in place:
//   auto body = [path = std::move(path)]() -> base::Result<X> { ... };
//   auto result = co_await code_process::run_blocking<X>(std::move(body));
template <class T, class Body>
framework::Awaitable<base::Result<T>> run_blocking(Body body) {
  auto init = [](auto handler, Body work) {
    using H = decltype(handler);
    internal::Delivery<T, H> delivery(std::move(handler));
    auto job = [body = std::move(work), delivery = std::move(delivery)]() mutable {
      base::Result<T> result = std::unexpected(framework::task_cancelled_text());
      try {
        result = body();
      } catch (...) {
        result = std::unexpected(framework::task_panicked_text(base::panic_message(std::current_exception())));
      }
      delivery.deliver(std::move(result));
    };
    framework::runtime().blocking().submit(std::move(job));
  };
  return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(base::Result<T>)>(
      std::move(init), boost::asio::use_awaitable, std::move(body));
}

}  // namespace framework
