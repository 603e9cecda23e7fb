#pragma once
// Finding outside programs on the process's PATH (the imported login-shell PATH after
// start-up), and the wording of a failed start. PATH is read at every call, so a tool installed
// while the program runs is found by the next lookup.
//
// Thread-safety: stateless; safe from any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/io_error.h"

namespace processes {

// The first PATH entry holding a regular file of that name with an execute bit (a link to one is
// returned as the link); empty entries are skipped.
[[nodiscard]] std::optional<std::filesystem::path> find_executable(std::string_view name);
// A regular file, links followed, with at least one execute bit: what a lookup takes as a hit.
[[nodiscard]] bool is_executable_file(const std::filesystem::path& candidate);
// find_executable's result, or the name unchanged.
[[nodiscard]] std::string resolve_command(std::string_view name);
// The German hint for a missing program; any other error's own text.
[[nodiscard]] std::string spawn_error_message(std::string_view program, const base::IoError& error);

}  // namespace processes
