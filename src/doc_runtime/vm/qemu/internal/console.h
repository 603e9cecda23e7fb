#pragma once
// The guest's console (kernel and boot lines) copied from QEMU's standard output into
// vm-console.log, which keeps two older generations (.1, .2) of at most 1 MiB each.
//
// Thread-safety: pump_console runs alone on its descriptor and log file.

#include <cstdint>
#include <filesystem>

namespace doc_runtime::vm::qemu {

inline constexpr std::uint64_t kConsoleLogLimit = 1'048'576;
inline constexpr std::string_view kConsoleLogName = "vm-console.log";

// Copies until the end of the stream (or a failed write), rotating before a chunk that would
// pass the limit; closes `read_fd` at the end. A log that cannot be opened ends the copy.
void pump_console(int read_fd, const std::filesystem::path& log);

}  // namespace doc_runtime::vm::qemu
