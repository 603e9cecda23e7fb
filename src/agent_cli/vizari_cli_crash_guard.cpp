// Crash accounting per conversation key.
#include "agent_cli/internal/vizari_cli_crash_guard.h"

#include <algorithm>

namespace agent_cli {

namespace {

// Both uses treat a gap of exactly 600 s as outside the series.
constexpr std::chrono::seconds kSeriesWindow{600};

}  // namespace

Admission CrashGuard::admit(const std::string& key, Instant now) {
  auto it = records_.find(key);
  if (it == records_.end()) return {};
  // Tested before the age of the crashes, so a pause outlasts the series window.
  if (it->second.paused) {
    // One admission lifts the pause, so the user's retry gets a fresh start.
    records_.erase(it);
    return {Admission::Kind::Paused, {}};
  }
  if (std::chrono::duration_cast<std::chrono::seconds>(now - it->second.last_crash).count() > 599) {
    records_.erase(it);
    return {};
  }
  // One crash waits 2 s, two wait 4 s; a third sets the pause instead.
  const std::chrono::milliseconds backoff = it->second.crashes >= 2 ? std::chrono::seconds(4) : std::chrono::seconds(2);
  const Instant ready = it->second.last_crash + backoff;
  // Rounded up so that a caller waiting this long is not early: 1.2 ms left gives 2 ms.
  if (now < ready) return {Admission::Kind::Wait, std::chrono::ceil<std::chrono::milliseconds>(ready - now)};
  return {};
}

void CrashGuard::record(const std::string& key, RunOutcome outcome, Instant now) {
  if (outcome == RunOutcome::RanLong) {
    records_.erase(key);
    return;
  }
  // A clean end leaves the count standing; only a long run clears it here.
  if (outcome == RunOutcome::EndedCleanly) return;
  auto [it, inserted] = records_.try_emplace(key, Record{now, 0, false});
  Record& record = it->second;
  // Crashes at 0 s and 700 s do not add up, so the second counts as 1.
  if (!record.paused && now - record.last_crash >= kSeriesWindow) record.crashes = 0;
  record.crashes += 1;
  record.last_crash = now;
  if (record.crashes >= 3) record.paused = true;
  if (records_.size() <= kMaxKeys) return;
  std::erase_if(records_, [&](const auto& entry) {
    return !entry.second.paused && now - entry.second.last_crash >= kSeriesWindow;
  });
  // Paused records can go here too, oldest crash first.
  while (records_.size() > kMaxKeys) {
    auto oldest = std::min_element(records_.begin(), records_.end(), [](const auto& a, const auto& b) {
      return a.second.last_crash < b.second.last_crash;
    });
    records_.erase(oldest);
  }
}

}  // namespace agent_cli
