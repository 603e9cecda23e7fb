#pragma once
// Logs that rotate once they pass a size: the file moves to "<name>.1" (replacing an older one)
// and the next append begins a new one. The look and the move go through the log's folder
// descriptor, so both name the same folder. A failed look or move leaves the log to grow.
//
// Thread-safety: safe from any thread; two callers may both move a log past its limit.

#include <cstdint>
#include <filesystem>

namespace base {

void rotate_log_past(const std::filesystem::path& path, std::uintmax_t limit);

}  // namespace base
