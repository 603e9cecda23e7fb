// Personal skills in `.ambrel/skills`: written whole into a hidden staging folder and swapped in,
// read and listed from either root.
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>

#include "agent_config/global_config.h"
#include "agent_config/internal/files.h"
#include "agent_config/internal/records.h"
#include "base/ascii.h"
#include "base/component_path.h"
#include "base/io_error.h"
#include "base/private_files.h"
#include "base/utf8.h"

namespace agent_config {

namespace fs = std::filesystem;
using agent_config::internal::lstatus_of;
using agent_config::internal::remove_tree;
using agent_config::internal::status_of;

namespace {

// Applies separately to the main content, to each further file on writing and to the file on
// reading. Exactly 524288 bytes pass, 524289 are refused.
constexpr std::uint64_t kMaxFileBytes = 524'288;
constexpr std::size_t kMaxFurtherFiles = 20;
// Covers the main content and the further files together: four files of 524288 bytes with empty
// content just fit, and one more byte is refused.
constexpr std::uint64_t kMaxTotalBytes = 2'097'152;
constexpr std::size_t kMaxParts = 4;
constexpr int kMaxListDepth = 4;
constexpr std::string_view kTooLarge = "Der Skill ist zu groß.";

// Accepts 2 to 64 characters of a-z, 0-9 and '-', not starting with '-': "pdf-tools" passes, "a",
// "-pdf" and "Pdf" do not. With no dot or slash possible, the name can be joined into paths and
// into the hidden staging name as it is.
bool is_skill_name(std::string_view name) {
  if (name.size() < 2 || name.size() > 64) return false;
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_or_digit(name.front())) return false;
  return std::all_of(name.begin() + 1, name.end(), [&](char c) { return lower_or_digit(c) || c == '-'; });
}

// Process id and clock reading together keep the staging names of different processes and of
// successive writes apart, for example "4711-1700000000000000000". A clock before the epoch counts
// as 0, so no minus sign gets into the name.
std::string suffix() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return fmt::format("{}-{}", ::getpid(), nanos);
}

std::string saving_failed(int err) { return "Der Skill konnte nicht gespeichert werden: " + base::os_error_text(err); }

// Answers 0 or the errno, so that swap_in can tell EINVAL, the sign that the file system does not
// support the flag, from real failures.
int rename_flags(const fs::path& from, const fs::path& to, unsigned flags) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) == 0) return 0;
  return errno;
}

// Fills the staging folder only; the live skill is not touched here. parts[i] must be the checked
// segments of files[i].path and hold at least one segment, which checked_skill_relative_path
// guarantees.
base::Status write_skill_files(const fs::path& staging, std::string_view content,
                               const std::vector<SkillWriteFile>& files,
                               const std::vector<std::vector<std::string>>& parts) {
  for (std::size_t i = 0; i < files.size(); ++i) {
    fs::path at = staging;
    const auto& segs = parts[i];
    // Runs over the folders only and stops before the last segment: for docs/a/b.md it creates
    // docs, then docs/a, and b.md is written after the loop. Going level by level lets each one be
    // checked for a link before anything is created below it.
    for (std::size_t k = 0; k + 1 < segs.size(); ++k) {
      at /= segs[k];
      TRY(reject_symlink(at));
      if (auto made = base::create_dirs(at, 0700); !made)
        return base::fail(fmt::format("{} konnte nicht angelegt werden: {}", files[i].path, made.error()));
    }
    at /= segs.back();
    TRY(reject_symlink(at));
    TRY(write_file_atomically(at, files[i].content));
  }
  // No entry of `files` can be this file, because write_skill_into refuses a top-level SKILL.md in
  // any letter case.
  const fs::path main = staging / "SKILL.md";
  TRY(reject_symlink(main));
  return write_file_atomically(main, content);
}

