#include "os_services/keep_awake.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "base/panic_barrier.h"
#include "platform/power/power.h"

namespace keep_awake {
namespace {

constexpr char kSendFailed[] = "sending on a closed channel";
constexpr char kReceiveFailed[] = "receiving on a closed channel";

struct Request {
  bool on = false;
  std::promise<base::Status> reply;
};

// Made once and never destroyed: the thread waits on it for the rest of the process.
struct Channel {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Request> queue;
  bool running = false;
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
    Request request;
    {
      std::unique_lock lock(channel.mutex);
      channel.cv.wait(lock, [&] { return !channel.queue.empty(); });
      request = std::move(channel.queue.front());
      channel.queue.pop_front();
    }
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
      std::thread([c] { serve(*c); }).detach();
      c->running = true;
    } catch (const std::system_error&) {
      c->running = false;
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
  {
    std::lock_guard lock(c->mutex);
    if (!c->running) return base::fail(kSendFailed);
    c->queue.push_back(std::move(request));
  }
  c->cv.notify_one();
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return base::fail(kReceiveFailed);
  }
}

}  // namespace keep_awake
