/*
 * Checks the argument list of a git call against a table of permitted forms and starts nothing
 * itself. ensure_posture finds the subcommand behind the leading "-c" pairs, picks the row for
 * posture and subcommand, sorts the arguments up to "--" into flags and positionals, and tests
 * both against that row. What no row lists is refused, with the text from check_posture as the
 * error. subcommand_index is shared with first_positional, so both agree on where the subcommand
 * stands.
 */
#include "git/internal/posture.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace git {
namespace {

// The forms the positional arguments of a subcommand may take; positionals_fit gives each its
// meaning.
enum class Positionals { Any, One, Two, NoneOrGetUrl, AddNameUrl, WorktreeAction, PushTargets };

// An entry of `flags` that ends in "=" admits any value behind it. One of `value_flags` takes the
// next argument as its value. Of `required`, one present flag is enough.
struct PostureRule {
  GitPosture posture;
  std::string_view subcommand;
  std::vector<std::string_view> flags;
  std::vector<std::string_view> value_flags;
  std::vector<std::string_view> required;
  Positionals positionals;
};

using P = GitPosture;
using Pos = Positionals;

// A subcommand can stand under several postures with different forms: "reset" takes only "--quiet"
// under Commit, but "--hard" and its like under Checkout. The first row that fits posture and
// subcommand decides, so a new flag belongs in the existing row; a second row for the same pair
// would not be reached.
const PostureRule kRules[] = {
    {P::Read,
     "config",
     {"-z", "--show-scope", "--show-origin", "--global", "--includes", "--type=bool", "--get", "--get-regexp"},
     {},
     {"--get", "--get-regexp"},
     Pos::Any},
    {P::Read,
     "diff",
     {"--staged", "--numstat", "--name-status", "--raw", "-p", "--no-index", "--no-color", "-M", "-z",
      "--src-prefix=a/", "--dst-prefix=b/", "--shortstat"},
     {},
     {},
     Pos::Any},
    {P::Read, "for-each-ref", {"--sort=-committerdate", "--format="}, {}, {}, Pos::Any},
    {P::Read, "hash-object", {"--no-filters"}, {"-t"}, {}, Pos::Any},
    {P::Read, "log", {"--all", "--date-order", "--max-count=", "--format="}, {}, {}, Pos::Any},
    {P::Read, "check-ignore", {}, {}, {}, Pos::Any},
    {P::Read,
     "ls-files",
     {"--error-unmatch", "--others", "--exclude-standard", "--full-name", "-z", "--ignored", "--exclude="},
     {},
     {},
     Pos::Any},
    {P::Read, "merge-base", {}, {}, {}, Pos::Any},
    {P::Read, "remote", {}, {}, {}, Pos::NoneOrGetUrl},
    {P::Read, "rev-list", {"--count"}, {}, {"--count"}, Pos::Any},
    {P::Read,
     "rev-parse",
     {"--is-inside-work-tree", "--git-common-dir", "--show-toplevel", "--abbrev-ref", "--symbolic-full-name",
      "--verify", "--quiet", "--git-path"},
     {},
     {},
     Pos::Any},
    {P::Read, "show", {"--no-patch", "--numstat", "--name-status", "--format="}, {}, {}, Pos::Any},
    {P::Read, "status", {"--porcelain=v2", "--branch", "--untracked-files=all"}, {}, {}, Pos::Any},
    {P::Read, "symbolic-ref", {"--quiet", "--short"}, {}, {}, Pos::One},
    {P::Fetch, "fetch", {}, {}, {}, Pos::Any},
    {P::Fetch, "pull", {}, {}, {}, Pos::Any},
    {P::Push, "push", {"-u"}, {}, {}, Pos::PushTargets},
    {P::Commit, "add", {"--ignore-errors", "-A"}, {}, {}, Pos::Any},
    {P::Commit, "commit", {}, {"-m"}, {}, Pos::Any},
    {P::Commit, "reset", {"--quiet"}, {}, {}, Pos::Any},
    {P::Commit, "tag", {"-a"}, {"-m"}, {}, Pos::Any},
    {P::Merge, "cherry-pick", {"--abort"}, {}, {}, Pos::Any},
    {P::Merge, "merge", {"--no-edit", "--no-ff", "--squash", "--abort"}, {}, {}, Pos::Any},
    {P::Merge, "rebase", {}, {}, {}, Pos::Any},
    {P::Merge, "revert", {"--no-edit"}, {}, {}, Pos::Any},
    {P::Checkout, "checkout", {}, {}, {}, Pos::Any},
    {P::Checkout, "reset", {"--soft", "--mixed", "--hard", "--merge"}, {}, {}, Pos::Any},
    {P::Admin, "branch", {"-m", "-d", "-D"}, {}, {}, Pos::Any},
    {P::Admin, "init", {}, {"-b"}, {}, Pos::Any},
    {P::Admin, "remote", {}, {}, {}, Pos::AddNameUrl},
    {P::Admin, "symbolic-ref", {}, {}, {}, Pos::Any},
    {P::Admin, "tag", {"-d"}, {}, {}, Pos::Any},
    {P::Admin, "update-ref", {"-d"}, {}, {"-d"}, Pos::Two},
    {P::Admin, "worktree", {"--force", "--quiet"}, {"-b"}, {}, Pos::WorktreeAction},
    {P::Checkpoint, "add", {"-A", "--ignore-errors"}, {}, {}, Pos::Any},
    {P::Checkpoint, "check-attr", {"-z"}, {}, {}, Pos::Any},
    {P::Checkpoint, "check-ignore", {"-z", "--stdin", "--no-index"}, {}, {}, Pos::Any},
    {P::Checkpoint, "checkout-index", {"-f", "-q", "--prefix="}, {}, {}, Pos::Any},
    {P::Checkpoint, "commit-tree", {"--no-gpg-sign"}, {"-m"}, {}, Pos::Any},
    {P::Checkpoint, "diff", {"--raw", "--name-only", "--no-renames", "--no-abbrev", "-z"}, {}, {}, Pos::Any},
    {P::Checkpoint, "for-each-ref", {"--format="}, {}, {}, Pos::Any},
    {P::Checkpoint, "ls-files", {"-z", "--others", "--exclude-standard"}, {}, {}, Pos::Any},
    {P::Checkpoint, "read-tree", {}, {}, {}, Pos::Any},
    {P::Checkpoint,
     "rev-parse",
     {"--is-inside-work-tree", "--show-toplevel", "--show-prefix", "--absolute-git-dir", "--git-path", "--verify",
      "--quiet"},
     {},
     {},
     Pos::Any},
    {P::Checkpoint, "update-ref", {"-d"}, {}, {}, Pos::Any},
    {P::Checkpoint, "write-tree", {}, {}, {}, Pos::Any},
};

bool contains(const std::vector<std::string_view>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// "--max-count=" admits "--max-count=20" but not "--max-count", while "--src-prefix=a/" has to
// match in full. Joined short flags are not split, so "-dD" is refused although "-d" and "-D" are
// listed for branch.
bool flag_allowed(const PostureRule& rule, std::string_view flag) {
  return std::any_of(rule.flags.begin(), rule.flags.end(), [&](std::string_view entry) {
    return entry == flag || (entry.ends_with('=') && flag.starts_with(entry));
  });
}

bool positionals_fit(Positionals rule, const std::vector<std::string_view>& p) {
  switch (rule) {
    case Pos::Any: return true;
    case Pos::One: return p.size() == 1;
    // Used for Admin's `update-ref -d`: the second argument is the old value, so git deletes the
    // ref only while it still holds it.
    case Pos::Two: return p.size() == 2;
    case Pos::NoneOrGetUrl: return p.empty() || (p.size() == 2 && p[0] == "get-url");
    case Pos::AddNameUrl: return p.size() == 3 && p[0] == "add";
    // Looks at the action alone; the paths and names behind it are not counted.
    case Pos::WorktreeAction: return !p.empty() && (p[0] == "add" || p[0] == "remove" || p[0] == "prune");
    case Pos::PushTargets:
      // The first positional is the remote and is skipped; the min keeps the iterator in range
      // when there is none. Behind it ":" could delete or redirect a remote ref and a leading "+"
      // would force the push: "origin main" fits, "origin :main" and "origin +main" do not.
      return std::all_of(p.begin() + std::min<std::ptrdiff_t>(1, std::ssize(p)), p.end(), [](std::string_view t) {
        return t.find(':') == std::string_view::npos && !t.starts_with('+');
      });
  }
  return false;
}

std::string joined(auto begin, auto end, std::string_view sep) { return fmt::format("{}", fmt::join(begin, end, sep)); }

}  // namespace

// The names stand in the order of GitPosture's values, which index the array; a new posture needs
// its name at the same place.
std::string_view posture_name(GitPosture posture) {
  static constexpr std::string_view kNames[] = {"read",  "fetch",    "push",  "commit",
                                                "merge", "checkout", "admin", "checkpoint"};
  return kNames[static_cast<int>(posture)];
}

std::string check_posture(std::string_view detail, GitPosture posture) {
  return fmt::format("EGITPOSTURE: git {} ist in der Git-Posture \"{}\" nicht erlaubt.", detail, posture_name(posture));
}

// For {"-c", "core.quotepath=false", "diff"} the result is 2. A "-c" without a value moves the
// index past the end and gives none, so a result means that each leading "-c" has its value.
std::optional<std::size_t> subcommand_index(std::span<const std::string> args) {
  std::size_t i = 0;
  while (i < args.size() && args[i] == "-c") i += 2;
  if (i >= args.size()) return std::nullopt;
  return i;
}

base::Status ensure_posture(GitPosture posture, std::span<const std::string> args) {
  const auto sub_at = subcommand_index(args);
  if (!sub_at) return base::fail(check_posture(joined(args.begin(), args.end(), " "), posture));
  for (std::size_t i = 0; i < *sub_at; i += 2) {
    // The index is in range because subcommand_index found something behind the pairs. Other
    // settings are refused since git configuration can name programs to run, as core.sshCommand
    // does.
    if (args[i + 1] != "core.quotepath=false") return base::fail(check_posture("-c " + args[i + 1], posture));
  }
  const std::string& sub = args[*sub_at];
  const PostureRule* rule = nullptr;
  for (const auto& r : kRules) {
    if (r.posture == posture && r.subcommand == sub) {
      rule = &r;
      break;
    }
  }
  if (!rule) return base::fail(check_posture(sub, posture));
  std::vector<std::string_view> flags, positionals;
  for (std::size_t i = *sub_at + 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Behind "--" git reads no more flags, so the rest is neither checked nor counted as
    // positionals.
    if (a == "--") break;
    // An empty argument counts as a positional; a lone "-" is treated as a flag and refused unless
    // listed.
    if (a.empty() || a[0] != '-') {
      positionals.push_back(a);
      continue;
    }
    // The value is skipped unchecked, so a commit message may begin with "-": in `commit -m
    // --amend` the last word is the message. A value flag at the very end is refused.
    if (contains(rule->value_flags, a)) {
      if (i + 1 >= args.size()) return base::fail(check_posture(fmt::format("{} {}", sub, a), posture));
      ++i;
    } else if (!flag_allowed(*rule, a)) {
      return base::fail(check_posture(fmt::format("{} {}", sub, a), posture));
    }
    flags.push_back(a);
  }
  // Keeps config to lookups: without "--get" or "--get-regexp" a call such as `config name value`
  // would write a setting. The comparison is with the whole flag.
  if (rule->required.size() != 0 && std::none_of(rule->required.begin(), rule->required.end(), [&](std::string_view r) {
        return std::find(flags.begin(), flags.end(), r) != flags.end();
      })) {
    return base::fail(check_posture(
        fmt::format("{} ohne {}", sub, joined(rule->required.begin(), rule->required.end(), " oder ")), posture));
  }
  if (!positionals_fit(rule->positionals, positionals)) {
    return base::fail(
        check_posture(fmt::format("{} {}", sub, joined(positionals.begin(), positionals.end(), " ")), posture));
  }
  return {};
}

// For {"remote", "get-url", "origin"} this is "get-url". A "--" met first gives none, even if
// paths follow it.
std::optional<std::string> first_positional(std::span<const std::string> args) {
  const auto sub_at = subcommand_index(args);
  if (!sub_at) return std::nullopt;
  for (std::size_t i = *sub_at + 1; i < args.size(); ++i) {
    if (args[i] == "--") return std::nullopt;
    if (args[i].empty() || args[i][0] != '-') return args[i];
  }
  return std::nullopt;
}

}  // namespace git
