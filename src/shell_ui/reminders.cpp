/*
 * Keeps the list of upcoming reminders and fires those that have come due. read_reminders turns
 * JSON into the list, reminders_sync puts it into the shared schedule in place of the old one, and
 * tick, called by the timer that start sets up, picks out what is due. Both work under the
 * schedule's lock. A set of fired keys, kept across syncs, stops the next pass from firing an
 * occurrence again. The schedule has to be in the app's state, or a sync fails and a pass does
 * nothing.
 */
#include "shell_ui/reminders.h"

#include <chrono>
#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/json_arguments.h"
#include "framework/app.h"
#include "framework/timers.h"
#include "shell_ui/clickable_notifications.h"

namespace shell_ui {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr std::string_view kNotReady = "Der Erinnerungs-Wecker ist noch nicht bereit.";
constexpr std::string_view kDamaged = "Der Erinnerungs-Wecker ist beschädigt.";

std::string fired_key(const std::string& id, std::int64_t at) { return id + "@" + std::to_string(at); }

base::Result<const Json*> field(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return base::fail(base::missing_field(key));
  return &*it;
}

base::Result<ReminderOccurrence> read_occurrence(const Json& v) {
  if (!v.is_object()) return base::fail(base::invalid_type(v, "struct ReminderOccurrence"));
  ReminderOccurrence o;
  ASSIGN_OR_RETURN(auto at, field(v, "at"));
  ASSIGN_OR_RETURN(o.at, base::to_i64(*at));
  ASSIGN_OR_RETURN(auto body, field(v, "body"));
  ASSIGN_OR_RETURN(o.body, base::to_string(*body));
  return o;
}

base::Result<ScheduledReminder> read_reminder(const Json& v) {
  if (!v.is_object()) return base::fail(base::invalid_type(v, "struct ScheduledReminder"));
  ScheduledReminder r;
  ASSIGN_OR_RETURN(auto id, field(v, "id"));
  ASSIGN_OR_RETURN(r.id, base::to_string(*id));
  ASSIGN_OR_RETURN(auto title, field(v, "title"));
  ASSIGN_OR_RETURN(r.title, base::to_string(*title));
  ASSIGN_OR_RETURN(auto occurrences, field(v, "occurrences"));
  if (!occurrences->is_array()) return base::fail(base::invalid_type(*occurrences, "a sequence"));
  for (const auto& o : *occurrences) {
    ASSIGN_OR_RETURN(auto occurrence, read_occurrence(o));
    r.occurrences.push_back(std::move(occurrence));
  }
  if (auto t = v.find("target"); t != v.end() && !t->is_null())
    r.target_json = t->dump(-1, ' ', false, Json::error_handler_t::replace);
  return r;
}

// A copy of everything one delivery needs, since a sync may replace the list once the lock is
// released.
struct Due {
  std::string id, title, body;
  std::int64_t at;
  std::optional<std::string> target_json;
};

std::int64_t now_ms() {
  const auto since = base::clock().system_now().time_since_epoch();
  // A system clock set before 1970 gives a negative time, which counts as 0.
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

void fire(framework::App& app, const Due& due) {
  if (due.target_json) {
    shell_ui::deliver(app, due.title, due.body, *due.target_json, std::string(shell_ui::kDefaultActionLabel), true,
                      [](bool) {});
  } else {
    shell_ui::show_plain(app, due.title, due.body, [](std::optional<std::string> failure) {
      if (failure) std::fprintf(stderr, "Erinnerung konnte nicht zugestellt werden: %s\n", failure->c_str());
    });
  }
  // Sent without looking at the notification's outcome; the failure of a plain one is only logged.
  app.emit("reminder-fired", Json{{"id", due.id}, {"at", due.at}}.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace

base::Result<std::vector<ScheduledReminder>> read_reminders(const Json& value) {
  if (!value.is_array()) return base::fail(base::invalid_type(value, "a sequence"));
  std::vector<ScheduledReminder> out;
  for (const auto& v : value) {
    ASSIGN_OR_RETURN(auto r, read_reminder(v));
    out.push_back(std::move(r));
  }
  return out;
}

base::Status reminders_sync(framework::App& app, std::vector<ScheduledReminder> list) {
  auto* schedule = app.state<ReminderSchedule>();
  if (!schedule) return base::fail(std::string(kNotReady));
  // Cut before the keys are collected, so reminders past the limit lose their fired marks too.
  if (list.size() > kMaxReminders) list.resize(kMaxReminders);
  return schedule->with_state([&](ReminderSchedule::ScheduleState& s) -> base::Status {
    if (s.damaged) return base::fail(std::string(kDamaged));
    std::set<std::string> present;
    for (const auto& r : list)
      for (const auto& o : r.occurrences) present.insert(fired_key(r.id, o.at));
    // Dropping the keys that the new list lacks keeps the set from growing for ever. An occurrence
    // left out of one sync and sent again later counts as new, and fires again if its time has
    // passed.
    std::erase_if(s.fired, [&](const std::string& key) { return !present.contains(key); });
    s.reminders = std::move(list);
    return {};
  });
}

void tick(framework::App& app) {
  const auto now = now_ms();
  auto* schedule = app.state<ReminderSchedule>();
  if (!schedule) return;
  auto due = schedule->with_state([&](ReminderSchedule::ScheduleState& s) {
    std::vector<Due> out;
    if (s.damaged) return out;
    for (const auto& r : s.reminders) {
      for (const auto& o : r.occurrences) {
        // Relies on ascending times: with 100, 300, 200 and now at 250, only 100 fires, and 200
        // waits until 300 is due.
        if (o.at > now) break;
        // The key goes in under the lock and before delivery, so an overlapping pass finds it
        // taken. A delivery that fails is not tried again.
        if (s.fired.insert(fired_key(r.id, o.at)).second) out.push_back({r.id, r.title, o.body, o.at, r.target_json});
      }
    }
    return out;
  });
  // Notifications and events only after the lock is let go.
  for (const auto& d : due) fire(app, d);
}

void start(framework::App& app) {
  // Firing may wait on the session bus: the passes run on the blocking pool.
  auto ticker = std::make_shared<framework::Timer>(framework::timers().every(
      15s, 15s, "reminder-ticker", [&app] { tick(app); }, framework::TimerRuns::OnBlockingPool));
  // The handler shares ownership of the timer, which keeps it alive after this function returns.
  // The timer's callback holds app by reference, so app must outlive it.
  app.on_run_event([ticker](framework::RunEvent& event) {
    if (event.kind == framework::RunEventKind::Exit) ticker->cancel();
  });
}

}  // namespace shell_ui
