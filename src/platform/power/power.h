#pragma once
// Keeping the machine awake and asking for the power source, on the system bus: a logind sleep
// inhibitor (held while its file descriptor stays open) and UPower's OnBattery. Each D-Bus call
// waits at most 2 s, since callers may block the main thread on it.
//
// Thread-safety: every function may be called from any thread.

#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"

namespace platform::power {

// An open inhibitor; closing it (or destroying it) ends the inhibition.
class Inhibitor {
 public:
  Inhibitor() = default;
  explicit Inhibitor(int fd) : fd_(fd) {}

  bool held() const { return static_cast<bool>(fd_); }
  void close() { fd_.reset(); }

 private:
  base::UniqueFd fd_;
};

// logind Inhibit(what, who, why, mode); the D-Bus error's text on failure.
[[nodiscard]] base::Result<Inhibitor> inhibit(std::string_view what, std::string_view who, std::string_view why,
                                              std::string_view mode);

// UPower's OnBattery; false when UPower is missing, fails or does not answer in time.
[[nodiscard]] bool on_battery();

}  // namespace platform::power
