/*
 * Records the state of a workspace at the start and end of a turn as git commits under private
 * refs, and later diffs, moves, discards or prunes them. Creation opens the repository, checks the
 * size of untracked files, stages the work tree into a temporary index, writes a tree and a commit
 * from it, and only then points the turn's ref at that commit. The ref names tie everything
 * together: session, turn, workspace and phase are encoded the same way for writing, lookup and
 * pruning. Some listings run on side threads while the repository opens, and an unusable listing
 * falls back to asking git directly.
 */
#include "checkpoints/git_checkpoint.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "base/beside.h"
#include "base/fnv1a.h"
#include "base/io_error.h"
#include "base/unique_fd.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/utf8.h"
#include "git/branch_diff.h"
#include "git/call_helpers.h"
#include "git/captured_run.h"

namespace checkpoints {

// The count is atomic, so threads that take snapshots at the same moment get different numbers.
// Together with the pid in the file name this keeps their temporary indexes apart.
std::uint64_t next_temp_number() {
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1);
}

namespace {

constexpr std::uint64_t kSecs = 120;
// Counted in turns, not refs: prune_session keeps this many of a session's newest turns with all
// their phases and workspaces.
constexpr std::size_t kTurnsKept = 50;
// 30 days of 86,400 seconds.
constexpr std::int64_t kStaleSecs = 2'592'000;
// Each deletion is a git run of its own, so this bounds how long one start can spend on old
// sessions; what is left over waits for a later start.
constexpr std::size_t kStaleDeletesPerCall = 100;
// TempIndex writes this prefix and temp_index_pid reads it back. If the two disagreed, files left
// by dead processes would stay for good.
constexpr std::string_view kTempPrefix = "zorv-checkpoint-";
constexpr std::string_view kTimesFormat = "--format=%(objectname)%09%(creatordate:unix)";
// A ref name cannot hold a tab, so the first tab in a line always ends the name.
constexpr std::string_view kRefsFormat = "--format=%(refname)%09%(creatordate:unix)";

// Returns a copy, so the result may outlive the git output it was cut from.
std::string trimmed(std::string_view s) { return std::string(git::trim_ws(s)); }

void note(std::string_view line) { base::log_line(fmt::format("[git-checkpoint] {}", line)); }

// Deletes whatever the ref holds at that moment, since no expected old value is passed.
base::Status delete_ref(const std::filesystem::path& dir, const std::string& ref) {
  TRY(git(dir, {"update-ref", "-d", ref}));
  return {};
}

// `top` anchors the path at the root of the work tree wherever git runs, and `literal` turns
// wildcards off, so a folder named "a[1]" matches itself and not "a1".
std::string prefix_pathspec(std::string_view prefix) { return fmt::format(":(top,literal){}", prefix); }

// Signal 0 delivers nothing and only tests whether the process exists. EPERM means it exists under
// another user, so only ESRCH counts as gone.
bool process_gone(long pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

// The pid of "zorv-checkpoint-{pid}-{n}.index" (or its ".lock"), else none.
std::optional<long> temp_index_pid(std::string_view name) {
  if (!name.starts_with(kTempPrefix)) return std::nullopt;
  name.remove_prefix(kTempPrefix.size());
  // The lock suffix has to go first because git appends it to the whole name:
  // "zorv-checkpoint-4711-3.index.lock" becomes "4711-3.index" here, then "4711-3", which gives
  // pid 4711.
  if (name.ends_with(".lock")) name.remove_suffix(5);
  if (!name.ends_with(".index")) return std::nullopt;
  name.remove_suffix(6);
  const auto dash = name.find('-');
  // Both numbers must be present: "-3" and "4711-" are refused.
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == name.size()) return std::nullopt;
  long pid = 0;
  std::uint64_t n = 0;
  const auto p = std::from_chars(name.data(), name.data() + dash, pid);
  const auto q = std::from_chars(name.data() + dash + 1, name.data() + name.size(), n);
  // Both numbers must be read to their last character, so "47x-3" is refused. The pid must be
  // positive because kill() takes zero and negative values as process groups, which would make
  // process_gone ask about something else.
  if (p.ec != std::errc() || p.ptr != name.data() + dash || q.ec != std::errc() || q.ptr != name.data() + name.size() ||
      pid <= 0)
    return std::nullopt;
  return pid;
}

// A copy of the user's index with its modification time: git takes an entry as racily clean,
// and looks at the file's content, only while the entry is not older than the index file, so
// a copy stamped now would hide an edit made in the second of the last index write.
bool copy_index(const std::filesystem::path& from, const std::filesystem::path& to) {
  base::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  // The times come from the open descriptor, before the first read, so they belong to the very
  // file being copied even if the index is replaced by a rename meanwhile.
  if (!in || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // O_NOFOLLOW makes the open fail when the target name is a symbolic link instead of writing
  // through it.
  base::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777));
  if (!out) return false;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    // A read interrupted by a signal has delivered nothing and is simply repeated. Other errors
    // leave a partial copy behind, which the caller removes.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    if (base::write_all(out.get(), std::string_view(buf, static_cast<std::size_t>(n))) != 0) return false;
  }
  // Set after the last write, since each write would move the modification time to now again.
  const timespec times[2] = {st.st_atim, st.st_mtim};
  return ::futimens(out.get(), times) == 0;
}

