// The configuration overlay: ignored local files of the repository's checkout (personal settings,
// instruction files, what .worktreeinclude lists) copied into a new worktree. Nothing existing is
// overwritten and no link is followed on either side; the whole overlay stops after 20 s.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <expected>
#include <deque>

#include <fmt/format.h>

#include "base/beside.h"
#include "base/clock.h"
#include "base/io_error.h"
#include "base/log.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "checkpoints/internal/worktree_shared.h"
#include "checkpoints/worktree.h"
#include "git/call_helpers.h"
#include "git/captured_run.h"
#include "git/runner.h"

namespace checkpoints {
namespace fs = std::filesystem;

namespace {

// Compared with the clock before each check-ignore start and before each file; a single git run
// has its own limit, kGitSecs.
constexpr auto kBudget = std::chrono::seconds(20);
constexpr std::uint64_t kGitSecs = 20;
constexpr std::uint64_t kIncludeMax = 65'536;
constexpr std::size_t kMaxPatterns = 256;
constexpr std::size_t kMaxFiles = 500;
// Paths per check-ignore call: a full list of 500 becomes groups of 200, 200 and 100.
constexpr std::size_t kGroup = 200;
constexpr std::uint64_t kMaxFileBytes = 8'388'608;
constexpr std::string_view kInclude = ".worktreeinclude";
// Candidates even without an include file. They pass the same tests as the others: regular file,
// and ignored by git.
constexpr std::string_view kFixed[] = {".ambrel/settings.local.json", "zorv.md", "VIZARI.md"};
constexpr std::string_view kExcludedFolders[] = {
    ".git",   ".next",   ".nuxt",       ".venv",         "venv",          "target",      ".turbo",
    ".cache", ".gradle", ".svelte-kit", ".parcel-cache", ".pytest_cache", ".mypy_cache", "__pycache__",
    "dist",   "build",   "coverage",    "out",           "Pods",          "DerivedData", "node_modules"};

// Keeps empty parts: "a//b" gives "a", "" and "b", and an empty path gives one empty part. The
// result is therefore never empty, and parts.back() is valid for the callers.
std::vector<std::string_view> split_slash(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  for (;;) {
    const auto slash = path.find('/', at);
    parts.push_back(path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return parts;
}

base::Result<git::GitRun> run_read(const fs::path& repo, std::vector<std::string> args) {
  return internal::git_run(repo, git::GitPosture::Read, std::move(args), kGitSecs);
}

std::string run_failure(const base::Result<git::GitRun>& r) { return r ? git::git_error_message(*r) : r.error(); }

std::string joined(const std::vector<std::string>& notes) { return fmt::format("{}", fmt::join(notes, " ")); }

// The outcome of copying one file: copied, skipped silently, or a note.
struct CopyResult {
  bool copied = false;
  std::optional<std::string> note;
};

// The folders of the path looked at last, each open (O_PATH, no link followed) relative to the
// one above it. The sorted list shares folders from file to file, so each is looked at once per
// run, and nothing below the root is reached by name through a link swapped in later.
class FolderChain {
 public:
  enum class Make { No, Yes };
  FolderChain(const fs::path& root, Make make)
      : root_(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)), make_(make) {}

  // The folder holding the last of `parts`; -1 when one on the way is no real folder (or, without
  // Make::Yes, missing); a note's text when one could not be made.
  std::expected<int, std::string> open(const std::vector<std::string_view>& parts) {
    if (!root_) return -1;
    std::size_t keep = 0;
    while (keep < chain_.size() && keep + 1 < parts.size() && chain_[keep].first == parts[keep]) ++keep;
    // Closes the folders not shared with the previous path. After "a/b/x", the path "a/c/y" keeps
    // "a", closes "b" and opens "c" below.
    chain_.resize(keep);
    // Stops before the last part, which is the file name and is left to the caller.
    for (std::size_t i = keep; i + 1 < parts.size(); ++i) {
      const int parent = chain_.empty() ? root_.get() : chain_.back().second.get();
      const std::string name(parts[i]);
      base::UniqueFd dir(::openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!dir) {
        // With Make::Yes, a file or link already holding the name ends the walk as well; just a
        // name that could not be opened for another reason goes on to mkdirat.
        if (make_ == Make::No || errno == ENOTDIR || errno == ELOOP) return -1;
        // EEXIST means someone else created the name in between. The second open, again without
        // following links, decides whether it is a real folder.
        if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST)
          return std::unexpected(base::IoError::last().text());
        dir = base::UniqueFd(::openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dir) return -1;
      }
      // Added one by one, so after an early return the chain still holds a valid beginning of the
      // path for the next call.
      chain_.emplace_back(name, std::move(dir));
    }
    // The descriptor stays owned by the chain: callers must not close it, and a later call with
    // another path may. A path of one part gives the root itself.
    return chain_.empty() ? root_.get() : chain_.back().second.get();
  }

 private:
  base::UniqueFd root_;
  Make make_;
  // Each entry was opened relative to the one before it, the first relative to root_; order and
  // names must match the path from the root.
  std::vector<std::pair<std::string, base::UniqueFd>> chain_;
};

// The regular file at `parts` below the chain's root, reached through real folders only.
std::optional<FileLook> look_below(FolderChain& chain, const std::vector<std::string_view>& parts) {
  auto folder = chain.open(parts);
  if (!folder || *folder < 0) return std::nullopt;
  struct stat st {};
  const std::string name(parts.back());
  // Without following links, a link is reported as a link and fails the regular-file test,
  // whatever it points to.
  if (::fstatat(*folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileLook{st.st_dev, st.st_ino, st.st_mode, static_cast<std::uint64_t>(st.st_size)};
}

// Every test of the source is repeated on the opened file, since names can change between look and
// open. An empty result means skipped without a word; a note reaches the user through the report.
CopyResult copy_one(FolderChain& sources, FolderChain& dests, const std::string& rel) {
  const auto parts = split_slash(rel);
  auto look = look_below(sources, parts);
  if (!look) return {};
  auto note = [&](const std::string& why) { return CopyResult{false, fmt::format("{}: {}", rel, why)}; };
  if (look->size > kMaxFileBytes) return note("zu groß, nicht kopiert.");
  // Comes after the look and the size test, so a missing or oversized source creates no folders in
  // the worktree.
  auto folder = dests.open(parts);
  if (!folder) return note(folder.error());
  if (*folder < 0) return {};
  const std::string name(parts.back());
  struct stat there {};
  // Anything under that name counts as present, even a link that leads nowhere.
  if (::fstatat(*folder, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) return {};
  auto from = sources.open(parts);
  if (!from || *from < 0) return {};
  // O_NONBLOCK keeps the open from hanging if a named pipe has taken the file's place since the
  // look.
  base::UniqueFd in(::openat(*from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!in) return note(base::IoError::last().text());
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return note(base::IoError::last().text());
  // Device and inode must be those seen by look_below; a file swapped in between is skipped.
  if (!S_ISREG(st.st_mode) || st.st_dev != look->device || st.st_ino != look->inode) return {};
  // O_EXCL covers the time since the fstatat above: a file that has appeared meanwhile makes this
  // fail with a note and is not overwritten.
  base::UniqueFd out(::openat(*folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out) return note(base::IoError::last().text());
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return note(base::IoError::last().text());
    }
    if (n == 0) break;
    if (int e = base::write_all(out.get(), std::string_view(buf, static_cast<std::size_t>(n))); e != 0)
      return note(base::IoError::from_errno(e).text());
  }
  // Set-id and sticky bits stay behind: the copy is a new file of this user.
  (void)::fchmod(out.get(), st.st_mode & 0777);
  return {true, std::nullopt};
}

}  // namespace

// Judges the text of the path alone, without touching the disk. Backslashes, empty parts, "." and
// ".." are refused, as are absolute paths and a trailing slash.
bool overlay_candidate(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.back() == '/' || path.find('\\') != std::string_view::npos)
    return false;
  const auto parts = split_slash(path);
  for (auto p : parts) {
    if (p.empty() || p == "." || p == "..") return false;
  }
  // Other worktrees live there; without this, a pattern could copy files of one worktree into the
  // next.
  if (parts.size() >= 3 && parts[0] == ".ambrel" && parts[1] == "worktrees") return false;
  // The last part is not compared: "a/build/x" is refused, but a file named "a/build" may pass.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (std::find(std::begin(kExcludedFolders), std::end(kExcludedFolders), parts[i]) != std::end(kExcludedFolders))
      return false;
  }
  return true;
}

std::optional<FileLook> regular_file_below(const fs::path& root, std::string_view path) {
  FolderChain chain(root, FolderChain::Make::No);
  return look_below(chain, split_slash(path));
}

std::string timeout_note(const std::vector<std::string>& notes) {
  std::vector<std::string> all{
      fmt::format("Das Kopieren der Konfiguration hat länger als {} Sekunden gedauert und wurde abgebrochen.",
                  std::chrono::seconds(kBudget).count())};
  all.insert(all.end(), notes.begin(), notes.end());
  return joined(all);
}

// Cuts trailing whitespace, including the '\r' of Windows line ends, but keeps leading blanks.
// "*.env \r\n# note\n\n" gives the single pattern "*.env"; '#' starts a comment only as the first
// character.
std::vector<std::string> include_patterns(std::string_view text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= text.size()) {
    const auto nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t' || line.back() == '\f' ||
                             line.back() == '\v'))
      line.remove_suffix(1);
    if (!line.empty() && line.front() != '#') out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return out;
}

