/*
 * Produces the status of a work tree: branch, ahead and behind counts, and the staged, unstaged
 * and untracked files with their line counts. status_inner runs "git status" while two numstat
 * reads and the top-level lookup proceed beside it, then merges the results by path. Since status
 * and numstat name paths from different folders, fill converts each status path into a numstat key
 * first. git gives no counts for untracked files, so count_untracked_lines reads those from disk.
 * Apart from the status read itself, failures cost only counts and not the result.
 */
#include "git/status.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/beside.h"
#include "base/component_path.h"
#include "base/unique_fd.h"
#include "git/call_helpers.h"

namespace git {
namespace {

constexpr std::size_t kUntrackedFiles = 500;
constexpr std::uint64_t kUntrackedMaxBytes = 1'048'576;
constexpr std::size_t kBinaryProbe = 8192;

// Each single blank ends a field, so "a  b" gives "a", "" and "b". Keeping the empty field lets
// join_from restore a path with several blanks in a row exactly.
std::vector<std::string_view> split_blanks(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  for (;;) {
    const auto sp = line.find(' ', at);
    if (sp == std::string_view::npos) {
      fields.push_back(line.substr(at));
      return fields;
    }
    fields.push_back(line.substr(at, sp - at));
    at = sp + 1;
  }
}

std::string join_from(const std::vector<std::string_view>& fields, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < fields.size(); ++i) {
    if (i > from) out += ' ';
    out += fields[i];
  }
  return out;
}

GitFile file(std::string path, char status) { return GitFile{std::move(path), std::string(1, status), 0, 0, false}; }

// "a/../b" forms as a top-relative key: git's status paths are relative to the working folder,
// its numstat paths to the top of the work tree.
std::string top_relative(const std::string& prefix, const std::string& path) {
  // With prefix "src/git" the path "../a.cpp" becomes "src/a.cpp". A ".." with nothing left to
  // remove is dropped, so the key never climbs above the top.
  std::vector<std::string_view> parts;
  auto push_all = [&](std::string_view text) {
    for (const auto& c : base::path_components(text)) {
      if (c.kind == base::ComponentKind::ParentDir) {
        if (!parts.empty()) parts.pop_back();
      } else if (c.kind == base::ComponentKind::Normal) {
        parts.push_back(c.text);
      }
    }
  };
  push_all(prefix);
  push_all(path);
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

void fill(std::vector<GitFile>& files, const NumstatMap& map, const std::string& prefix) {
  for (auto& f : files) {
    auto it = map.find(prefix.empty() ? f.path : top_relative(prefix, f.path));
    // A file unknown to numstat keeps its counts of 0.
    if (it == map.end()) continue;
    f.additions = it->second.added;
    f.deletions = it->second.deleted;
    f.binary = it->second.binary;
  }
}

}  // namespace

std::optional<std::string> unmerged_path(std::string_view line) {
  auto fields = split_blanks(line);
  // An unmerged entry has ten fields before its path: the "u", the state, the submodule field,
  // four modes and three object names.
  if (fields.size() < 11) return std::nullopt;
  return unquote_path(join_from(fields, 10));
}

GitStatus parse_status(std::string_view text) {
  GitStatus s;
  for (std::string_view line : text_lines(text)) {
    if (line.size() < 2) continue;
    if (line.starts_with("# branch.head ")) {
      s.branch = std::string(trim_ws(line.substr(14)));
    } else if (line.starts_with("# branch.ab ")) {
      std::string_view rest = line.substr(12);
      std::size_t at = 0;
      // A rest of "+2 -1" sets ahead to 2 and behind to 1. Without an upstream git leaves this
      // line out and both keep their defaults.
      while (at < rest.size()) {
        // Runs of white space separate the tokens.
        while (at < rest.size() && (rest[at] == ' ' || rest[at] == '\t')) ++at;
        auto end = rest.find_first_of(" \t", at);
        std::string_view token = rest.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        at = end == std::string_view::npos ? rest.size() : end;
        if (token.starts_with('+'))
          s.ahead = parse_u32(token.substr(1));
        else if (token.starts_with('-'))
          s.behind = parse_u32(token.substr(1));
      }
    } else if (line.starts_with("? ")) {
      s.untracked.push_back(file(unquote_path(line.substr(2)), 'U'));
    } else if (line.starts_with("1 ") || line.starts_with("2 ")) {
      auto fields = split_blanks(line);
      if (fields.size() < 2 || fields[1].size() != 2) continue;
      if (fields.size() > 2 && fields[2].starts_with('S')) continue;  // submodules are not listed
      // An ordinary entry has eight fields before the path. A rename or copy entry has a ninth,
      // the similarity score.
      const std::size_t from = line[0] == '1' ? 8 : 9;
      if (fields.size() <= from) continue;
      std::string path = join_from(fields, from);
      // Rename entries carry the new path, a tab and the old path. Cutting at the first tab keeps
      // the new one, and a tab inside a name cannot interfere because git quotes such names.
      if (auto tab = path.find('\t'); tab != std::string::npos) path.resize(tab);
      path = unquote_path(path);
      // The two letters stand for index and work tree, with "." for unchanged: "MM" puts the file
      // in both lists, ".M" only in the unstaged one.
      if (fields[1][0] != '.') s.staged.push_back(file(path, fields[1][0]));
      if (fields[1][1] != '.') s.unstaged.push_back(file(path, fields[1][1]));
    } else if (line.starts_with("u ")) {
      if (auto path = unmerged_path(line)) {
        // A conflicted file shows up in both lists, whatever its two state letters say.
        s.staged.push_back(file(*path, 'U'));
        s.unstaged.push_back(file(*path, 'U'));
      }
    }
  }
  // A nested repository is listed as a folder with a trailing slash.
  for (auto* list : {&s.staged, &s.unstaged, &s.untracked})
    std::erase_if(*list, [](const GitFile& f) { return f.path.ends_with('/'); });
  return s;
}

// Finds the new name in git's short rename form: "src/{old => new}/a.cpp" gives "src/new/a.cpp".
// Text without an arrow, or with braces that do not enclose one, gives nothing.
std::optional<std::string> numstat_rename_target(std::string_view field) {
  if (field.find(" => ") == std::string_view::npos) return std::nullopt;
  if (const auto open = field.find('{'); open != std::string_view::npos) {
    const auto close = field.find('}', open);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view inner = field.substr(open + 1, close - open - 1);
    const auto arrow = inner.find(" => ");
    if (arrow == std::string_view::npos) return std::nullopt;
    std::string out = std::string(field.substr(0, open)) + std::string(inner.substr(arrow + 4)) +
                      std::string(field.substr(close + 1));
    // An empty side leaves a doubled slash behind: "a/{b => }/c" first becomes "a//c" and then
    // "a/c".
    for (std::size_t at; (at = out.find("//")) != std::string::npos;) out.replace(at, 2, "/");
    return out;
  }
  return std::string(field.substr(field.find(" => ") + 4));
}

std::string numstat_path(std::string_view field) {
  // A name git had to quote is written whole on each side of the arrow, never in braces.
  if (field.starts_with('"') || field.ends_with('"')) {
    std::string whole = unquote_path(field);
    // Unchanged text that holds an arrow is a rename with quotes on one or both names, so only the
    // part after the arrow is unquoted.
    if (whole != field || field.find(" => ") == std::string_view::npos) return whole;
    return unquote_path(field.substr(field.find(" => ") + 4));
  }
  if (auto target = numstat_rename_target(field)) return *target;
  return std::string(field);
}

NumstatMap numstat_map(const std::filesystem::path& dir, std::vector<std::string> args) {
  NumstatMap map;
  auto run = run_git_with_env(dir, GitPosture::Read, std::move(args), kLocalSecs, kNumstatCap, Trust::Untrusted);
  // An empty map is a valid answer for the caller and means that no counts are known.
  if (!run || run->code != 0) return map;
  for (std::string_view line : text_lines(run->stdout_text)) {
    const auto t1 = line.find('\t');
    if (t1 == std::string_view::npos) continue;
    const auto t2 = line.find('\t', t1 + 1);
    if (t2 == std::string_view::npos) continue;
    const std::string_view added = line.substr(0, t1), deleted = line.substr(t1 + 1, t2 - t1 - 1),
                           path = line.substr(t2 + 1);
    if (path.empty()) continue;
    // numstat prints "-" in place of both numbers for binary files.
    NumstatCounts c{parse_u32(added), parse_u32(deleted), added == "-" || deleted == "-"};
    const std::string target = numstat_path(path);
    map.insert_or_assign(target, c);
    // The raw text is stored as a second key, so a file whose real name contains " => " is still
    // found.
    map.insert_or_assign(std::string(path), c);
  }
  return map;
}

void count_untracked_lines(const std::filesystem::path& dir, std::vector<GitFile>& untracked) {
  // Files past the limit stay listed with 0 lines, which bounds the disk reads in a folder with
  // very many untracked files.
  const std::size_t n = std::min(untracked.size(), kUntrackedFiles);
  for (std::size_t i = 0; i < n; ++i) {
    GitFile& f = untracked[i];
    const std::filesystem::path p = dir / f.path;
    // O_NONBLOCK keeps the open from hanging on a named pipe that has no writer.
    base::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) continue;
    const std::optional<std::string> read = read_regular(fd.get(), kUntrackedMaxBytes);
    if (!read) continue;
    const std::string& bytes = *read;
    // A zero byte within the first 8192 bytes marks the file as binary, and its lines are not
    // counted.
    if (std::string_view(bytes).substr(0, kBinaryProbe).find('\0') != std::string_view::npos) {
      f.binary = true;
      continue;
    }
    std::uint32_t lines = static_cast<std::uint32_t>(std::count(bytes.begin(), bytes.end(), '\n'));
    // A last line without a newline counts too: "a\nb" has one newline and gives 2, while an empty
    // file gives 0.
    if (!bytes.empty() && bytes.back() != '\n') ++lines;
    f.additions = lines;
  }
}