// One read-only git run on a thread of its own, beside what the caller does meanwhile. Its
// answer counts only where it is the very run the caller would make next.
using SideRun = base::Beside<base::Result<git::GitRun>>;

// A finished git run of a side run, whatever its exit; none when git could not be run.
const git::GitRun* finished(SideRun& side) {
  // The pointer leads into the result held by the side run, not to a copy, so it must not be used
  // after `side` is gone.
  auto& r = side.get();
  return r ? &*r : nullptr;
}

}  // namespace

// ---- running git ---------------------------------------------------------------------------

base::Result<git::GitRun> run(const std::filesystem::path& dir, std::vector<std::string> args, std::size_t cap,
                              const git::EnvPairs& env, std::optional<std::string> input, git::FilterCheck* filters) {
  // The git commands built in this file go through here, so they share one posture, time limit and
  // trust level. An error result means that git gave no run at all; a run that ended badly comes
  // back as a value with its exit code, and the caller must look at it.
  return git::run_git_with_env(dir, git::GitPosture::Checkpoint, std::move(args), kSecs, cap, git::Trust::Untrusted,
                               env, std::move(input), filters);
}

// Folds both kinds of failure into one error: git that could not be run, and git that ended with a
// non-zero code. Callers for whom a certain exit code is an answer use run() directly.
base::Result<std::string> checked(base::Result<git::GitRun> r) {
  if (!r) return base::fail(std::move(r).error());
  if (r->code == 0) return std::move(r->stdout_text);
  return base::fail(git::git_error_message(*r));
}

base::Result<std::string> git(const std::filesystem::path& dir, std::vector<std::string> args) {
  return checked(run(dir, std::move(args)));
}

// ---- refs ----------------------------------------------------------------------------------

base::Result<std::string> ref_component(std::string_view id) {
  if (id.empty()) return base::fail("Die Checkpoint-Kennung darf nicht leer sein.");
  // The permitted characters exclude the slash, which would add a level to the ref path, and the
  // dot, colon and others that git restricts in ref names.
  const bool plain =
      id.size() <= 96 && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      });
  if (plain) return std::string(id);
  // Other ids become "h" and 16 hex digits, so "a/b" still fills exactly one path component. The
  // hash cannot be turned back into the id, so lookups must encode the id again and compare the
  // results.
  return fmt::format("h{:016x}", base::fnv1a_64(id));
}

// Tells apart workspaces that share a session and turn, including two subfolders of one
// repository. Changing the text that is hashed would make existing checkpoints unfindable.
std::string workspace_component(std::string_view root, std::string_view prefix) {
  std::string text = base::utf8_lossy(root);
  // The zero byte marks where the root ends. Without it, root "/w/a" with prefix "bc" and root
  // "/w/ab" with prefix "c" would both hash "/w/abc".
  text.push_back('\0');
  text.append(prefix);
  return fmt::format("r{:016x}", base::fnv1a_64(text));
}

base::Result<std::string> session_prefix(std::string_view session) {
  ASSIGN_OR_RETURN(std::string component, ref_component(session));
  // The closing slash matters to callers that compare by prefix: without it session "s1" would
  // also match the refs of "s10".
  return fmt::format("{}/{}/", kNamespace, component);
}

// The order session, turn, workspace, phase is relied on elsewhere: the session prefix selects a
// whole session, and session_turn_key takes the component right after it as the turn.
base::Result<std::string> turn_ref(std::string_view session, std::string_view turn, const Repo& repo,
                                   std::string_view phase) {
  ASSIGN_OR_RETURN(std::string s, ref_component(session));
  ASSIGN_OR_RETURN(std::string t, ref_component(turn));
  const std::string w = workspace_component(repo.root.native(), repo.prefix);
  // The phase goes into the ref unencoded, so nothing but these two words is let through.
  if (phase != "start" && phase != "end") return base::fail(fmt::format("Unbekannte Checkpoint-Phase: {}", phase));
  return fmt::format("{}/{}/{}/{}/{}", kNamespace, s, t, w, phase);
}

