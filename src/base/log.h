// Diagnostics on standard error, one line per event: "[tag] message". Safe from any thread: each
// line goes out in a single write(2), so lines from different threads never interleave.
#pragma once

#include <functional>
#include <string_view>

namespace base {

void log(std::string_view tag, std::string_view message);
// Writes `line` as given, with a newline added.
void log_line(std::string_view line);

// True when AMBREL_LOG is "debug"; the environment is read once, on first use.
[[nodiscard]] bool debug_enabled();
void log_debug(std::string_view tag, std::string_view message);

// Sends every line (without its newline) to `sink` instead of standard error; an empty function
// restores standard error. Calls into the sink are serialised; the sink must not log itself.
void set_log_sink_for_testing(std::function<void(std::string_view line)> sink);

}  // namespace base
