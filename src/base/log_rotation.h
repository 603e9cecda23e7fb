#pragma once
// Logs that rotate once they pass a size: the file moves to "<name>.1" (an older "<name>.1" to
// "<name>.2" and so on, as many generations as the log keeps, the oldest replaced) and the next
// append begins a new one. The looks and moves go through the log's folder descriptor, so all
// name the same folder. A failed look or move leaves the log to grow.
//
// Thread-safety: safe from any thread; two callers may both move a log past its limit.

#include <cstdint>
#include <filesystem>

namespace base {

// Moves the log aside now, for a writer that knows its own size.
void rotate_log(const std::filesystem::path& path, unsigned generations = 1);
// Moves it aside when it is larger than `limit`.
void rotate_log_past(const std::filesystem::path& path, std::uintmax_t limit, unsigned generations = 1);

}  // namespace base
