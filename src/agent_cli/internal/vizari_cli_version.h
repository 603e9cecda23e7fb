#pragma once
// The version check of an agent program that does not come from the pin (the developer
// override): runs it with "--version", reads major.minor.patch from its answer and refuses
// programs older than 2.1.260. The answer of a successful run is cached for the file (canonical
// path, modification time, length), so repeated status queries start nothing.
//
// Thread-safety: any thread; check_cli_at blocks up to 10 s (call from the blocking pool). The
// cache lock is held only to look up and to store, never while the program runs.

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace agent_cli {

struct CliVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;

  auto operator<=>(const CliVersion&) const = default;
  [[nodiscard]] std::string text() const;  // "2.1.292"
};

inline constexpr CliVersion kMinimumVersion{2, 1, 260};

struct CheckedCli {
  std::filesystem::path path;  // the path as given, which the caller starts
  CliVersion version;
};

// The version in a "--version" answer: its first word, one leading "v" dropped, cut before "-"
// or "+", exactly three runs of digits that fit in 32 bits.
[[nodiscard]] std::optional<CliVersion> parse_version_output(std::string_view output);

// Runs (or answers from the cache) and judges the program at `path`; the German message of the
// failure otherwise.
[[nodiscard]] base::Result<CheckedCli> check_cli_at(const std::filesystem::path& path);

}  // namespace agent_cli