namespace {

// The four answers of open_repo from one git run, when it gives exactly four lines.
std::optional<Repo> open_in_one_run(const std::filesystem::path& dir) {
  // rev-parse answers in the order of its arguments, one line each, which is what the fixed line
  // positions below rest on.
  auto all =
      run(dir, {"rev-parse", "--is-inside-work-tree", "--show-toplevel", "--show-prefix", "--git-path", "index"});
  if (!all || all->code != 0 || all->truncated) return std::nullopt;
  std::string_view out = all->stdout_text;
  // Only one line feed is removed. At the top of the work tree the prefix is an empty line, and it
  // must still count as one of the four.
  if (out.ends_with('\n')) out.remove_suffix(1);
  std::vector<std::string_view> lines;
  for (std::size_t at = 0;;) {
    const auto nl = out.find('\n', at);
    lines.push_back(out.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  // A path that contains a line feed gives more than four lines and ends here too; the caller then
  // asks each question separately.
  if (lines.size() != 4 || git::trim_ws(lines[0]) != "true" || git::trim_ws(lines[1]).empty()) return std::nullopt;
  Repo repo;
  repo.root = trimmed(lines[1]);
  repo.cwd = dir;
  repo.prefix = trimmed(lines[2]);
  while (repo.prefix.ends_with('/')) repo.prefix.pop_back();
  // Run in the working folder, so a relative answer is relative to it.
  repo.index = trimmed(lines[3]);
  if (repo.index.empty()) return std::nullopt;
  // For example, dir "/w/sub" and the answer "../.git/index" give "/w/.git/index".
  if (repo.index.is_relative()) repo.index = (dir / repo.index).lexically_normal();
  return repo;
}

}  // namespace

namespace {

// open_repo after the folder was resolved inside the granted roots.
base::Result<std::optional<Repo>> open_resolved(const std::filesystem::path& dir) {
  // An empty result of the fast path does not mean that there is no repository, only that the
  // single run could not settle it, so the separate questions follow.
  if (auto fast = open_in_one_run(dir)) return fast;
  ASSIGN_OR_RETURN(git::GitRun inside, run(dir, {"rev-parse", "--is-inside-work-tree"}));
  // No work tree is a valid answer, not an error: the value is an empty optional. Inside a .git
  // folder git exits with 0 but prints "false", hence the test of the text as well.
  if (inside.code != 0 || git::trim_ws(inside.stdout_text) != "true") return std::optional<Repo>();
  ASSIGN_OR_RETURN(std::string top, checked(run(dir, {"rev-parse", "--show-toplevel"})));
  ASSIGN_OR_RETURN(std::string prefix, checked(run(dir, {"rev-parse", "--show-prefix"})));
  Repo repo;
  repo.root = trimmed(top);
  repo.cwd = dir;
  repo.prefix = trimmed(prefix);
  while (repo.prefix.ends_with('/')) repo.prefix.pop_back();
  // Asked from the root, unlike the run in open_in_one_run, so a relative answer is joined to the
  // root below.
  ASSIGN_OR_RETURN(std::string index, git(repo.root, {"rev-parse", "--git-path", "index"}));
  repo.index = trimmed(index);
  if (repo.index.is_relative()) repo.index = repo.root / repo.index;
  return std::optional<Repo>(std::move(repo));
}

}  // namespace

// The folder is resolved against the state's scope first; if that fails, no git command is run.
base::Result<std::optional<Repo>> open_repo(const workspace_access::ZorivuState& state, std::string_view cwd) {
  ASSIGN_OR_RETURN(std::filesystem::path dir, git::scoped_dir(state, cwd));
  return open_resolved(dir);
}

std::optional<std::string> resolve_commit(const std::filesystem::path& dir, std::string_view rev) {
  // The suffix ^{commit} peels a tag to its commit and fails for an object that leads to none. The
  // doubled braces are only fmt's escape.
  auto r = run(dir, {"rev-parse", "--verify", "--quiet", fmt::format("{}^{{commit}}", rev)});
  // A missing revision and a git that could not be run look the same to the caller: nothing.
  if (!r || r->code != 0) return std::nullopt;
  std::string out = trimmed(r->stdout_text);
  if (out.empty()) return std::nullopt;
  return out;
}

namespace {

// Three fields separated by tabs; find_turn_commits_in splits them by position, so the order must
// stay in step with it.
constexpr std::string_view kTurnFormat = "--format=%(refname)%09%(objecttype)%09%(objectname)";

// One listing of a turn's checkpoints in every workspace, a pattern per listed session; none
// when no session is left or an id cannot be encoded (the lookup then reports that itself).
std::optional<std::vector<std::string>> turn_listing_args(const std::vector<std::string>& sessions,
                                                          std::string_view turn) {
  auto t = ref_component(turn);
  if (!t) return std::nullopt;
  std::vector<std::string> args{"for-each-ref", std::string(kTurnFormat)};
  for (const auto& session : sessions) {
    if (session.empty()) continue;
    auto s = ref_component(session);
    if (!s) return std::nullopt;
    // The workspace component is left out because the repository may not be open yet when this is
    // built; the lookup picks its own workspace by the full ref name.
    args.push_back(fmt::format("{}/{}/{}/", kNamespace, *s, *t));
  }
  // Only the command and the format are present. Without a pattern for-each-ref would list every
  // ref of the repository.
  if (args.size() == 2) return std::nullopt;
  return args;
}

// `early` is a listing made by the caller with turn_listing_args for the same sessions and turn,
// or null, in which case the listing is made here. Either way a failed listing costs speed and not
// the answer, since each ref is then resolved on its own.
base::Result<TurnCommits> find_turn_commits_in(const Repo& repo, const std::vector<std::string>& sessions,
                                               std::string_view turn, const git::GitRun* early) {
  std::vector<std::pair<std::string, std::string>> refs;
  for (const auto& session : sessions) {
    if (session.empty()) continue;
    ASSIGN_OR_RETURN(std::string start, turn_ref(session, turn, repo, "start"));
    ASSIGN_OR_RETURN(std::string end, turn_ref(session, turn, repo, "end"));
    refs.emplace_back(std::move(start), std::move(end));
  }
  TurnCommits out;
  if (refs.empty()) return out;
  // One listing of every candidate ref instead of one rev-parse per session and phase.
  base::Result<git::GitRun> listed = base::fail("");
  // An early run is used even when it ended badly; it is not repeated, and the lookup goes ref by
  // ref.
  if (early) {
    listed = *early;
  } else if (auto args = turn_listing_args(sessions, turn)) {
    listed = run(repo.root, std::move(*args));
  }
  // A truncated listing must not be used: a ref that was cut off would look like one that does not
  // exist.
  const bool listing = listed && listed->code == 0 && !listed->truncated;
  std::unordered_map<std::string, std::string> commits;  // ref -> commit, "" for another object
  if (listing) {
    for (std::string_view line : git::text_lines(listed->stdout_text)) {
      const auto t1 = line.find('\t');
      const auto t2 = t1 == std::string_view::npos ? t1 : line.find('\t', t1 + 1);
      if (t2 == std::string_view::npos) continue;
      const bool commit = line.substr(t1 + 1, t2 - t1 - 1) == "commit";
      commits[std::string(line.substr(0, t1))] = commit ? std::string(line.substr(t2 + 1)) : std::string();
    }
  }
  auto commit_of = [&](const std::string& ref) -> std::optional<std::string> {
    if (!listing) return resolve_commit(repo.root, ref);
    const auto it = commits.find(ref);
    if (it == commits.end()) return std::nullopt;
    // A tag or another object: peeled as rev-parse does.
    if (it->second.empty()) return resolve_commit(repo.root, ref);
    return it->second;
  };
  // Start and end are searched separately, each taking the first session in the given order that
  // has it. They may therefore come from two sessions, as when a turn's refs were only partly
  // moved to a new id.
  for (const auto& [start, end] : refs) {
    if (!out.start) out.start = commit_of(start);
    if (!out.end) out.end = commit_of(end);
  }
  return out;
}

}  // namespace

base::Result<TurnCommits> find_turn_commits(const Repo& repo, const std::vector<std::string>& sessions,
                                            std::string_view turn) {
  return find_turn_commits_in(repo, sessions, turn, nullptr);
}

// The lines are views into the run's output, so the run must outlive them.
std::vector<std::string_view> listing_lines(const git::GitRun& r) {
  std::vector<std::string_view> lines = git::text_lines(git::raw_stdout(r));
  // The line before the marker may stop in the middle.
  if (r.truncated && !lines.empty()) lines.pop_back();
  return lines;
}

std::optional<std::int64_t> parse_time(std::string_view text) {
  text = git::trim_ws(text);
  // std::from_chars accepts a minus but no plus sign.
  if (text.starts_with('+')) text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must fill the whole text: "+12" gives 12, while "12 +0100", an empty text or a
  // value beyond 64 bits gives nothing.
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// Maps commit ids to their times in Unix seconds. It is best effort: when git fails the map is
// empty, and a truncated listing still yields the times of its complete lines.
std::unordered_map<std::string, std::int64_t> checkpoint_times(const std::filesystem::path& dir,
                                                               const std::vector<std::string>& sessions) {
  std::vector<std::string> args{"for-each-ref", std::string(kTimesFormat)};
  for (const auto& s : sessions) {
    if (s.empty()) continue;
    if (auto p = session_prefix(s)) args.push_back(*p);
  }
  std::unordered_map<std::string, std::int64_t> times;
  // As in turn_listing_args, no pattern would mean every ref, so no git run is made.
  if (args.size() == 2) return times;
  auto r = run(dir, std::move(args));
  if (!r || r->code != 0) return times;
  for (std::string_view line : listing_lines(*r)) {
    const auto tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    if (auto t = parse_time(line.substr(tab + 1))) times[std::string(line.substr(0, tab))] = *t;
  }
  return times;
}

// ---- creation ------------------------------------------------------------------------------

TempIndex::TempIndex(const Repo& repo) {
  const std::uint64_t n = next_temp_number();
  // The file sits beside the repository's own index, where remove_stale_temp_indexes looks for it.
  // The unlink clears a leftover of an earlier process that had the same pid and number.
  path_ = repo.index.parent_path() / fmt::format("{}{}-{}.index", kTempPrefix, ::getpid(), n);
  ::unlink(path_.c_str());
}

// Git locks an index by creating a file with ".lock" appended; a run that was stopped halfway can
// leave it, so both names go.
TempIndex::~TempIndex() {
  ::unlink(path_.c_str());
  ::unlink((path_.native() + ".lock").c_str());
}

void remove_stale_temp_indexes(const std::filesystem::path& index_dir) {
  DIR* d = ::opendir(index_dir.c_str());
  if (!d) return;
  const long self = ::getpid();
  // Names are collected first and removed after the directory is closed, so it does not change
  // while it is being read.
  std::vector<std::string> gone;
  while (const dirent* e = ::readdir(d)) {
    const auto pid = temp_index_pid(e->d_name);
    // This process's own files may belong to a snapshot on another thread. A pid that a new
    // process has taken over counts as alive, so such a file merely stays longer.
    if (pid && *pid != self && process_gone(*pid)) gone.emplace_back(e->d_name);
  }
  ::closedir(d);
  for (const auto& name : gone) ::unlink((index_dir / name).c_str());
}

// The temporary index is gone on return; the tree it produced stays in the object store.
base::Result<Snapshot> snapshot_with(const Repo& repo, bool fresh) {
  std::optional<TempIndex> temp;
  return snapshot_into(repo, fresh, temp);
}

// The index is handed to the caller, who decides when it is deleted. It is placed in `index`
// before anything can fail, so it is cleaned up after an error too, and an index already held
// there is replaced.
base::Result<Snapshot> snapshot_into(const Repo& repo, bool fresh, std::optional<TempIndex>& index) {
  remove_stale_temp_indexes(repo.index.parent_path());
  const TempIndex& temp = index.emplace(repo);
  bool seeded = false;
  std::error_code ec;
  // Starting from a copy of the user's index keeps its cached file data, so git need not read
  // unchanged files again. `fresh` skips this for an index that turned out unusable.
  if (!fresh && std::filesystem::is_regular_file(repo.index, ec)) {
    seeded = copy_index(repo.index, temp.path());
    // A partial copy would be read by git as a damaged index, whereas a missing file counts as an
    // empty one.
    if (!seeded) ::unlink(temp.path().c_str());
  }
  // HEAD fills the index so that files outside the prefix, which add leaves alone, are still in
  // the tree. In a repository without a commit there is no HEAD to read and the index starts
  // empty.
  if (!seeded && resolve_commit(repo.root, "HEAD")) {
    TRY(checked(run(repo.root, {"read-tree", "HEAD"}, kLargeCap, temp.env())));
  }
  // -A also records deletions. --ignore-errors carries on past files that cannot be added, and git
  // then ends with code 1.
  std::vector<std::string> add{"add", "-A", "--ignore-errors"};
  if (!repo.prefix.empty()) {
    add.push_back("--");
    add.push_back(prefix_pathspec(repo.prefix));
  }
  // add and write-tree would each read the filter settings; the first reading serves both.
  git::FilterCheck filters;
  ASSIGN_OR_RETURN(git::GitRun added, run(repo.root, std::move(add), kLargeCap, temp.env(), std::nullopt, &filters));
  Snapshot snap;
  // Code 1 without a fatal message means that some files were skipped and the rest were staged.
  // The tree is still written but marked partial, and the caller decides whether that will do.
  if (added.code == 1 && added.stderr_text.find("fatal:") == std::string::npos) {
    snap.partial = true;
  } else if (added.code != 0) {
    return base::fail(git::git_error_message(added));
  }
  ASSIGN_OR_RETURN(std::string tree,
                   checked(run(repo.root, {"write-tree"}, kLargeCap, temp.env(), std::nullopt, &filters)));
  snap.tree = trimmed(tree);
  if (snap.tree.empty()) return base::fail("git write-tree lieferte keinen Baum.");
  return snap;
}

// No parent is given, so each checkpoint stands alone and only its ref keeps it reachable. The
// identity comes from the environment so that it works where the user has set no name or address.
base::Result<std::string> commit_tree(const std::filesystem::path& dir, const std::string& tree,
                                      const std::string& message) {
  const git::EnvPairs identity{{"GIT_AUTHOR_NAME", "Ambrel"},
                               {"GIT_COMMITTER_NAME", "Ambrel"},
                               {"GIT_AUTHOR_EMAIL", std::string(kAuthorEmail)},
                               {"GIT_COMMITTER_EMAIL", std::string(kAuthorEmail)}};
  ASSIGN_OR_RETURN(std::string out,
                   checked(run(dir, {"commit-tree", "--no-gpg-sign", "-m", message, tree}, kLargeCap, identity)));
  std::string commit = trimmed(out);
  if (commit.empty()) return base::fail("git commit-tree lieferte keinen Commit.");
  return commit;
}

// `from` and `to` must differ, or the deletion would remove the ref that was just written. A phase
// without a checkpoint is skipped, and an existing target is overwritten.
base::Status move_turn_refs(const Repo& repo, std::string_view from, std::string_view to, std::string_view turn) {
  for (std::string_view phase : {"start", "end"}) {
    ASSIGN_OR_RETURN(std::string source, turn_ref(from, turn, repo, phase));
    const auto commit = resolve_commit(repo.root, source);
    if (!commit) continue;
    ASSIGN_OR_RETURN(std::string target, turn_ref(to, turn, repo, phase));
    // The new ref is written before the old one goes, so a failure in between leaves the commit
    // under two names and not under none.
    TRY(git(repo.root, {"update-ref", target, *commit}));
    TRY(delete_ref(repo.root, source));
  }
  return {};
}

namespace {

std::vector<std::string> untracked_args(const std::string& prefix) {
  // -z ends names with a zero byte and leaves them unquoted, so any file name survives.
  // --exclude-standard drops ignored files, which add would not stage either.
  std::vector<std::string> args{"ls-files", "-z", "--others", "--exclude-standard"};
  if (!prefix.empty()) {
    args.push_back("--");
    args.push_back(prefix_pathspec(prefix));
  }
  return args;
}

std::vector<std::string> all_refs_args() {
  return {"for-each-ref", std::string(kRefsFormat), fmt::format("{}/", kNamespace)};
}

// False only when a complete listing of all checkpoint refs lacks `ref`.
bool listed_ref(const git::GitRun* listing, std::string_view ref) {
  // In doubt the ref counts as listed, which only makes the caller ask git once more.
  if (!listing || listing->code != 0 || listing->truncated) return true;
  for (std::string_view line : listing_lines(*listing))
    if (line.substr(0, line.find('\t')) == ref) return true;
  return false;
}

// Sums untracked sizes before anything is written; true when over the limit or the listing was
// cut. `early` is the same listing made in the working folder, when it already ran: git lists
// only what lies beneath that folder, naming it from there.
base::Result<bool> untracked_too_large(const Repo& repo, const git::GitRun* early) {
  base::Result<git::GitRun> ran = base::fail("");
  if (!early) {
    ran = run(repo.root, untracked_args(repo.prefix), kLargeCap);
    if (!ran) return base::fail(std::move(ran).error());
  }
  const git::GitRun& listed = early ? *early : *ran;
  // Names are relative to where git ran: with prefix "sub" the file "sub/a.txt" is named "a.txt"
  // from the working folder and "sub/a.txt" from the root.
  const std::filesystem::path& named_from = early ? repo.cwd : repo.root;
  // The sum of a cut listing would be too low, so it counts as over the limit.
  if (listed.truncated) return true;
  if (listed.code != 0) return base::fail(git::git_error_message(listed));
  std::uint64_t sum = 0;
  for (std::string_view entry : git::z_fields(listed.stdout_text, false)) {
    if (entry.empty()) continue;
    struct stat st {};
    const std::filesystem::path p = named_from / std::string(entry);
    // lstat measures a symbolic link itself, not its target, as git stores only the link. A file
    // that vanished since the listing is skipped.
    if (::lstat(p.c_str(), &st) != 0) continue;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // Stops at the largest value instead of wrapping round to a small sum that would pass the
    // limit.
    sum = size > UINT64_MAX - sum ? UINT64_MAX : sum + size;
    if (sum > kUntrackedLimit) return true;
  }
  return false;
}

}  // namespace

base::Result<std::optional<CheckpointInfo>> create_inner(const workspace_access::ZorivuState& state,
                                                         std::string_view cwd, std::string_view session,
                                                         std::string_view turn, std::string_view phase,
                                                         const std::optional<std::string>& alias) {
  using Answer = std::optional<CheckpointInfo>;
  ASSIGN_OR_RETURN(std::filesystem::path dir, git::scoped_dir(state, cwd));
  const bool start = phase == "start";
  // Two reads run while the repository opens: the untracked listing of the working folder and,
  // for a start, the listing of all checkpoint refs that tells whether pruning can be left.
  SideRun untracked("git-checkpoint-untracked", [&dir] { return run(dir, untracked_args(""), kLargeCap); });
  std::optional<SideRun> refs_before;
  if (start) refs_before.emplace("git-checkpoint-refs", [&dir] { return run(dir, all_refs_args(), kLargeCap); });
  ASSIGN_OR_RETURN(std::optional<Repo> opened, open_resolved(dir));
  // Outside a work tree there is nothing to record, and that is not an error.
  if (!opened) return Answer();
  const Repo& repo = *opened;
  ASSIGN_OR_RETURN(std::string ref, turn_ref(session, turn, repo, phase));
  // The listing of all checkpoint refs, made while the repository opened, tells when the ref is
  // still absent; a start made since then is caught by the ref update below.
  if (start && listed_ref(finished(*refs_before), ref)) {
    if (auto existing = resolve_commit(repo.root, ref)) return Answer(CheckpointInfo{*existing, false});
  }
  // Must come before the snapshot, because staging already writes the file contents into the
  // object store.
  ASSIGN_OR_RETURN(bool too_large, untracked_too_large(repo, finished(untracked)));
  if (too_large) {
    note(fmt::format("Ungetrackte Dateien zu groß, kein Checkpoint für {}", ref));
    // Without an end the turn can never be diffed, so its start is removed as well.
    if (!start) {
      ASSIGN_OR_RETURN(std::string start_ref, turn_ref(session, turn, repo, "start"));
      if (resolve_commit(repo.root, start_ref)) TRY(delete_ref(repo.root, start_ref));
    }
    return Answer();
  }
  std::optional<TempIndex> temp;
  auto snap = snapshot_into(repo, false, temp);
  // One second try without the user's index, in case the copy was the cause. The first temporary
  // index is deleted before the new one is made.
  if (!snap) {
    temp.reset();
    snap = snapshot_into(repo, true, temp);
  }
  // The temporary index goes beside the commit and ref updates: removing a file that git has
  // just renamed into place waits for its write-back. Joined on return; where no thread starts,
  // the file goes with `temp` itself.
  base::Beside<bool> removal("git-checkpoint-index", [&temp] {
    temp.reset();
    return true;
  });
  if (!snap) return base::fail(std::move(snap).error());
  // A start that lacks files would later show them as added by the turn, so it is dropped. A
  // partial end is accepted.
  if (start && snap->partial) {
    note(fmt::format("Nicht jede Datei lesbar, kein Checkpoint für {}", ref));
    return Answer();
  }
  ASSIGN_OR_RETURN(std::string commit, commit_tree(repo.root, snap->tree, fmt::format("zorv checkpoint {}", ref)));
  // The last argument is the old value git must find, and all zeros mean that the ref must not
  // exist. Its length follows the commit id, 40 digits for SHA-1 and 64 for SHA-256.
  if (start) {
    // Only if still absent: of two concurrent starts of one turn, one creates and the other
    // answers the winner's commit.
    auto made = run(repo.root, {"update-ref", ref, commit, std::string(commit.size(), '0')});
    if (!made) return base::fail(std::move(made).error());
    if (made->code != 0) {
      // A refusal is no failure if the ref now resolves, since another start then got there first;
      // otherwise git's message is returned.
      if (auto winner = resolve_commit(repo.root, ref)) return Answer(CheckpointInfo{*winner, false});
      return base::fail(git::git_error_message(*made));
    }
    // The checkpoint already exists at this point, so trouble while pruning is only logged.
    if (!nothing_to_prune(finished(*refs_before), session, turn)) {
      const PruneOutcome pruned = prune_after_start(repo.root, session);
      if (!pruned.session) note(fmt::format("Alte Checkpoints nicht aufgeräumt: {}", pruned.session.error()));
      if (!pruned.stale) note(fmt::format("Alte Sitzungen nicht aufgeräumt: {}", pruned.stale.error()));
    }
  } else {
    // An end replaces an earlier end of the same turn, so the last one counts.
    TRY(git(repo.root, {"update-ref", ref, commit}));
  }
  // When the session goes by another id, this turn's refs move to it. On failure the checkpoint
  // stays under the old id and the call still succeeds.
  if (alias && !alias->empty() && *alias != session) {
    if (auto moved = move_turn_refs(repo, session, *alias, turn); !moved)
      note(fmt::format("Checkpoints nicht umbenannt: {}", moved.error()));
  }
  return Answer(CheckpointInfo{commit, true});
}

// ---- diff ----------------------------------------------------------------------------------

base::Result<std::optional<TurnDiff>> diff_inner(const workspace_access::ZorivuState& state, std::string_view cwd,
                                                 const std::vector<std::string>& sessions, std::string_view turn,
                                                 bool patches) {
  using Answer = std::optional<TurnDiff>;
  ASSIGN_OR_RETURN(std::filesystem::path dir, git::scoped_dir(state, cwd));
  // The turn's refs are listed while the repository opens: the working folder names the same
  // repository, and the lookup reads only this workspace's refs from the listing.
  std::optional<SideRun> listing;
  if (auto args = turn_listing_args(sessions, turn))
    listing.emplace("git-checkpoint-refs", [&dir, args = std::move(*args)] { return run(dir, args, kSmallCap); });
  ASSIGN_OR_RETURN(std::optional<Repo> opened, open_resolved(dir));
  if (!opened) return Answer();
  const Repo& repo = *opened;
  ASSIGN_OR_RETURN(TurnCommits found,
                   find_turn_commits_in(repo, sessions, turn, listing ? finished(*listing) : nullptr));
  // A diff needs both ends; a turn that is still running or was not recorded has none.
  if (!found.start || !found.end) return Answer();
  const std::string& start = *found.start;
  const std::string& end = *found.end;
  // Limits the diff to the workspace's folder, since the trees also hold the rest of the
  // repository.
  const std::optional<std::string> scope = repo.prefix.empty() ? std::nullopt : std::optional(repo.prefix);
  ASSIGN_OR_RETURN(git::GitBranchDiff diff, git::tree_diff(repo.root, start, end, scope,
                                                           patches ? git::WithPatches::Yes : git::WithPatches::No));
  TurnDiff out;
  out.root = base::utf8_lossy(repo.root.native());
  for (const auto& f : diff.files) {
    out.additions = git::saturating_add(out.additions, f.additions);
    out.deletions = git::saturating_add(out.deletions, f.deletions);
  }
  // Files that the diff counts only in its overflow still belong to the totals: 300 listed and 20
  // in the overflow give 320 files.
  out.additions = git::saturating_add(out.additions, diff.overflow.additions);
  out.deletions = git::saturating_add(out.deletions, diff.overflow.deletions);
  const auto listed = static_cast<std::uint32_t>(std::min<std::size_t>(diff.files.size(), UINT32_MAX));
  out.files = git::saturating_add(diff.overflow.files, listed);
  out.diff = std::move(diff);
  return Answer(std::move(out));
}

// ---- discard and pruning -------------------------------------------------------------------

base::Status discard_inner(const workspace_access::ZorivuState& state, std::string_view cwd, std::string_view session,
                           std::string_view turn) {
  ASSIGN_OR_RETURN(std::optional<Repo> opened, open_repo(state, cwd));
  if (!opened) return {};
  for (std::string_view phase : {"start", "end"}) {
    ASSIGN_OR_RETURN(std::string ref, turn_ref(session, turn, *opened, phase));
    // Absent refs are skipped, so discarding twice, or after only a start, succeeds.
    if (resolve_commit(opened->root, ref)) TRY(delete_ref(opened->root, ref));
  }
  return {};
}

namespace {

// The turn key of a listed line's ref when the ref lies under the session prefix.
std::optional<std::string_view> session_turn_key(std::string_view line, std::string_view prefix) {
  const auto tab = line.find('\t');
  if (tab == std::string_view::npos) return std::nullopt;
  const std::string_view name = line.substr(0, tab);
  if (!name.starts_with(prefix)) return std::nullopt;
  const std::string_view rest = name.substr(prefix.size());
  // With the session prefix cut off, "t7/r…/start" gives "t7". The result is a view into `line`.
  return rest.substr(0, rest.find('/'));
}

std::int64_t now_secs() {
  const auto since = base::clock().system_now().time_since_epoch();
  // A clock set before 1970 gives 0 instead of a negative time.
  return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// The ref of a listed line when it is another session's checkpoint older than 30 days.
std::optional<std::string_view> stale_ref(std::string_view line, std::string_view all, std::string_view own,
                                          std::int64_t now) {
  const auto tab = line.find('\t');
  if (tab == std::string_view::npos) return std::nullopt;
  const std::string_view name = line.substr(0, tab);
  // The session's own refs are left to prune_session, whatever their age.
  if (!name.starts_with(all) || name.starts_with(own)) return std::nullopt;
  const auto t = parse_time(line.substr(tab + 1));
  // A ref whose time cannot be read is kept.
  if (!t) return std::nullopt;
  // Saturating: a far-future or far-past date must not wrap into "stale".
  std::int64_t age = 0;
  if (__builtin_sub_overflow(now, *t, &age)) return std::nullopt;
  // Exactly 30 days is not yet stale: at 1,700,000,000 a ref of 1,697,408,000 stays and one a
  // second older goes.
  if (age <= kStaleSecs) return std::nullopt;
  return name;
}

}  // namespace

// Lets a start skip the second listing and the pruning. False only means that pruning must look
// for itself, so each doubtful case answers false.
bool nothing_to_prune(const git::GitRun* before, std::string_view session, std::string_view turn) {
  if (!before || before->code != 0 || before->truncated) return false;
  auto own = session_prefix(session);
  auto key = ref_component(turn);
  if (!own || !key) return false;
  const std::string all = fmt::format("{}/", kNamespace);
  const std::int64_t now = now_secs();
  // The turn being started is put in first because the listing was made before its ref existed; as
  // a set, it is not counted twice if already listed. With 49 turns in all pruning is skipped,
  // with 50 it runs.
  std::set<std::string_view> turns{*key};
  for (std::string_view line : listing_lines(*before)) {
    if (stale_ref(line, all, *own, now)) return false;
    if (auto k = session_turn_key(line, *own)) turns.insert(*k);
  }
  // One turn to spare, for a start of the same session made meanwhile.
  return turns.size() < kTurnsKept;
}

// A turn is kept or deleted as a whole, with its phases in every workspace, so no start is left
// without its end. `lines` may hold other sessions' refs, which are passed over.
base::Status prune_session(const std::filesystem::path& dir, std::string_view session,
                           const std::vector<std::string_view>& lines) {
  ASSIGN_OR_RETURN(std::string prefix, session_prefix(session));
  struct Group {
    std::string key;
    std::int64_t time = 0;
    std::vector<std::string> refs;
  };
  std::vector<Group> groups;
  // Holds positions in `groups` and not pointers, because push_back may move the elements.
  std::unordered_map<std::string, std::size_t> at;
  for (std::string_view line : lines) {
    const auto turn_key = session_turn_key(line, prefix);
    if (!turn_key) continue;
    const auto tab = line.find('\t');
    const std::string_view name = line.substr(0, tab);
    const std::string key(*turn_key);
    auto [it, fresh] = at.try_emplace(key, groups.size());
    if (fresh) groups.push_back(Group{key, 0, {}});
    Group& g = groups[it->second];
    // A turn is as recent as its newest ref. An unreadable time counts as 0 and so sorts among the
    // oldest.
    g.time = std::max(g.time, parse_time(line.substr(tab + 1)).value_or(0));
    g.refs.emplace_back(name);
  }
  if (groups.size() <= kTurnsKept) return {};
  // Newest first; equal times are ordered by key, so the same listing always selects the same
  // turns.
  std::sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
    if (a.time != b.time) return a.time > b.time;
    return a.key > b.key;
  });
  // With 52 turns, positions 50 and 51 are deleted.
  for (std::size_t i = kTurnsKept; i < groups.size(); ++i)
    for (const auto& ref : groups[i].refs)
      if (ref.starts_with(kNamespace)) TRY(delete_ref(dir, ref));
  return {};
}

base::Status prune_stale_sessions(const std::filesystem::path& dir, std::string_view session,
                                  const std::vector<std::string_view>& lines) {
  ASSIGN_OR_RETURN(std::string own, session_prefix(session));
  const std::string all = fmt::format("{}/", kNamespace);
  const std::int64_t now = now_secs();
  std::size_t deleted = 0;
  for (std::string_view line : lines) {
    // Counts deletions and not lines, so refs that are kept do not use up the allowance.
    if (deleted == kStaleDeletesPerCall) break;
    const auto name = stale_ref(line, all, own, now);
    if (!name) continue;
    TRY(delete_ref(dir, std::string(*name)));
    ++deleted;
  }
  return {};
}

PruneOutcome prune_after_start(const std::filesystem::path& dir, std::string_view session) {
  // One listing of every checkpoint ref serves both passes: they touch disjoint refs.
  auto listed = run(dir, all_refs_args(), kLargeCap);
  // Both passes depend on the listing, so both report its failure.
  if (!listed) return {base::fail(listed.error()), base::fail(listed.error())};
  if (listed->code != 0) {
    const std::string text = git::git_error_message(*listed);
    return {base::fail(text), base::fail(text)};
  }
  // The lines point into `listed`, which must stay alive until both passes are done.
  const std::vector<std::string_view> lines = listing_lines(*listed);
  PruneOutcome out;
  out.session = prune_session(dir, session, lines);
  // Runs even when the first pass failed; each outcome is reported separately.
  out.stale = prune_stale_sessions(dir, session, lines);
  return out;
}

}  // namespace checkpoints
