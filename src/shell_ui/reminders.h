#pragma once
// Reminders: the front end hands over every upcoming occurrence; a ticker fires each one once
// when its time has come (a desktop notification, clickable when the reminder has a target,
// and "reminder-fired" to every window), even while the page is busy or hidden. An
// occurrence counts as fired by "{id}@{at}" for as long as a sync keeps sending it.
//
// Thread-safety: the schedule guards its own data; the commands run on the main thread, the
// passes on the ticker, a timer on the runtime's blocking pool, which `start` sets and the
// application's exit cancels.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/guarded.h"
#include "base/result.h"

namespace framework {
class App;
}

namespace shell_ui {

inline constexpr std::size_t kMaxReminders = 500;

struct ReminderOccurrence {
  std::int64_t at = 0;  // ms since the Unix epoch
  std::string body;
};

struct ScheduledReminder {
  std::string id;
  std::string title;
  std::vector<ReminderOccurrence> occurrences;  // expected in ascending order of `at`
  std::optional<std::string> target_json;       // absent or null: a plain notification
};

class ReminderSchedule {
 public:
  struct ScheduleState {
    std::vector<ScheduledReminder> reminders;
    std::set<std::string> fired;
    // Set when a holder of the lock failed midway; the schedule is then neither read nor changed.
    bool damaged = false;
  };

  // fn(state) under the lock; an exception out of fn leaves the schedule damaged.
  template <class F>
  decltype(auto) with_state(F&& fn) {
    return state_.with_lock([&](ScheduleState& s) -> decltype(auto) {
      try {
        return std::forward<F>(fn)(s);
      } catch (...) {
        s.damaged = true;
        throw;
      }
    });
  }

 private:
  base::Guarded<ScheduleState> state_;
};

// The strict reading of the `reminders` argument; the message names what is wrong.
[[nodiscard]] base::Result<std::vector<ScheduledReminder>> read_reminders(const nlohmann::json& value);

[[nodiscard]] base::Status reminders_sync(framework::App& app, std::vector<ScheduledReminder> list);

// One firing pass at base::clock()'s time.
void tick(framework::App& app);

// The ticker: a pass every 15 s, the first 15 s after the start.
void start(framework::App& app);

}  // namespace shell_ui
