#pragma once
// Notifications with actions through the freedesktop notification service, without blocking
// the caller: one bus thread with a GMainContext of its own makes every call asynchronously
// and hears the service's ActionInvoked and NotificationClosed signals. Those signals are
// broadcast to every client, so the handlers get every id; telling ours apart is theirs.
//
// Thread-safety: post and close may be called from any thread. The reply and the signal
// handlers run on the bus thread, behind the panic barrier. The destructor stops and joins
// the thread; no handler runs afterwards.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace platform::notifications {

struct ActionNotification {
  std::string app_name;
  std::string title;
  std::string body;
  // Key and caption in turn, as the service takes them ("default" is a click on the body).
  std::vector<std::pair<std::string, std::string>> actions;
  bool sound = true;
};

class NotificationBus {
 public:
  using Reply = std::function<void(base::Result<std::uint32_t> id)>;
  using OnAction = std::function<void(std::uint32_t id, const std::string& action_key)>;
  using OnClosed = std::function<void(std::uint32_t id)>;

  // Starts the bus thread; the session bus is reached from there, so a missing bus shows
  // only in the replies.
  [[nodiscard]] static base::Result<std::unique_ptr<NotificationBus>> start(OnAction on_action, OnClosed on_closed);
  ~NotificationBus();
  NotificationBus(const NotificationBus&) = delete;
  NotificationBus& operator=(const NotificationBus&) = delete;

  // Sends Notify; `reply` gets the service's id or the failure text.
  void post(ActionNotification notification, Reply reply);
  // Asks the service to take the notification away; failures are of no use to anyone.
  void close(std::uint32_t id);

 private:
  NotificationBus() = default;
  struct Loop;
  std::unique_ptr<Loop> loop_;
};

}  // namespace platform::notifications
