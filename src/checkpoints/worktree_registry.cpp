// The registry file, its reader and writer, the index it feeds, reservations and the rules of a
// well-formed worktree.
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/component_path.h"
#include "base/json_arguments.h"
#include "base/private_files.h"
#include "base/utf8.h"
#include "checkpoints/internal/worktree_shared.h"
#include "checkpoints/worktree.h"
#include "framework/app.h"
#include "git/call_helpers.h"
#include "framework/app_data_files.h"
#include "workspace_access/access_state.h"

namespace checkpoints {
namespace fs = std::filesystem;
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

namespace {

// The application's registry path, set once by the first successful registry_path.
base::Guarded<std::optional<fs::path>>& registry_cell() {
  static base::Guarded<std::optional<fs::path>> cell;
  return cell;
}

// The registry lock: held for each read-modify-write of the file; the value is the list of
// folders that creations in progress have reserved.
base::Guarded<std::vector<fs::path>>& registry_lock() {
  static base::Guarded<std::vector<fs::path>> reserved;
  return reserved;
}

// False until registry_path_in has stored a path. It keeps loads and saves of any other registry
// file from changing the shared index.
bool is_app_registry(const fs::path& path) {
  return registry_cell().with_lock([&](auto& cell) { return cell && base::components_equal(*cell, path); });
}

// Replaces the whole index, so entries that are no longer in the registry disappear from it too.
void refresh_index(const fs::path& path, const Registry& registry) {
  if (!is_app_registry(path)) return;
  std::vector<workspace_access::IndexPair> pairs;
  pairs.reserve(registry.worktrees.size());
  for (const auto& e : registry.worktrees) pairs.emplace_back(checkpoints::canonical(e.repo_root), fs::path(e.path));
  workspace_access::replace_index(std::move(pairs));
}

// True for empty text as well; the caller checks the length first.
bool is_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); });
}

// ---- Typed reading of the file's JSON ----

base::Result<std::string> text_member(const Json& v) { return base::to_string(v); }

base::Result<std::uint64_t> u64_member(const Json& v) { return base::to_u64(v); }

// Reads both forms: {"conversationId":"c","taskId":"t"} and ["c","t"]. A missing or null task
// leaves task_id unset, so ["c"] is valid too; unknown keys of an object are ignored.
base::Result<WorktreeOwner> owner_from(const Json& v) {
  WorktreeOwner owner;
  auto task = [&](const Json& t) -> base::Status {
    if (t.is_null()) return {};
    ASSIGN_OR_RETURN(owner.task_id, base::to_string(t));
    return {};
  };
  if (v.is_array()) {
    if (v.empty() || v.size() > 2) return base::fail(base::invalid_length(v.size(), "struct WorktreeOwner"));
    ASSIGN_OR_RETURN(owner.conversation_id, base::to_string(v[0]));
    if (v.size() == 2) TRY(task(v[1]));
    return owner;
  }
  if (!v.is_object()) return base::fail(base::invalid_type(v, "struct WorktreeOwner"));
  auto conv = v.find("conversationId");
  if (conv == v.end()) return base::fail(base::missing_field("conversationId"));
  ASSIGN_OR_RETURN(owner.conversation_id, base::to_string(*conv));
  if (auto t = v.find("taskId"); t != v.end()) TRY(task(*t));
  return owner;
}

// The order is binding: entry_from reads the values by these positions, and an entry written as an
// array has to follow it. A change here needs the same change there.
constexpr std::string_view kEntryKeys[] = {"id",      "name",    "repoRoot", "path",      "branch",
                                           "baseRef", "baseSha", "owner",    "createdAt", "lastUsedAt"};

