#pragma once
// Crash accounting per conversation: a program that keeps crashing right after its start is
// restarted after 2 s, then 4 s, and its third crash within 600 s pauses restarts once.
//
// Thread-safety: not synchronised; VizariCliState keeps it behind its own lock.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

namespace agent_cli {

using Instant = std::chrono::steady_clock::time_point;

// How one run ended, as the monitor judges it.
enum class RunOutcome {
  Crashed,       // within 30 s of its start, not killed, not with status 0
  RanLong,       // 30 s or more, however it ended
  EndedCleanly,  // within 30 s, but killed or with status 0
};

struct Admission {
  enum class Kind { Allowed, Wait, Paused } kind = Kind::Allowed;
  std::chrono::milliseconds wait{0};  // Kind::Wait only
};

class CrashGuard {
 public:
  static constexpr std::size_t kMaxKeys = 256;

  [[nodiscard]] Admission admit(const std::string& key, Instant now);
  void record(const std::string& key, RunOutcome outcome, Instant now);

  struct Record {
    Instant last_crash;
    std::uint32_t crashes = 0;
    bool paused = false;
  };
  [[nodiscard]] const std::map<std::string, Record>& records() const { return records_; }

 private:
  std::map<std::string, Record> records_;
};

}  // namespace agent_cli
