#pragma once
// The protected-command guard: decides, before a command line runs for the assistant in the
// documents workspace, whether it names a protected place or a folder holding one, passes
// PowerShell an encoded script, or uses a file pattern too broad to inspect. It reasons over words,
// not a shell grammar, and over-approximates: every word is a possible path relative to every folder
// the line might have changed into. It runs nothing; it reads the file system only for canonical
// paths, existence and glob listings.
//
// Thread-safety: pure functions without shared state; run them on a blocking thread (they read the
// disk). The ProtectedLocations passed in is the caller's own copy.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/glob.h"
#include "base/result.h"
#include "workspace_access/command_words.h"
#include "workspace_access/protected_locations.h"

namespace workspace_access {

enum class CommandVerdict : unsigned char { Protected, TooBroad, Encoded, Clear };

inline constexpr std::string_view kProtectedMessage =
    "This command names a protected location (keys, credentials, shell or app data) or a folder that "
    "contains one, so it was not run. Work with the files inside the shared folders instead.";
inline constexpr std::string_view kTooBroadText =
    "This command's file pattern matches more files than can be checked for protected locations, so it "
    "was not run. Name the files or use a narrower pattern.";
inline constexpr std::string_view kEncodedText =
    "This command passes an encoded script, which cannot be checked for protected locations, so it was "
    "not run. Write the command out instead.";

// A glob is followed for this many matches and this long, and the walk itself for this many entries.
inline constexpr std::size_t kMaxGlobMatches = 2000;
inline constexpr std::chrono::seconds kGlobTimeLimit{2};
inline constexpr std::size_t kMaxGlobEntries = 200'000;
// Each relative change of folder can double the candidate working folders: beyond this the line is
// refused as too broad rather than judged on a partial list.
inline constexpr std::size_t kMaxCandidateFolders = 64;

// The refusal text of a verdict (empty for Clear).
[[nodiscard]] std::string verdict_text(CommandVerdict verdict);

// Refuses with the verdict's text; success when the command may run.
[[nodiscard]] base::Status check_command(const workspace_access::ProtectedLocations& locations,
                                         const std::filesystem::path& working_folder,
                                         const std::vector<std::string>& words, const EnvLookup& env);

// A search tool's path pattern run in `folder`: refused with the protected-location text only.
[[nodiscard]] base::Status check_pattern(const workspace_access::ProtectedLocations& locations,
                                         const std::filesystem::path& folder, std::string_view pattern,
                                         const EnvLookup& env);

// The whole line; depth is 0 for the outer line and one more per nested script.
[[nodiscard]] CommandVerdict reaches_protected_words(const workspace_access::ProtectedLocations& locations,
                                                     const std::filesystem::path& working_folder,
                                                     const std::vector<std::string>& words,
                                                     const ExpandContext& context, int depth);

enum class Recursive : unsigned char { No, Yes };

// One word judged in one candidate folder: Protected, TooBroad or Clear.
[[nodiscard]] CommandVerdict reaches_protected(const workspace_access::ProtectedLocations& locations,
                                               const std::filesystem::path& folder, std::string_view word,
                                               const ExpandContext& context, Recursive recursive);

// The glob mode of the guard's listings: code points, "/" a separator, the protected-location fold.
[[nodiscard]] base::GlobOptions guard_glob_options();

}  // namespace workspace_access
