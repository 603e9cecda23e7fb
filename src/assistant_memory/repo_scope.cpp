/*
 * Climbs from the first non-empty folder to the nearest ".git" entry, follows a ".git" file to the
 * git folder it names, and turns the result into a single "git:" entry. A check that fails on the
 * way yields an empty optional, which memory_scope_folders answers with the unchanged list, so its
 * caller sees no error. Folders are compared by components after a pass through canonical, since a
 * link or ".." could make one folder look like two. A ".git" file is workspace content, so its
 * pointer counts only when the git folder's side confirms it.
 */
#include "assistant_memory/internal/repo_scope.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>

#include "base/ascii.h"
#include "base/capped_read.h"
#include "base/component_path.h"
#include "base/trim.h"
#include "base/utf8.h"

namespace assistant_memory {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxSmallFile = 4096;
// Counts the start folder too: the start and at most 63 folders above it are looked at.
constexpr int kMaxFolders = 64;
// A list of 100 entries is still mapped; one of 101 comes back unchanged.
constexpr std::size_t kMaxEntries = 100;
constexpr std::string_view kGitdirPrefix = "gitdir:";

// Calls `f` with each line of `text`, split at line feeds and trimmed at both ends (which also
// drops the carriage return before a line feed); stops when `f` answers false.
template <typename F>
void for_each_trimmed_line(std::string_view text, F&& f) {
  std::size_t start = 0;
  // The equality lets an empty last line through: "a\n" gives "a" and then "". Without a further
  // line feed, start becomes size + 1, which ends the loop.
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (!f(base::trim_ascii_space(text.substr(start, end - start)))) return;
    start = end + 1;
  }
}

bool stat_is_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool stat_is_folder(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The last component of a path and the path of the ones before it; no parent for a path of one
// component.
struct LastComponent {
  std::string name;
  std::optional<fs::path> parent;
};

LastComponent last_component(const fs::path& p) {
  auto parts = base::path_components(p.native());
  if (parts.empty()) return {};
  LastComponent out{std::string(parts.back().text), std::nullopt};
  if (parts.size() > 1) out.parent = base::components_to_path(parts, parts.size() - 1);
  return out;
}

// The `worktree` value of the core section of a git configuration, the last one written.
std::optional<std::string> core_worktree(std::string_view config) {
  std::optional<std::string> value;
  bool in_core = false;
  for_each_trimmed_line(config, [&](std::string_view line) {
    if (line.starts_with('[')) {
      auto name = line.substr(1);
      // Without a "]" the rest of the line is the name. A header such as [core "x"] yields more
      // than "core" and so does not open the core section.
      name = name.substr(0, name.find(']'));
      in_core = base::ascii_iequals(base::trim_ascii_space(name), "core");
      return true;
    }
    if (!in_core) return true;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) return true;
    if (!base::ascii_iequals(base::trim_ascii_space(line.substr(0, eq)), "worktree")) return true;
    auto v = base::trim_ascii_space(line.substr(eq + 1));
    // A quoted value runs to the next quote and keeps any ";" or "#" in it; an unquoted one is cut
    // at the first of these, so "/a/b ; note" gives "/a/b".
    if (v.starts_with('"')) {
      v = v.substr(1);
      v = v.substr(0, v.find('"'));
    } else {
      v = base::trim_ascii_space(v.substr(0, v.find_first_of(";#")));
    }
    value = std::string(v);
    return true;
  });
  return value;
}

