// Creating an agent worktree: the repository found from a granted folder, its worktrees folder
// made sure of (a real folder inside the repository, hidden from git status), a free name
// reserved, the worktree added with git and registered, then the local configuration copied in.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/atomic_file.h"
#include "base/component_path.h"
#include "base/io_error.h"
#include "base/private_files.h"
#include "base/utf8.h"
#include "checkpoints/internal/worktree_shared.h"
#include "checkpoints/worktree.h"
#include "git/call_helpers.h"
#include "git/captured_run.h"
#include "git/runner.h"
#include "workspace_access/access_state.h"

namespace checkpoints {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kAdminSecs = 300;
constexpr std::string_view kLinkMessage =
    "Der Worktree-Ordner ist ein symbolischer Link oder liegt außerhalb des Repositorys. Entferne "
    ".ambrel/worktrees und versuche es erneut.";
constexpr std::string_view kExcludeEntry = "# Ambrel: worktrees of isolated sub-agents\n/.ambrel/worktrees/\n";

base::Result<git::GitRun> run(const fs::path& dir, git::GitPosture posture, std::vector<std::string> args,
                              std::uint64_t secs) {
  return internal::git_run(dir, posture, std::move(args), secs);
}

bool exists_no_follow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// `dir` a real folder: made when missing, refused when a link or anything else.
base::Status ensure_real_folder(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT)
      return base::fail("Der Worktree-Ordner konnte nicht geprüft werden: " + base::IoError::last().text());
    if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST)
      return base::fail("Der Worktree-Ordner konnte nicht angelegt werden: " + base::IoError::last().text());
    if (::lstat(dir.c_str(), &st) != 0) return base::fail(std::string(kLinkMessage));
  }
  if (!S_ISDIR(st.st_mode)) return base::fail(std::string(kLinkMessage));
  return {};
}

// The whole file as bytes; a missing file is empty.
std::expected<std::string, base::IoError> read_bytes_or_empty(const fs::path& path) {
  auto text = base::read_file(path);
  if (!text && text.error().os_code == ENOENT) return std::string();
  return text;
}

base::Status ensure_exclude_entry(const fs::path& common) {
  const fs::path info = common / "info";
  const fs::path file = info / "exclude";
  auto failed = [](const std::string& why) { return base::fail("info/exclude: " + why); };
  auto old = read_bytes_or_empty(file);
  if (!old) return failed(old.error().text());
  auto updated = with_exclude_entry(*old);
  if (!updated) return {};
  if (auto made = base::create_dirs(info); !made) return failed(made.error());
  base::AtomicFileOptions options;
  options.mode = std::nullopt;
  options.keep_mode = base::KeepMode::Yes;
  options.temp_prefix = "exclude.tmp.";
  if (auto written = base::write_file_atomically(file, *updated, options); !written)
    return failed(written.error().error.text());
  return {};
}

}  // namespace

std::vector<std::string> candidate_names(std::string_view name) {
  std::vector<std::string> out{std::string(name)};
  for (int n = 2; n <= 50; ++n) {
    const std::string suffix = "-" + std::to_string(n);
    std::string cut(name.substr(0, std::min(name.size(), 64 - suffix.size())));
    while (!cut.empty() && cut.back() == '-') cut.pop_back();
    out.push_back(cut + suffix);
  }
  return out;
}

base::Status validate_base(std::string_view base) {
  auto bad = [] { return base::fail("Die Basis des Worktrees ist ungültig."); };
  if (base.empty() || base.front() == '-' || base.find("..") != std::string_view::npos) return bad();
  for (std::size_t i = 0; i < base.size();) {
    const auto step = base::decode_utf8_step(base, i);
    if (step.length == 0) return bad();
    if (step.scalar) {
      const char32_t c = *step.scalar;
      if (base::is_unicode_white_space(c) || c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return bad();
      if (c == '*' || c == ':' || c == '?' || c == '[' || c == '^' || c == '~' || c == '\\') return bad();
    }
    i += step.length;
  }
  return {};
}

base::Result<fs::path> toplevel_of(const fs::path& folder) {
  ASSIGN_OR_RETURN(git::GitRun r,
                   run(folder, git::GitPosture::Read, {"rev-parse", "--show-toplevel"}, git::kLocalSecs));
  if (r.code == 0) {
    const std::string_view top = git::trim_ws(git::raw_stdout(r));
    if (!top.empty()) return checkpoints::canonical(fs::path(top));
  }
  return base::fail("ENOTGIT: Der Ordner ist kein Git-Repository.");
}

base::Result<std::string> relative_subdir(const fs::path& top, const fs::path& shared) {
  auto below = base::strip_component_prefix(shared, top);
  if (!below) return base::fail("Der freigegebene Ordner liegt nicht im Repository; er kann nicht isoliert werden.");
  std::string out;
  for (const auto& c : base::path_components(below->native())) {
    if (c.kind == base::ComponentKind::CurDir) continue;
    if (!out.empty()) out += '/';
    out += base::utf8_lossy(c.text);
  }
  return out;
}

std::optional<std::string> commit_of(const fs::path& repo, std::string_view revision) {
  auto r = run(repo, git::GitPosture::Read, {"rev-parse", "--verify", "--quiet", std::string(revision) + "^{commit}"},
               git::kLocalSecs);
  if (!r || r->code != 0 || r->truncated) return std::nullopt;
  const std::string_view out = git::trim_ws(r->stdout_text);
  if (out.empty()) return std::nullopt;
  return std::string(out);
}

bool branch_exists(const fs::path& repo, std::string_view branch) {
  return commit_of(repo, "refs/heads/" + std::string(branch)).has_value();
}

std::optional<std::string> with_exclude_entry(std::string_view content) {
  std::string_view rest = content;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = git::trim_ws(line);
    while (line.starts_with('/')) line.remove_prefix(1);
    while (line.ends_with('/')) line.remove_suffix(1);
    if (line == ".ambrel" || line == ".ambrel/worktrees") return std::nullopt;
  }
  std::string out(content);
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += kExcludeEntry;
  return out;
}

