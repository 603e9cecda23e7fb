#pragma once
// Test support: collects every diagnostic line while alive, instead of writing them to
// standard error.
//
// Thread-safety: lines may arrive from any thread.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/guarded.h"
#include "base/log.h"

namespace base {

class LogCapture {
 public:
  LogCapture() {
    set_log_sink_for_testing(
        [this](std::string_view line) { lines_.with_lock([&](auto& lines) { lines.emplace_back(line); }); });
  }
  ~LogCapture() { set_log_sink_for_testing({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() {
    return lines_.with_lock([](const auto& lines) { return lines; });
  }
  // The lines so far, leaving none.
  std::vector<std::string> take() {
    return lines_.with_lock([](auto& lines) { return std::exchange(lines, {}); });
  }

 private:
  Guarded<std::vector<std::string>> lines_;
};

}  // namespace base
