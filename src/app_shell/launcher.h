#pragma once
// The program users start is the headless core, which links no GUI library; a desktop run
// replaces it with the desktop program installed beside it (the same layout in the build tree),
// so `--headless` never pays for loading GTK and WebKitGTK.
//
// Thread-safety: called at the start of main, before any thread exists.

#include <filesystem>
#include <optional>

namespace app_shell {

// Where the desktop program lies for a launcher at `launcher`, and the reverse.
[[nodiscard]] std::filesystem::path desktop_program_beside(const std::filesystem::path& launcher);
[[nodiscard]] std::filesystem::path launcher_beside(const std::filesystem::path& desktop_program);

// The crash child's program, beside the desktop program.
[[nodiscard]] std::filesystem::path crash_reporter_beside(const std::filesystem::path& desktop_program);
// Makes that program the crash child's where it is installed; otherwise the child stays this
// program in its hidden mode.
void use_crash_reporter_beside(const std::filesystem::path& desktop_program);

// This process's own executable; nullopt when /proc cannot tell.
[[nodiscard]] std::optional<std::filesystem::path> own_executable();

// Replaces this process with the desktop program, with the same arguments. Returns only when
// that fails, after one line on standard error, with exit status 1.
int exec_desktop_program(char** argv);

}  // namespace app_shell
