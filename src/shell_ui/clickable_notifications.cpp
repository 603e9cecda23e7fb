/*
 * Posts desktop notifications over a bus connection and turns a later click back into an event for
 * the front end. A target is stored under the id the service returns, and the action signal with
 * that id takes it out again and moves on to on_click on the main thread. Both ways of posting go
 * through center(), which creates the connection on first use and drops it at exit.
 */
#include "shell_ui/clickable_notifications.h"

#include <memory>

#include <nlohmann/json.hpp>

#include "base/guarded.h"
#include "base/log.h"
#include "base/panic_barrier.h"
#include "base/trim.h"
#include "framework/app.h"
#include "platform/notifications/notification_bus.h"
#include "shell_ui/internal/notification_targets.h"
#include "shell_ui/main_window.h"

namespace shell_ui {
namespace {

namespace pn = platform::notifications;

constexpr std::string_view kAppName = "Ambrel";

using internal::Targets;

}  // namespace

// Owns the bus connection and the targets its callbacks use. start() must have succeeded before
// post(), which uses bus_ unchecked; center() keeps that rule by storing only a started object.
class Center {
 public:
  explicit Center(framework::App& app) : app_(app) {}

  base::Status start() {
    // Both callbacks hold a bare `this`, so the bus must stop before this object's members go. The
    // second one forgets the target of a notification that was closed without a click.
    ASSIGN_OR_RETURN(bus_, pn::NotificationBus::start(
                               [this](std::uint32_t id, const std::string& key) { on_action(id, key); },
                               [this](std::uint32_t id) { targets_.with_lock([&](Targets& t) { t.take(id); }); }));
    return {};
  }
  // Joins the bus thread before the targets go.
  ~Center() { bus_.reset(); }

  void post(pn::ActionNotification n, std::optional<std::string> target,
            std::function<void(base::Result<std::uint32_t>)> done) {
    bus_->post(std::move(n),
               [this, target = std::move(target), done = std::move(done)](base::Result<std::uint32_t> id) {
                 // The target can be stored only now, since the id is the service's answer.
                 // Without a target nothing is stored, so a later signal for that id is ignored.
                 if (id && target) targets_.with_lock([&](Targets& t) { t.add(*id, *target); });
                 done(std::move(id));
               });
  }

 private:
  // Bus thread: the same signal reaches every client of the service.
  void on_action(std::uint32_t id, const std::string& key) {
    if (key != "default" && key != "open") return;
    // Taking removes the entry, so a second signal for the same id ends at the next line, as does
    // one for another program's notification. The lock is released before the bus is called.
    auto target = targets_.with_lock([&](Targets& t) { return t.take(id); });
    if (!target) return;
    bus_->close(id);
    // With exceptions off, text that is not JSON yields a discarded value. The notification is
    // closed by then, but no event is sent and no window comes forward.
    auto parsed = nlohmann::json::parse(*target, nullptr, false);
    if (parsed.is_discarded()) return;
    (void)app_.post_main([app = &app_, parsed = std::move(parsed)] { on_click(*app, parsed); });
  }

  framework::App& app_;
  base::Guarded<Targets> targets_;
  std::unique_ptr<pn::NotificationBus> bus_;
};

namespace {

// The cell stays locked while the connection starts, so simultaneous first callers get one centre
// between them. If the start fails the cell stays empty, and the next notification tries again.
base::Result<std::shared_ptr<Center>> center(framework::App& app) {
  auto* owned = app.state<NotificationCenter>();
  if (!owned) return base::fail("no notification centre");
  bool made = false;
  auto got = owned->cell.with_lock([&](std::shared_ptr<Center>& c) -> base::Result<std::shared_ptr<Center>> {
    if (c) return c;
    auto fresh = std::make_shared<Center>(app);
    TRY(fresh->start());
    c = fresh;
    made = true;
    return c;
  });
  if (got && made) {
    // The bus thread must not outlive the application it reports to.
    app.on_run_event([owned](framework::RunEvent& event) {
      if (event.kind != framework::RunEventKind::Exit) return;
      // Moved out under the lock but released after it, so that a join of the bus thread does not
      // happen with the cell locked.
      auto last = owned->cell.with_lock([](std::shared_ptr<Center>& c) { return std::exchange(c, nullptr); });
    });
  }
  return got;
}

}  // namespace

void notify_clickable(framework::App& app, std::string title, std::string body, const nlohmann::json& target,
                      const std::optional<std::string>& action_label, std::optional<bool> sound, Delivered done) {
  std::string label(kDefaultActionLabel);
  // Trimming only decides whether the label is blank: "  " gives the default, while " Go " is used
  // with its spaces.
  if (action_label && !base::trim_ascii_space(*action_label).empty()) label = *action_label;
  deliver(app, std::move(title), std::move(body), target.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
          std::move(label), sound.value_or(true), std::move(done));
}

void deliver(framework::App& app, std::string title, std::string body, std::string target_json,
             std::string action_label, bool sound, Delivered done) {
  auto c = center(app);
  if (!c) {
    base::log("notification", c.error());
    return done(false);
  }
  // "default" is the desktop convention for a click on the body and "open" is the button;
  // on_action accepts exactly these two keys.
  pn::ActionNotification n{std::string(kAppName),
                           std::move(title),
                           std::move(body),
                           {{"default", action_label}, {"open", action_label}},
                           sound};
  (*c)->post(std::move(n), std::move(target_json), [done = std::move(done)](base::Result<std::uint32_t> id) {
    if (!id) base::log("notification", id.error());
    done(id.has_value());
  });
}

// Unlike deliver, hands the failure text to the caller instead of logging it.
void show_plain(framework::App& app, std::string title, std::string body,
                std::function<void(std::optional<std::string> failure)> done) {
  auto c = center(app);
  if (!c) return done(c.error());
  pn::ActionNotification n{std::string(kAppName), std::move(title), std::move(body), {}, true};
  (*c)->post(std::move(n), std::nullopt, [done = std::move(done)](base::Result<std::uint32_t> id) {
    done(id ? std::nullopt : std::optional<std::string>(id.error()));
  });
}

void on_click(framework::App& app, const nlohmann::json& target) {
  base::guard_os_callback("notification-click", [&] {
    app.emit("desktop-notification-clicked", target.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    focus_main_window(app);
  });
}

}  // namespace shell_ui