// First gathers pointers to the ten values from either form, then converts them by position. The
// pointers lead into v, and a missing key is reported before any wrong type.
base::Result<WorktreeEntry> entry_from(const Json& v) {
  std::vector<const Json*> values;
  if (v.is_array()) {
    if (v.size() != std::size(kEntryKeys)) return base::fail(base::invalid_length(v.size(), "struct WorktreeEntry"));
    for (const auto& item : v) values.push_back(&item);
  } else if (v.is_object()) {
    for (auto key : kEntryKeys) {
      auto it = v.find(std::string(key));
      if (it == v.end()) return base::fail(base::missing_field(key));
      values.push_back(&*it);
    }
  } else {
    return base::fail(base::invalid_type(v, "struct WorktreeEntry"));
  }
  WorktreeEntry e;
  ASSIGN_OR_RETURN(e.id, text_member(*values[0]));
  ASSIGN_OR_RETURN(e.name, text_member(*values[1]));
  ASSIGN_OR_RETURN(e.repo_root, text_member(*values[2]));
  ASSIGN_OR_RETURN(e.path, text_member(*values[3]));
  ASSIGN_OR_RETURN(e.branch, text_member(*values[4]));
  ASSIGN_OR_RETURN(e.base_ref, text_member(*values[5]));
  ASSIGN_OR_RETURN(e.base_sha, text_member(*values[6]));
  ASSIGN_OR_RETURN(e.owner, owner_from(*values[7]));
  ASSIGN_OR_RETURN(e.created_at, u64_member(*values[8]));
  ASSIGN_OR_RETURN(e.last_used_at, u64_member(*values[9]));
  return e;
}

// One entry that cannot be read fails the whole registry. The version is only read here;
// load_registry decides which one it accepts.
base::Result<Registry> registry_from(const Json& v) {
  const Json* version = nullptr;
  const Json* list = nullptr;
  if (v.is_array()) {
    if (v.size() != 2) return base::fail(base::invalid_length(v.size(), "struct Registry"));
    version = &v[0];
    list = &v[1];
  } else if (v.is_object()) {
    auto a = v.find("schemaVersion");
    if (a == v.end()) return base::fail(base::missing_field("schemaVersion"));
    auto b = v.find("worktrees");
    if (b == v.end()) return base::fail(base::missing_field("worktrees"));
    version = &*a;
    list = &*b;
  } else {
    return base::fail(base::invalid_type(v, "struct Registry"));
  }
  Registry r;
  ASSIGN_OR_RETURN(r.schema_version, base::to_u32(*version));
  if (!list->is_array()) return base::fail(base::invalid_type(*list, "a sequence"));
  for (const auto& item : *list) {
    ASSIGN_OR_RETURN(auto e, entry_from(item));
    r.worktrees.push_back(std::move(e));
  }
  return r;
}

OrderedJson owner_value(const WorktreeOwner& o) {
  OrderedJson j;
  j["conversationId"] = o.conversation_id;
  // Left out when unset, not written as null; owner_from reads both the same way.
  if (o.task_id) j["taskId"] = *o.task_id;
  return j;
}

// The ordered JSON type keeps the keys in the order written here, in the file as in the answers.
// The names must match kEntryKeys, or the saved file cannot be read back.
OrderedJson entry_value(const WorktreeEntry& e) {
  OrderedJson j;
  j["id"] = e.id;
  j["name"] = e.name;
  j["repoRoot"] = e.repo_root;
  j["path"] = e.path;
  j["branch"] = e.branch;
  j["baseRef"] = e.base_ref;
  j["baseSha"] = e.base_sha;
  j["owner"] = owner_value(e.owner);
  j["createdAt"] = e.created_at;
  j["lastUsedAt"] = e.last_used_at;
  return j;
}

}  // namespace

// ---- JSON shared with the answers ----

namespace internal {

// The JSON library would silently keep one value of a repeated key, so a callback watches the keys
// during the parse. There is one set of names per open object: {"a":1,"a":2} is refused, while
// {"a":{"a":1}} is fine because the inner object has its own set.
base::Result<Json> parse_refusing_duplicates(std::string_view text) {
  std::vector<std::set<std::string>> open;
  std::optional<std::string> duplicate;
  auto check = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start: open.emplace_back(); break;
      case Json::parse_event_t::object_end:
        if (!open.empty()) open.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!open.empty() && !open.back().insert(parsed.get<std::string>()).second && !duplicate)
          duplicate = parsed.get<std::string>();
        break;
      default: break;
    }
    // Returning false would drop the value from the result; the callback just watches.
    return true;
  };
  Json value;
  try {
    value = Json::parse(text.begin(), text.end(), check);
  } catch (const Json::exception& e) {
    return base::fail(e.what());
  }
  // Checked after the parse, so a syntax error anywhere in the text is reported ahead of a
  // repeated key.
  if (duplicate) return base::fail(base::duplicate_field(*duplicate));
  return value;
}

// Invalid UTF-8 in a string is replaced; the library's default would throw. An indent of -1 gives
// a single line.
std::string dump(const OrderedJson& j, int indent) {
  return j.dump(indent, ' ', false, Json::error_handler_t::replace);
}

OrderedJson entry_json_value(const WorktreeEntry& e) { return entry_value(e); }

