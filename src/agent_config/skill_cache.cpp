/*
 * Installs a skill's files below a cache folder and answers the folder's path, skipping the work
 * when the wanted version is already there. store_in drives it: it checks the arguments first,
 * then takes the lock of that name and compares the marker. For a new version the marker is
 * removed, the old tree made writable and deleted, the new files written and made read-only, and
 * the marker written last. This order must stay: a store that stops between removing and writing
 * the marker is done again by the next call.
 */
#include "agent_config/skill_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "agent_config/internal/files.h"
#include "agent_config/internal/records.h"
#include "base/guarded.h"
#include "base/io_error.h"
#include "base/private_files.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "framework/app.h"
#include "framework/app_data_files.h"

namespace agent_config {

namespace fs = std::filesystem;
using agent_config::internal::status_of;

namespace {

constexpr std::size_t kMaxFiles = 300;
constexpr std::uint64_t kMaxTotalBytes = 4'194'304;
// Six segments are accepted: a/b/c/d/e/f passes, a seventh is refused.
constexpr std::size_t kMaxSegments = 6;

// The name becomes a folder and part of the marker's file name. No slash is allowed and no leading
// dot, which also rules out "." and "..".
bool is_valid_name(std::string_view name) {
  if (name.empty() || name.size() > 128 || name.front() == '.') return false;
  for (char c : name) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// One lock per skill name, so two stores of one skill never interleave their removal and writes.
class NameLocks {
 public:
  // Hands out the same mutex for the same name and creates it on first use. The map is locked only
  // for the lookup; the caller locks the returned mutex afterwards, so a long store does not hold
  // up other names.
  std::shared_ptr<std::mutex> for_name(std::string_view name) {
    return locks_.with_lock([&](auto& map) {
      auto& slot = map[std::string(name)];
      if (!slot) slot = std::make_shared<std::mutex>();
      return slot;
    });
  }

 private:
  // guards the map of name to its lock; entries stay for the life of the process (names are few)
  base::Guarded<std::map<std::string, std::shared_ptr<std::mutex>>> locks_;
};

// Process-wide: the locks guard files on disk, which every application of the process shares.
NameLocks& name_locks() {
  static NameLocks locks;
  return locks;
}

// Creates or truncates `path` and writes `bytes`; 0 or the errno.
int write_plain(const fs::path& path, std::string_view bytes) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return errno;
  return base::write_all(fd.get(), bytes);
}

// Links are left alone because chmod would change the file they point to. `dir_first` is for
// opening up: the folder gets its mode before its names are read, so one that was unreadable can
// be entered. Without it, a folder is closed only after its content has been dealt with.
void walk_modes(const fs::path& path, mode_t dir_mode, mode_t file_mode, bool dir_first) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
  if (S_ISREG(st.st_mode)) {
    (void)::chmod(path.c_str(), file_mode);
    return;
  }
  if (!S_ISDIR(st.st_mode)) return;
  if (dir_first) (void)::chmod(path.c_str(), dir_mode);
  if (auto names = agent_config::internal::sorted_names(path))
    for (const auto& name : *names) walk_modes(path / name, dir_mode, file_mode, dir_first);
  if (!dir_first) (void)::chmod(path.c_str(), dir_mode);
}

}  // namespace

base::Result<fs::path> base_dir(const framework::App& app) {
  return framework::app_data::own_path(app.paths().data_dir, framework::app_data::kSkillCache);
}

base::Result<std::vector<SkillCacheFile>> files_from_json(std::string_view json_text) {
  static constexpr std::string_view kFields[] = {"path", "content"};
  ASSIGN_OR_RETURN(auto records, agent_config::internal::text_records(json_text, "struct SkillCacheFile", kFields));
  std::vector<SkillCacheFile> out;
  out.reserve(records.size());
  for (auto& r : records) out.push_back({std::move(r[0]), std::move(r[1])});
  return out;
}