void discard_created(const fs::path& top, const std::string& folder, const std::string& branch) {
  (void)run(top, git::GitPosture::Admin, {"worktree", "remove", "--force", folder}, kAdminSecs);
  (void)run(top, git::GitPosture::Admin, {"branch", "-D", branch}, git::kLocalSecs);
}

base::Result<WorktreeEntry> create_inner(const fs::path& top, std::string_view name,
                                         const std::optional<std::string>& base_arg, const WorktreeOwner& owner,
                                         const fs::path& registry) {
  TRY(validate_name(name));
  const std::string base = base_arg.value_or("HEAD");
  TRY(validate_base(base));
  const auto sha = commit_of(top, base);
  if (!sha) {
    if (base == "HEAD") return base::fail("ENOHEAD: Das Repository hat noch keinen Commit.");
    return base::fail(fmt::format("Die Basis {} gibt es in diesem Repository nicht.", base));
  }
  ASSIGN_OR_RETURN(std::string common_text,
                   git::git_checked_limited(top, git::GitPosture::Read, {"rev-parse", "--git-common-dir"},
                                            git::kLocalSecs, git::kReadCap));
  fs::path common(std::string(git::trim_ws(common_text)));
  if (common.is_relative()) common = top / common;
  TRY(ensure_exclude_entry(common));

  const fs::path ambrel = top / ".ambrel";
  const fs::path root = worktrees_root(top);
  TRY(ensure_real_folder(ambrel));
  TRY(ensure_real_folder(root));
  if (!base::has_component_prefix(checkpoints::canonical(root), checkpoints::canonical(top)))
    return base::fail(std::string(kLinkMessage));

  std::optional<Reservation> held;
  std::string picked;
  for (const auto& candidate : candidate_names(name)) {
    const fs::path folder = root / candidate;
    if (exists_no_follow(folder)) continue;
    if (branch_exists(top, "zorv/" + candidate)) continue;
    auto claimed = reserve(registry, folder);
    if (!claimed) continue;
    held.emplace(std::move(*claimed));
    picked = candidate;
    break;
  }
  if (!held) return base::fail("Für diesen Namen ist kein Worktree mehr frei.");

  const fs::path folder = root / picked;
  const std::string folder_text = path_string(folder);
  const std::string branch = "zorv/" + picked;
  ASSIGN_OR_RETURN(git::GitRun added,
                   run(top, git::GitPosture::Admin, {"worktree", "add", "-b", branch, folder_text, *sha}, kAdminSecs));
  if (added.code != 0) {
    // Folder and branch were free at the pick: what is there now is this run's leftover. The
    // branch goes only while it still points at the base, so a branch made meanwhile stays.
    (void)run(top, git::GitPosture::Admin, {"worktree", "remove", "--force", folder_text}, kAdminSecs);
    std::error_code ec;
    fs::remove_all(folder, ec);
    (void)run(top, git::GitPosture::Admin, {"worktree", "prune"}, git::kLocalSecs);
    (void)run(top, git::GitPosture::Admin, {"update-ref", "-d", "refs/heads/" + branch, *sha}, git::kLocalSecs);
    return base::fail(git::git_error_message(added));
  }
  const fs::path made = checkpoints::canonical(folder);
  if (!base::components_equal(made, worktrees_root(checkpoints::canonical(top)) / picked)) {
    discard_created(top, folder_text, branch);
    return base::fail(std::string(kLinkMessage));
  }
  const std::uint64_t now = now_ms();
  WorktreeEntry entry;
  entry.id = fmt::format("{}-{}", picked, now);
  entry.name = picked;
  entry.repo_root = path_string(top);
  entry.path = path_string(made);
  entry.branch = branch;
  entry.base_ref = base;
  entry.base_sha = *sha;
  entry.owner = owner;
  entry.created_at = now;
  entry.last_used_at = now;
  if (auto added_entry = add_entry(registry, entry); !added_entry) {
    discard_created(top, folder_text, branch);
    return base::fail(added_entry.error());
  }
  return entry;
}

base::Result<CreatedWorktree> create_worktree(const workspace_access::ZorivuState& state, std::string_view repo_root,
                                              std::string_view name, const std::optional<std::string>& base,
                                              const WorktreeOwner& owner, const fs::path& registry) {
  ASSIGN_OR_RETURN(fs::path granted, git::scoped_dir(state, repo_root));
  const fs::path shared = checkpoints::canonical(granted);
  ASSIGN_OR_RETURN(fs::path top, toplevel_of(shared));
  ASSIGN_OR_RETURN(std::string subdir, relative_subdir(top, shared));
  ASSIGN_OR_RETURN(WorktreeEntry entry, create_inner(top, name, base, owner, registry));
  CreatedWorktree out;
  out.overlay = overlay_config(top, entry.path);
  out.entry = std::move(entry);
  out.shared_subdir = std::move(subdir);
  return out;
}

}  // namespace checkpoints