// The common way to git for this folder's code: callers choose posture and time limit, while
// output cap and trust level are fixed here.
base::Result<git::GitRun> git_run(const fs::path& dir, git::GitPosture posture, std::vector<std::string> args,
                                  std::uint64_t secs) {
  return git::run_git_with_env(dir, posture, std::move(args), secs, git::kReadCap, git::Trust::Untrusted);
}

}  // namespace internal

base::Result<WorktreeOwner> parse_owner(std::string_view json_text) {
  ASSIGN_OR_RETURN(Json v, internal::parse_refusing_duplicates(json_text));
  return owner_from(v);
}

// ---- Registry ----

base::Result<fs::path> registry_path_in(const fs::path& data_dir) {
  ASSIGN_OR_RETURN(fs::path path, framework::app_data::own_path(data_dir, framework::app_data::kWorktrees));
  // The first path stays for the life of the process. Later calls still return their own path but
  // change neither the cell nor the loader.
  const bool first = registry_cell().with_lock([&](auto& cell) {
    if (cell) return false;
    cell = path;
    return true;
  });
  // Done after the cell's lock is released, because the loader takes that lock again through
  // load_registry and refresh_index.
  if (first) {
    workspace_access::set_index_loader([path] { (void)load_registry(path); });
  }
  return path;
}

base::Result<fs::path> registry_path(const framework::App& app) { return registry_path_in(app.paths().data_dir); }

// The loaded registry is thrown away; the call is made for its effect of filling the index.
void init(framework::App& app) {
  auto path = registry_path(app);
  if (path) (void)load_registry(*path);
}

base::Result<Registry> parse_registry(std::string_view text) {
  ASSIGN_OR_RETURN(Json v, internal::parse_refusing_duplicates(text));
  return registry_from(v);
}

std::string registry_text(const Registry& registry) {
  OrderedJson j;
  j["schemaVersion"] = registry.schema_version;
  OrderedJson list = OrderedJson::array();
  for (const auto& e : registry.worktrees) list.push_back(entry_value(e));
  j["worktrees"] = std::move(list);
  return internal::dump(j, 2);
}

// Gives no error: a file that is missing, unreadable, malformed or of another schema version
// yields an empty registry. It does not take the registry lock itself, so whoever wants to change
// and save the result must hold it around both steps.
Registry load_registry(const fs::path& path) {
  Registry out;
  std::string text;
  if (auto f = std::fopen(path.c_str(), "rb")) {
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    // Has to be asked before fclose. After a read error the text is incomplete and is treated like
    // a missing file.
    const bool bad = std::ferror(f) != 0;
    std::fclose(f);
    if (bad) text.clear();
  }
  if (!text.empty() && base::is_valid_utf8(text)) {
    if (auto parsed = parse_registry(text); parsed && parsed->schema_version == 1) {
      for (auto& e : parsed->worktrees) {
        // An entry that breaks the rules is left out alone; the others are kept.
        if (entry_is_valid(e)) out.worktrees.push_back(std::move(e));
      }
    }
  }
  // Also runs for an empty result, so a deleted registry file empties the index.
  refresh_index(path, out);
  return out;
}

// Creates the folder if needed and replaces the file in one step. Call it with the registry lock
// held, as the functions below do, or a change made at the same time could be lost.
base::Status save_registry(const fs::path& path, const Registry& registry) {
  auto failed = [](const std::string& why) {
    return base::fail("Die Worktree-Liste konnte nicht gespeichert werden: " + why);
  };
  if (auto parent = base::parent_path(path)) {
    if (auto made = base::create_dirs(*parent); !made) return failed(made.error());
  }
  base::AtomicFileOptions options;
  options.mode = 0600;
  options.durability = base::Durability::Sync;
  options.temp_prefix = "worktrees.json.tmp.";
  if (auto written = base::write_file_atomically(path, registry_text(registry), options); !written)
    return failed(written.error().error.text());
  // Only after the write has succeeded, so the index does not run ahead of the file.
  refresh_index(path, registry);
  return {};
}

// Waits for a change in progress, so the caller does not get the state from before it.
Registry load_locked(const fs::path& registry) {
  return registry_lock().with_lock([&](auto&) { return load_registry(registry); });
}

// Loads afresh under the lock, so entries added meanwhile are kept. It does not look for the same
// folder; reserve refuses one that is already listed.
base::Status add_entry(const fs::path& registry, const WorktreeEntry& entry) {
  return registry_lock().with_lock([&](auto&) {
    Registry r = load_registry(registry);
    r.worktrees.push_back(entry);
    return save_registry(registry, r);
  });
}