// Adds the regular files below `dir` to `out`, depth first and in the order of sorted_names.
// Folders that cannot be listed are passed over without an error, and the shared `out` makes
// kMaxListed a limit for the whole tree instead of one folder.
void collect_skill_files(const fs::path& skill, const fs::path& dir, int depth, std::vector<GlobalSkillFile>& out) {
  if (depth > kMaxListDepth || out.size() >= kMaxListed) return;
  auto names = agent_config::internal::sorted_names(dir);
  if (!names) return;
  for (const auto& name : *names) {
    if (out.size() >= kMaxListed) return;
    if (name.starts_with('.')) continue;
    const fs::path entry = dir / name;
    // The entry itself is examined, not what a link points to, so links are left out and the
    // recursion can neither leave the skill nor run in a circle.
    auto st = lstatus_of(entry);
    if (!st || S_ISLNK(st->st_mode)) continue;
    if (S_ISREG(st->st_mode)) {
      // The path is told relative to the skill and rebuilt with single slashes: docs/a.md below
      // the skill folder becomes "docs/a.md". Should the prefix not match, the full path is used.
      auto rel = base::strip_component_prefix(entry, skill);
      std::string text;
      for (auto c : base::path_components(rel ? rel->native() : entry.native())) {
        if (!text.empty()) text += '/';
        text += c.text;
      }
      // File names may be arbitrary bytes, and nlohmann's dump() throws on invalid UTF-8, so the
      // text is made valid before it reaches to_json.
      out.push_back({base::utf8_lossy(text), static_cast<std::uint64_t>(st->st_size)});
    } else if (S_ISDIR(st->st_mode)) {
      collect_skill_files(skill, entry, depth + 1, out);
    }
  }
}

}  // namespace

std::string to_json(const SkillWriteResult& result) {
  nlohmann::ordered_json j;
  j["path"] = result.path;
  j["overwritten"] = result.overwritten;
  return j.dump();
}

std::string to_json(const std::vector<GlobalSkillFile>& files) {
  auto arr = nlohmann::ordered_json::array();
  for (const auto& f : files) {
    nlohmann::ordered_json j;
    j["path"] = f.path;
    j["size"] = f.size;
    arr.push_back(std::move(j));
  }
  return arr.dump();
}

base::Result<std::vector<SkillWriteFile>> skill_files_from_json(std::string_view json_text) {
  static constexpr std::string_view kFields[] = {"path", "content"};
  ASSIGN_OR_RETURN(auto records, agent_config::internal::text_records(json_text, "struct SkillWriteFile", kFields));
  std::vector<SkillWriteFile> out;
  out.reserve(records.size());
  // r[0] and r[1] follow the order of kFields; reordering that array would swap path and content.
  for (auto& r : records) out.push_back({std::move(r[0]), std::move(r[1])});
  return out;
}

// A path without a status passes, so this can be asked about files and folders that are yet to be
// created. Only the last component is examined, which is why callers ask again for each level.
base::Status reject_symlink(const fs::path& path) {
  auto st = lstatus_of(path);
  if (st && S_ISLNK(st->st_mode))
    return base::fail(
        fmt::format("{} ist ein symbolischer Link, dorthin wird nicht geschrieben.", path_to_string(path)));
  return {};
}

