/*
 * Keeps the approved and the held-back folders in memory and mirrors them to two JSON files. init
 * fills both sets and records the file paths; before that, changes stay in memory because there is
 * no path to write to. A change to the approved folders edits the map and takes a numbered copy
 * under one lock, then passes the copy to the serial writer once the lock is free. The held-back
 * list skips that queue and is written directly under its file's lock. The dropped protected
 * folders are a hand-over list that lives in memory alone.
 */
#include "workspace_access/known_roots.h"

#include <nlohmann/json.hpp>

#include "base/component_path.h"
#include "base/debug_quoted.h"
#include "base/log.h"
#include "workspace_access/atomic_write.h"
#include "workspace_access/internal/state_file_writer.h"

namespace workspace_access {

namespace fs = std::filesystem;

namespace {

// One entry that is no string rejects the whole array, so a damaged list is never taken in part.
std::optional<std::vector<std::string>> string_array(const nlohmann::json& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

// The object form {"code":[...],"zorivu":[...]}, else the older plain array (zorivu folders).
std::optional<std::map<workspace_core::Scope, PathSet>> parse_approved(const std::string& text) {
  // With exceptions off, broken text gives a discarded value that is neither object nor array, so
  // it ends at the final nullopt.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_object()) {
    std::map<workspace_core::Scope, PathSet> out;
    bool ok = true;
    for (const auto& [key, value] : doc.items()) {
      auto scope = workspace_core::scope_from_wire(key);
      auto folders = string_array(value);
      // One unknown key or bad list rejects the whole object: {"code":["/a"],"x":[]}, with x no
      // known scope, yields nothing rather than just /a, and init then keeps a copy of the text.
      if (!scope || !folders) {
        ok = false;
        break;
      }
      auto& set = out[*scope];
      for (auto& f : *folders) set.insert(fs::path(std::move(f)));
    }
    if (ok) return out;
  }
  if (auto folders = string_array(doc)) {
    std::map<workspace_core::Scope, PathSet> out;
    auto& set = out[workspace_core::Scope::Didazo];
    for (auto& f : *folders) set.insert(fs::path(std::move(f)));
    return out;
  }
  return std::nullopt;
}

// Grants would otherwise be lost silently at the next rewrite.
void keep_unreadable(const fs::path& file, const std::string& text) {
  fs::path copy = file.parent_path() / framework::app_data::kApprovedRootsUnreadable;
  auto st = internal::write_state_file(copy, text);
  if (st) {
    base::log("zorivu", "Die Liste der freigegebenen Ordner war nicht lesbar und wurde als " +
                            base::debug_quoted(copy.native()) + " gesichert; sie beginnt leer.");
  } else {
    base::log("zorivu", "Die Liste der freigegebenen Ordner war nicht lesbar und konnte nicht als " +
                            base::debug_quoted(copy.native()) + " gesichert werden: " + st.error());
  }
}

}  // namespace

// Queued writes own copies of their path and folders, so they do not reach into this object;
// draining is what gets them written before it goes.
ZorivuKnownRoots::~ZorivuKnownRoots() { internal::state_file_writer().drain(); }

void ZorivuKnownRoots::init(const fs::path& app_data_dir) {
  fs::path approved_file = app_data_dir / std::string(kApprovedRootsFile);
  std::map<workspace_core::Scope, PathSet> approved;
  // A file that gives no text leaves the set empty and no copy behind; the copy is for text that
  // was read but not understood.
  if (auto text = internal::read_state_file(approved_file)) {
    if (auto parsed = parse_approved(*text)) {
      approved = std::move(*parsed);
    } else {
      keep_unreadable(approved_file, *text);
    }
  }
  approved_file_.with_lock([&](auto& file) { file = approved_file; });
  // Replaces the map instead of merging into it, so init has to come before the first approve or
  // that grant is gone from memory.
  approved_.with_lock([&](auto& map) { map = std::move(approved); });

  fs::path held_file = app_data_dir / std::string(kHeldBackRootsFile);
  PathSet held;
  if (auto text = internal::read_state_file(held_file)) {
    // A held-back list that does not parse simply starts empty; no copy of it is kept.
    if (auto folders = string_array(nlohmann::json::parse(*text, nullptr, false))) {
      for (auto& f : *folders) held.insert(fs::path(std::move(f)));
    }
  }
  held_back_file_.with_lock([&](auto& file) { file = held_file; });
  held_back_.with_lock([&](PathSet& set) { set = std::move(held); });
}

// Call it with the lock of approved_ held: the generation is then taken in the same order as the
// changes, and the writer can rely on a higher number meaning a newer list.
ZorivuKnownRoots::ApprovedCopy ZorivuKnownRoots::copy_of(const std::map<workspace_core::Scope, PathSet>& approved) {
  ApprovedCopy copy;
  for (const auto& [scope, set] : approved) {
    auto& list = copy.folders[scope];
    // dump() throws on text that is not valid UTF-8, which a file name may contain, so names are
    // converted first.
    for (const auto& p : set) list.push_back(base::utf8_lossy(p.native()));
  }
  copy.generation = internal::next_generation();
  return copy;
}

void ZorivuKnownRoots::approve(workspace_core::Scope scope, const fs::path& folder) {
  auto copy = approved_.with_lock([&](auto& map) -> std::optional<ApprovedCopy> {
    // A folder already approved changes nothing, so no generation is used and no write is queued.
    if (!map[scope].insert(folder).second) return std::nullopt;
    return copy_of(map);
  });
  // The lock is free again here, so contains and the snapshots do not wait for the disk.
  if (copy) persist(std::move(*copy));
}

void ZorivuKnownRoots::revoke(workspace_core::Scope scope, const fs::path& folder) {
  auto copy = approved_.with_lock([&](auto& map) -> std::optional<ApprovedCopy> {
    // find, unlike operator[], adds no empty entry for a scope that was never approved.
    auto it = map.find(scope);
    if (it == map.end() || it->second.erase(folder) == 0) return std::nullopt;
    return copy_of(map);
  });
  if (copy) persist(std::move(*copy));
}

void ZorivuKnownRoots::revoke_then(workspace_core::Scope scope, const std::vector<fs::path>& folders,
                                   std::function<void()> done) {
  auto copy = approved_.with_lock([&](auto& map) -> std::optional<ApprovedCopy> {
    auto it = map.find(scope);
    // One copy covers the whole batch: of three folders with two approved, removed is 2 and a
    // single write follows.
    std::size_t removed = 0;
    if (it != map.end())
      for (const auto& f : folders) removed += it->second.erase(f);
    if (removed == 0) return std::nullopt;
    return copy_of(map);
  });
  // `done` must be callable: it is called here unchecked, and an empty one passed on to persist
  // would make this call block.
  if (!copy) return done();
  persist(std::move(*copy), std::move(done));
}

bool ZorivuKnownRoots::contains(workspace_core::Scope scope, const fs::path& folder) const {
  // Looks up the folder itself without walking its parents, so being below an approved folder is
  // not tested here.
  return approved_.with_lock([&](const auto& map) {
    auto it = map.find(scope);
    return it != map.end() && it->second.contains(folder);
  });
}

std::optional<fs::path> ZorivuKnownRoots::approved_file() const {
  return approved_file_.with_lock([](const auto& file) { return file; });
}

std::optional<fs::path> ZorivuKnownRoots::sibling_path(std::string_view name) const {
  const auto file = approved_file();
  if (!file) return std::nullopt;
  auto parent = base::parent_path(*file);
  if (!parent) return std::nullopt;
  return base::join_path(*parent, name);
}

void ZorivuKnownRoots::persist(ApprovedCopy copy, std::function<void()> done) const {
  const auto file = approved_file();
  // Before init there is nothing to write, so `done` runs at once on the calling thread.
  if (!file) {
    if (done) done();
    return;
  }
  // The generation and the folders are separate members, so moving the folders into the closure
  // does not disturb the generation, whichever argument is evaluated first.
  internal::state_file_writer().store(
      *file, copy.generation,
      [file = *file, folders = std::move(copy.folders)] {
        // Starting from an explicit object makes an empty map dump as {}, which parse_approved
        // accepts; a default json value would dump as null, which it rejects.
        nlohmann::json doc = nlohmann::json::object();
        for (const auto& [scope, list] : folders) doc[std::string(workspace_core::wire_name(scope))] = list;
        return internal::write_state_file(file, doc.dump());
      },
      std::move(done));
}

std::map<workspace_core::Scope, std::vector<fs::path>> ZorivuKnownRoots::approved_snapshot() const {
  return approved_.with_lock([](const auto& map) {
    std::map<workspace_core::Scope, std::vector<fs::path>> out;
    // A scope whose last folder was revoked stays in the result with an empty list.
    for (const auto& [scope, set] : map) out[scope] = {set.begin(), set.end()};
    return out;
  });
}

std::vector<fs::path> ZorivuKnownRoots::held_back_snapshot() const {
  return held_back_.with_lock([](const PathSet& set) { return std::vector<fs::path>(set.begin(), set.end()); });
}

// Under the file's lock, so two rewrites never interleave.
void ZorivuKnownRoots::write_held_back(const std::vector<std::string>& folders) const {
  held_back_file_.with_lock([&](const auto& file) {
    // An empty list is written as [], which init reads back as no folders. The write's result is
    // dropped, so a failure leaves the change in memory without telling the caller.
    if (file) (void)internal::write_state_file(*file, nlohmann::json(folders).dump());
  });
}

namespace {

std::vector<std::string> folder_texts(const PathSet& set) {
  std::vector<std::string> list;
  for (const auto& p : set) list.push_back(base::utf8_lossy(p.native()));
  return list;
}

}  // namespace

void ZorivuKnownRoots::hold_back(const fs::path& folder) {
  // The texts are copied under the set's lock, which is released before write_held_back takes the
  // file's lock, so the two are never held together.
  write_held_back(held_back_.with_lock([&](PathSet& set) {
    set.insert(folder);
    return folder_texts(set);
  }));
}

void ZorivuKnownRoots::release_held_back(const std::vector<fs::path>& folders) {
  if (folders.empty()) return;
  write_held_back(held_back_.with_lock([&](PathSet& set) {
    // A folder that is not held back is passed over, yet the file is still rewritten.
    for (const auto& f : folders) set.erase(f);
    return folder_texts(set);
  }));
}

void ZorivuKnownRoots::add_dropped_protected(const std::vector<fs::path>& folders) {
  // Appends without looking for duplicates.
  dropped_protected_.with_lock([&](auto& list) { list.insert(list.end(), folders.begin(), folders.end()); });
}

std::vector<fs::path> ZorivuKnownRoots::take_dropped_protected() {
  // Empties the list in the same locked step, so a second call gets nothing until more folders are
  // added.
  return dropped_protected_.with_lock([](auto& list) { return std::exchange(list, {}); });
}

}  // namespace workspace_access