// An unknown id is no error: the list is saved again without a change.
base::Status forget_entry(const fs::path& registry, std::string_view id) {
  return registry_lock().with_lock([&](auto&) {
    Registry r = load_registry(registry);
    std::erase_if(r.worktrees, [&](const WorktreeEntry& e) { return e.id == id; });
    return save_registry(registry, r);
  });
}

namespace internal {
// Drops the stale ids from a fresh load, under the lock; the number dropped.
std::uint64_t drop_entries(const fs::path& registry, const std::set<std::string>& ids) {
  return registry_lock().with_lock([&](auto&) -> std::uint64_t {
    Registry r = load_registry(registry);
    // Counted after loading, so entries that load_registry itself left out are not part of the
    // number returned.
    const auto before = r.worktrees.size();
    std::erase_if(r.worktrees, [&](const WorktreeEntry& e) { return ids.contains(e.id); });
    const auto after = r.worktrees.size();
    (void)save_registry(registry, r);
    return before - after;
  });
}
}  // namespace internal

Reservation::~Reservation() {
  // An empty path holds no reservation, so there is nothing to give back.
  if (path_.empty()) return;
  registry_lock().with_lock([&](auto& reserved) {
    std::erase_if(reserved, [&](const fs::path& p) { return base::components_equal(p, path_); });
  });
}

// Checks the reserved folders and the registry and adds the folder, all under one lock, so two
// creations cannot both get it. The claim lasts as long as the returned object; nothing is
// returned if the folder is taken.
std::optional<Reservation> reserve(const fs::path& registry, const fs::path& folder) {
  return registry_lock().with_lock([&](auto& reserved) -> std::optional<Reservation> {
    for (const auto& p : reserved) {
      if (base::components_equal(p, folder)) return std::nullopt;
    }
    const Registry r = load_registry(registry);
    for (const auto& e : r.worktrees) {
      if (base::components_equal(fs::path(e.path), folder)) return std::nullopt;
    }
    reserved.push_back(folder);
    // Built in place, so no temporary Reservation is destroyed while the lock is held; its
    // destructor takes the same lock.
    return std::optional<Reservation>(std::in_place, folder);
  });
}

// Compares resolved paths, so a worktree is also found through a link. Being registered is not
// enough: its repository must be in scope as well.
base::Result<WorktreeEntry> entry_in_scope(const workspace_access::ZorivuState& state, const fs::path& registry,
                                           const fs::path& folder) {
  const fs::path wanted = checkpoints::canonical(folder);
  const Registry r = load_locked(registry);
  const WorktreeEntry* found = nullptr;
  for (const auto& e : r.worktrees) {
    if (base::components_equal(checkpoints::canonical(e.path), wanted)) {
      found = &e;
      break;
    }
  }
  if (!found) return base::fail("Dieser Ordner ist kein Worktree der App.");
  if (!repo_in_scope(state, found->repo_root))
    return base::fail("Dieser Worktree gehört zu keinem freigegebenen Ordner.");
  // Returns a copy, since found points into the local registry.
  return *found;
}

// Accepts either direction: with the repository /a/b, the roots /a and /a/b/c both match, while
// /a/x does not. Comparing whole components keeps /a/bc from matching too.
bool repo_in_scope(const workspace_access::ZorivuState& state, const fs::path& repo) {
  const fs::path r = checkpoints::canonical(repo);
  for (const auto& root : state.scoped(workspace_core::Scope::Code).snapshot()) {
    if (base::has_component_prefix(root, r) || base::has_component_prefix(r, root)) return true;
  }
  return false;
}

// Ties the fields to each other: for repository /r and name "task-a", the branch must be
// "zorv/task-a" and the path /r/.ambrel/worktrees/task-a. The text checks come first, before any
// path is resolved on disk.
bool entry_is_valid(const WorktreeEntry& e) {
  if (!validate_name(e.name)) return false;
  if (e.branch != "zorv/" + e.name) return false;
  // Full object names only: 40 hex digits for SHA-1, 64 for SHA-256. An abbreviated one is
  // refused.
  if ((e.base_sha.size() != 40 && e.base_sha.size() != 64) || !is_hex(e.base_sha)) return false;
  if (!fs::path(e.repo_root).is_absolute() || !fs::path(e.path).is_absolute()) return false;
  const fs::path r = checkpoints::canonical(e.repo_root);
  const fs::path w = checkpoints::canonical(worktrees_root(r));
  // If a link leads the worktrees folder out of the repository, the resolved path no longer lies
  // below it and the entry is refused.
  if (!base::has_component_prefix(w, r)) return false;
  return base::components_equal(checkpoints::canonical(e.path), w / e.name);
}

