/*
 * Runs git log and git show with formats that put control bytes between fields, and parses the
 * output into commits, ref labels and changed files. The graph call caps its commit count, answers
 * an empty repository with an empty list, and passes the remote names down so that remote branches
 * can be told from local ones. The details call takes three git runs: one for the metadata and two
 * whose file lists are joined by path. A format string and the field indexes read from its output
 * must change together.
 */
#include "git/history.h"

#include <unordered_map>

#include <fmt/format.h>

#include "base/unicode_text.h"
#include "git/call_helpers.h"
#include "git/captured_run.h"

namespace git {
namespace {

// Lower case throughout, 'head' included, because they are searched in lower-cased stderr.
constexpr std::string_view kEmptyRepoPhrases[] = {"does not have any commits yet",
                                                  "unknown revision or path not in the working tree",
                                                  "bad default revision", "bad revision 'head'"};

// Keeps empty fields: n separators give n + 1 pieces, and an empty text gives one empty piece, so
// element 0 always exists. The pieces are views into text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  for (;;) {
    const auto i = text.find(sep, at);
    if (i == std::string_view::npos) {
      out.push_back(text.substr(at));
      return out;
    }
    out.push_back(text.substr(at, i - at));
    at = i + 1;
  }
}

// Runs of white space count as one separator and yield no empty entries, so a root commit, whose
// parent field is empty, gets no parents.
std::vector<std::string> split_ws(std::string_view text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    at = text.find_first_not_of(" \t\n\r\v\f", at);
    if (at == std::string_view::npos) break;
    auto end = text.find_first_of(" \t\n\r\v\f", at);
    out.emplace_back(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    at = end == std::string_view::npos ? text.size() : end;
  }
  return out;
}

