/*
 * Records which hooks of which settings file the user has approved, as a JSON file of path, hash
 * and time. Updates go through update_locked, which reads the file, changes the entries and writes
 * the whole file back under one lock; plain reads take no lock. approve and approve_current_hooks
 * first compute the hash of the settings file as it is now and store only a hash that matches it.
 * A file that cannot be understood counts as having no approvals, so doubt leads to asking again
 * and not to an approval.
 */
#include "agent_hooks/hook_approvals.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <nlohmann/json.hpp>

#include "agent_settings/settings_files.h"
#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/component_path.h"
#include "base/guarded.h"
#include "base/log.h"
#include "base/private_files.h"
#include "base/io_error.h"
#include "framework/app.h"
#include "framework/json_index.h"

namespace agent_hooks {

namespace {

namespace fs = std::filesystem;

// Serialises every read-modify-write of the approvals file within the process. Process-wide
// like the file itself: two applications over one data folder write the same file.
std::mutex& approvals_lock() {
  static std::mutex m;
  return m;
}

// Missing and Damaged both come with empty approvals; they are kept apart because only a damaged
// file is moved aside before an update.
enum class FileState { Missing, Good, Damaged };

struct ReadResult {
  HookApprovals approvals;
  FileState state = FileState::Missing;
};

// Counts repeated keys, which the index keeps in its member list and a lookup by name would not
// reveal.
std::size_t count_of(const framework::JsonIndex& index, std::string_view key) {
  return static_cast<std::size_t>(
      std::ranges::count_if(index.members(), [&](const auto& m) { return m.first == key; }));
}

// The entries of the "files" value; nothing when any of them is not a whole record.
std::optional<HookApprovals> parse_files(std::string_view files_text) {
  auto files = framework::JsonIndex::scan(files_text);
  if (!files || !files->is_object()) return std::nullopt;
  HookApprovals out;
  for (const auto& [path, record_text] : files->members()) {
    auto record = framework::JsonIndex::scan(record_text);
    if (!record || !record->is_object()) return std::nullopt;
    // A repeated member could hide which hash was approved: the whole file counts as damaged.
    if (count_of(*record, "hash") != 1 || count_of(*record, "approvedAt") != 1) return std::nullopt;
    // Parsing without exceptions gives a discarded value on bad text, which then fails the type
    // checks below. An approvedAt of -5 or 1.5 is no unsigned number and makes the file count as
    // damaged too.
    const auto hash = nlohmann::json::parse(*record->member("hash"), nullptr, false);
    const auto at = nlohmann::json::parse(*record->member("approvedAt"), nullptr, false);
    if (!hash.is_string() || !at.is_number_unsigned()) return std::nullopt;
    // The same path twice: the later entry counts.
    out.files[path] = HookApproval{hash.get<std::string>(), at.get<std::uint64_t>()};
  }
  return out;
}

ReadResult read_file(const fs::path& path) {
  auto text = base::read_file(path);
  // Only ENOENT means that nothing was ever stored. Any other read error, such as a lack of
  // permission, counts as damaged.
  if (!text) return {{}, text.error().os_code == ENOENT ? FileState::Missing : FileState::Damaged};
  auto top = framework::JsonIndex::scan(*text);
  if (!top || !top->is_object()) return {{}, FileState::Damaged};
  const std::size_t files = count_of(*top, "files");
  // An object without "files" is valid and holds no approvals; two of them are damage, since it
  // would be unclear which one counts.
  if (files == 0) return {{}, FileState::Good};
  if (files > 1) return {{}, FileState::Damaged};
  auto approvals = parse_files(*top->member("files"));
  if (!approvals) return {{}, FileState::Damaged};
  return {*std::move(approvals), FileState::Good};
}

// Milliseconds since the epoch, with a clock before it counted as 0 because the field is unsigned.
std::uint64_t now_ms() {
  const auto since = base::clock().system_now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The lock spans reading, changing and writing; otherwise two updates at once could both start
// from the same content and the later write would drop the other's entry.
template <class Change>
base::Status update_locked(const fs::path& path, Change&& change) {
  std::lock_guard lock(approvals_lock());
  ReadResult current = read_file(path);
  if (current.state == FileState::Damaged) {
    fs::path kept = path;
    // Only the file name changes, so x.json becomes x.json.damaged in the same folder. An earlier
    // file of that name is replaced by the rename.
    kept.replace_filename(std::string(path.filename().native()) + ".damaged");
    // The damaged file itself is moved aside; the new content goes through base's writer below.
    if (::rename(path.c_str(), kept.c_str()) == 0) {
      base::log("hooks", "Die Freigabedatei der Hooks war beschädigt und liegt jetzt als " +
                             agent_settings::path_text(kept) + " daneben; sie gilt als leer.");
    } else {
      base::log("hooks", "Die beschädigte Freigabedatei der Hooks konnte nicht beiseitegelegt werden: " +
                             base::os_error_text(errno));
    }
  }
  // For a missing or damaged file the change starts from empty approvals, so the file written
  // holds just what the change adds.
  change(current.approvals);
  return write_approvals(path, current.approvals);
}

}  // namespace

// Compares the path as text. Another spelling of the same file finds nothing, so lookups need the
// spelling used when approving.
std::optional<std::string> HookApprovals::hash_for(std::string_view path) const {
  auto it = files.find(std::string(path));
  if (it == files.end()) return std::nullopt;
  return it->second.hash;
}

// Also creates the data folder, so asking for the path is enough preparation for a first write.
base::Result<fs::path> approvals_path_in(const fs::path& data_dir) {
  ASSIGN_OR_RETURN(fs::path path, framework::app_data::own_path(data_dir, framework::app_data::kHookApprovals));
  TRY(base::create_private_dirs(data_dir));
  return path;
}

base::Result<fs::path> approvals_path(const framework::App& app) { return approvals_path_in(app.paths().data_dir); }

// Never changes the disk: a damaged file reads as empty here and is moved aside only by the next
// update. Use approvals_damaged to tell the two cases apart.
HookApprovals read_approvals(const fs::path& path) { return read_file(path).approvals; }

bool approvals_damaged(const fs::path& path) { return read_file(path).state == FileState::Damaged; }

// The shape has to match what read_file and parse_files accept: "files" maps each path to an
// object with "hash" and "approvedAt".
std::string approvals_text(const HookApprovals& approvals) {
  nlohmann::ordered_json files = nlohmann::ordered_json::object();
  for (const auto& [path, approval] : approvals.files) {
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    record["hash"] = approval.hash;
    record["approvedAt"] = approval.approved_at;
    files[path] = std::move(record);
  }
  nlohmann::ordered_json top = nlohmann::ordered_json::object();
  top["files"] = std::move(files);
  return agent_settings::indented_json(top);
}

// Takes no lock itself. update_locked calls it while holding approvals_lock, which is not
// recursive, so locking here would deadlock.
base::Status write_approvals(const fs::path& path, const HookApprovals& approvals) {
  base::AtomicFileOptions options;
  options.mode = 0600;
  options.durability = base::Durability::Sync;
  auto written = base::write_file_atomically(path, approvals_text(approvals), options);
  if (!written) return base::fail(written.error().error.text());
  return {};
}

// A later approval of the same path replaces its hash and time.
base::Status update_approvals(const fs::path& path, const RecordApproval& change) {
  return update_locked(path, [&](HookApprovals& approvals) {
    approvals.files[change.path] = HookApproval{change.hash, now_ms()};
  });
}

// Removing an unknown path is no error; the file is written again all the same, and created if it
// was missing.
base::Status update_approvals(const fs::path& path, const RemoveApproval& change) {
  return update_locked(path, [&](HookApprovals& approvals) { approvals.files.erase(change.path); });
}

// The user's file is tested first, so if the home folder is also among the roots, its
// .ambrel/settings.json counts as User and not as Project. The folder returned with the source is
// the one read_fenced is given: .ambrel itself for the user, the root for a project.
std::optional<KnownSettingsFile> settings_file_of(const fs::path& path, const std::vector<fs::path>& roots,
                                                  const std::optional<fs::path>& home) {
  if (home && base::components_equal(path, *home / ".ambrel" / "settings.json"))
    return KnownSettingsFile{SettingsSource::User, *home / ".ambrel"};
  for (const auto& root : roots) {
    if (base::components_equal(path, root / ".ambrel" / "settings.json"))
      return KnownSettingsFile{SettingsSource::Project, root};
    if (base::components_equal(path, root / ".ambrel" / "settings.local.json"))
      return KnownSettingsFile{SettingsSource::Local, root};
  }
  return std::nullopt;
}

// An empty optional means there was no text to read, or that the text yielded no hash; read
// failures stay errors.
base::Result<std::optional<std::string>> current_hooks_hash(const fs::path& path, const fs::path& folder) {
  ASSIGN_OR_RETURN(auto text, agent_settings::read_fenced(path, folder));
  if (!text) return std::optional<std::string>();
  return agent_settings::hooks_hash_of_text(*text, path);
}

// Approves whatever the file holds at this moment and answers the hash that was stored. Without a
// hash nothing is written.
base::Result<std::optional<std::string>> approve_current_hooks(const fs::path& approvals, const fs::path& path,
                                                               const fs::path& folder) {
  ASSIGN_OR_RETURN(auto hash, current_hooks_hash(path, folder));
  if (!hash) return std::optional<std::string>();
  TRY(update_approvals(approvals, RecordApproval{agent_settings::path_text(path), *hash}));
  return hash;
}

// `hash` is the version the user was shown. It is stored only if the file still yields it, so an
// edit made between showing and approving is refused. A file that has disappeared gets the same
// answer.
base::Status approve(const fs::path& approvals, const std::string& path, const std::string& hash,
                     const std::vector<fs::path>& roots, const std::optional<fs::path>& home) {
  auto known = settings_file_of(path, roots, home);
  if (!known) return base::fail("Das ist keine Einstellungsdatei eines freigegebenen Ordners.");
  ASSIGN_OR_RETURN(auto current, current_hooks_hash(path, known->folder));
  if (!current || *current != hash)
    return base::fail("Die Hooks haben sich geändert. Bitte die aktuelle Fassung prüfen und erneut freigeben.");
  return update_approvals(approvals, RecordApproval{path, hash});
}

}  // namespace agent_hooks
