// Instruction files of the folders between the home folder and a project, found by name with
// letter case ignored and read only as regular files.
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "agent_config/global_config.h"
#include "agent_config/internal/files.h"
#include "base/component_path.h"
#include "base/utf8.h"
#include "workspace_access/path_segments.h"

namespace agent_config {

namespace fs = std::filesystem;
using agent_config::internal::lstatus_of;

namespace {

// One candidate file per folder. `vizari` rows drop out when the caller excludes them, and `local`
// ends up as the record's kind.
struct Row {
  std::string_view subfolder;  // empty for the folder itself
  std::string_view file;
  bool vizari;
  bool local;
  // In the home folder these subfolders are the global roots, which global_config.cpp deals with.
  bool skipped_in_home;
};

// The order is that of the result, and the local rows must stay last: the first of them triggers
// the AGENTS.md fallback in instructions_in_dir.
constexpr Row kRows[] = {
    {"", "AMBREL.md", false, false, false},      {".ambrel", "AMBREL.md", false, false, true},
    {"", "zorv.md", false, false, false},        {"", "VIZARI.md", true, false, false},
    {".vizari", "VIZARI.md", true, false, true}, {"", "AMBREL.local.md", false, true, false},
    {"", "VIZARI.local.md", true, true, false},
};

}  // namespace

// dump() throws on invalid UTF-8; the paths come from path_to_string, which replaces bad bytes.
std::string to_json(const std::vector<AncestorInstructionFile>& files) {
  auto arr = nlohmann::ordered_json::array();
  for (const auto& f : files) {
    nlohmann::ordered_json j;
    j["path"] = f.path;
    j["dir"] = f.dir;
    j["name"] = f.name;
    j["kind"] = f.local ? "local" : "project";
    j["content"] = f.content;
    j["tooLarge"] = f.too_large;
    arr.push_back(std::move(j));
  }
  return arr.dump();
}

// Walks upwards from the parent and reverses at the end: /home/a/x/y with stop /home/a collects
// /home/a/x, /home/a and returns /home/a, /home/a/x. The folder itself is not included.
std::vector<fs::path> ancestor_dirs(const fs::path& folder, const fs::path& stop) {
  std::vector<fs::path> out;
  if (base::components_equal(folder, stop) || !base::has_component_prefix(folder, stop)) return out;
  for (auto p = base::parent_path(folder); p && base::has_component_prefix(*p, stop); p = base::parent_path(*p)) {
    out.push_back(*p);
    if (base::components_equal(*p, stop)) break;
  }
  return {out.rbegin(), out.rend()};
}

std::optional<fs::path> find_case_insensitive(const fs::path& dir, std::string_view name) {
  const std::string wanted = workspace_access::fold_component(name);
  auto names = agent_config::internal::sorted_names(dir);
  if (!names) return std::nullopt;
  for (const auto& entry : *names) {  // byte order, so the first match is the answer
    if (workspace_access::fold_component(entry) != wanted) continue;
    auto st = lstatus_of(dir / entry);
    // A link does not end the search; another spelling further on may still match.
    if (st && S_ISLNK(st->st_mode)) continue;
    return dir / entry;
  }
  return std::nullopt;
}

// `dir` is the ancestor folder even if the file lies in a subfolder, and `name` is the label to
// show, not the spelling on disk.
std::optional<AncestorInstructionFile> read_instruction_file(const fs::path& dir, const fs::path& file,
                                                             std::string_view name, bool local) {
  auto st = lstatus_of(file);
  if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
  AncestorInstructionFile record{path_to_string(file), path_to_string(dir), std::string(name), local, {}, false};
  // Exactly kMaxReadBytes still passes. A larger file yields a record with empty content, so the
  // caller learns that it exists.
  if (static_cast<std::uint64_t>(st->st_size) > kMaxReadBytes) {
    record.too_large = true;
    return record;
  }
  auto text = agent_config::internal::read_whole(file, agent_config::internal::Utf8::Required);
  if (!text) return std::nullopt;
  record.content = *std::move(text);
  return record;
}

std::vector<AncestorInstructionFile> instructions_in_dir(const fs::path& dir, bool is_home, IncludeVizari include) {
  std::vector<AncestorInstructionFile> out;
  bool project_read = false, fallback_tried = false;
  for (const auto& row : kRows) {
    if (row.vizari && include == IncludeVizari::No) continue;
    if (is_home && row.skipped_in_home) continue;
    // Reached once the project rows are through. AGENTS.md counts only if none of them gave a
    // record, and it is placed ahead of the local files; the flag stops the second local row from
    // adding it again.
    if (row.local && !project_read && !fallback_tried) {
      fallback_tried = true;
      if (auto found = find_case_insensitive(dir, "AGENTS.md"))
        if (auto record = read_instruction_file(dir, *found, "AGENTS.md", false)) out.push_back(*std::move(record));
    }
    fs::path base = dir;
    if (!row.subfolder.empty()) {
      auto sub = find_case_insensitive(dir, row.subfolder);
      if (!sub) continue;
      base = *sub;
    }
    auto found = find_case_insensitive(base, row.file);
    if (!found) continue;
    const std::string display =
        row.subfolder.empty() ? std::string(row.file) : std::string(row.subfolder) + "/" + std::string(row.file);
    if (auto record = read_instruction_file(dir, *found, display, row.local)) {
      out.push_back(*std::move(record));
      // Set after a record was made, so a file that could not be read leaves the fallback open;
      // one that is too large closes it.
      if (!row.local) project_read = true;
    }
  }
  return out;
}

std::vector<AncestorInstructionFile> read_ancestors(const fs::path& folder, const fs::path& home,
                                                    IncludeVizari include) {
  // The walk compares paths component by component, so a home folder reached through a link would
  // not be recognised as a prefix without resolving both sides. If that fails, the path is used as
  // given.
  const fs::path real_folder = base::canonicalize(folder).value_or(folder);
  const fs::path real_home = base::canonicalize(home).value_or(home);
  std::vector<AncestorInstructionFile> out;
  for (const auto& dir : ancestor_dirs(real_folder, real_home)) {
    auto st = lstatus_of(dir);
    if (st && S_ISLNK(st->st_mode)) continue;
    auto found = instructions_in_dir(dir, base::components_equal(dir, real_home), include);
    for (auto& f : found) out.push_back(std::move(f));
  }
  return out;
}

}  // namespace agent_config
