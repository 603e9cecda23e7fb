#pragma once
// Postures: the declared intent of one git call and the fixed allow-list of subcommands, flags
// and positional forms it admits. A second line of defence behind each command's own argument
// list: no body can be steered into a subcommand or flag it was never meant to run.
//
// Thread-safety: pure functions over constant data.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace git {

enum class GitPosture { Read, Fetch, Push, Commit, Merge, Checkout, Admin, Checkpoint };

[[nodiscard]] std::string_view posture_name(GitPosture posture);

// "EGITPOSTURE: git {detail} ist in der Git-Posture \"{name}\" nicht erlaubt."
[[nodiscard]] std::string check_posture(std::string_view detail, GitPosture posture);

[[nodiscard]] base::Status ensure_posture(GitPosture posture, std::span<const std::string> args);

// The index of the subcommand after the leading "-c" pairs, or none.
[[nodiscard]] std::optional<std::size_t> subcommand_index(std::span<const std::string> args);

// The first positional argument after the subcommand ("--" ends the search).
[[nodiscard]] std::optional<std::string> first_positional(std::span<const std::string> args);

}  // namespace git