base::Result<GitStatus> status_inner(const workspace_access::ZorivuState& state, std::string_view cwd) {
  // The helpers below capture this path by reference, so it has to be declared before them and
  // outlive them.
  ASSIGN_OR_RETURN(auto dir, scoped_dir(state, cwd));
  // The two line-count reads and the top-level lookup run beside the status read: same answer,
  // less wall time. Their failures only leave counts at 0.
  base::Beside<NumstatMap> staged("git-numstat", [&] {
    return numstat_map(dir, {"-c", "core.quotepath=false", "diff", "--staged", "--numstat"});
  });
  base::Beside<NumstatMap> unstaged("git-numstat", [&] {
    return numstat_map(dir, {"-c", "core.quotepath=false", "diff", "--numstat"});
  });
  base::Beside<std::optional<std::filesystem::path>> toplevel("git-toplevel", [&] {
    auto t = show_toplevel(dir);
    return t ? std::optional(*t) : std::nullopt;
  });
  const base::Result<std::string> out = git_checked_limited(
      dir, GitPosture::Read,
      {"-c", "core.quotepath=false", "status", "--porcelain=v2", "--branch", "--untracked-files=all"}, kLocalSecs,
      kReadCap);
  if (!out) return base::fail(out.error());
  GitStatus s = parse_status(*out);
  std::string prefix;
  if (const auto& top = toplevel.get()) {
    // For the folder /w/repo/src and the top /w/repo the prefix is "src". At the top itself, or
    // when the lookup failed, it stays empty and fill uses the status paths as they are.
    if (auto rel = base::strip_component_prefix(dir, *top)) prefix = rel->string();
  }
  fill(s.staged, staged.get(), prefix);
  fill(s.unstaged, unstaged.get(), prefix);
  count_untracked_lines(dir, s.untracked);
  return s;
}

}  // namespace git