// Refuses empty segments, so "", "a//b" and "a/" fail, and segments starting with a dot, which
// covers ".." as well as hidden files.
base::Result<fs::path> checked_relative(std::string_view path) {
  auto refuse = [&] { return base::fail(fmt::format("Ungültiger Pfad im Skill: {}", path)); };
  fs::path out;
  std::size_t count = 0, start = 0;
  for (;;) {
    auto slash = path.find('/', start);
    auto seg = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (++count > kMaxSegments) return refuse();
    // The length 3 is needed: built from the literal alone, the view would end at the NUL and no
    // longer look for it.
    if (seg.empty() || seg.front() == '.' || seg.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos)
      return refuse();
    out /= std::string(seg);
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

void set_writable(const fs::path& path) { walk_modes(path, 0700, 0600, true); }
void set_read_only(const fs::path& path) { walk_modes(path, 0500, 0400, false); }

base::Result<std::string> store_in(const fs::path& cache, std::string_view name, std::string_view version,
                                   const std::vector<SkillCacheFile>& files) {
  if (!is_valid_name(name)) return base::fail(fmt::format("Ungültiger Skill-Name: {}", name));
  if (files.size() > kMaxFiles) return base::fail("Der Skill hat zu viele Dateien für die lokale Kopie.");
  std::uint64_t total = 0;
  for (const auto& f : files) total += f.content.size();
  if (total > kMaxTotalBytes) return base::fail("Die Dateien des Skills sind zu groß für die lokale Kopie.");
  // All paths are checked before anything is removed, so one bad path in the last file leaves the
  // stored copy as it was.
  std::vector<fs::path> relative;
  relative.reserve(files.size());
  for (const auto& f : files) {
    ASSIGN_OR_RETURN(auto rel, checked_relative(f.path));
    relative.push_back(std::move(rel));
  }

  const fs::path skill = cache / std::string(name);
  const fs::path marker = cache / (std::string(name) + ".version");
  // Held from the version check to the marker's writing. A second store of the same version waits
  // here and then finds the finished copy.
  auto lock_of_name = name_locks().for_name(name);
  std::lock_guard hold(*lock_of_name);

  // Folder and marker must both be there. A marker that is missing, unreadable or of another
  // version leads to a full rewrite.
  auto st = status_of(skill);
  if (st && S_ISDIR(st->st_mode)) {
    auto stored = agent_config::internal::read_whole(marker, agent_config::internal::Utf8::Required);
    if (stored && *stored == version) return base::utf8_lossy(skill.native());
  }
  if (auto made = base::create_dirs(cache, 0700); !made)
    return base::fail("Ordner für Skill-Dateien konnte nicht angelegt werden: " + made.error());
  // The marker goes first: a removal that stops half-way must not leave the old version looking complete.
  (void)::unlink(marker.c_str());
  // Deleting an entry needs write permission on its folder, and stored folders have 0500, so
  // remove_all would fail for an ordinary user without set_writable.
  if (status_of(skill)) {
    set_writable(skill);
    std::error_code ec;
    fs::remove_all(skill, ec);
    if (ec) return base::fail("Alte Skill-Dateien konnten nicht entfernt werden: " + base::os_error_text(ec.value()));
  }
  // The files stay writable until the whole set is written, so a path given twice is simply
  // truncated and the later content counts.
  for (std::size_t i = 0; i < files.size(); ++i) {
    const fs::path target = skill / relative[i];
    if (auto made = base::create_dirs(target.parent_path(), 0700); !made)
      return base::fail(fmt::format("Ordner für {} konnte nicht angelegt werden: {}", files[i].path, made.error()));
    if (int err = write_plain(target, files[i].content); err != 0)
      return base::fail(fmt::format("{} konnte nicht geschrieben werden: {}", files[i].path, base::os_error_text(err)));
  }
  // Only reached without a folder when `files` is empty. The empty folder is still needed, or the
  // check at the top would never recognise this version as stored.
  if (!status_of(skill))
    if (auto made = base::create_dirs(skill, 0700); !made)
      return base::fail("Ordner für Skill-Dateien konnte nicht angelegt werden: " + made.error());
  set_read_only(skill);
  // The marker lies beside the skill folder, not in it, so the read-only modes just set do not
  // affect it.
  if (int err = write_plain(marker, version); err != 0)
    return base::fail("Versionsmarker konnte nicht geschrieben werden: " + base::os_error_text(err));
  return base::utf8_lossy(skill.native());
}

}  // namespace agent_config
