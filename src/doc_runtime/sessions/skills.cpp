/*
 * Keeps skill folders in a versioned store and mirrors them into each local session as rewritten
 * copies. Storing checks name, limits and paths before it touches the disk, then replaces the
 * folder and writes the version note last. Syncing finds the stored skills through those notes,
 * compares them with the session's .skills.json, drops copies no longer wanted, recopies changed
 * ones and records the result at the end. Both halves agree only through the layout on disk: scope
 * folder, skill folder, and a note whose name joins the two with "__". In both, the record follows
 * the files, so an interrupted run is repeated rather than taken as done.
 */
#include "doc_runtime/sessions/skills.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/io_error.h"
#include "base/json_arguments.h"
#include "base/json_string.h"
#include "base/private_files.h"
#include "base/remove_tree.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "doc_runtime/paths.h"
#include "doc_runtime/sessions/internal/safe_fs.h"
#include "framework/args.h"
#include "framework/json_index.h"

namespace doc_runtime {
namespace {

// Links followed: the store's own folders, which only this program writes.
bool is_dir_followed(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A link whose target is gone counts as absent, as does a path stat cannot reach.
// sync_local_skills therefore checks the copies folder once more with lstat, which sees the link
// itself.
bool exists_followed(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace
}  // namespace doc_runtime

namespace doc_runtime::skills {

namespace fs = std::filesystem;

namespace {

DocRuntimeError outside(std::string message) { return {DocErrorCode::PathOutsideSession, std::move(message)}; }

// A missing, unreadable or non-UTF-8 file gives nullopt. For store that means no known version, so
// the skill is written afresh instead of failing.
std::optional<std::string> read_text(const fs::path& p) {
  auto body = base::read_file(p, 1u << 20);
  if (!body || !base::is_valid_utf8(*body)) return std::nullopt;
  return std::move(*body);
}

// The parent of `path` as named (trusted code names it), the entry then reached by descriptor.
std::optional<safe_fs::Dir> parent_of(const fs::path& path) {
  // A bare name such as "pdf" has an empty parent, which open would refuse; "." makes it mean the
  // current directory.
  fs::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  base::UniqueFd fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  return safe_fs::Dir(parent, std::move(fd));
}

// The name becomes one folder name and part of the note's file name, so it must stay a single
// segment. Without "/" and without a leading dot, "..", "a/b" and hidden names are all refused,
// while "pdf-tools_2.1" passes. Bytes above 0x7F fail too, so umlauts are not accepted. The limit
// of 128 counts bytes.
bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > 128 || name[0] == '.') return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

// Truncates in place, so a failure midway leaves a partial file. store copes with this by writing
// the version note only after every file has succeeded.
DocResult<void> write_whole(const fs::path& file, std::string_view content) {
  base::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(DocRuntimeError{DocErrorCode::IoError, base::IoError::last().text()});
  if (int err = base::write_all(fd.get(), content); err != 0)
    return std::unexpected(DocRuntimeError{DocErrorCode::IoError, base::IoError::from_errno(err).text()});
  return {};
}

}  // namespace

std::string_view scope_word(SkillScope scope) { return scope == SkillScope::Custom ? "custom" : "system"; }

// Only the two listed words are offered to the argument reader, which is what lets skill_scope map
// the word without an error path.
base::Result<SkillScope> read_skill_scope(const framework::ArgReader& args, std::string_view key) {
  static constexpr std::string_view kNames[] = {"system", "custom"};
  auto name = args.variant(key, kNames);
  if (!name) return std::unexpected(name.error());
  return skill_scope(*name);
}

// Every word other than "custom" becomes System, including a misspelt one, so the word has to be
// checked before it gets here.
SkillScope skill_scope(std::string_view word) { return word == "custom" ? SkillScope::Custom : SkillScope::System; }

base::Result<std::vector<SkillCacheFile>> read_skill_files(const framework::ArgReader& args, std::string_view key) {
  return args.with<std::vector<SkillCacheFile>>(key, to_skill_files);
}

// Accepts both forms item by item, so one array may mix {"path":"a.md","content":"x"} with
// ["a.md","x"]. Extra keys in an object are ignored, while a pair must have exactly two elements.
// The first bad item fails the whole call. Paths are taken as they come; store checks them later
// through checked_paths.
base::Result<std::vector<SkillCacheFile>> to_skill_files(const nlohmann::json& v) {
  if (!v.is_array()) return base::fail(base::invalid_type(v, "a sequence"));
  std::vector<SkillCacheFile> files;
  files.reserve(v.size());
  for (const auto& item : v) {
    SkillCacheFile f;
    if (item.is_array()) {
      if (item.size() != 2)
        return base::fail(base::invalid_length(item.size(), "struct SkillCacheFile with 2 elements"));
      ASSIGN_OR_RETURN(f.path, base::to_string(item[0]));
      ASSIGN_OR_RETURN(f.content, base::to_string(item[1]));
    } else if (item.is_object()) {
      auto path = item.find("path");
      if (path == item.end()) return base::fail(base::missing_field("path"));
      auto content = item.find("content");
      if (content == item.end()) return base::fail(base::missing_field("content"));
      ASSIGN_OR_RETURN(f.path, base::to_string(*path));
      ASSIGN_OR_RETURN(f.content, base::to_string(*content));
    } else {
      return base::fail(base::invalid_type(item, "struct SkillCacheFile"));
    }
    files.push_back(std::move(f));
  }
  return files;
}

DocResult<fs::path> checked_relative(std::string_view path) {
  auto refuse = [&] { return std::unexpected(outside("Ungültiger Pfad im Skill: " + std::string(path))); };
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  // Splits by hand so that empty segments survive and can be refused: "a//b" gives "a", "", "b",
  // "a/" gives "a", "", and an empty path gives one empty segment. A leading "/" also yields an
  // empty first segment, so absolute paths are refused by the same test.
  while (true) {
    std::size_t slash = path.find('/', start);
    segments.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (segments.size() > kMaxSkillSegments) return refuse();
  fs::path out;
  for (auto s : segments) {
    // Refusing a leading dot covers "." and ".." as well as hidden names. The explicit length 3
    // keeps the NUL in the search set; a plain literal would end before it.
    if (s.empty() || s[0] == '.' || s.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos)
      return refuse();
    out /= std::string(s);
  }
  return out;
}

// The result runs parallel to `files`: entry i belongs to files[i], and store relies on that
// index.
DocResult<std::vector<fs::path>> checked_paths(const std::vector<SkillCacheFile>& files) {
  std::vector<fs::path> out;
  out.reserve(files.size());
  for (const auto& f : files) {
    auto rel = checked_relative(f.path);
    if (!rel) return std::unexpected(rel.error());
    out.push_back(std::move(*rel));
  }
  return out;
}

// Does nothing when the parent cannot be opened. The entry itself is handed on by name together
// with the parent's descriptor.
void set_read_only(const fs::path& path) {
  if (auto parent = parent_of(path)) safe_fs::set_read_only_below(*parent, path.filename().native());
}

void set_writable(const fs::path& path) {
  if (auto parent = parent_of(path)) safe_fs::set_writable_below(*parent, path.filename().native());
}

// Replaces a skill as a whole, never file by file: files of the former version that are absent
// from `files` disappear with the old folder. An error after the checks leaves the skill without a
// fresh note, and the next call starts over.
DocResult<fs::path> store(const fs::path& store_dir, SkillScope scope, std::string_view name, std::string_view version,
                          const std::vector<SkillCacheFile>& files) {
  if (!valid_name(name)) return std::unexpected(outside("Ungültiger Skill-Name: " + std::string(name)));
  if (files.size() > kMaxSkillFiles)
    return std::unexpected(
        DocRuntimeError{DocErrorCode::FileTooLarge, "Der Skill hat zu viele Dateien für die Dokumentumgebung."});
  std::size_t total = 0;
  for (const auto& f : files) total += f.content.size();
  if (total > kMaxSkillBytes)
    return std::unexpected(
        DocRuntimeError{DocErrorCode::FileTooLarge, "Die Dateien des Skills sind zu groß für die Dokumentumgebung."});
  // All paths are checked before the first change on disk, so one bad path leaves the version
  // already stored untouched.
  auto rels = checked_paths(files);
  if (!rels) return std::unexpected(rels.error());

  const fs::path scope_dir = store_dir / std::string(scope_word(scope));
  const fs::path target = scope_dir / std::string(name);
  const fs::path note = store_dir / (std::string(scope_word(scope)) + "__" + std::string(name) + ".version");
  // The version string alone decides; contents are not compared. Changed files under the same
  // version are not written, so new content needs a new version. The folder must exist too, since
  // a note without it proves nothing.
  if (is_dir_followed(target)) {
    if (auto current = read_text(note); current && *current == version) return target;
  }
  if (auto made = base::create_dirs(scope_dir); !made)
    return std::unexpected(DocRuntimeError::io("Skill-Ordner nicht anlegbar", made.error()));
  (void)::unlink(note.c_str());
  // The old note is unlinked before this removal starts, so a run that stops halfway does not
  // leave a note vouching for a half-removed folder. Permissions are reopened first because
  // entries cannot be deleted from a folder without write permission.
  if (exists_followed(target)) {
    set_writable(target);
    if (auto removed = base::remove_tree(target); !removed)
      return std::unexpected(DocRuntimeError::io("Alte Skill-Dateien nicht entfernbar", removed.error()));
  }
  // Folders are made on demand from each file's path. If two entries name the same path, the later
  // one wins, because write_whole truncates.
  for (std::size_t i = 0; i < files.size(); ++i) {
    const fs::path file = target / (*rels)[i];
    if (auto made = base::create_dirs(file.parent_path()); !made)
      return std::unexpected(DocRuntimeError::io("Ordner für " + files[i].path + " nicht anlegbar", made.error()));
    if (auto written = write_whole(file, files[i].content); !written)
      return std::unexpected(DocRuntimeError::io(files[i].path + " nicht schreibbar", written.error().message));
  }
  // Needed when `files` is empty: the loop above then creates nothing, yet the returned folder
  // must exist and wanted_skills skips a note that has no folder.
  if (auto made = base::create_dirs(target); !made)
    return std::unexpected(DocRuntimeError::io("Skill-Ordner nicht anlegbar", made.error()));
  // Must come after the last file, as a read-only folder takes no new entries. The note lies
  // beside the folder, not in it, so it can still be written next.
  set_read_only(target);
  // This completes the store: wanted_skills starts from the notes, so the skill becomes visible to
  // syncs only now.
  if (auto written = write_whole(note, version); !written)
    return std::unexpected(DocRuntimeError::io("Versionsvermerk nicht schreibbar", written.error().message));
  return target;
}

}  // namespace doc_runtime::skills

namespace doc_runtime::session {

namespace fs = std::filesystem;

namespace {

// No two syncs at once, of one session or of different ones. A sync that threw releases it too.
std::mutex g_skill_sync;

// One value that is not a string fails the whole map. The caller then treats the marker as
// unreadable rather than using part of it.
base::Result<std::map<std::string, std::string>> string_map(const nlohmann::json& v) {
  if (!v.is_object()) return base::fail(base::invalid_type(v, "a map"));
  std::map<std::string, std::string> out;
  for (const auto& [k, value] : v.items()) {
    ASSIGN_OR_RETURN(auto s, base::to_string(value));
    out[k] = std::move(s);
  }
  return out;
}

// One skill found in the store. For "custom__a__b.version" the key is "custom__a__b", the scope
// "custom" and the name "a__b".
struct WantedSkill {
  std::string key;
  std::string scope;
  std::string name;
  std::string version;
};

// Lists skills by their version notes, not by their folders, so a folder without a note is left
// out. Entries that do not fit are skipped silently, and a store that cannot be opened gives an
// empty list, after which sync_local_skills removes every recorded copy.
std::vector<WantedSkill> wanted_skills(const fs::path& store_dir) {
  std::vector<WantedSkill> out;
  std::error_code ec;
  fs::directory_iterator it(store_dir, ec);
  if (ec) return out;
  constexpr std::string_view kSuffix = ".version";
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string file = it->path().filename().native();
    if (file.size() < 8 || !file.ends_with(kSuffix)) continue;
    const std::string key = file.substr(0, file.size() - kSuffix.size());
    // Both scope words have six letters, so the first "__" must sit at index 6 and the name starts
    // at 8. For "system__pdf.version" the key is "system__pdf" and the name "pdf". A "__" later in
    // the name does no harm, as find returns the first one.
    const auto sep = key.find("__");
    if (sep != 6) continue;
    const std::string scope = key.substr(0, 6);
    if (scope != "system" && scope != "custom") continue;
    const std::string name = key.substr(8);
    if (name.empty() || name[0] == '.') continue;
    struct stat st {};
    // lstat, so a link in place of the skill folder is not taken as a skill.
    if (::lstat((store_dir / scope / name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    auto version = base::read_file(store_dir / file, 1u << 20);
    if (!version || !base::is_valid_utf8(*version)) continue;
    out.push_back({key, scope, name, std::move(*version)});
  }
  // Directory order is unspecified; sorting by key makes the order of copying the same on every
  // run.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  return out;
}

// Runs one full pass per rewrite, each over the output of the one before, so the order of the list
// matters. With "/mnt/skills" in "cd /mnt/skills/x" the hit is at 3: "cd " is kept, the
// replacement added, and the search goes on at 14 with "/x". Text just inserted is not searched
// again within the same pass.
std::string apply_rewrites(std::string text, const std::vector<SkillRewrite>& rewrites) {
  for (const auto& r : rewrites) {
    // An empty search text matches everywhere without moving `at` forward, so the loop below would
    // not end.
    if (r.find.empty()) continue;
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    for (std::size_t hit; (hit = text.find(r.find, at)) != std::string::npos; at = hit + r.find.size()) {
      out.append(text, at, hit - at);
      out += r.replace;
    }
    out.append(text, at, std::string::npos);
    text = std::move(out);
  }
  return text;
}

// Copies live in a folder local programs may reach: reached from the session folder by
// descriptors, a link swapped in never redirects a removal or a mode change.
void remove_copy(const Session& session, const fs::path& target) {
  (void)safe_fs::remove_writable_tree(session.root, target);
}

}  // namespace

// Reads the marker twice over: the index shows each member separately, so a repeated key can be
// refused, whereas the parsed value keeps just one of them. The parsed value serves the array form
// and the type errors. Both "root" and "skills" are required; other keys are ignored.
base::Result<SkillsMarker> read_skills_marker(std::string_view json) {
  auto index = framework::JsonIndex::scan(json);
  if (!index) return base::fail(index.error().reason);
  SkillsMarker m;
  auto parsed = nlohmann::json::parse(json, nullptr, false);
  if (parsed.is_discarded()) return base::fail("invalid JSON");
  if (parsed.is_array()) {
    if (parsed.size() != 2)
      return base::fail(base::invalid_length(parsed.size(), "struct SkillsMarker with 2 elements"));
    ASSIGN_OR_RETURN(m.root, base::to_string(parsed[0]));
    ASSIGN_OR_RETURN(m.skills, string_map(parsed[1]));
    return m;
  }
  if (!index->is_object()) return base::fail(base::invalid_type(parsed, "struct SkillsMarker"));
  std::optional<std::string_view> root, skills;
  for (const auto& [key, raw] : index->members()) {
    auto* slot = key == "root" ? &root : key == "skills" ? &skills : nullptr;
    if (!slot) continue;
    if (*slot) return base::fail(base::duplicate_field(key));
    *slot = raw;
  }
  if (!root) return base::fail(base::missing_field("root"));
  if (!skills) return base::fail(base::missing_field("skills"));
  ASSIGN_OR_RETURN(m.root, base::to_string(nlohmann::json::parse(*root)));
  ASSIGN_OR_RETURN(m.skills, string_map(nlohmann::json::parse(*skills)));
  return m;
}

// Keys come out sorted because the map is ordered, so equal markers give equal text, such as
// {"root":"/s","skills":{"custom__a":"1"}}.
std::string write_skills_marker(const SkillsMarker& marker) {
  std::string out = "{\"root\":";
  base::append_json_string_lossy(out, marker.root);
  out += ",\"skills\":{";
  bool first = true;
  for (const auto& [k, v] : marker.skills) {
    if (!first) out += ',';
    first = false;
    base::append_json_string_lossy(out, k);
    out += ':';
    base::append_json_string_lossy(out, v);
  }
  out += "}}";
  return out;
}

// "/mnt/user-data" must follow its two subfolders. apply_rewrites goes through the list in order,
// and the short prefix would otherwise consume the start of "/mnt/user-data/uploads" and leave the
// longer entries nothing to match.
std::vector<SkillRewrite> skill_rewrites(const Session& session) {
  return {{"/mnt/user-data/uploads", paths::model_path(session.uploads)},
          {"/mnt/user-data/outputs", paths::model_path(session.outputs)},
          {"/mnt/user-data", paths::model_path(session.root)},
          {"/mnt/skills", paths::model_path(session.skills_copy)}};
}

// Copies one folder level and calls itself for subfolders. `budget` is a reference shared by the
// whole recursion and counts regular files, not folders. Links and special files are skipped, as
// symlink_status reports them as neither file nor directory. Reaching either limit ends the
// copying quietly with success, while read and write errors are returned.
DocResult<void> copy_rewritten(const fs::path& source, const fs::path& target,
                               const std::vector<SkillRewrite>& rewrites, int depth, std::size_t& budget) {
  // The top folder has depth 0, so levels 0 to 8 are copied; a folder at depth 9 is not even
  // created.
  if (depth > kSkillCopyDepth) return {};
  if (auto made = base::create_dirs(target); !made)
    return std::unexpected(DocRuntimeError::io("Skill-Kopie nicht anlegbar", made.error()));
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec)
    return std::unexpected(DocRuntimeError::io("Skill-Ordner nicht lesbar", base::IoError::from_errno(ec.value())));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    const auto status = it->symlink_status(type_ec);
    if (type_ec) continue;
    const fs::path to = target / it->path().filename();
    if (fs::is_regular_file(status)) {
      if (budget == 0) return {};
      --budget;
      // Opened without following a final link: the store's file itself, never a link's target.
      base::UniqueFd fd(::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
      if (!fd) return std::unexpected(DocRuntimeError::io("Skill-Datei nicht lesbar", base::IoError::last()));
      auto body = base::read_file(fd.get());
      if (!body) return std::unexpected(DocRuntimeError::io("Skill-Datei nicht lesbar", body.error()));
      // Only valid UTF-8 is rewritten. Other content, such as images, is copied byte for byte,
      // since replacing text inside it could break the format.
      std::string content = base::is_valid_utf8(*body) && !rewrites.empty() ? apply_rewrites(std::move(*body), rewrites)
                                                                            : std::move(*body);
      base::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
      if (!out) return std::unexpected(DocRuntimeError::io("Skill-Datei nicht schreibbar", base::IoError::last()));
      if (int err = base::write_all(out.get(), content); err != 0)
        return std::unexpected(DocRuntimeError::io("Skill-Datei nicht schreibbar", base::IoError::from_errno(err)));
    } else if (fs::is_directory(status)) {
      if (auto copied = copy_rewritten(it->path(), to, rewrites, depth + 1, budget); !copied) return copied;
    }
  }
  return {};
}

DocResult<void> sync_local_skills(const fs::path& store_dir, const Session& session) {
  std::lock_guard lock(g_skill_sync);
  const fs::path note_path = session.root / ".skills.json";
  SkillsMarker note;
  // A missing or unreadable marker is no error. `note` stays empty, its root then differs from the
  // session's, and the copies are rebuilt from nothing.
  if (auto body = base::read_file(note_path, 16u << 20)) {
    if (auto parsed = read_skills_marker(*body)) note = std::move(*parsed);
  }
  const std::string root_text = paths::model_path(session.root);
  const fs::path& copies = session.skills_copy;
  // The copied files contain host paths below this root. If the session folder has moved, every
  // copy points to the old place, so all of them go, whatever their version.
  if (note.root != root_text) {
    if (exists_followed(copies)) {
      if (auto removed = safe_fs::remove_writable_tree(session.root, copies); !removed)
        return std::unexpected(DocRuntimeError::io("Skill-Kopie nicht löschbar", removed.error()));
    }
    note = SkillsMarker{root_text, {}};
  }
  struct stat st {};
  // Clears a file or link standing where the folder belongs, including a dangling link that the
  // check above missed. unlink removes the link itself, not what it points to.
  if (::lstat(copies.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    if (::unlink(copies.c_str()) != 0)
      return std::unexpected(DocRuntimeError::io("Skill-Kopie nicht ersetzbar", base::IoError::last()));
  }
  if (auto made = base::create_dirs(copies); !made)
    return std::unexpected(DocRuntimeError::io("Skill-Kopie nicht anlegbar", made.error()));

  const auto wanted = wanted_skills(store_dir);
  const auto rewrites = skill_rewrites(session);
  // Drops copies whose skill has left the store. erase returns the next iterator, so the loop
  // advances by itself only for entries that are kept.
  for (auto it = note.skills.begin(); it != note.skills.end();) {
    const bool still = std::any_of(wanted.begin(), wanted.end(), [&](const auto& w) { return w.key == it->first; });
    if (still) {
      ++it;
      continue;
    }
    if (auto sep = it->first.find("__"); sep != std::string::npos)
      remove_copy(session, copies / it->first.substr(0, sep) / it->first.substr(sep + 2));
    it = note.skills.erase(it);
  }
  for (const auto& w : wanted) {
    const fs::path target = copies / w.scope / w.name;
    // The copy is reused only if the recorded version matches and the folder is still there; a
    // copy deleted by hand is therefore made again.
    if (auto known = note.skills.find(w.key);
        known != note.skills.end() && known->second == w.version && is_dir_followed(target))
      continue;
    if (exists_followed(target)) {
      if (auto removed = safe_fs::remove_writable_tree(session.root, target); !removed)
        return std::unexpected(DocRuntimeError::io("Skill-Kopie nicht ersetzbar", removed.error()));
    }
    // Each skill gets a full budget of its own, so a large one does not use up the share of the
    // next.
    std::size_t budget = kSkillCopyBudget;
    if (auto copied = copy_rewritten(store_dir / w.scope / w.name, target, rewrites, 0, budget); !copied) return copied;
    // Follows the copying, which needs writable folders. The version is recorded last, so `note`
    // names only copies that were made.
    safe_fs::set_read_only_tree(session.root, target);
    note.skills[w.key] = w.version;
  }
  base::AtomicFileOptions options;
  options.mode = std::nullopt;
  if (auto written = base::write_file_atomically(note_path, write_skills_marker(note), options); !written)
    return std::unexpected(DocRuntimeError::io("Skill-Vermerk nicht schreibbar", written.error().error));
  return {};
}

}  // namespace doc_runtime::session