OverlayReport overlay_config(const fs::path& repo, const fs::path& worktree) {
  auto& clock = base::clock();
  const auto deadline = clock.steady_now() + kBudget;
  OverlayReport report;
  std::vector<std::string> notes;
  // Ends the overlay early: logs the reason and returns the report with the files copied so far,
  // which stay in place.
  auto stop = [&](std::string text) {
    base::log("worktree", "Konfiguration nicht vollständig übernommen: " + text);
    report.incomplete = std::move(text);
    return report;
  };

  std::vector<std::string> candidates(std::begin(kFixed), std::end(kFixed));
  const fs::path include = repo / kInclude;
  struct stat st {};
  // A missing include file is normal, and the fixed candidates go on alone. An include file that
  // exists but cannot be used stops the overlay before anything is copied.
  if (::lstat(include.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return stop(fmt::format("{} ist keine normale Datei.", kInclude));
    if (static_cast<std::uint64_t>(st.st_size) > kIncludeMax) return stop(fmt::format("{} ist zu groß.", kInclude));
    base::UniqueFd fd(::open(include.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    std::optional<std::string> text;
    std::string why;
    if (!fd) {
      why = base::IoError::last().text();
    } else {
      text = git::read_regular(fd.get(), kIncludeMax);
      if (!text)
        why = base::IoError::custom(base::IoErrorKind::InvalidData, "the file changed while it was read").text();
      else if (!base::is_valid_utf8(*text)) {
        why = base::IoError::custom(base::IoErrorKind::InvalidData, "stream did not contain valid UTF-8").text();
        text.reset();
      }
    }
    if (!text) return stop(fmt::format("{} konnte nicht gelesen werden: {}", kInclude, why));
    auto patterns = include_patterns(*text);
    if (patterns.size() > kMaxPatterns) {
      patterns.resize(kMaxPatterns);
      notes.push_back(
          fmt::format("{} hat mehr als {} Muster; der Rest wurde nicht berücksichtigt.", kInclude, kMaxPatterns));
    }
    // Git rejects --ignored without an exclude pattern, so a file with nothing but comments must
    // not get this far.
    if (!patterns.empty()) {
      // Without --exclude-standard, just the patterns passed here decide what is listed, not the
      // repository's .gitignore; that is why check-ignore is asked below. -z gives the names
      // unquoted.
      std::vector<std::string> args{"ls-files", "--others", "--ignored", "-z"};
      // Joined into one argument, so a pattern starting with '-' is not taken for an option.
      for (const auto& p : patterns) args.push_back("--exclude=" + p);
      auto listed = run_read(repo, std::move(args));
      if (!listed || listed->code != 0) return stop(run_failure(listed));
      for (auto piece : git::z_fields(git::raw_stdout(*listed), listed->truncated)) {
        if (!piece.empty()) candidates.emplace_back(piece);
      }
      if (listed->truncated) notes.push_back("Die Liste der passenden Dateien war zu lang und wurde gekürzt.");
    }
  }

  // The order matters: std::unique removes only neighbours, so it needs the sorted list, and the
  // limit should count neither refused nor repeated paths.
  std::erase_if(candidates, [](const std::string& c) { return !overlay_candidate(c); });
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  if (candidates.size() > kMaxFiles) {
    candidates.resize(kMaxFiles);
    notes.push_back(fmt::format("Mehr als {} Dateien passen; der Rest wurde nicht kopiert.", kMaxFiles));
  }
  FolderChain sources(repo, FolderChain::Make::No);
  // Drops whatever is missing or no regular file, such as a fixed candidate this repository does
  // not have, without a note.
  std::erase_if(candidates, [&](const std::string& c) { return !look_below(sources, split_slash(c)); });

  // The groups run side by side; their answers are read in list order, so the copy list, a stop
  // and the group a time-out falls before come out as one group after the other would give.
  const std::size_t groups = (candidates.size() + kGroup - 1) / kGroup;
  // With 450 candidates, group 2 starts at 400 and takes min(200, 50) = 50 paths. The "--" keeps a
  // path from being read as an option.
  auto group_args = [&](std::size_t g) {
    std::vector<std::string> args{"-c", "core.quotepath=false", "check-ignore", "--"};
    const auto at = candidates.begin() + static_cast<std::ptrdiff_t>(g * kGroup);
    args.insert(args.end(), at, at + static_cast<std::ptrdiff_t>(std::min(kGroup, candidates.size() - g * kGroup)));
    return args;
  };
  // A deque: the runs stay where they were made while later ones are added.
  std::deque<base::Beside<base::Result<git::GitRun>>> checked;
  // When the time is up no further group is started; the shorter list tells the loop below where
  // that happened.
  for (std::size_t g = 0; g < groups; ++g) {
    if (clock.steady_now() >= deadline) break;
    // The group number is captured by value because the run outlives this pass of the loop. The
    // rest is shared by reference, so candidates must not change while runs are going.
    checked.emplace_back("worktree-check-ignore", [&, g] { return run_read(repo, group_args(g)); });
  }

  std::vector<std::string> to_copy;
  for (std::size_t g = 0; g < groups; ++g) {
    if (g == checked.size()) return stop(timeout_note({}));
    const auto& run = checked[g].get();
    if (!run) return stop(run.error());
    // Exit code 1 means that none of the group's paths is ignored, which is no failure.
    if (run->code == 1) continue;
    if (run->code != 0) return stop(git::git_error_message(*run));
    auto lines = git::text_lines(git::raw_stdout(*run));
    // The last line of a shortened output may be a cut-off path.
    if (run->truncated && !lines.empty()) lines.pop_back();
    const auto at = g * kGroup;
    const auto end = std::min(candidates.size(), at + kGroup);
    for (auto line : lines) {
      if (line.empty()) continue;
      // Takes a line only if it equals one of this group's own candidates, so no other path can
      // get in through git's output.
      for (std::size_t i = at; i < end; ++i) {
        if (candidates[i] == line) {
          to_copy.emplace_back(line);
          break;
        }
      }
    }
  }

  FolderChain dests(worktree, FolderChain::Make::Yes);
  for (const auto& rel : to_copy) {
    // Files copied before the time-out remain and stay listed in the report.
    if (clock.steady_now() >= deadline) return stop(timeout_note(notes));
    auto done = copy_one(sources, dests, rel);
    if (done.copied) report.copied.push_back(rel);
    if (done.note) notes.push_back(*std::move(done.note));
  }
  // Failures of single files do not stop the others; they are collected here, so a report can have
  // copied files and still be incomplete.
  if (!notes.empty()) report.incomplete = joined(notes);
  return report;
}

}  // namespace checkpoints