// Splits at '/' and has checked_segment judge each piece. Empty pieces, as in "a//b" or after a
// trailing slash, are handed over as well and not skipped. On success there are 1 to kMaxParts
// segments.
base::Result<std::vector<std::string>> checked_skill_relative_path(std::string_view path) {
  auto refuse = [&] { return base::fail(fmt::format("Ungültiger Pfad im Skill: {}", path)); };
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    auto slash = path.find('/', start);
    auto piece = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Tested before the piece is added: "a/b/c/d" gives four parts and passes, while the fifth
    // piece of "a/b/c/d/e" finds the list full.
    if (parts.size() == kMaxParts) return refuse();
    auto checked = checked_segment(piece);
    if (!checked) return refuse();
    parts.push_back(*std::move(checked));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

// Whole skill folders are swapped, which base's file writer cannot do.
base::Status swap_in(const fs::path& staging, const fs::path& target, Existing existing) {
  if (existing == Existing::No) {
    // `existing` was determined before the files were written. A target that has appeared since
    // then makes this fail with EEXIST and is not replaced.
    int err = rename_flags(staging, target, RENAME_NOREPLACE);
    if (err == EINVAL) err = ::rename(staging.c_str(), target.c_str()) == 0 ? 0 : errno;
    if (err != 0) return base::fail(saving_failed(err));
    return {};
  }
  // One exchange keeps a skill folder in place at every moment; the staging name then holds the old one.
  int err = rename_flags(staging, target, RENAME_EXCHANGE);
  if (err == 0) {
    remove_tree(staging);
    return {};
  }
  // Only a missing flag leads to the two-step way below; any other error ends here with both
  // folders still under their names.
  if (err != EINVAL) return base::fail(saving_failed(err));
  // Takes over the unique part of the staging name: ".pdf.new-12-34" gives ".pdf.old-12-34". The
  // staging name must therefore contain ".new-", as write_skill_into builds it.
  const fs::path backup =
      target.parent_path() / ("." + target.filename().string() + ".old-" +
                              staging.filename().string().substr(staging.filename().string().rfind(".new-") + 5));
  // The old folder has to move away first, since rename() cannot replace a folder that is not
  // empty.
  if (::rename(target.c_str(), backup.c_str()) != 0) return base::fail(saving_failed(errno));
  if (::rename(staging.c_str(), target.c_str()) != 0) {
    // Kept before the old folder is moved back, because that rename may overwrite errno and the
    // message would then name the wrong cause.
    const int failed = errno;
    (void)::rename(backup.c_str(), target.c_str());
    return base::fail(saving_failed(failed));
  }
  remove_tree(backup);
  return {};
}

// Name, sizes and paths are checked before the disk is touched, so bad arguments leave no trace.
// Only then is the staging folder created, filled and handed to swap_in.
base::Result<SkillWriteResult> write_skill_into(const fs::path& product_root, std::string_view name,
                                                std::string_view content, const std::vector<SkillWriteFile>& files,
                                                bool overwrite) {
  if (!is_skill_name(name)) return base::fail(fmt::format("Ungültiger Skill-Name: {}", name));
  std::uint64_t total = content.size();
  if (content.size() > kMaxFileBytes) return base::fail(std::string(kTooLarge));
  for (const auto& f : files)
    if (f.content.size() > kMaxFileBytes) return base::fail(std::string(kTooLarge));
  // With at most 20 files of limited size, the sum formed next cannot overflow.
  if (files.size() > kMaxFurtherFiles) return base::fail(std::string(kTooLarge));
  for (const auto& f : files) total += f.content.size();
  if (total > kMaxTotalBytes) return base::fail(std::string(kTooLarge));

  std::vector<std::vector<std::string>> parts;
  parts.reserve(files.size());
  for (const auto& f : files) {
    ASSIGN_OR_RETURN(auto p, checked_skill_relative_path(f.path));
    parts.push_back(std::move(p));
  }
  // Only the top level is reserved: "skill.md" is refused, "docs/SKILL.md" is allowed. Ignoring
  // case matters where the file system does so too, as both names would then be one file.
  for (const auto& p : parts)
    if (p.size() == 1 && base::ascii_iequals(p[0], "SKILL.md"))
      return base::fail("SKILL.md kommt aus dem Inhalt, nicht aus den Dateien.");

  const fs::path skills = product_root / "skills";
  const fs::path target = skills / std::string(name);
  const fs::path single = skills / (std::string(name) + ".md");
  TRY(reject_symlink(skills));
  TRY(reject_symlink(target));
  // A skill may also exist as a single file <name>.md. `overwrite` does not apply to it; otherwise
  // a folder and a file would stand for the same skill name.
  if (lstatus_of(single))
    return base::fail(fmt::format("Es gibt schon einen persönlichen Skill {} als Datei {}. Ändere ihn dort.", name,
                                  path_to_string(single)));
  const auto existing = lstatus_of(target);
  if (existing) {
    if (!overwrite) return base::fail(fmt::format("Es gibt schon einen persönlichen Skill namens {}.", name));
    if (!S_ISDIR(existing->st_mode)) return base::fail(fmt::format("{} ist kein Ordner.", path_to_string(target)));
  }
  if (auto made = base::create_dirs(skills, 0700); !made)
    return base::fail("Der Skill-Ordner konnte nicht angelegt werden: " + made.error());
  // Lies beside the target so that the renames stay within one folder. mkdir, unlike create_dirs,
  // fails when the name exists, so the staging folder starts out empty.
  const fs::path staging = skills / fmt::format(".{}.new-{}", name, suffix());
  if (::mkdir(staging.c_str(), 0700) != 0)
    return base::fail("Der Skill-Ordner konnte nicht angelegt werden: " + base::os_error_text(errno));
  if (auto written = write_skill_files(staging, content, files, parts); !written) {
    remove_tree(staging);
    return std::unexpected(written.error());
  }
  // When the swap fails, the staging name still holds the new files, so it is the right folder to
  // remove.
  if (auto swapped = swap_in(staging, target, existing ? Existing::Yes : Existing::No); !swapped) {
    remove_tree(staging);
    return std::unexpected(swapped.error());
  }
  return SkillWriteResult{path_to_string(target / "SKILL.md"), existing.has_value()};
}

// The folder name is checked first, so a bad name is reported even when the home folder is
// unknown. The result is only a path; whether it exists is for the callers to find out.
base::Result<fs::path> skill_dir(const std::optional<fs::path>& home, const std::optional<std::string>& root,
                                 std::string_view folder) {
  ASSIGN_OR_RETURN(auto name, checked_segment(folder));
  if (name == "synced") return base::fail(fmt::format("Ungültiger Skill-Ordner: {}", name));
  if (!home) return base::fail(std::string(kHomeUnknown));
  ASSIGN_OR_RETURN(auto root_folder, root_in(*home, root));
  return root_folder / "skills" / name;
}

// Three outcomes: the text, an empty optional when there is no such regular file, and an error
// when the file exists but may not or cannot be told.
base::Result<std::optional<std::string>> read_skill_file(const std::optional<fs::path>& home,
                                                         const std::optional<std::string>& root,
                                                         std::string_view folder, std::string_view path) {
  ASSIGN_OR_RETURN(auto dir, skill_dir(home, root, folder));
  ASSIGN_OR_RETURN(auto parts, checked_skill_relative_path(path));
  fs::path file = dir;
  for (const auto& p : parts) file /= p;
  auto st = status_of(file);
  if (!st || !S_ISREG(st->st_mode)) return std::optional<std::string>();
  // Both paths are resolved before they are compared, so a link inside the skill that leads
  // elsewhere is noticed. Resolving the skill folder too keeps a skill that is itself reached
  // through a link readable.
  auto real_dir = base::canonicalize(dir);
  auto real_file = base::canonicalize(file);
  if (!real_dir || !real_file) return std::optional<std::string>();
  if (!base::has_component_prefix(*real_file, *real_dir))
    return base::fail(fmt::format("{} liegt außerhalb des Skill-Ordners.", path));
  if (static_cast<std::uint64_t>(st->st_size) > kMaxFileBytes)
    return base::fail(fmt::format("Die Datei {} ist zu groß.", path));
  // Read as raw bytes so that the check below can answer invalid UTF-8 with its own message
  // instead of a general read error.
  auto bytes = agent_config::internal::read_whole(*real_file, agent_config::internal::Utf8::Any);
  if (!bytes) return base::fail(fmt::format("{} konnte nicht gelesen werden: {}", path, bytes.error().text()));
  if (!base::is_valid_utf8(*bytes)) return base::fail(fmt::format("{} ist keine Textdatei.", path));
  return std::optional<std::string>(*std::move(bytes));
}

// A skill folder that does not exist gives an empty list, not an error.
base::Result<std::vector<GlobalSkillFile>> list_skill_files(const std::optional<fs::path>& home,
                                                            const std::optional<std::string>& root,
                                                            std::string_view folder) {
  ASSIGN_OR_RETURN(auto dir, skill_dir(home, root, folder));
  std::vector<GlobalSkillFile> out;
  auto st = status_of(dir);
  if (!st || !S_ISDIR(st->st_mode)) return out;
  collect_skill_files(dir, dir, 1, out);
  return out;
}

}  // namespace agent_config