// The git folder a regular ".git" file in `dir` leads to, or nothing.
std::optional<fs::path> resolve_git_file(const fs::path& dir) {
  auto text = read_small(dir / ".git");
  if (!text) return std::nullopt;
  std::optional<std::string_view> value;
  for_each_trimmed_line(*text, [&](std::string_view line) {
    if (line.size() >= kGitdirPrefix.size() && line.starts_with(kGitdirPrefix)) {
      // The view points into `text`, which lives until the return. The first such line decides,
      // even when its value is empty.
      value = base::trim_ascii_space(line.substr(kGitdirPrefix.size()));
      return false;
    }
    return true;
  });
  if (!value || value->empty()) return std::nullopt;
  // An absolute right side replaces `dir`, so "/r/.git/worktrees/w" stands as it is, while
  // "../.git/modules/m" is taken from `dir`.
  const fs::path git_dir = dir / fs::path(std::string(*value));

  const fs::path commondir = git_dir / "commondir";
  struct stat st {};
  // Only a surely absent commondir means that this is no linked worktree; the git folder must then
  // prove through own_git_dir that it belongs to `dir`, as a submodule's can. Any other error
  // gives nothing.
  if (::lstat(commondir.c_str(), &st) != 0) {
    if (errno == ENOENT) return own_git_dir(dir, git_dir);
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  auto common_text = read_small(commondir);
  if (!common_text) return std::nullopt;
  auto common = base::trim_ascii_space(*common_text);
  if (common.empty()) return own_git_dir(dir, git_dir);

  // The git folder has to point back at this very ".git" file. A copy of that file in another
  // folder fails here, because the back pointer still names the first place.
  auto back_text = read_small(git_dir / "gitdir");
  if (!back_text) return std::nullopt;
  auto back = base::trim_ascii_space(*back_text);
  if (back.empty()) return std::nullopt;
  if (!base::components_equal(assistant_memory::canonical(git_dir / fs::path(std::string(back))),
                              assistant_memory::canonical(dir / ".git"))) {
    return std::nullopt;
  }
  // Both files lie in a folder the workspace may control; only a git folder that sits where git
  // puts a linked worktree's, inside the common folder, may lead into that repository.
  const fs::path common_dir = git_dir / fs::path(std::string(common));
  // With git_dir "/r/.git/worktrees/w" and commondir "../..", common_dir resolves to "/r/.git";
  // the parent of git_dir equals its "worktrees" folder, so the check passes.
  auto own = last_component(assistant_memory::canonical(git_dir));
  if (!own.parent || !base::components_equal(*own.parent, assistant_memory::canonical(common_dir / "worktrees"))) {
    return std::nullopt;
  }
  return common_dir;
}

// The git folder found from `start` upwards, or nothing.
std::optional<fs::path> find_git_dir(const fs::path& start, const std::optional<fs::path>& home) {
  fs::path dir = start;
  for (int looked = 1;; ++looked) {
    // A workspace that is the home folder itself may use a repository there, but a climb from
    // below stops before it: with home "/h/u", the folder "/h/u/p" does not join a repository at
    // "/h/u".
    if (home && looked > 1 && base::components_equal(dir, *home)) return std::nullopt;
    const fs::path dot_git = dir / ".git";
    struct stat st {};
    // The nearest ".git" entry decides. A link is not followed and ends the search, and so does a
    // file that leads nowhere, rather than letting an outer repository take over.
    if (::lstat(dot_git.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return dot_git;
      if (S_ISREG(st.st_mode)) return resolve_git_file(dir);
      return std::nullopt;
    }
    auto parent = dir.parent_path();
    if (looked >= kMaxFolders || parent.empty() || parent == dir) return std::nullopt;
    dir = std::move(parent);
  }
}

}  // namespace

std::vector<fs::path> memory_scope_folders(const std::vector<fs::path>& folders, bool git_scope) {
  if (!git_scope || folders.size() > kMaxEntries) return folders;
  const fs::path* first = nullptr;
  for (const auto& f : folders) {
    if (!f.empty()) {
      first = &f;
      break;
    }
  }
  if (!first) return folders;

  std::optional<fs::path> home;
  // With HOME unset or empty, only the folder limit and the root end the climb.
  if (const char* h = std::getenv("HOME"); h && *h) home = assistant_memory::canonical(h);
  auto candidate = find_git_dir(assistant_memory::canonical(*first), home);
  if (!candidate) return folders;
  const fs::path git_dir = assistant_memory::canonical(*candidate);
  // Both must be in the common folder, so an empty folder named ".git" does not count as a
  // repository.
  if (!stat_is_file(git_dir / "HEAD") || !stat_is_folder(git_dir / "objects")) return folders;
  return {fs::path("git:" + base::utf8_lossy(git_dir.native()))};
}

// A folder named ".git" must lie directly in the work tree. Any other needs a core.worktree that
// leads there, taken from the git folder: "/r/.git/modules/m" with "../../../m" gives "/r/m".
std::optional<fs::path> own_git_dir(const fs::path& work_dir, const fs::path& git_dir) {
  const fs::path dir = assistant_memory::canonical(work_dir);
  const fs::path git = assistant_memory::canonical(git_dir);
  auto last = last_component(git);
  bool belongs = false;
  if (last.name == ".git") {
    belongs = last.parent && base::components_equal(*last.parent, dir);
  } else if (auto config = read_small(git / "config")) {
    auto value = core_worktree(*config);
    belongs =
        value && !value->empty() && base::components_equal(assistant_memory::canonical(git / fs::path(*value)), dir);
  }
  if (!belongs) return std::nullopt;
  return git_dir;
}

std::optional<std::string> read_small(const fs::path& path) {
  auto text = base::read_capped_regular(path, kMaxSmallFile);
  if (!text || !base::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

fs::path canonical(const fs::path& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return path;
  return fs::path(resolved);
}

}  // namespace assistant_memory
