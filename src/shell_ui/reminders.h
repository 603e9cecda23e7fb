#pragma once
// Scheduled reminders.
//
// Thread-safety: guards its own data.

#include <mutex>

namespace reminders {

struct ReminderSchedule {
  std::mutex mutex;
};

}  // namespace reminders
