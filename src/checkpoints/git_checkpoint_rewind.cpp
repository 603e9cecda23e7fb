// Rewinding turns: the plan from the checkpoints and a fresh snapshot, the holds for filtered
// and ignored files, and the application through temporary indexes. Deletions and checks walk
// the working tree beneath directory descriptors, never following a link.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>

#include <fmt/format.h>

#include "base/atomic_file.h"
#include "base/io_error.h"
#include "base/random.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "checkpoints/git_checkpoint.h"
#include "git/call_helpers.h"
#include "git/captured_run.h"

namespace checkpoints {
namespace {

// These German texts reach the user, either as a file's `error` or as the failure text of the
// whole rewind.
constexpr std::string_view kFolderHere = "Ein Ordner liegt an dieser Stelle.";
constexpr std::string_view kFileInWay = "Eine Datei liegt einem Ordner dieses Pfads im Weg.";
constexpr std::string_view kTooLong = "Die Liste der geänderten Dateien ist zu lang für ein Zurücksetzen.";
// With more ignore files than this in a start tree, `ignored_in_tree` writes none of them out and
// reports every path as ignored.
constexpr std::size_t kMaxGitignores = 1000;
// U+FFFD in UTF-8, the mark that lossy decoding leaves in place of invalid bytes.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Runs in the repository root with the large output cap, so the paths going in and coming out are
// relative to the root, not to `cwd`.
base::Result<git::GitRun> run4(const Repo& repo, std::vector<std::string> args, const git::EnvPairs& env = {},
                               std::optional<std::string> input = std::nullopt) {
  return run(repo.root, std::move(args), kLargeCap, env, std::move(input));
}

// Keeps empty parts: "a//b" gives "a", "" and "b", and an empty string gives one empty part. The
// result is therefore never empty, which `open_parent` relies on when it takes `parts.back()`.
std::vector<std::string_view> split_slash(std::string_view p) {
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  for (;;) {
    const auto slash = p.find('/', at);
    parts.push_back(p.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return parts;
}

// O_NOFOLLOW covers only the last component of a name, so `name` must be a single component for
// the no-link rule to hold.
base::UniqueFd open_dir_at(int dirfd, const std::string& name) {
  return base::UniqueFd(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The parent folder of `path` opened beneath root without following any link, missing folders
// made on request. None with `why` unset: a parent is missing. None with `why` set: the walk is
// refused.
struct Parent {
  base::UniqueFd fd;
  std::string last;
};
enum class MakeMissing { No, Yes };
// Walks one component at a time, each relative to the descriptor opened before it. For "a/b/c.txt"
// it opens root, then "a", then "b", and returns the descriptor of "b" with `last` "c.txt". A path
// without a slash returns the root itself.
std::optional<Parent> open_parent(const Repo& repo, const std::string& path, std::optional<std::string>& why,
                                  MakeMissing make = MakeMissing::No) {
  const auto parts = split_slash(path);
  // The root may itself be reached through a link; the ban on links starts with the first
  // component below it.
  base::UniqueFd dir(::open(repo.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    why = base::os_error_text(errno);
    return std::nullopt;
  }
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string name(parts[i]);
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // EEXIST means someone else made the folder in the meantime, which is just as good. The
      // second look is needed because the type check below reads `st`, which the failed first look
      // did not fill.
      const bool made = errno == ENOENT && make == MakeMissing::Yes &&
                        (::mkdirat(dir.get(), name.c_str(), 0777) == 0 || errno == EEXIST) &&
                        ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
      if (!made) {
        // Leaving `why` unset tells the caller that nothing can exist at the path. When folders
        // were to be made, a missing parent is a real failure and gets a reason.
        if (errno != ENOENT || make == MakeMissing::Yes) why = base::os_error_text(errno);
        return std::nullopt;
      }
    }
    // The look did not follow links, so a link to a folder is refused here as well.
    if (!S_ISDIR(st.st_mode)) {
      why = std::string(kFileInWay);
      return std::nullopt;
    }
    base::UniqueFd next = open_dir_at(dir.get(), name);
    if (!next) {
      // Swapped for a link or a file between the look and the open.
      why = errno == ELOOP || errno == ENOTDIR ? std::string(kFileInWay) : base::os_error_text(errno);
      return std::nullopt;
    }
    dir = std::move(next);
  }
  return Parent{std::move(dir), std::string(parts.back())};
}

// Turns a path relative to the git root into the absolute one shown to the user. With prefix
// "sub/app", "sub/app/x.txt" is cut at 8 and becomes `cwd` / "x.txt". The path must start with the
// prefix and a slash, which `rewind_inner` checks before calling.
std::string entry_path(const Repo& repo, const std::string& path) {
  std::filesystem::path p = repo.prefix.empty() ? repo.root / path : repo.cwd / path.substr(repo.prefix.size() + 1);
  return base::utf8_lossy(p.native());
}

std::string last_name(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::set<std::string> z_set(std::string_view out) {
  std::set<std::string> set;
  for (auto f : git::z_fields(out, false))
    if (!f.empty()) set.emplace(f);
  return set;
}

// A private folder for one start commit's files (its ignore files, or the copies a rewind puts in
// place), removed with its content.
class TempDir {
 public:
  explicit TempDir(std::string_view purpose) {
    std::error_code ec;
    auto base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string tmpl =
        (base / fmt::format("zorv-checkpoint-{}-{}-{}-XXXXXX", purpose, ::getpid(), next_temp_number())).native();
    // On failure `path_` stays empty; users of the class must test for that before building paths
    // from it.
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Compares whole seconds, so a change in the same second as the checkpoint counts: with `earliest`
// 1000, a time of 1000 is changed and 999 is not. A time before 1970 counts as changed, and a file
// that cannot be looked up as unchanged.
bool changed_since(const std::filesystem::path& file, std::int64_t earliest) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return false;
  return st.st_mtim.tv_sec < 0 || st.st_mtim.tv_sec >= earliest;
}

// Tells whether ignore or attribute rules may differ between the checkpoints and now. Each failure
// answers true, because that only leads to the closer check in `hold_ignore_artifacts`, while a
// wrong false would skip it.
bool ignore_rules_changed(const Repo& repo, const std::vector<std::string>& sessions,
                          const std::vector<TurnRange>& ranges) {
  for (const auto& r : ranges) {
    // Looks for rule files at every depth that differ between the two ends of the turn.
    auto d = run4(repo, {"diff", "--name-only", "-z", "--no-renames", r.start, r.end, "--", ":(top,glob)**/.gitignore",
                         ":(top,glob)**/.gitattributes"});
    if (!d || d->code != 0) return true;
    std::string_view out = d->stdout_text;
    while (!out.empty() && out.front() == '\0') out.remove_prefix(1);
    while (!out.empty() && out.back() == '\0') out.remove_suffix(1);
    if (!git::trim_ws(out).empty()) return true;
  }
  const auto times = checkpoint_times(repo.root, sessions);
  // The oldest start is the yardstick for the file times below. A start without a known time
  // cannot be compared, so it ends the search with true.
  std::int64_t earliest = INT64_MAX;
  for (const auto& r : ranges) {
    const auto t = times.find(r.start);
    if (t == times.end()) return true;
    earliest = std::min(earliest, t->second);
  }
  auto ex = run(repo.root, {"rev-parse", "--git-path", "info/exclude"});
  if (!ex || ex->code != 0) return true;
  std::filesystem::path exclude = std::string(git::trim_ws(ex->stdout_text));
  // git may answer with a path relative to the folder it ran in, which is the root here.
  if (exclude.is_relative()) exclude = repo.root / exclude;
  if (changed_since(exclude, earliest)) return true;
  if (repo.prefix.empty()) return false;
  std::filesystem::path folder = repo.root;
  const auto parts = split_slash(repo.prefix);
  // Looks at the rule files above the working folder: for prefix "a/b" these are the root's and
  // those in "a". The folder is extended after the check, so "a/b" itself is not looked at here.
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (changed_since(folder / ".gitignore", earliest) || changed_since(folder / ".gitattributes", earliest))
      return true;
    folder /= std::string(parts[i]);
  }
  return false;
}

// Returns those of `paths` that the ignore files of the `start` commit would ignore. It writes
// only these files into a private folder and lets git match the paths there. Whenever a step
// fails, all paths are returned, so the caller holds them rather than touching them.
std::set<std::string> ignored_in_tree(const Repo& repo, const std::optional<std::filesystem::path>& git_dir,
                                      const std::string& start, const std::vector<std::string>& paths) {
  const std::set<std::string> all(paths.begin(), paths.end());
  if (!git_dir) return all;
  // The start tree is read into an index of its own, which leaves the user's index alone.
  TempIndex index(repo);
  auto read = run4(repo, {"read-tree", start}, index.env());
  if (!read || read->code != 0) return all;
  auto listed = run4(repo, {"ls-files", "-z", "--", ":(top,glob)**/.gitignore"}, index.env());
  if (!listed || listed->code != 0 || listed->truncated) return all;
  std::vector<std::string> ignores;
  for (auto f : git::z_fields(listed->stdout_text, false))
    if (!f.empty()) ignores.emplace_back(f);
  if (ignores.size() > kMaxGitignores) return all;
  TempDir dir("ignore");
  if (dir.path().empty()) return all;
  // git puts the prefix in front of each name as it stands, so without the final slash the files
  // would land beside the folder instead of in it.
  const std::vector<std::string> lead{"checkout-index", "-f", "-q",
                                      fmt::format("--prefix={}/", base::utf8_lossy(dir.path().native())), "--"};
  for (auto& batch : git::argv_batches(lead, ignores)) {
    std::vector<std::string> args = lead;
    args.insert(args.end(), batch.begin(), batch.end());
    auto out = run4(repo, std::move(args), index.env());
    if (!out || out->code != 0) return all;
  }
  // The private folder holds no repository, so the environment names the real one and makes the
  // folder its work tree.
  return check_ignore(dir.path(), {{"GIT_DIR", git_dir->string()}, {"GIT_WORK_TREE", dir.path().string()}}, paths);
}

}  // namespace

// ---- planning ------------------------------------------------------------------------------

RawDiff parse_raw_diff(std::string_view text) {
  // Each header reads like ":100644 100755 <old id> <new id> M", followed by the path as its own
  // field. After the colon is removed, parts 0 and 1 are the modes and part 4 is the status.
  RawDiff out;
  // Fields come in header/path pairs; a last field without its partner is passed over.
  const auto fields = git::z_fields(text, false);
  // Stepping by two holds only because `raw_diff` asks for no renames; a rename would bring a
  // second path.
  for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
    std::string_view header = fields[i];
    while (header.starts_with(':')) header.remove_prefix(1);
    std::vector<std::string_view> parts;
    std::size_t from = 0;
    for (;;) {
      const auto sp = header.find(' ', from);
      parts.push_back(header.substr(from, sp == std::string_view::npos ? std::string_view::npos : sp - from));
      if (sp == std::string_view::npos) break;
      from = sp + 1;
    }
    // A short header is passed over together with its path, so the following pairs stay aligned.
    if (parts.size() < 5) continue;
    RawChange c{std::string(parts[0]), std::string(parts[1]), parts[4].empty() ? 'M' : parts[4][0]};
    out.insert_or_assign(std::string(fields[i + 1]), std::move(c));
  }
  return out;
}

base::Result<RawDiff> raw_diff(const Repo& repo, const std::string& from, const std::string& to) {
  std::vector<std::string> args{"diff", "--raw", "-z", "--no-renames", "--no-abbrev", from, to};
  if (!repo.prefix.empty()) {
    args.push_back("--");
    // The literal pathspec keeps characters such as `*` or `[` in a folder name from acting as a
    // pattern.
    args.push_back(fmt::format(":(top,literal){}", repo.prefix));
  }
  ASSIGN_OR_RETURN(git::GitRun d, run4(repo, std::move(args)));
  // A cut list would leave files out of the plan unnoticed, so the whole rewind fails instead.
  if (d.truncated) return base::fail(std::string(kTooLong));
  if (d.code != 0) return base::fail(git::git_error_message(d));
  return parse_raw_diff(d.stdout_text);
}

// Refuses "", "/a", "./a" and "a/../b", but accepts "a..b", since whole components are compared.
// Code that joins the path below a folder or walks it from the root depends on this.
bool plain_relative_path(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos || path.starts_with('/')) return false;
  const auto parts = split_slash(path);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == "..") return false;
    if (i == 0 && parts[i] == ".") return false;
  }
  return true;
}

// Returns the paths to which a `filter` attribute applies, since git may transform their content
// on the way in or out. The triple "x.bin", "filter", "demo" adds "x.bin"; the values
// "unspecified" and "unset" do not.
std::set<std::string> filtered_paths(const std::filesystem::path& root, const std::vector<std::string>& paths) {
  std::set<std::string> out;
  const std::vector<std::string> lead{"check-attr", "-z", "filter", "--"};
  for (auto& batch : git::argv_batches(lead, paths)) {
    std::vector<std::string> args = lead;
    args.insert(args.end(), batch.begin(), batch.end());
    auto r = run(root, std::move(args), kLargeCap);
    if (!r || r->code != 0) {
      // Without an answer, the whole batch counts as filtered and will be held.
      out.insert(batch.begin(), batch.end());
      continue;
    }
    // Triples of path, attribute and value; an incomplete last triple is dropped.
    const auto f = git::z_fields(r->stdout_text, false);
    for (std::size_t i = 0; i + 2 < f.size(); i += 3)
      if (f[i + 2] != "unspecified" && f[i + 2] != "unset") out.emplace(f[i]);
  }
  return out;
}

// Returns the paths that the ignore rules match, tracked or not, because `--no-index` keeps git
// from passing over tracked files. A path that git cannot judge counts as ignored.
std::set<std::string> check_ignore(const std::filesystem::path& dir, const git::EnvPairs& env,
                                   const std::vector<std::string>& paths) {
  std::set<std::string> out;
  const std::vector<std::string> args{"check-ignore", "-z", "--stdin", "--no-index"};
  auto one_batch = [&](const std::vector<std::string>& batch) -> std::optional<std::set<std::string>> {
    std::string input;
    for (const auto& p : batch) {
      input += p;
      input.push_back('\0');
    }
    auto r = run(dir, args, kLargeCap, env, std::move(input));
    // git exits with 0 when some path is ignored and with 1 when none is; both are answers.
    // Anything else, or a cut output, is no answer for this batch.
    if (!r || !r->code || (*r->code != 0 && *r->code != 1) || r->truncated) return std::nullopt;
    return z_set(r->stdout_text);
  };
  for (auto& batch : git::argv_batches(args, paths)) {
    if (auto got = one_batch(batch)) {
      out.merge(*got);
      continue;
    }
    // One bad path can fail a whole batch, so each is asked again alone and only those that fail
    // by themselves are counted as ignored.
    for (const auto& p : batch) {
      if (auto got = one_batch({p}))
        out.merge(*got);
      else
        out.insert(p);
    }
  }
  return out;
}

void hold_ignore_artifacts(const Repo& repo, const std::vector<std::string>& sessions,
                           const std::vector<TurnRange>& ranges, std::vector<CheckpointRewindFile>& files,
                           const std::vector<WorkItem>& work) {
  // Only deletions and recreations can be artifacts of ignore rules. If a file existed but was
  // ignored at the start and the turn dropped the rule, it looks newly added, and deleting it
  // would destroy a file the turn never made. `files` and `work` run in parallel, so one index
  // serves both.
  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < files.size(); ++i)
    if (files[i].action != "restore" && files[i].conflict != "noBackup") candidates.push_back(i);
  if (candidates.empty()) return;
  if (!ignore_rules_changed(repo, sessions, ranges)) return;
  std::vector<std::string> paths;
  for (auto i : candidates) paths.push_back(work[i].path);
  // Today's rules come first; the start's rules are then asked only for paths not yet held.
  std::set<std::string> held = check_ignore(repo.root, {}, paths);
  std::optional<std::filesystem::path> git_dir;
  if (auto r = run(repo.root, {"rev-parse", "--absolute-git-dir"}); r && r->code == 0) {
    std::filesystem::path p = std::string(git::trim_ws(r->stdout_text));
    // If the folder stays unknown, `ignored_in_tree` reports every path it is given as ignored.
    if (p.is_absolute()) git_dir = p;
  }
  // Grouping by start commit means each start's ignore files are written out once.
  std::map<std::string, std::vector<std::string>> groups;
  for (auto i : candidates)
    if (!held.contains(work[i].path)) groups[work[i].start].push_back(work[i].path);
  for (const auto& [start, group] : groups) held.merge(ignored_in_tree(repo, git_dir, start, group));
  for (auto i : candidates)
    if (held.contains(work[i].path)) files[i].conflict = "noBackup";
}

