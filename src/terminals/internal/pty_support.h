#pragma once
// What the threads of terminal tabs and dev servers share: a bounded channel between one
// producer and one consumer, and the event sink the threads emit through, which the exit path
// detaches so no late thread reaches an application that is gone.
//
// Thread-safety: both types are safe from any thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace terminals {

template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity) {}

  enum class Offer { Accepted, Full, Closed };

  // Blocks while full; false once the receiver is gone.
  bool send(T value) {
    std::unique_lock lock(mutex_);
    space_.wait(lock, [&] { return receiver_closed_ || queue_.size() < capacity_; });
    if (receiver_closed_) return false;
    queue_.push_back(std::move(value));
    ready_.notify_one();
    return true;
  }
  Offer try_send(T value) {
    std::lock_guard lock(mutex_);
    if (receiver_closed_) return Offer::Closed;
    if (queue_.size() >= capacity_) return Offer::Full;
    queue_.push_back(std::move(value));
    ready_.notify_one();
    return Offer::Accepted;
  }
  // The next value; nothing once the sender closed and the queue is empty.
  std::optional<T> recv() { return recv_until(std::chrono::steady_clock::time_point::max()); }
  // Also nothing at the deadline; closed() tells the two apart.
  std::optional<T> recv_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    auto ready = [&] { return sender_closed_ || !queue_.empty(); };
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      ready_.wait(lock, ready);
    } else if (!ready_.wait_until(lock, deadline, ready)) {
      return std::nullopt;
    }
    if (queue_.empty()) return std::nullopt;
    T value = std::move(queue_.front());
    queue_.pop_front();
    space_.notify_one();
    return value;
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return sender_closed_ && queue_.empty();
  }
  void close_sender() {
    std::lock_guard lock(mutex_);
    sender_closed_ = true;
    ready_.notify_all();
  }
  void close_receiver() {
    std::lock_guard lock(mutex_);
    receiver_closed_ = true;
    queue_.clear();
    space_.notify_all();
  }

 private:
  mutable std::mutex mutex_;  // guards the queue and both closed flags
  std::condition_variable ready_, space_;
  std::deque<T> queue_;
  std::size_t capacity_;
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
};

// Events from the tab and server threads; dropped while nothing is bound.
class EventSink {
 public:
  using Emit = std::function<void(std::string_view event, std::string payload_json)>;
  void bind(Emit emit) {
    std::lock_guard lock(mutex_);
    emit_ = std::move(emit);
  }
  void emit(std::string_view event, std::string payload_json) const {
    std::lock_guard lock(mutex_);
    if (emit_) emit_(event, std::move(payload_json));
  }

 private:
  mutable std::mutex mutex_;  // guards emit_, held while it runs
  Emit emit_;
};

}  // namespace terminals
