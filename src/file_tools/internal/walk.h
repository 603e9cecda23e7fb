#pragma once
// The one directory walk of the finding tools: the regular files below start folders in a fixed
// order (each folder's entries by byte order of their names, depth first, hidden files too),
// honouring .ignore files always and, inside a git repository, .gitignore files, the
// repository's info/exclude and the user's global excludes, ignore files above the start folder
// included. A .ignore rule at any level beats every .gitignore rule, which beats info/exclude,
// which beats the global excludes; within one kind the deepest folder decides. Build output,
// version-control internals and the atomic writer's temporaries are never entered. Folders are
// opened with O_NOFOLLOW beneath their parent's descriptor, so a folder swapped for a link
// mid-walk is not entered; a link to a folder inside the start folder is walked after it, under
// its canonical path.
//
// Thread-safety: synchronous; runs on the calling thread (a blocking worker), with the hooks
// called on it. The exclusion test is shared and only read.

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/glob.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "workspace_access/access_state.h"

namespace file_tools {

namespace internal {
class IgnoreRules;
}

struct WalkLimits {
  std::uint64_t max_files = 100'000;
  std::chrono::nanoseconds time_limit = std::chrono::seconds(20);
};

struct WalkSummary {
  std::uint64_t files_seen = 0;
  bool file_limit_hit = false;
  bool timed_out = false;
  bool ignored_match = false;
};

// What a configure hook may add for the files below one folder the walk starts from.
struct WalkerSettings {
  // Files larger than this are passed over.
  std::optional<std::uint64_t> max_file_size;
  // Gitignore-syntax globs relative to the folder: a match beats the ignore files; a plain glob
  // selects files (folders are still entered), a "!" glob excludes. Fails with the parser's text.
  [[nodiscard]] base::Status add_override(std::string_view glob);
  // Only files whose name matches one of these (a file type's globs).
  std::optional<std::vector<base::Glob>> name_filter;
  // Files the visitor need not get (a second walk over files already read): true passes the
  // file over before it is opened, yet it counts as seen, against the limits too.
  std::function<bool(const std::string& path)> pass_over;

  std::shared_ptr<const internal::IgnoreRules> overrides;

 private:
  std::string override_text_;
};

enum class IncludeIgnored { No, Yes };

using ConfigureHook = std::function<base::Status(WalkerSettings&, const std::filesystem::path& folder)>;
// (base, path): the start folder the file was reached from, the file as walked. True stops.
using WalkVisitor = std::function<bool(const std::string& base, const std::string& path)>;

[[nodiscard]] base::Result<WalkSummary> walk_files(const std::vector<std::filesystem::path>& start_folders,
                                                   IncludeIgnored include_ignored, const WalkLimits& limits,
                                                   const std::optional<workspace_access::WalkExclusion>& exclusion,
                                                   const ConfigureHook& configure, const WalkVisitor& visitor);

// A file as the walk met it. Where a size limit is set the walk opens each file beneath its
// folder's descriptor (never through a link, never blocking on a FIFO) to learn its size, and
// hands that descriptor and its status on, so the visitor need not look the file up again.
struct WalkedFile {
  const std::string& base;
  const std::string& path;
  base::UniqueFd* fd = nullptr;         // null when the walk did not open the file
  const struct stat* status = nullptr;  // fstat of *fd, set with it
  // The open folder the file was listed in and its name there, for a status by fstatat that
  // needs no lookup of the whole path; -1 for a start file.
  int folder_fd = -1;
  const char* name = nullptr;
};
using FileVisitor = std::function<bool(WalkedFile& file)>;

[[nodiscard]] base::Result<WalkSummary> walk_files(const std::vector<std::filesystem::path>& start_folders,
                                                   IncludeIgnored include_ignored, const WalkLimits& limits,
                                                   const std::optional<workspace_access::WalkExclusion>& exclusion,
                                                   const ConfigureHook& configure, const FileVisitor& visitor);

[[nodiscard]] std::optional<std::string> incomplete_walk_notice(
    const WalkSummary& summary, std::uint64_t max_files,
    std::chrono::nanoseconds time_limit = std::chrono::seconds(20));
[[nodiscard]] std::optional<std::string> join_notices(std::optional<std::string> first,
                                                      std::optional<std::string> second);

}  // namespace file_tools
