#pragma once
// The assistant's per-conversation scratch folders under "<app data>/scratchpad": one folder per
// conversation id (0700), a "{id}.last-used" marker beside it, and a sweep that removes folders
// unused for longer than the maximum age. Every operation takes its base folder, so tests run
// on temporary folders.
//
// Thread-safety: the operations take no lock of their own and may run at the same time as
// each other and the sweep; init is called once during set-up.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "framework/app.h"

namespace assistant_memory::scratchpad {

inline constexpr std::string_view kBadId = "Ungültige Dialog-ID für den Arbeitsordner.";
inline constexpr std::chrono::seconds kMaxAge{604'800};
inline constexpr std::chrono::seconds kSweepPeriod{21'600};

// "<app data>/scratchpad", or "App-Datenverzeichnis nicht gefunden: {}".
[[nodiscard]] base::Result<std::filesystem::path> base_dir(const framework::App& app);

// Creates or refreshes base/id and its marker; the folder's canonical path.
[[nodiscard]] base::Result<std::filesystem::path> ensure_in(const std::filesystem::path& base, std::string_view id);

struct Adopted {
  std::optional<std::filesystem::path> moved_from;  // the source's canonical path, when it moved
  std::filesystem::path target;
};

// Moves base/from to base/to when from is a real folder, the ids differ and nothing is at the
// target; then ensures the target either way.
[[nodiscard]] base::Result<Adopted> adopt_in(const std::filesystem::path& base, std::string_view from,
                                             std::string_view to);

// Removes base/id (a link itself, never its target) and its marker; the folder's canonical path
// from before, when there was one.
[[nodiscard]] base::Result<std::optional<std::filesystem::path>> delete_in(const std::filesystem::path& base,
                                                                           std::string_view id);

// Removes folders whose later of marker and folder time lies more than max_age before now, and
// markers without a folder; the canonical paths of the removed folders.
std::vector<std::filesystem::path> sweep_in(const std::filesystem::path& base,
                                            std::chrono::system_clock::time_point now, std::chrono::seconds max_age);

// Starts the application's sweep (at once, then every kSweepPeriod); nothing without a base folder.
void init(framework::App& app);

}  // namespace assistant_memory::scratchpad
