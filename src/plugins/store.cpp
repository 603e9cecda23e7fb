/*
 * Stores two JSON files of plugin records, one of installed entries and one of approvals, and
 * computes the paths around them. Reading takes the file's bytes through a UTF-8 check and a
 * syntax scan to the record parser for the wanted type; writing builds the JSON text and replaces
 * the file atomically. No lock is held and no map is kept between calls, so of two overlapping
 * read-change-write rounds the later write wins.
 */
#include "plugins/internal/store.h"

#include <cerrno>
#include <chrono>

#include <nlohmann/json.hpp>

#include "agent_settings/settings_files.h"
#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/home_folder.h"
#include "base/io_error.h"
#include "base/json_arguments.h"
#include "base/private_files.h"
#include "base/trim.h"
#include "base/utf8.h"
#include "framework/app.h"
#include "framework/json_fields.h"
#include "framework/json_index.h"

namespace plugins {
namespace fs = std::filesystem;
namespace json_fields = framework::json_fields;
using json_fields::Members;
using json_fields::Read;
using nlohmann::ordered_json;

// Fails without a home or data folder: an empty base would turn the joined paths into relative
// ones, resolved against the working directory.
base::Result<Paths> Paths::of(const framework::App& app) {
  const auto home = base::home_folder();
  const fs::path& data = app.paths().data_dir;
  if (!home || data.empty()) return base::fail("unknown path");
  return at(*home, data);
}
// There are two roots: the cache and the installed file lie under the home folder, plugin data and
// approvals under the app's data folder.
Paths Paths::at(const fs::path& home, const fs::path& app_data) { return {home / ".ambrel" / "plugins", app_data}; }
fs::path Paths::plugin_cache(std::string_view name) const { return root / "cache" / "local" / name; }
// Both arguments must be plain folder names, as operator/ lets an absolute right side replace the
// whole path and does not resolve "..". Name "demo" and version "1.2.0" give
// cache/local/demo/1.2.0 below root.
fs::path Paths::install_dir(std::string_view name, std::string_view version) const {
  return plugin_cache(name) / version;
}
fs::path Paths::data_dir(std::string_view name) const { return app_data / kDataFolder / name; }
fs::path Paths::installed_file() const { return root / kInstalledFile; }
fs::path Paths::approvals_file() const { return app_data / kApprovalsFile; }

std::string entry_key(std::string_view name) { return std::string(name) + "@local"; }

namespace {

// Compares the raw JSON text, so only the bare literal null gives an empty value; the quoted
// string "null" goes on to the number parser.
Read<std::optional<std::uint64_t>> nullable_u64(std::string_view text) {
  if (text == "null") return std::nullopt;
  ASSIGN_OR_RETURN(const std::uint64_t value, json_fields::u64_value(text));
  return value;
}

// The unnamed pointer only selects the overload, since C++ cannot overload on the return type
// alone. Unknown keys are skipped, so a file with extra fields still loads, but the next write
// drops them.
Read<InstalledEntry> read_record(std::string_view text, const InstalledEntry*) {
  ASSIGN_OR_RETURN(const Members members, json_fields::members_of(text, "struct InstalledEntry"));
  InstalledEntry entry;
  // One flag for each required field: an empty string or false is a valid value, so the value
  // itself cannot show that the field was absent.
  bool version = false, sha256 = false, scope = false, enabled = false;
  for (const auto& [key, value] : members) {
    if (key == "version") {
      ASSIGN_OR_RETURN(entry.version, json_fields::text_value(value));
      version = true;
    } else if (key == "sha256") {
      ASSIGN_OR_RETURN(entry.sha256, json_fields::text_value(value));
      sha256 = true;
    } else if (key == "scope") {
      ASSIGN_OR_RETURN(entry.scope, json_fields::text_value(value));
      scope = true;
    } else if (key == "enabled") {
      ASSIGN_OR_RETURN(entry.enabled, json_fields::flag(value));
      enabled = true;
    } else if (key == "installPath") {
      // This field and installedAt have no flag: when absent, they keep the default of
      // InstalledEntry.
      ASSIGN_OR_RETURN(entry.install_path, json_fields::nullable_text(value));
    } else if (key == "installedAt") {
      ASSIGN_OR_RETURN(entry.installed_at, nullable_u64(value));
    }
  }
  // The order is fixed, so a record lacking both sha256 and enabled is reported for sha256.
  if (!version) return std::unexpected(json_fields::missing(text, "version"));
  if (!sha256) return std::unexpected(json_fields::missing(text, "sha256"));
  if (!scope) return std::unexpected(json_fields::missing(text, "scope"));
  if (!enabled) return std::unexpected(json_fields::missing(text, "enabled"));
  return entry;
}

Read<ApprovalRecord> read_record(std::string_view text, const ApprovalRecord*) {
  ASSIGN_OR_RETURN(const Members members, json_fields::members_of(text, "struct ApprovalRecord"));
  ApprovalRecord record;
  bool hash = false, content = false, version = false;
  for (const auto& [key, value] : members) {
    if (key == "hash") {
      ASSIGN_OR_RETURN(record.hash, json_fields::text_value(value));
      hash = true;
    } else if (key == "contentSha256") {
      ASSIGN_OR_RETURN(record.content_sha256, json_fields::text_value(value));
      content = true;
    } else if (key == "version") {
      ASSIGN_OR_RETURN(record.version, json_fields::text_value(value));
      version = true;
    } else if (key == "approvedAt") {
      ASSIGN_OR_RETURN(record.approved_at, nullable_u64(value));
    } else if (key == "enabled") {
      // Optional here, unlike in InstalledEntry: without the field the record keeps the default of
      // ApprovalRecord.
      ASSIGN_OR_RETURN(record.enabled, json_fields::flag(value));
    }
  }
  if (!hash) return std::unexpected(json_fields::missing(text, "hash"));
  if (!content) return std::unexpected(json_fields::missing(text, "contentSha256"));
  if (!version) return std::unexpected(json_fields::missing(text, "version"));
  return record;
}

// The whole text (not blank) as a store; the fault's text with its line and column.
template <class Record>
base::Result<std::map<std::string, Record>> parse_map(std::string_view all) {
  // Syntax first, over the whole text; an entry key given twice is allowed here (the later wins),
  // a field given twice within a record is not.
  auto index = framework::JsonIndex::scan(all);
  if (!index) return base::fail(base::scan_error_text(all, index.error().reason));
  // members_of runs here only for its error text. The error is read without a check because the
  // scan has already ruled out an object, which leaves members_of nothing it could accept.
  if (!index->is_object()) {
    auto refused = json_fields::members_of(base::trim(all, " \t\n\r"), "a map");
    return base::fail(json_fields::fault_text(all, refused.error()));
  }
  std::map<std::string, Record> map;
  for (const auto& [key, value] : index->members()) {
    if (auto strict = json_fields::scan_strict(value); !strict)
      return base::fail(json_fields::fault_text(all, strict.error()));
    auto record = read_record(value, static_cast<const Record*>(nullptr));
    if (!record) return base::fail(json_fields::fault_text(all, record.error()));
    // Plain insert would keep the first of two equal keys; this keeps the last.
    map.insert_or_assign(key, *std::move(record));
  }
  return map;
}

// Writes null instead of leaving the key out; the record readers take null back as an empty value,
// so a record survives a round trip.
ordered_json optional_json(const auto& value) { return value ? ordered_json(*value) : ordered_json(nullptr); }

// ordered_json keeps insertion order, so the order of these lines is the order of the fields in
// the file. A field added here needs a matching branch in read_record, or it is lost on the next
// load.
ordered_json record_json(const InstalledEntry& entry) {
  ordered_json out = ordered_json::object();
  out["version"] = entry.version;
  out["sha256"] = entry.sha256;
  out["scope"] = entry.scope;
  out["enabled"] = entry.enabled;
  out["installPath"] = optional_json(entry.install_path);
  out["installedAt"] = optional_json(entry.installed_at);
  return out;
}

ordered_json record_json(const ApprovalRecord& record) {
  ordered_json out = ordered_json::object();
  out["hash"] = record.hash;
  out["contentSha256"] = record.content_sha256;
  out["version"] = record.version;
  out["approvedAt"] = optional_json(record.approved_at);
  out["enabled"] = record.enabled;
  return out;
}

template <class Record>
std::string text_of(const std::map<std::string, Record>& map) {
  // std::map iterates in key order, so equal maps give equal text no matter in which order their
  // entries were added.
  ordered_json doc = ordered_json::object();
  for (const auto& [key, record] : map) doc[key] = record_json(record);
  return agent_settings::indented_json(doc);
}

base::Status write_text(const fs::path& path, std::string_view bytes) {
  // A bare file name has no parent to create. The modes here and below give access to the owner
  // alone.
  if (path.has_parent_path()) TRY(base::create_dirs(path.parent_path(), 0700));
  base::AtomicFileOptions options;
  options.mode = 0600;
  options.durability = base::Durability::Sync;
  auto written = base::write_file_atomically(path, bytes, options);
  if (!written) return base::fail(written.error().error.text());
  return {};
}

}  // namespace

template <class Record>
base::Result<std::map<std::string, Record>> read_map(const fs::path& path) {
  auto text = base::read_file(path);
  if (!text) {
    // A file that does not exist counts as an empty map, so the first run needs no setup. Other
    // read errors must be reported: taken as empty, they would let the next write wipe the stored
    // entries.
    if (text.error().os_code == ENOENT) return std::map<std::string, Record>{};
    return base::fail(text.error().text());
  }
  // Tested before parsing, so broken bytes are reported as an encoding error and not as a JSON
  // fault.
  if (!base::is_valid_utf8(*text))
    return base::fail(
        base::IoError::custom(base::IoErrorKind::InvalidData, "stream did not contain valid UTF-8").text());
  // parse_map needs text that is not blank, as the scan would refuse a document without a value.
  if (base::trim_unicode_white_space(*text).empty()) return std::map<std::string, Record>{};
  auto map = parse_map<Record>(*text);
  if (!map) return base::fail(path.string() + " ist beschädigt: " + map.error());
  return map;
}
// The template's body is in this source file, so other sources can link only to the instantiations
// named here. A new record type needs its own line.
template base::Result<InstalledMap> read_map<InstalledEntry>(const fs::path&);
template base::Result<ApprovalMap> read_map<ApprovalRecord>(const fs::path&);

std::string map_text(const InstalledMap& map) { return text_of(map); }
std::string map_text(const ApprovalMap& map) { return text_of(map); }
base::Status write_map(const fs::path& path, const InstalledMap& map) { return write_text(path, map_text(map)); }
base::Status write_map(const fs::path& path, const ApprovalMap& map) { return write_text(path, map_text(map)); }

std::uint64_t now_secs() {
  const auto since = base::clock().system_now().time_since_epoch();
  // A clock before 1970 gives a negative count, and the cast would turn -5 into
  // 18446744073709551611; such a time reads as 0.
  if (since < decltype(since)::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace plugins
