#include "os_services/keep_awake.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "base/panic_barrier.h"
#include "base/signal_stack.h"
#include "platform/power/power.h"

namespace os_services {
namespace {

constexpr char kSendFailed[] = "sending on a closed channel";
constexpr char kReceiveFailed[] = "receiving on a closed channel";

struct Request {
  bool on = false;
  std::promise<base::Status> reply;
};

// Made once and never destroyed: the thread waits on it for the rest of the process.
class Channel {
 public:
  // Queues the request for the thread; false, and nothing queued, when no thread serves it.
  bool send(Request& request) {
    {
      std::lock_guard lock(mutex_);
      if (!running_) return false;
      queue_.push_back(std::move(request));
    }
    cv_.notify_one();
    return true;
  }
  // Blocks until a request is queued and takes it.
  Request receive() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return !queue_.empty(); });
    Request request = std::move(queue_.front());
    queue_.pop_front();
    return request;
  }
  void set_running(bool running) {
    std::lock_guard lock(mutex_);
    running_ = running;
  }

 private:
  std::mutex mutex_;  // guards queue_ and running_
  std::condition_variable cv_;
  std::deque<Request> queue_;
  bool running_ = false;
};

// The thread's own state: only it touches the inhibitor.
void apply(platform::power::Inhibitor& held, Request& request) {
  base::Status outcome;
  if (request.on && !held.held()) {
    auto taken = platform::power::inhibit("sleep:idle", "Ambrel", "Ambrel arbeitet", "block");
    if (taken) {
      held = std::move(*taken);
    } else {
      outcome = std::unexpected(taken.error());
    }
  } else if (!request.on) {
    held.close();  // the display may still blank: only sleep is held off
  }
  request.reply.set_value(std::move(outcome));
}

void serve(Channel& channel) {
  platform::power::Inhibitor held;
  for (;;) {
    Request request = channel.receive();
    // A request that throws is dropped unanswered; its caller gets the receive error.
    base::guard_os_callback("keep-awake", [&] { apply(held, request); });
  }
}

Channel* channel() {
  static Channel* made = [] {
    auto* c = new Channel;
    try {
      // Detached on purpose: it touches only the channel, which is never destroyed, and the
      // inhibitor it holds itself, which the kernel releases with the process.
      base::start_thread([c] { serve(*c); }).detach();
      c->set_running(true);
    } catch (const std::system_error&) {
      c->set_running(false);
    }
    return c;
  }();
  return made;
}

}  // namespace

base::Status code_set_keep_awake(bool enabled, bool allow_on_battery) {
  // Missing or failing UPower counts as mains power.
  const bool on = enabled && (allow_on_battery || !platform::power::on_battery());
  Channel* c = channel();
  Request request;
  request.on = on;
  auto answer = request.reply.get_future();
  if (!c->send(request)) return base::fail(kSendFailed);
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return base::fail(kReceiveFailed);
  }
}

}  // namespace os_services
