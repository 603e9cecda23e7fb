/*
 * Keeps a private folder and a time marker for each id beneath a base folder; the marker's
 * modification time, not its text, tells the sweep when the folder was last ensured. adopt_in ends
 * in ensure_in, and sweep_in removes folders through delete_in, so both share the same steps and
 * checks. An id is checked before it is used as a path component. init runs the sweep and has the
 * access state forget the folders that went.
 */
#include "assistant_memory/scratchpad.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/io_error.h"
#include "base/log.h"
#include "base/private_files.h"
#include "base/remove_tree.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "framework/app_data_files.h"
#include "framework/app_sweeper.h"
#include "tool_output/tool_output.h"
#include "workspace_access/access_state.h"

namespace fs = std::filesystem;

namespace assistant_memory::scratchpad {
namespace {

// sweep_in tests for this ending first, so an entry that carries it is handled as a marker and not
// as a scratch folder.
constexpr std::string_view kMarkerSuffix = ".last-used";

base::Status check_id(std::string_view id) {
  // The same rule as the tool-output store's conversation ids: it keeps every id inside the base.
  if (!tool_output::is_valid_id(id)) return base::fail(std::string(kBadId));
  return {};
}

fs::path marker_path(const fs::path& base, std::string_view id) {
  return base / (std::string(id) + std::string(kMarkerSuffix));
}

// realpath allocates the result, which is freed after the copy. On failure errno is left for the
// caller to report.
std::optional<fs::path> canonical_path(const fs::path& p) {
  char* resolved = ::realpath(p.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  fs::path out(resolved);
  ::free(resolved);
  return out;
}

// The chmod also brings a folder that was there before, with another mode, to 0700.
base::Status make_private_dir(const fs::path& dir) {
  TRY(base::create_dirs(dir, 0700));
  if (::chmod(dir.c_str(), 0700) != 0) return base::fail(base::os_error_text(errno));
  return {};
}

// A marker that is already gone counts as removed, so a repeated delete does not fail on it.
base::Status remove_marker(const fs::path& base, std::string_view id) {
  if (::unlink(marker_path(base, id).c_str()) != 0 && errno != ENOENT) return base::fail(base::os_error_text(errno));
  return {};
}

// At least one digit is written each time, which renews the modification time that sweep_in
// compares. O_NOFOLLOW makes the open fail on a link instead of writing to its target.
base::Status write_marker(const fs::path& base, std::string_view id) {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(base::clock().system_now().time_since_epoch()).count();
  const std::string text = std::to_string(secs < 0 ? 0 : secs);
  base::UniqueFd fd(::open(marker_path(base, id).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return base::fail(base::os_error_text(errno));
  if (int err = base::write_all(fd.get(), text)) return base::fail(base::os_error_text(err));
  return {};
}

// A link to a folder does not count, so adopt_in will not move one.
bool is_real_dir(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::chrono::system_clock::time_point> mtime_of(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

base::Result<fs::path> base_dir(const framework::App& app) {
  return framework::app_data::own_path(app.paths().data_dir, framework::app_data::kScratchpad);
}

base::Result<fs::path> ensure_in(const fs::path& base, std::string_view id) {
  TRY(check_id(id));
  const fs::path dir = base / std::string(id);
  struct stat st;
  // A link or file at the folder's place goes itself; its target is never touched.
  if (::lstat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::unlink(dir.c_str()) != 0) {
    return base::fail(base::os_error_text(errno));
  }
  // Base, folder, marker, in this order: each needs the one before it or speaks for it, and a
  // failure leaves no new marker for a folder that was not made. The path is resolved last because
  // realpath needs the folder in place.
  TRY(make_private_dir(base));
  TRY(make_private_dir(dir));
  TRY(write_marker(base, id));
  auto resolved = canonical_path(dir);
  if (!resolved) return base::fail(base::os_error_text(errno));
  return *resolved;
}

base::Result<Adopted> adopt_in(const fs::path& base, std::string_view from, std::string_view to) {
  TRY(check_id(from));
  TRY(check_id(to));
  Adopted out;
  const fs::path source = base / std::string(from);
  const fs::path target = base / std::string(to);
  if (from != to && is_real_dir(source)) {
    // Resolved before the move, since the old name leads nowhere afterwards.
    auto old_path = canonical_path(source);
    // The kernel decides "nothing at the target": a folder that appears there meanwhile stays.
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      out.moved_from = std::move(old_path);
      // Only a finished move drops the old marker; ensure_in writes the target's below. When the
      // target was taken, the source keeps its folder and marker and ages out by the sweep.
      TRY(remove_marker(base, from));
    } else if (errno != EEXIST) {
      return base::fail(base::os_error_text(errno));
    }
  }
  ASSIGN_OR_RETURN(out.target, ensure_in(base, to));
  return out;
}

base::Result<std::optional<fs::path>> delete_in(const fs::path& base, std::string_view id) {
  TRY(check_id(id));
  const fs::path dir = base / std::string(id);
  // Has to be read while the folder still exists. The marker goes after the folder, so a failed
  // removal leaves it in place.
  auto old_path = canonical_path(dir);
  // Beneath the base's descriptor, so a link swapped in for the folder goes itself; the base is
  // reached as ensure_in reached it.
  if (auto removed = base::remove_tree(dir); !removed) return base::fail(removed.error().text());
  TRY(remove_marker(base, id));
  return old_path;
}

std::vector<fs::path> sweep_in(const fs::path& base, std::chrono::system_clock::time_point now,
                               std::chrono::seconds max_age) {
  std::vector<fs::path> removed;
  std::error_code ec;
  fs::directory_iterator it(base, ec);
  if (ec) return removed;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = base::utf8_lossy(it->path().filename().native());
    if (name.ends_with(kMarkerSuffix)) {
      const std::string_view id = std::string_view(name).substr(0, name.size() - kMarkerSuffix.size());
      struct stat st;
      // The marker of a folder still present is left alone; it is needed when that folder's own
      // turn comes.
      if (tool_output::is_valid_id(id) && ::lstat((base / std::string(id)).c_str(), &st) != 0) {
        (void)remove_marker(base, id);
      }
      continue;
    }
    if (!tool_output::is_valid_id(name)) continue;
    auto reference = mtime_of(marker_path(base, name));
    // The later time counts. With a maximum age of 7 days, a marker of 8 days ago and a folder
    // changed 2 days ago give 2 days, and the folder stays; if both are 8 days old, it goes.
    // Exactly 7 days still stays, as does a time in the future.
    if (auto own = mtime_of(base / name); own && (!reference || *own > *reference)) reference = own;
    if (reference && (*reference > now || now - *reference <= max_age)) continue;
    auto gone = delete_in(base, name);
    if (!gone) {
      base::log("scratchpad", fmt::format("Aufräumen fehlgeschlagen für {}: {}", name, gone.error()));
      continue;
    }
    // The outer result says that the removal worked, the inner optional whether a path could be
    // resolved before it.
    if (*gone) removed.push_back(**gone);
  }
  return removed;
}

namespace {
struct SweeperTag {};
}  // namespace

void init(framework::App& app) {
  auto base = base_dir(app);
  if (!base) return;
  // The task holds a reference to the application and its own copy of the base path, so the
  // application must outlive the sweeper.
  framework::start_app_sweeper<SweeperTag>(app, "ScratchpadSweeper", kSweepPeriod, [&app, base = *base] {
    auto removed = sweep_in(base, base::clock().system_now(), kMaxAge);
    // Found anew on every pass: the state may come and go with the application.
    if (auto* state = app.state<workspace_access::ZorivuState>()) {
      for (const auto& path : removed) state->forget_scratch(path);
    }
  });
}

}  // namespace assistant_memory::scratchpad