std::string_view strip_trailing_newlines(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string_view strip_leading_newlines(std::string_view s) {
  while (!s.empty() && (s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
  return s;
}

std::vector<std::string> remote_names(const std::filesystem::path& dir) {
  auto run = run_git_with_env(dir, GitPosture::Read, {"remote"}, kLocalSecs, kReadCap, Trust::Untrusted);
  // A failed run falls back to the two usual names. A successful run without output returns an
  // empty list, and then no label becomes a remote branch.
  if (!run || run->code != 0) return {"origin", "upstream"};
  std::vector<std::string> names;
  for (std::string_view line : text_lines(run->stdout_text)) {
    const std::string_view name = trim_ws(line);
    if (!name.empty()) names.emplace_back(name);
  }
  return names;
}

}  // namespace

// With the remote "origin", "HEAD -> main, tag: v1, origin/main" gives HEAD (head), main
// (localBranch), v1 (tag) and origin/main (remoteBranch), in that order.
std::vector<GitRefLabel> parse_decorations(std::string_view text, const std::vector<std::string>& remotes) {
  std::vector<GitRefLabel> labels;
  std::size_t at = 0;
  while (at <= text.size()) {
    auto sep = text.find(", ", at);
    std::string_view piece =
        trim_ws(text.substr(at, sep == std::string_view::npos ? std::string_view::npos : sep - at));
    // One past the end marks the last piece as taken. The loop condition admits at == text.size(),
    // so size() itself would not end it here.
    at = sep == std::string_view::npos ? text.size() + 1 : sep + 2;
    if (piece.empty()) continue;
    if (piece.size() >= 5 && piece.starts_with("tag: ")) {
      const std::string_view name = trim_ws(piece.substr(5));
      if (!name.empty()) labels.push_back({std::string(name), "tag"});
    } else if (auto arrow = piece.find(" -> "); arrow != std::string_view::npos) {
      // Only HEAD's own arrow becomes labels; a remote's symbolic ref such as "origin/HEAD ->
      // origin/main" is dropped.
      if (trim_ws(piece.substr(0, arrow)) != "HEAD") continue;
      labels.push_back({"HEAD", "head"});
      const std::string_view branch = trim_ws(piece.substr(arrow + 4));
      if (!branch.empty()) labels.push_back({std::string(branch), "localBranch"});
    } else if (piece == "HEAD") {
      labels.push_back({"HEAD", "head"});
    } else if (piece == "grafted" || piece == "replaced" ||
               (piece.size() >= 13 && piece.starts_with("HEAD detached"))) {
      continue;
    } else {
      // The slash must follow the whole remote name: with the remote "origin", "origin/x" is
      // remote while "originals/x" stays local.
      const bool remote = std::any_of(remotes.begin(), remotes.end(), [&](const std::string& r) {
        return piece.size() > r.size() && piece.starts_with(r) && piece[r.size()] == '/';
      });
      labels.push_back({std::string(piece), remote ? "remoteBranch" : "localBranch"});
    }
  }
  return labels;
}

std::vector<GitCommit> parse_log(std::string_view text, const std::vector<std::string>& remotes) {
  std::vector<GitCommit> commits;
  for (std::string_view piece : split(text, '\x1e')) {
    // git ends each entry with a newline after the record byte, so every piece but the first
    // starts with one. It would otherwise become part of the hash, and the piece after the last
    // record is blank.
    piece = strip_leading_newlines(piece);
    if (is_blank(piece)) continue;
    auto f = split(piece, '\x1f');
    if (f.size() < 8) continue;
    GitCommit c;
    c.hash = f[0];
    c.short_hash = f[1];
    c.parents = split_ws(f[2]);
    c.author = f[3];
    c.author_email = f[4];
    c.timestamp_unix = parse_i64(trim_ws(f[5]));
    c.refs = parse_decorations(f[6], remotes);
    c.subject = strip_trailing_newlines(f[7]);
    commits.push_back(std::move(c));
  }
  return commits;
}

base::Result<std::vector<GitCommit>> log_graph_inner(const workspace_access::ZorivuState& state, std::string_view cwd,
                                                     std::optional<std::uint32_t> limit) {
  ASSIGN_OR_RETURN(auto dir, scoped_dir(state, cwd));
  // No limit means 400 commits; a given one is held to 1..2000, so 0 becomes 1 and 5000 becomes
  // 2000.
  const std::uint32_t count = !limit ? 400 : *limit == 0 ? 1 : std::min<std::uint32_t>(*limit, 2000);
  ASSIGN_OR_RETURN(GitRun run, run_git_with_env(dir, GitPosture::Read,
                                                {"log", "--all", "--date-order", fmt::format("--max-count={}", count),
                                                 "--format=%H%x1f%h%x1f%P%x1f%an%x1f%ae%x1f%ct%x1f%D%x1f%s%x1e"},
                                                kLocalSecs, kReadCap, Trust::Untrusted));
  if (run.code != 0) {
    const std::string lower = base::unicode_lower(run.stderr_text);
    for (std::string_view phrase : kEmptyRepoPhrases)
      if (lower.find(phrase) != std::string::npos) return std::vector<GitCommit>{};
    return base::fail(git_error_message(run));
  }
  // The remotes are read only after the log has succeeded, so a failed log costs no second run.
  return parse_log(run.stdout_text, remote_names(dir));
}

// Takes counts from numstat and letters from name_status, joined by path. Files keep numstat's
// order, and a path listed only in name_status is left out.
std::vector<GitFile> parse_commit_files(std::string_view numstat, std::string_view name_status) {
  std::unordered_map<std::string, std::string> letters;
  for (std::string_view line : text_lines(name_status)) {
    auto fields = split(line, '\t');
    const std::string_view status = trim_ws(fields[0]);
    if (status.empty() || fields.size() < 2 || fields.back().empty()) continue;
    // A rename line "R100, old, new" is stored under its last field, the new path, and the score
    // is cut off: new maps to "R".
    letters.insert_or_assign(unquote_path(fields.back()), std::string(status.substr(0, 1)));
  }
  std::vector<GitFile> files;
  for (std::string_view line : text_lines(numstat)) {
    auto fields = split(line, '\t');
    if (fields.size() < 3 || fields[2].empty()) continue;
    GitFile f;
    // numstat prints "-" in place of both counts for a binary file.
    f.binary = fields[0] == "-" || fields[1] == "-";
    f.path = numstat_path(fields[2]);
    auto it = letters.find(f.path);
    // Both lists must spell a path the same way to meet here; a path without a letter counts as
    // modified.
    f.status = it == letters.end() ? "M" : it->second;
    f.additions = parse_u32(fields[0]);
    f.deletions = parse_u32(fields[1]);
    files.push_back(std::move(f));
  }
  return files;
}

base::Result<GitCommitDetails> commit_details_inner(const workspace_access::ZorivuState& state, std::string_view cwd,
                                                    const std::string& hash) {
  // Checked before any git run, because the hash is passed as a bare argument with no "--" in
  // front of it.
  TRY(validate_hash(hash));
  ASSIGN_OR_RETURN(auto dir, scoped_dir(state, cwd));
  ASSIGN_OR_RETURN(
      std::string meta,
      git_checked_limited(dir, GitPosture::Read,
                          {"show", "--no-patch", "--format=%H%x1f%h%x1f%P%x1f%an%x1f%ae%x1f%ct%x1f%s%x1f%b", hash},
                          kLocalSecs, kReadCap));
  const std::string_view text = strip_leading_newlines(meta);
  if (is_blank(text)) return base::fail("Der Commit konnte nicht gelesen werden.");
  // The order differs from the log's: no ref field, the subject at 6 and the body last. Newlines
  // in the body are harmless, as only the field byte splits. The pieces point into meta and are
  // copied into d.
  auto f = split(text, '\x1f');
  if (f.size() < 8) return base::fail("Der Commit konnte nicht gelesen werden.");
  GitCommitDetails d;
  d.hash = f[0];
  d.short_hash = f[1];
  d.parents = split_ws(f[2]);
  d.author = f[3];
  d.author_email = f[4];
  d.timestamp_unix = parse_i64(trim_ws(f[5]));
  d.subject = f[6];
  d.body = strip_trailing_newlines(f[7]);
  // The empty format leaves only the file lines. With quotepath off, non-ASCII names come
  // unescaped in this run and the next, which the join by path relies on. If either run fails, the
  // whole call fails.
  ASSIGN_OR_RETURN(
      std::string numstat,
      git_checked_limited(dir, GitPosture::Read, {"-c", "core.quotepath=false", "show", "--numstat", "--format=", hash},
                          kLocalSecs, kReadCap));
  ASSIGN_OR_RETURN(std::string names,
                   git_checked_limited(dir, GitPosture::Read,
                                       {"-c", "core.quotepath=false", "show", "--name-status", "--format=", hash},
                                       kLocalSecs, kReadCap));
  d.files = parse_commit_files(numstat, names);
  return d;
}

base::Result<std::string> commit_diff_inner(const workspace_access::ZorivuState& state, std::string_view cwd,
                                            const std::string& hash, const std::string& path) {
  TRY(validate_hash(hash));
  TRY(validate_path(path));
  ASSIGN_OR_RETURN(auto dir, scoped_dir(state, cwd));
  // Listed paths are top-relative, whatever folder of the work tree the call runs in.
  return git_checked_limited(
      dir, GitPosture::Read,
      {"-c", "core.quotepath=false", "show", "--format=", hash, "--", fmt::format(":(top,literal){}", path)},
      kLocalSecs, kDiffCap);
}

}  // namespace git
