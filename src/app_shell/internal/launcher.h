#pragma once
// Where the programs lie relative to each other (the same layout in the build tree as in an
// install): the launcher users start (launcher_main.cpp) execs the headless core for
// `--headless` and the desktop program otherwise; the crash child's program lies beside both.
//
// Thread-safety: called at the start of main, before any thread exists.

#include <filesystem>
#include <optional>

namespace app_shell {

// Where the desktop program lies for a launcher at `launcher`, and the reverse.
[[nodiscard]] std::filesystem::path desktop_program_beside(const std::filesystem::path& launcher);
[[nodiscard]] std::filesystem::path launcher_beside(const std::filesystem::path& desktop_program);

// The crash child's program, beside the headless core and the desktop program.
[[nodiscard]] std::filesystem::path crash_reporter_beside(const std::filesystem::path& program);
// For the headless core or the desktop program at `program`: start at login names the launcher
// beside it, and the crash child is its own program, where each is installed (otherwise this
// program stands in for both).
void use_programs_beside(const std::filesystem::path& program);

// This process's own executable; nullopt when /proc cannot tell.
[[nodiscard]] std::optional<std::filesystem::path> own_executable();

}  // namespace app_shell
