/*
 * Records which outside instruction files the user lets a project import, and hands out a file's
 * text only while its digest matches the recorded one. To record, decide turns raw paths into
 * entries with expand_import_path, the protected test and read_text, then loads, changes and saves
 * the JSON store under the store lock. To answer, read_import takes an already loaded Store and
 * runs the same expansion and test before it looks at the decision. Both build the store key from
 * the expanded path in the same way; if one changes alone, earlier decisions are no longer found.
 */
#include "agent_config/instruction_imports.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <nlohmann/json.hpp>

#include "agent_config/internal/files.h"
#include "agent_config/internal/records.h"
#include "agent_settings/settings_files.h"
#include "base/io_error.h"
#include "base/ascii.h"
#include "base/atomic_file.h"
#include "base/component_path.h"
#include "base/log.h"
#include "base/private_files.h"
#include "base/sha256.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "framework/app.h"
#include "framework/app_data_files.h"
#include "workspace_access/access_state.h"

namespace agent_config::instruction_imports {

namespace fs = std::filesystem;

namespace {

std::mutex& store_lock() {
  static std::mutex lock;  // guards instruction-imports.json: each load, change and save of decisions
  return lock;
}

// One wrong type anywhere rejects the whole text, so a half-read store is never taken for a
// complete one. An absent "schemaVersion" leaves 0 and absent "projects" leave an empty map;
// neither counts as damage.
std::optional<Store> parse_store(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  Store store;
  if (auto v = j.find("schemaVersion"); v != j.end()) {
    // The parser marks -1 and 1.0 as not unsigned, so both are rejected. The upper bound keeps the
    // narrowing below from wrapping: 4294967296 would become 0.
    if (!v->is_number_unsigned() || v->get<std::uint64_t>() > UINT32_MAX) return std::nullopt;
    store.schema_version = v->get<std::uint32_t>();
  }
  if (auto p = j.find("projects"); p != j.end()) {
    if (!p->is_object()) return std::nullopt;
    for (const auto& [key, paths] : p->items()) {
      if (!paths.is_object()) return std::nullopt;
      auto& project = store.projects[key];
      for (const auto& [path, d] : paths.items()) {
        if (!d.is_object()) return std::nullopt;
        auto hash = d.find("hash");
        auto allowed = d.find("allowed");
        if (hash == d.end() || allowed == d.end() || !hash->is_string() || !allowed->is_boolean()) return std::nullopt;
        project[path] = {hash->get<std::string>(), allowed->get<bool>()};
      }
    }
  }
  return store;
}

// The extension of the last name: after its last ".", none for a name that only starts with one.
std::optional<std::string> extension_of(const fs::path& path) {
  auto name = base::last_name(path);
  if (!name) return std::nullopt;
  auto dot = name->rfind('.');
  // "a.b.md" gives "md" and ".md" gives none; "notes." gives an empty extension, which
  // expand_import_path then turns down.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name->substr(dot + 1);
}

}  // namespace

std::string_view wire_name(ImportStatus status) {
  switch (status) {
    case ImportStatus::Allowed: return "allowed";
    case ImportStatus::Declined: return "declined";
    case ImportStatus::Pending: return "pending";
    case ImportStatus::Missing: return "missing";
    case ImportStatus::Refused: return "refused";
  }
  return "refused";
}

std::string to_json(const ExternalImport& import) {
  nlohmann::ordered_json j;
  j["path"] = import.path;
  j["status"] = wire_name(import.status);
  // An absent hash or content is written as null, so the object has the same four keys whatever
  // the status.
  j["hash"] = import.hash ? nlohmann::ordered_json(*import.hash) : nullptr;
  j["content"] = import.content ? nlohmann::ordered_json(*import.content) : nullptr;
  return j.dump();
}

// Accepts 1 to 16,384 bytes. Neither read_import nor decide repeats this check, so it has to come
// before them.
base::Status check_project_key(std::string_view key) {
  if (key.empty() || key.size() > kMaxProjectKeyBytes) return base::fail(std::string(kInvalidProjectKey));
  return {};
}

base::Result<fs::path> store_path(const framework::App& app) {
  const auto& data = app.paths().data_dir;
  // Joining a file name to an empty folder would give a relative path, and the store would land in
  // the current directory.
  if (data.empty()) return base::fail("The app data folder could not be determined.");
  return data / framework::app_data::kInstructionImports;
}

base::Result<fs::path> home_dir(const framework::App& app) {
  const auto& home = app.paths().home;
  if (home.empty()) return base::fail("The home folder could not be determined.");
  return home;
}

ProtectedTest protected_test(const framework::App& app) {
  auto* access = app.state<workspace_access::ZorivuState>();
  if (!access) return [](const fs::path&) { return false; };
  // The locations are fetched once, here, and the returned test keeps its own copy of this handle;
  // it doesn't go back to the access state for each path.
  auto places = access->protected_locations();
  return [places](const fs::path& path) { return places && places->blocks_access(path); };
}

LoadedStore load_store(const fs::path& path) {
  // Any lets bytes that are no UTF-8 through to the JSON parser, which rejects them, so such a
  // file is reported as damaged. With Required it would come back as a read error and look like a
  // store that doesn't exist yet.
  auto text = agent_config::internal::read_whole(path, agent_config::internal::Utf8::Any);
  if (!text) return {};
  auto store = parse_store(*text);
  if (!store) return {Store{}, true};
  return {*std::move(store), false};
}

std::string serialise(const Store& store) {
  nlohmann::ordered_json root;
  root["schemaVersion"] = store.schema_version;
  auto projects = nlohmann::ordered_json::object();
  for (const auto& [key, paths] : store.projects) {
    auto project = nlohmann::ordered_json::object();
    for (const auto& [path, d] : paths) {
      nlohmann::ordered_json decision;
      decision["hash"] = d.hash;
      decision["allowed"] = d.allowed;
      project[path] = std::move(decision);
    }
    projects[key] = std::move(project);
  }
  root["projects"] = std::move(projects);
  return agent_settings::indented_json(root);
}

// Creates the folder first, for the owner only, since on a first save it may not exist.
base::Status save_store(const fs::path& path, const Store& store) {
  TRY(base::create_dirs(path.parent_path(), 0700));
  auto written = base::write_file_atomically(path, serialise(store));
  if (!written) return base::fail(written.error().error.text());
  return {};
}

// Gives an absolute .md or .txt path, or nullopt. It works on the text alone and doesn't touch the
// disk, so the file need not exist.
std::optional<fs::path> expand_import_path(std::string_view raw, const fs::path& home) {
  if (raw.empty() || raw.size() > kMaxRawPathBytes || raw.find('\0') != std::string_view::npos) return std::nullopt;
  fs::path path;
  if (raw.front() == '~') {
    // Only the user's own home is expanded: "~/notes.md" passes, while "~" alone and
    // "~name/notes.md" are turned down.
    if (raw.size() < 2 || (raw[1] != '/' && raw[1] != '\\')) return std::nullopt;
    path = base::join_path(home, raw.substr(2));
  } else {
    path = fs::path(std::string(raw));
  }
  if (!path.is_absolute()) return std::nullopt;
  // Looks for "." and ".." in the raw text, before any path type could normalise them away, and
  // splits at both kinds of slash. "/work/../notes.md" splits into "", "work", ".." and "notes.md"
  // and is refused at the third piece; the empty pieces do no harm.
  std::size_t start = 0;
  for (;;) {
    auto sep = raw.find_first_of("/\\", start);
    auto piece = raw.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
    if (piece == "." || piece == "..") return std::nullopt;
    if (sep == std::string_view::npos) break;
    start = sep + 1;
  }
  auto ext = extension_of(path);
  if (!ext) return std::nullopt;
  // Lower-casing lets "README.MD" pass as well.
  const std::string lower = base::ascii_lower(base::utf8_lossy(*ext));
  if (lower != "md" && lower != "txt") return std::nullopt;
  return path;
}

ReadText read_text(const fs::path& file) {
  // O_NOFOLLOW below covers just the last name of the path, so each folder above the file is
  // tested for being a link here. A folder whose status can't be read is passed over, and the open
  // then decides.
  for (auto dir = base::parent_path(file); dir; dir = base::parent_path(*dir)) {
    auto st = agent_config::internal::lstatus_of(*dir);
    if (st && S_ISLNK(st->st_mode)) return {ImportStatus::Refused, {}, {}};
  }
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a named pipe. A link as
  // the last name makes the open fail with an error other than ENOENT, hence Refused.
  base::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return {errno == ENOENT ? ImportStatus::Missing : ImportStatus::Refused, {}, {}};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || S_ISLNK(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes)
    return {ImportStatus::Refused, {}, {}};
  // A folder, pipe or device counts as Missing: there is no file of text at that path.
  if (!S_ISREG(st.st_mode)) return {ImportStatus::Missing, {}, {}};
  // The limit is passed again because the file can grow after fstat.
  auto read = base::read_file(fd.get(), kMaxFileBytes);
  if (!read) return {ImportStatus::Refused, {}, {}};
  std::string text = *std::move(read);
  if (!base::is_valid_utf8(text)) return {ImportStatus::Refused, {}, {}};
  // Hashes the very bytes that are returned, so text and digest can't come from two states of the
  // file.
  auto hash = base::sha256_hex(text);
  return {ImportStatus::Allowed, std::move(text), std::move(hash)};
}

ExternalImport read_import(const Store& store, std::string_view project_key, std::string_view raw_path,
                           const fs::path& home, const ProtectedTest& is_protected) {
  auto expanded = expand_import_path(raw_path, home);
  if (!expanded) return {std::string(raw_path), ImportStatus::Refused, std::nullopt, std::nullopt};
  const std::string key = base::utf8_lossy(expanded->native());
  // Whatever was decided, a protected location's text never reaches the agent.
  if (is_protected(*expanded)) return {key, ImportStatus::Refused, std::nullopt, std::nullopt};
  auto project = store.projects.find(std::string(project_key));
  // Without a decision the file isn't opened, so "unread" stands in place of a digest, and even a
  // file that doesn't exist shows as Pending here, not Missing.
  if (project == store.projects.end()) return {key, ImportStatus::Pending, "unread", std::nullopt};
  auto decision = project->second.find(key);
  if (decision == project->second.end()) return {key, ImportStatus::Pending, "unread", std::nullopt};
  if (!decision->second.allowed) return {key, ImportStatus::Declined, std::nullopt, std::nullopt};
  auto read = read_text(*expanded);
  if (read.status != ImportStatus::Allowed) return {key, read.status, std::nullopt, std::nullopt};
  if (read.hash == decision->second.hash) return {key, ImportStatus::Allowed, read.hash, std::move(read.text)};
  // The content changed since it was allowed. The new digest is returned without the text, and the
  // user has to decide again.
  return {key, ImportStatus::Pending, read.hash, std::nullopt};
}

void record_decisions(Store& store, std::string_view project_key,
                      const std::vector<std::pair<std::string, Decision>>& entries) {
  auto& project = store.projects[std::string(project_key)];
  for (const auto& [path, decision] : entries) {
    // A full project takes no new path but still updates the ones it has. With 499 stored and two
    // new paths, the first becomes the 500th and the second is dropped without an error.
    if (project.size() < kMaxPathsPerProject || project.contains(path)) project[path] = decision;
  }
  store.schema_version = 1;
}

base::Result<std::vector<std::string>> import_paths_from_json(std::string_view json_text) {
  static constexpr std::string_view kFields[] = {"path"};
  ASSIGN_OR_RETURN(auto records,
                   agent_config::internal::text_records(json_text, "struct ImportDecisionInput", kFields));
  std::vector<std::string> out;
  out.reserve(records.size());
  // One field was asked for, so each record holds exactly one text and r[0] exists.
  for (auto& r : records) out.push_back(std::move(r[0]));
  return out;
}

base::Status decide(const fs::path& store_file, std::string_view project_key, const std::vector<std::string>& raw_paths,
                    bool allow, const fs::path& home, const ProtectedTest& is_protected) {
  std::vector<std::pair<std::string, Decision>> entries;
  // Paths after the first 100 are ignored: of 130 given, 30 get no decision and no error is
  // returned.
  const std::size_t considered = std::min(raw_paths.size(), kMaxImportsPerCall);
  for (std::size_t i = 0; i < considered; ++i) {
    auto expanded = expand_import_path(raw_paths[i], home);
    if (!expanded) continue;
    if (is_protected(*expanded)) {
      // A refusal goes on to be recorded even for a protected path.
      if (allow) continue;  // never recorded as allowed; it reads "refused" anyway
    }
    std::string hash;
    if (allow) {
      auto read = read_text(*expanded);
      // If the read fails the path is still recorded as allowed, but without a digest. No file's
      // digest matches that, so read_import answers Pending once the file can be read.
      if (read.status == ImportStatus::Allowed) hash = std::move(read.hash);
    }
    entries.emplace_back(base::utf8_lossy(expanded->native()), Decision{std::move(hash), allow});
  }
  // Taken after the files are read, so slow reads don't hold up other decisions. It must cover
  // load through save, or two calls could load the same store and the later save would lose the
  // earlier one's entries.
  std::lock_guard hold(store_lock());
  auto loaded = load_store(store_file);
  if (loaded.damaged) {
    // Kept for the user to look at (moved, not written); the next save starts a fresh store.
    fs::path damaged = store_file;
    damaged.replace_filename(std::string(framework::app_data::kInstructionImportsDamaged));
    if (::rename(store_file.c_str(), damaged.c_str()) == 0)
      base::log("instructions", "instruction-imports.json could not be read; kept as " + damaged.string());
  }
  record_decisions(loaded.store, project_key, entries);
  return save_store(store_file, loaded.store);
}

}  // namespace agent_config::instruction_imports
