#include "workspace_access/known_roots.h"

#include <nlohmann/json.hpp>

#include "base/component_path.h"
#include "base/debug_quoted.h"
#include "base/log.h"
#include "workspace_access/atomic_write.h"
#include "workspace_access/internal/state_file_writer.h"

namespace zorivu {

namespace fs = std::filesystem;

namespace {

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
std::optional<std::map<Scope, PathSet>> parse_approved(const std::string& text) {
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_object()) {
    std::map<Scope, PathSet> out;
    bool ok = true;
    for (const auto& [key, value] : doc.items()) {
      auto scope = scope_from_wire(key);
      auto folders = string_array(value);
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
    std::map<Scope, PathSet> out;
    auto& set = out[Scope::Didazo];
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

ZorivuKnownRoots::~ZorivuKnownRoots() { internal::state_file_writer().drain(); }

void ZorivuKnownRoots::init(const fs::path& app_data_dir) {
  fs::path approved_file = app_data_dir / std::string(kApprovedRootsFile);
  std::map<Scope, PathSet> approved;
  if (auto text = internal::read_state_file(approved_file)) {
    if (auto parsed = parse_approved(*text)) {
      approved = std::move(*parsed);
    } else {
      keep_unreadable(approved_file, *text);
    }
  }
  {
    std::lock_guard lock(approved_file_mutex_);
    approved_file_ = approved_file;
  }
  {
    std::lock_guard lock(approved_mutex_);
    approved_ = std::move(approved);
  }

  fs::path held_file = app_data_dir / std::string(kHeldBackRootsFile);
  PathSet held;
  if (auto text = internal::read_state_file(held_file)) {
    if (auto folders = string_array(nlohmann::json::parse(*text, nullptr, false))) {
      for (auto& f : *folders) held.insert(fs::path(std::move(f)));
    }
  }
  {
    std::lock_guard lock(held_back_file_mutex_);
    held_back_file_ = held_file;
  }
  std::lock_guard lock(held_back_mutex_);
  held_back_ = std::move(held);
}

ZorivuKnownRoots::ApprovedCopy ZorivuKnownRoots::copy_locked() const {
  ApprovedCopy copy;
  for (const auto& [scope, set] : approved_) {
    auto& list = copy.folders[scope];
    for (const auto& p : set) list.push_back(base::utf8_lossy(p.native()));
  }
  copy.generation = internal::next_generation();
  return copy;
}

void ZorivuKnownRoots::approve(Scope scope, const fs::path& folder) {
  ApprovedCopy copy;
  {
    std::lock_guard lock(approved_mutex_);
    if (!approved_[scope].insert(folder).second) return;
    copy = copy_locked();
  }
  persist(std::move(copy));
}

void ZorivuKnownRoots::revoke(Scope scope, const fs::path& folder) {
  ApprovedCopy copy;
  {
    std::lock_guard lock(approved_mutex_);
    auto it = approved_.find(scope);
    if (it == approved_.end() || it->second.erase(folder) == 0) return;
    copy = copy_locked();
  }
  persist(std::move(copy));
}

void ZorivuKnownRoots::revoke_then(Scope scope, const std::vector<fs::path>& folders, std::function<void()> done) {
  std::optional<ApprovedCopy> copy;
  {
    std::lock_guard lock(approved_mutex_);
    auto it = approved_.find(scope);
    std::size_t removed = 0;
    if (it != approved_.end())
      for (const auto& f : folders) removed += it->second.erase(f);
    if (removed > 0) copy = copy_locked();
  }
  if (!copy) return done();
  persist(std::move(*copy), std::move(done));
}

bool ZorivuKnownRoots::contains(Scope scope, const fs::path& folder) const {
  std::lock_guard lock(approved_mutex_);
  auto it = approved_.find(scope);
  return it != approved_.end() && it->second.contains(folder);
}

std::optional<fs::path> ZorivuKnownRoots::sibling_path(std::string_view name) const {
  std::optional<fs::path> file;
  {
    std::lock_guard lock(approved_file_mutex_);
    file = approved_file_;
  }
  if (!file) return std::nullopt;
  auto parent = base::parent_path(*file);
  if (!parent) return std::nullopt;
  return base::join_path(*parent, name);
}

void ZorivuKnownRoots::persist(ApprovedCopy copy, std::function<void()> done) const {
  std::optional<fs::path> file;
  {
    std::lock_guard lock(approved_file_mutex_);
    file = approved_file_;
  }
  if (!file) {
    if (done) done();
    return;
  }
  internal::state_file_writer().store(
      *file, copy.generation,
      [file = *file, folders = std::move(copy.folders)] {
        nlohmann::json doc = nlohmann::json::object();
        for (const auto& [scope, list] : folders) doc[std::string(wire_name(scope))] = list;
        return internal::write_state_file(file, doc.dump());
      },
      std::move(done));
}

std::map<Scope, std::vector<fs::path>> ZorivuKnownRoots::approved_snapshot() const {
  std::lock_guard lock(approved_mutex_);
  std::map<Scope, std::vector<fs::path>> out;
  for (const auto& [scope, set] : approved_) out[scope] = {set.begin(), set.end()};
  return out;
}

std::vector<fs::path> ZorivuKnownRoots::held_back_snapshot() const {
  std::lock_guard lock(held_back_mutex_);
  return {held_back_.begin(), held_back_.end()};
}

void ZorivuKnownRoots::write_held_back(const std::vector<std::string>& folders) const {
  std::lock_guard lock(held_back_file_mutex_);
  if (held_back_file_) write_atomically(*held_back_file_, nlohmann::json(folders).dump());
}

void ZorivuKnownRoots::hold_back(const fs::path& folder) {
  std::vector<std::string> list;
  {
    std::lock_guard lock(held_back_mutex_);
    held_back_.insert(folder);
    for (const auto& p : held_back_) list.push_back(base::utf8_lossy(p.native()));
  }
  write_held_back(list);
}

void ZorivuKnownRoots::release_held_back(const std::vector<fs::path>& folders) {
  if (folders.empty()) return;
  std::vector<std::string> list;
  {
    std::lock_guard lock(held_back_mutex_);
    for (const auto& f : folders) held_back_.erase(f);
    for (const auto& p : held_back_) list.push_back(base::utf8_lossy(p.native()));
  }
  write_held_back(list);
}

void ZorivuKnownRoots::add_dropped_protected(const std::vector<fs::path>& folders) {
  std::lock_guard lock(dropped_protected_mutex_);
  dropped_protected_.insert(dropped_protected_.end(), folders.begin(), folders.end());
}

std::vector<fs::path> ZorivuKnownRoots::take_dropped_protected() {
  std::lock_guard lock(dropped_protected_mutex_);
  return std::exchange(dropped_protected_, {});
}

}  // namespace zorivu