// Allows "task-" or "chat-" followed by lower-case letters, digits and inner hyphens: "task-a-1"
// passes, "task-A" and "task-a-" do not. With neither slash nor dot, a name is always a single
// folder and cannot lead elsewhere.
base::Status validate_name(std::string_view name) {
  auto bad = [] { return base::fail(std::string(kBadName)); };
  // The lower limit also makes substr(5) below valid; both prefixes are five characters long.
  // "task-" alone gets past this line and fails on the empty rest.
  if (name.size() < 5 || name.size() > 64) return bad();
  if (!name.starts_with("task-") && !name.starts_with("chat-")) return bad();
  const std::string_view rest = name.substr(5);
  if (rest.empty() || rest.front() == '-' || rest.back() == '-') return bad();
  for (char c : rest) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return bad();
  }
  return {};
}

fs::path worktrees_root(const fs::path& repo) { return repo / ".ambrel" / "worktrees"; }

// A path that cannot be resolved comes back unchanged, so comparisons then work on its text as
// given.
fs::path canonical(const fs::path& path) {
  auto c = base::canonicalize(path);
  return c ? *c : path;
}

std::uint64_t now_ms() {
  const auto since = base::clock().system_now().time_since_epoch();
  // A clock set before 1970 gives 0; the cast to unsigned would turn a negative value into a huge
  // one.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::string path_string(const fs::path& path) { return base::utf8_lossy(path.native()); }

// ---- Answers ----

std::string entry_json(const WorktreeEntry& entry) { return internal::dump(entry_value(entry), -1); }

std::string entries_json(const std::vector<WorktreeEntry>& entries) {
  OrderedJson a = OrderedJson::array();
  for (const auto& e : entries) a.push_back(entry_value(e));
  return internal::dump(a, -1);
}

namespace {

OrderedJson status_value(const WorktreeStatus& s) {
  OrderedJson j;
  j["path"] = s.path;
  j["branch"] = s.branch;
  j["baseSha"] = s.base_sha;
  j["dirty"] = s.dirty;
  j["commits"] = s.commits;
  j["filesChanged"] = s.files_changed;
  j["insertions"] = s.insertions;
  j["deletions"] = s.deletions;
  return j;
}

}  // namespace

// The entry's fields stand at the top level, with sharedSubdir and overlay added beside them.
std::string created_json(const CreatedWorktree& c) {
  OrderedJson j = internal::entry_json_value(c.entry);
  j["sharedSubdir"] = c.shared_subdir;
  OrderedJson overlay;
  overlay["copied"] = c.overlay.copied;
  // Always present, as null when nothing is missing, unlike taskId, which is left out.
  overlay["incomplete"] = c.overlay.incomplete ? OrderedJson(*c.overlay.incomplete) : OrderedJson(nullptr);
  j["overlay"] = std::move(overlay);
  return internal::dump(j, -1);
}

std::string status_json(const WorktreeStatus& s) { return internal::dump(status_value(s), -1); }

std::string outcome_json(const IntegrateOutcome& o) {
  OrderedJson j;
  j["integrated"] = o.integrated;
  j["conflicts"] = o.conflicts;
  j["removed"] = o.removed;
  j["uncommittedLeft"] = o.uncommitted_left;
  return internal::dump(j, -1);
}

// Worktrees that were kept appear with their full status, those that failed with path and error
// text.
std::string release_json(const ReleaseOutcome& o) {
  OrderedJson j;
  j["removed"] = o.removed;
  // Created as an array, because a default value would be written as null instead of [] when
  // nothing was kept.
  OrderedJson kept = OrderedJson::array();
  for (const auto& s : o.kept) kept.push_back(status_value(s));
  j["kept"] = std::move(kept);
  OrderedJson failed = OrderedJson::array();
  for (const auto& f : o.failed) {
    OrderedJson e;
    e["path"] = f.path;
    e["error"] = f.error;
    failed.push_back(std::move(e));
  }
  j["failed"] = std::move(failed);
  return internal::dump(j, -1);
}

}  // namespace checkpoints