// ---- application ---------------------------------------------------------------------------

base::Status delete_path(const Repo& repo, const std::string& path, const RawDiff& start_diff) {
  // A file that is already gone, or whose parent is missing, counts as deleted, and the folder
  // cleanup still runs. A link is removed itself; its target is not touched.
  std::optional<std::string> why;
  if (auto parent = open_parent(repo, path, why)) {
    struct stat st {};
    if (::fstatat(parent->fd.get(), parent->last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return base::fail(base::os_error_text(errno));
    } else if (S_ISDIR(st.st_mode)) {
      return base::fail(std::string(kFolderHere));
    } else if (::unlinkat(parent->fd.get(), parent->last.c_str(), 0) != 0) {
      return base::fail(base::os_error_text(errno));
    }
  } else if (why) {
    return base::fail(*why);
  }
  // Empty folders the turns made go too, innermost first; the working folder never.
  std::string p = path;
  for (;;) {
    const auto slash = p.rfind('/');
    // With prefix "app" and path "app/new/x.txt", the first slash found is at 7 and "app/new" is
    // tried. The next is at 3, which equals the prefix length, so "app" stays.
    if (slash == std::string::npos || slash <= repo.prefix.size()) break;
    const std::string parent_path = p.substr(0, slash);
    const std::string under = parent_path + "/";
    bool existed = false;
    // `start_diff` runs from the start to now, so an entry here other than 'A' was in the start
    // tree, and so was its folder. The sorted map keeps all paths below the folder together from
    // `lower_bound` on. Unchanged files are not in the diff, but their presence makes the folder
    // removal fail anyway.
    for (auto it = start_diff.lower_bound(under); it != start_diff.end() && it->first.starts_with(under); ++it) {
      if (it->second.status != 'A') {
        existed = true;
        break;
      }
    }
    if (existed) break;
    std::optional<std::string> ignored;
    auto holder = open_parent(repo, parent_path, ignored);
    // A folder that still holds something cannot be removed, which ends the climb. This is not
    // reported, as the file itself is already gone.
    if (!holder || ::unlinkat(holder->fd.get(), holder->last.c_str(), AT_REMOVEDIR) != 0) break;
    p = parent_path;
  }
  return {};
}

// Finds in advance what would stop a file from being put in place. A missing parent is no obstacle
// because `place_staged` makes it, and an existing file or link is none because the rename
// replaces it.
base::Status blocked_target(const Repo& repo, const std::string& path) {
  std::optional<std::string> why;
  auto parent = open_parent(repo, path, why);
  if (!parent) {
    if (why) return base::fail(*why);
    return {};
  }
  struct stat st {};
  if (::fstatat(parent->fd.get(), parent->last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return base::fail(base::os_error_text(errno));
  }
  if (S_ISDIR(st.st_mode)) return base::fail(std::string(kFolderHere));
  return {};
}

base::Status checkout_index(const std::filesystem::path& root, const TempIndex& index,
                            const std::vector<std::string>& paths, const std::filesystem::path& stage) {
  // The caller must keep `paths` short enough for one command line. `-f` lets a path be checked
  // out again over what an earlier failed run left in the stage.
  std::vector<std::string> args{"checkout-index", "-f", "-q",
                                fmt::format("--prefix={}/", base::utf8_lossy(stage.native())), "--"};
  args.insert(args.end(), paths.begin(), paths.end());
  ASSIGN_OR_RETURN(git::GitRun r, run(root, std::move(args), kLargeCap, index.env()));
  if (r.code != 0) return base::fail(git::git_error_message(r));
  return {};
}

base::Status place_staged(const Repo& repo, const std::filesystem::path& stage, const std::string& path) {
  // `path` must be relative: joining an absolute one would drop `stage` and point into the real
  // file system.
  const std::filesystem::path staged = stage / path;
  struct stat st {};
  if (::lstat(staged.c_str(), &st) != 0) return base::fail(base::os_error_text(errno));
  std::optional<std::string> why;
  auto parent = open_parent(repo, path, why, MakeMissing::Yes);
  if (!parent) return base::fail(why.value_or(base::os_error_text(ENOENT)));
  // The temporary carries the workspace's prefix, which its listings leave out and the grant of a
  // folder sweeps when a stop left one behind.
  constexpr std::string_view kTempPrefix = ".zorivu-tmp-rewind-";
  // A link is made anew with the same target text; reading it like a file would store the content
  // of what it points to.
  if (S_ISLNK(st.st_mode)) {
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(staged.c_str(), target.data(), target.size());
    if (n < 0) return base::fail(base::os_error_text(errno));
    // `readlink` writes no terminator, so the returned length decides where the target ends.
    target.resize(static_cast<std::size_t>(n));
    const std::string temp = std::string(kTempPrefix) + base::random_hex(16);
    if (::symlinkat(target.c_str(), parent->fd.get(), temp.c_str()) != 0) return base::fail(base::os_error_text(errno));
    // `symlinkat` cannot replace an existing entry, so the link is made under a temporary name in
    // the same folder and renamed over the old one.
    if (::renameat(parent->fd.get(), temp.c_str(), parent->fd.get(), parent->last.c_str()) != 0) {
      // Saved first, because the cleanup may overwrite `errno`.
      const int e = errno;
      ::unlinkat(parent->fd.get(), temp.c_str(), 0);
      return base::fail(base::os_error_text(e));
    }
    return {};
  }
  // The content is copied rather than moved, as the stage may lie on another file system, which a
  // rename cannot cross.
  auto bytes = base::read_file(staged);
  if (!bytes) return base::fail(bytes.error().text());
  base::AtomicFileOptions options;
  options.mode = st.st_mode & 07777;  // as git made it: the executable bit, under the umask
  options.temp_prefix = kTempPrefix;
  auto written = base::write_file_atomically(parent->fd.get(), parent->last, *bytes, options);
  if (!written) return base::fail(written.error().error.text());
  return {};
}

namespace {

using HeldLock = std::optional<workspace_access::internal::FileLock>;

// The caller must keep the result in a named variable for as long as it touches the file. Without
// `locks` it is empty and the work goes on unlocked.
HeldLock lock_file(const workspace_access::FileWriteLocks* locks, const Repo& repo, const std::string& path) {
  if (locks == nullptr) return std::nullopt;
  return locks->acquire(repo.root / path);
}

// Carries out the plan for files without a conflict and records success or error on each, so one
// failure does not stop the others. All deletions come first: if a turn replaced the folder "a" by
// a file "a", that file must go before "a/b" can be put back.
void apply(const Repo& repo, std::vector<CheckpointRewindFile>& files, const std::vector<WorkItem>& work,
           const std::unordered_map<std::string, RawDiff>& start_diffs, const workspace_access::FileWriteLocks* locks) {
  static const RawDiff kNone;
  std::map<std::string, std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (files[i].conflict) continue;
    if (files[i].action == "delete") {
      const auto d = start_diffs.find(work[i].start);
      const HeldLock lock = lock_file(locks, repo, work[i].path);
      auto done = delete_path(repo, work[i].path, d == start_diffs.end() ? kNone : d->second);
      if (done)
        files[i].restored = true;
      else
        files[i].error = done.error();
      continue;
    }
    groups[work[i].start].push_back(i);
  }
  for (const auto& [start, members] : groups) {
    std::vector<base::Status> status(members.size());
    {
      TempIndex index(repo);
      TempDir stage("rewind");
      auto read = stage.path().empty()
                      ? base::Result<std::string>(base::fail(std::string("Kein temporärer Ordner anlegbar.")))
                      : checked(run(repo.root, {"read-tree", start}, kLargeCap, index.env()));
      if (!read) {
        for (auto& s : status) s = base::fail(read.error());
      } else {
        std::vector<std::string> ready;
        // Maps a place in `ready` back to its place in `members`. If the second of three is
        // blocked, `ready` holds two paths and `ready_at` is {0, 2}.
        std::vector<std::size_t> ready_at;
        for (std::size_t k = 0; k < members.size(); ++k) {
          status[k] = blocked_target(repo, work[members[k]].path);
          if (status[k]) {
            ready.push_back(work[members[k]].path);
            ready_at.push_back(k);
          }
        }
        // Start of the current batch within `ready`. With batches of two and one it is 0, then 2;
        // this needs the batches to keep the order and to leave nothing out.
        std::size_t next = 0;
        const std::string prefix = fmt::format("--prefix={}/", base::utf8_lossy(stage.path().native()));
        for (auto& batch : git::argv_batches({"checkout-index", "-f", "-q", prefix, "--"}, ready)) {
          auto whole = checkout_index(repo.root, index, batch, stage.path());
          for (std::size_t b = 0; b < batch.size(); ++b) {
            const std::size_t k = ready_at[next + b];
            // When the batch failed, each path is tried alone so that only the bad ones carry an
            // error. A batch of one is not repeated, as it would be the same run.
            status[k] =
                (whole || batch.size() == 1) ? whole : checkout_index(repo.root, index, {batch[b]}, stage.path());
            if (!status[k]) continue;
            // The checkout goes to the private stage, so the lock is needed only while the real
            // file is replaced.
            const HeldLock lock = lock_file(locks, repo, batch[b]);
            status[k] = place_staged(repo, stage.path(), batch[b]);
          }
          next += batch.size();
        }
      }
    }
    for (std::size_t k = 0; k < members.size(); ++k) {
      auto& f = files[members[k]];
      if (status[k])
        f.restored = true;
      else
        f.error = status[k].error();
    }
  }
}

}  // namespace

// Brings each path back to its state before the first of the given turns that changed it. Without
// a repository, a start checkpoint or a change, the list is empty and the call succeeds. Failures
// before the application fail the whole call; later ones are kept on the single file.
base::Result<std::vector<CheckpointRewindFile>> rewind_inner(const workspace_access::ZorivuState& state,
                                                             std::string_view cwd,
                                                             const std::vector<std::string>& sessions,
                                                             const std::vector<std::string>& turns, bool dry_run,
                                                             const std::vector<std::string>& force_paths,
                                                             const workspace_access::FileWriteLocks* locks) {
  using Files = std::vector<CheckpointRewindFile>;
  ASSIGN_OR_RETURN(std::optional<Repo> opened, open_repo(state, cwd));
  if (!opened) return Files();
  const Repo& repo = *opened;

  struct Pair {
    std::string start;
    std::optional<std::string> end;
  };
  std::vector<Pair> pairs;
  for (const auto& turn : turns) {
    ASSIGN_OR_RETURN(TurnCommits found, find_turn_commits(repo, sessions, turn));
    if (!found.start) continue;
    pairs.push_back(Pair{*found.start, found.end});
  }
  if (pairs.empty()) return Files();
  if (pairs.size() > 1) {
    const auto times = checkpoint_times(repo.root, sessions);
    auto key = [&](const Pair& p) {
      const auto t = times.find(p.start);
      // A start without a known time sorts last; equal times keep the order of `turns`.
      return t == times.end() ? INT64_MAX : t->second;
    };
    // The plan below takes the first start and the last end it meets for a path, so the ranges
    // must run from old to new.
    std::stable_sort(pairs.begin(), pairs.end(), [&](const Pair& a, const Pair& b) { return key(a) < key(b); });
  }
  auto snap = snapshot_with(repo, false);
  if (!snap) snap = snapshot_with(repo, true);
  if (!snap) return base::fail(std::move(snap).error());
  const std::string now = snap->tree;

  std::vector<TurnRange> ranges;
  // A turn without an end checkpoint is taken to reach up to the present snapshot and is marked as
  // not ended.
  for (const auto& p : pairs) ranges.push_back(TurnRange{p.start, p.end.value_or(now), p.end.has_value()});

  struct PathPlan {
    std::string start;
    std::string end;
    bool unfinished = false;
  };
  std::map<std::string, PathPlan> plan;
  for (const auto& r : ranges) {
    ASSIGN_OR_RETURN(RawDiff d, raw_diff(repo, r.start, r.end));
    for (const auto& [path, change] : d) {
      // A path changed in turns one and three keeps the start of turn one and gets the end of turn
      // three. `unfinished` stays set once any of its turns lacked an end.
      auto [it, fresh] = plan.try_emplace(path, PathPlan{r.start, r.end, !r.ended});
      if (!fresh) {
        it->second.end = r.end;
        if (!r.ended) it->second.unfinished = true;
      }
    }
  }
  if (plan.empty()) return Files();

  // Two comparisons with the present, each made once per commit: from the start, to learn what has
  // to be done, and from the end, to learn what changed after the turn.
  std::unordered_map<std::string, RawDiff> start_diffs;
  std::unordered_map<std::string, std::set<std::string>> end_paths;
  for (const auto& [path, p] : plan) {
    if (!start_diffs.contains(p.start)) {
      ASSIGN_OR_RETURN(RawDiff d, raw_diff(repo, p.start, now));
      start_diffs.emplace(p.start, std::move(d));
    }
    if (!end_paths.contains(p.end)) {
      ASSIGN_OR_RETURN(RawDiff d, raw_diff(repo, p.end, now));
      std::set<std::string> changed;
      for (auto& [changed_path, c] : d) changed.insert(changed_path);
      end_paths.emplace(p.end, std::move(changed));
    }
  }

  std::set<std::string> forced;
  for (std::string f : force_paths) {
    // Forced paths are compared with the absolute path shown to the user, not with git's relative
    // one, and both sides use forward slashes.
    std::replace(f.begin(), f.end(), '\\', '/');
    forced.insert(std::move(f));
  }
  Files files;
  std::vector<WorkItem> work;
  for (const auto& [path, p] : plan) {
    const RawDiff& since = start_diffs.at(p.start);
    const auto change = since.find(path);
    // The file already matches the start, so there is nothing to rewind.
    if (change == since.end()) continue;
    const RawChange& c = change->second;
    if (c.old_mode == "160000" || c.new_mode == "160000") continue;
    if (!plain_relative_path(path)) continue;
    if (!repo.prefix.empty() && !path.starts_with(repo.prefix + "/")) continue;
    CheckpointRewindFile f;
    f.path = entry_path(repo, path);
    f.name = last_name(path);
    // The status describes the way from the start to now, and the action reverses it: a file gone
    // since is recreated, an added one deleted, anything else restored.
    f.action = c.status == 'D' ? "recreate" : c.status == 'A' ? "delete" : "restore";
    std::string key = f.path;
    std::replace(key.begin(), key.end(), '\\', '/');
    // A path whose turn has no end is held too, since later edits cannot be told from the turn's
    // own. Forcing lifts only this conflict; the "noBackup" holds below are set regardless of it.
    if ((end_paths.at(p.end).contains(path) || p.unfinished) && !forced.contains(key)) f.conflict = "changedAfterAgent";
    files.push_back(std::move(f));
    work.push_back(WorkItem{path, p.start});
  }

  // Deletions write no content back, so filters do not matter for them.
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < files.size(); ++i)
    if (files[i].action != "delete") kept.push_back(work[i].path);
  const auto filtered = filtered_paths(repo.root, kept);
  for (std::size_t i = 0; i < files.size(); ++i)
    if (files[i].action != "delete" && filtered.contains(work[i].path)) files[i].conflict = "noBackup";

  // git's output reaches us as lossy UTF-8: a name that was not UTF-8 no longer names the file,
  // so deleting it would find nothing and report success.
  for (std::size_t i = 0; i < files.size(); ++i)
    if (work[i].path.find(kReplacement) != std::string::npos) files[i].conflict = "noBackup";

  // Runs after the other holds, so paths already marked "noBackup" are not checked again.
  hold_ignore_artifacts(repo, sessions, ranges, files, work);
  // A dry run shows the same actions and conflicts a real one would act on, with `restored` still
  // false.
  if (dry_run) return files;
  apply(repo, files, work, start_diffs, locks);
  return files;
}

}  // namespace checkpoints
