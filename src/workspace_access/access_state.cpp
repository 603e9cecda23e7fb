/*
 * Keeps the folders each scope may use and decides whether a path is admitted, hidden or barred
 * from changes. ZorivuState holds the roots, scratch folders, unrestricted switches and protected
 * locations, each in shared storage under its own lock; ScopedRoots looks at them for one scope
 * and adds the tool output root and the isolated worktree. Reads of the roots first wait, up to a
 * deadline, for the restore that begin_restore announces and restored_one counts down. A changed
 * switch applies in memory at once and is then handed to the state file writer.
 */
#include "workspace_access/access_state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/debug_quoted.h"
#include "base/log.h"
#include "framework/app_data_files.h"
#include "tool_output/tool_output.h"
#include "workspace_access/internal/state_file_writer.h"
#include "workspace_access/path_segments.h"
#include "workspace_access/worktree_index.h"

namespace workspace_access {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUnrestrictedFile = framework::app_data::kUnrestrictedAccess;

std::optional<struct stat> stat_follow(const fs::path& p) {
  struct stat st {};
  // Follows symbolic links, so same_file compares what two paths lead to. Any failure gives
  // nullopt, not only a missing file.
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// Both numbers are needed, because inode numbers repeat across file systems.
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::vector<fs::path> to_vector(const PathSet& set) { return {set.begin(), set.end()}; }

std::map<workspace_core::Scope, bool> parse_switches(const std::string& text) {
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) return {};
  std::map<workspace_core::Scope, bool> out;
  for (const auto& [key, value] : doc.items()) {
    auto scope = workspace_core::scope_from_wire(key);
    // One unknown scope or non-boolean value discards the whole text, so no scope is switched on
    // from a file that is only partly understood.
    if (!scope || !value.is_boolean()) return {};
    out[*scope] = value.get<bool>();
  }
  return out;
}

bool inside_any(const fs::path& path, const std::vector<fs::path>& roots) {
  for (const auto& r : roots)
    if (base::has_component_prefix(path, r)) return true;
  return false;
}

}  // namespace

// The restore's registrations still to run, and until when a read waits for them. `pending`
// changes under the lock (the waiters' condition) and is read without it first, so a read of
// the roots after the restore costs no lock of its own.
struct ZorivuState::RestoreGate {
  std::mutex mutex;
  std::condition_variable done;
  std::atomic<std::size_t> pending{0};
  // Written and read under the mutex; it matters only while pending is above zero.
  std::chrono::steady_clock::time_point until;
};

// The protected locations start as an empty object, not a null pointer, so blocks_access can
// dereference them before init_protected_locations has run.
ZorivuState::ZorivuState()
    : roots_(std::make_shared<base::Guarded<std::map<workspace_core::Scope, PathSet>>>()),
      restore_(std::make_shared<RestoreGate>()),
      unrestricted_(std::make_shared<Unrestricted>()),
      scratch_(std::make_shared<base::Guarded<PathSet>>()),
      protected_(std::make_shared<base::Guarded<std::shared_ptr<const ProtectedLocations>>>(
          std::make_shared<ProtectedLocations>())) {}

ZorivuState::~ZorivuState() {
  // Only the last owner of the shared switches drains the writer; while another owner lives,
  // destruction does not wait for the file.
  if (unrestricted_ && unrestricted_.use_count() == 1) internal::state_file_writer().drain();
}

ScopedRoots ZorivuState::scoped(workspace_core::Scope scope) const { return ScopedRoots(*this, scope); }

// Must come before the matching restored_one calls: one that arrives at zero is dropped, and the
// count would then stay above zero until readers run into the deadline. A second call adds to the
// count and moves the deadline for all waiters.
void ZorivuState::begin_restore(std::size_t count) {
  std::lock_guard lock(restore_->mutex);
  restore_->pending += count;
  restore_->until = std::chrono::steady_clock::now() + kRestoreWait;
}

// A restored root has to be inserted before this call, or a reader released by the last one can
// miss it.
void ZorivuState::restored_one() {
  {
    std::lock_guard lock(restore_->mutex);
    // The count is unsigned, so a surplus call would otherwise wrap it to a huge number.
    if (restore_->pending > 0) --restore_->pending;
  }
  restore_->done.notify_all();
}

void ZorivuState::await_restore() const {
  if (restore_->pending.load() == 0) return;
  // The result of the wait is ignored: past the deadline a reader goes on with the roots inserted
  // so far. The condition is tested again under the lock, so a countdown that ends just before the
  // wait is not missed.
  std::unique_lock lock(restore_->mutex);
  (void)restore_->done.wait_until(lock, restore_->until, [&] { return restore_->pending.load() == 0; });
}

std::vector<fs::path> ZorivuState::roots_snapshot(workspace_core::Scope scope) const {
  // Waits before taking the roots lock, because insert_root needs that lock while the restore is
  // still running.
  await_restore();
  return roots_->with_lock([&](const auto& by_scope) {
    auto it = by_scope.find(scope);
    return it == by_scope.end() ? std::vector<fs::path>{} : to_vector(it->second);
  });
}

bool ZorivuState::is_root(workspace_core::Scope scope, const fs::path& path) const {
  await_restore();
  return roots_->with_lock([&](const auto& by_scope) {
    auto it = by_scope.find(scope);
    return it != by_scope.end() && it->second.contains(path);
  });
}

// Does not wait for the restore, so the restore's own insertions cannot block on it. Returns false
// if the path was already a root of this scope.
bool ZorivuState::insert_root(workspace_core::Scope scope, fs::path path) {
  return roots_->with_lock([&](auto& by_scope) { return by_scope[scope].insert(std::move(path)).second; });
}

void ZorivuState::remove_root(workspace_core::Scope scope, const fs::path& path) {
  roots_->with_lock([&](auto& by_scope) {
    if (auto it = by_scope.find(scope); it != by_scope.end()) it->second.erase(path);
  });
}

std::vector<fs::path> ZorivuState::scratch_roots() const {
  return scratch_->with_lock([](const PathSet& folders) { return to_vector(folders); });
}

void ZorivuState::register_scratch(fs::path path) {
  scratch_->with_lock([&](PathSet& folders) { folders.insert(std::move(path)); });
}

void ZorivuState::forget_scratch(const fs::path& path) {
  scratch_->with_lock([&](PathSet& folders) { folders.erase(path); });
}

bool ZorivuState::inside_scratch(const fs::path& path) const {
  return scratch_->with_lock([&](const PathSet& folders) {
    for (const auto& r : folders)
      if (base::has_component_prefix(path, r)) return true;
    return false;
  });
}

bool ZorivuState::is_unrestricted(workspace_core::Scope scope) const {
  return unrestricted_->switches.with_lock([&](const auto& switches) {
    auto it = switches.find(scope);
    // A scope without an entry is restricted.
    return it != switches.end() && it->second;
  });
}

void ZorivuState::set_unrestricted_access(workspace_core::Scope scope, bool enabled, std::function<void()> done) {
  std::map<workspace_core::Scope, bool> copy;
  std::uint64_t generation = 0;
  unrestricted_->switches.with_lock([&](auto& switches) {
    switches[scope] = enabled;
    copy = switches;
    // Taken under the same lock as the copy, so a higher generation belongs to a later state of
    // the switches even when two threads change them at once.
    generation = internal::next_generation();
  });
  auto file = unrestricted_->file.with_lock([](const auto& f) { return f; });
  // Until init_unrestricted_access has set a file, the switch lives in memory only and done runs
  // at once on the calling thread.
  if (!file) {
    if (done) done();
    return;
  }
  internal::state_file_writer().store(
      *file, generation,
      [file = *file, copy = std::move(copy)] {
        nlohmann::json doc = nlohmann::json::object();
        for (const auto& [s, on] : copy) doc[std::string(workspace_core::wire_name(s))] = on;
        return internal::write_state_file(file, doc.dump());
      },
      std::move(done));
}

std::shared_ptr<const ProtectedLocations> ZorivuState::protected_locations() const {
  // Hands out a shared pointer to a constant object, so a caller's snapshot stays valid after
  // init_protected_locations puts in a new one.
  return protected_->with_lock([](const auto& value) { return value; });
}

bool ZorivuState::blocks_access(const fs::path& path) const {
  return protected_->with_lock([&](const auto& value) { return value->blocks_access(path); });
}

std::vector<fs::path> ZorivuState::project_config_roots() const {
  auto prot = protected_locations();
  await_restore();
  auto all = roots_->with_lock([](const auto& by_scope) { return by_scope; });
  // all is a private copy, so creating an empty Code entry here does not touch the shared map.
  const PathSet& code = all[workspace_core::Scope::Code];
  PathSet kept;
  for (const auto& [scope, set] : all) {
    for (const auto& root : set) {
      // A root stays if Code also has it or if its .ambrel folder is not blocked; a root held by
      // several scopes appears once.
      if (code.contains(root) || !prot->blocks_access(base::join_path(root, ".ambrel"))) kept.insert(root);
    }
  }
  return to_vector(kept);
}

bool ZorivuState::watched_by_other_scope(workspace_core::Scope scope, const fs::path& path) const {
  await_restore();
  return roots_->with_lock([&](const auto& by_scope) {
    for (const auto& [other, set] : by_scope) {
      if (other == scope) continue;
      for (const auto& root : set) {
        // Overlap counts in both directions: for a root /a/b of another scope, both /a and /a/b/c
        // give true.
        if (base::has_component_prefix(root, path) || base::has_component_prefix(path, root)) return true;
      }
    }
    return false;
  });
}

void ZorivuState::init_protected_locations(const std::optional<fs::path>& home, const fs::path& app_data,
                                           const std::vector<fs::path>& linux_places) {
  // Built before the lock is taken, so readers are not held up meanwhile.
  auto value = std::make_shared<const ProtectedLocations>(ProtectedLocations::build(home, app_data, linux_places));
  protected_->with_lock([&](auto& current) { current = std::move(value); });
}

void ZorivuState::init_unrestricted_access(const fs::path& app_data_dir) {
  fs::path file = app_data_dir / std::string(kUnrestrictedFile);
  auto text = internal::read_state_file(file);
  auto switches = text ? parse_switches(*text) : std::map<workspace_core::Scope, bool>{};
  unrestricted_->file.with_lock([&](auto& f) { f = file; });
  // Replaces the whole map, so a switch set before this call is lost from memory; a missing file
  // leaves all scopes restricted.
  unrestricted_->switches.with_lock([&](auto& current) { current = std::move(switches); });
}

// Goes through a copy of the folders, so the stat calls in root_admits run without the scratch
// lock. Unlike inside_scratch, it also admits a path spelled in another case.
bool ScopedRoots::is_in_scratch(const fs::path& path) const {
  for (const auto& r : state_.scratch_roots())
    if (root_admits(r, path)) return true;
  return false;
}

std::vector<fs::path> ScopedRoots::app_owned_roots() const {
  std::vector<fs::path> out;
  if (tool_output_root_) out.push_back(*tool_output_root_);
  for (auto& r : state_.scratch_roots()) out.push_back(std::move(r));
  return out;
}

// The cheap answers come first: Code hides nothing, and a path that is not blocked needs no look
// at the app-owned folders.
bool ScopedRoots::hides(const fs::path& path) const {
  if (scope_ == workspace_core::Scope::Code) return false;
  if (!state_.blocks_access(path)) return false;
  // The app-owned folders, without copying them: hidden entries are common in big listings.
  if (tool_output_root_ && base::has_component_prefix(path, *tool_output_root_)) return false;
  return !state_.inside_scratch(path);
}

std::optional<WalkExclusion> ScopedRoots::walk_exclusion() const {
  if (scope_ == workspace_core::Scope::Code) return std::nullopt;
  auto prot = state_.protected_locations();
  auto owned = app_owned_roots();
  // The predicate owns its snapshots, so a walk takes no lock and may outlive this view, but it
  // does not notice scratch folders registered later.
  return std::make_shared<const std::function<bool(const fs::path&)>>(
      [prot = std::move(prot), owned = std::move(owned)](const fs::path& path) {
        return prot->blocks_access(path) && !inside_any(path, owned);
      });
}

base::Status ScopedRoots::reject_containing_protected(const fs::path& path) const {
  if (scope_ == workspace_core::Scope::Code) return {};
  auto prot = state_.protected_locations();
  bool reject = prot->contains_protected(path);
  if (!reject) {
    if (auto last = base::last_name(path)) {
      // Relative sequences can match anywhere, so they are tried from the folder's own name: for
      // the sequence a, b, c, a folder named a is rejected if b/c exists inside it. A sequence of
      // one name has nothing below it to test.
      for (const auto& seq : prot->relative()) {
        if (seq.size() < 2 || !same_component_fold(seq.front(), *last)) continue;
        fs::path inner = path;
        for (std::size_t i = 1; i < seq.size(); ++i) inner = base::join_path(inner, seq[i]);
        if (stat_follow(inner)) {
          reject = true;
          break;
        }
      }
    }
  }
  if (!reject) return {};
  base::log("zorivu",
            "Vorgang auf einem Ordner mit geschütztem Inhalt abgelehnt: " + base::debug_quoted(path.native()));
  return base::fail(workspace_core::fs_error_string("protectedLocation", kProtectedFolderOpMessage));
}

base::Status ScopedRoots::confine_to_isolated_worktree(const fs::path& path) const {
  if (!isolated_worktree_) return {};
  const std::string& worktree = *isolated_worktree_;
  auto reject = [&]() -> base::Status {
    base::log("worktree", "Schreibzugriff eines isolierten Laufs abgelehnt: " + base::debug_quoted(path.native()) +
                              " (Worktree " + base::debug_quoted(worktree) + ")");
    return base::fail("This run works in the isolated worktree " + worktree +
                      ". The path lies in the original checkout of that repository and must not be changed "
                      "from this run. Use the same path inside the worktree instead.");
  };
  // Without a clear answer the write is refused: the worktree must exist, be in the index, and
  // have a repository that still exists.
  auto own = stat_follow(worktree);
  if (!own) return reject();
  std::optional<workspace_access::IndexPair> entry;
  for (auto& pair : workspace_access::index_snapshot()) {
    auto st = stat_follow(pair.second);
    // Compared by file identity, so a worktree reached through a link or another spelling still
    // finds its entry.
    if (st && same_file(*st, *own)) {
      entry = std::move(pair);
      break;
    }
  }
  if (!entry) return reject();
  auto repo = stat_follow(entry->first);
  auto tree = stat_follow(entry->second);
  if (!repo || !tree) return reject();
  std::optional<fs::path> level = path;
  // Climbs from the path upwards, and the first match decides. A worktree inside the checkout
  // therefore works: from repo/trees/t1/src the climb meets t1 before repo. Levels that do not
  // exist yet are skipped, so a new file is judged by its parents.
  while (level) {
    if (auto st = stat_follow(*level)) {
      if (same_file(*st, *tree)) return {};
      if (same_file(*st, *repo)) return reject();
    }
    level = base::parent_path(*level);
  }
  // The path lies in neither the worktree nor its repository, so this check does not object.
  return {};
}

std::vector<fs::path> scope_roots(const ScopedRoots& view) {
  auto roots = view.snapshot();
  if (view.scope() == workspace_core::Scope::Didazo) return roots;
  std::vector<fs::path> out = roots;
  for (const auto& [repo, tree] : workspace_access::index_snapshot()) {
    // Goes over roots and not out, so a translated root is not translated again. With repository
    // /repo and worktree /wt, the root /repo/pkg adds /wt/pkg, while a root above /repo adds
    // nothing.
    for (const auto& r : roots) {
      if (auto below = base::strip_component_prefix(r, repo)) out.push_back(base::join_path(tree, below->native()));
    }
  }
  return out;
}

std::optional<fs::path> tool_output_root(const framework::App& app, workspace_core::Scope scope,
                                         const std::optional<std::string>& ledger_key) {
  auto base = tool_output::base_dir(app);
  if (!base || !ledger_key) return std::nullopt;
  return tool_output::read_only_conversation_root(*base, scope, *ledger_key);
}

bool within_root_ignoring_case(const fs::path& path, const fs::path& root) {
  auto pc = base::path_components(path.native());
  auto rc = base::path_components(root.native());
  if (pc.size() < rc.size()) return false;
  for (std::size_t i = 0; i < rc.size(); ++i) {
    if (pc[i].kind != rc[i].kind || !same_component_fold(pc[i].text, rc[i].text)) return false;
  }
  // Matching names are not enough: on a case-sensitive file system /Data and /data can be two
  // folders. The leading part of the path, as long as the root, must be the same file as the root;
  // if either cannot be read, the answer is false.
  auto a = stat_follow(base::components_to_path(pc, rc.size()));
  auto b = stat_follow(root);
  return a && b && same_file(*a, *b);
}

bool root_admits(const fs::path& root, const fs::path& path) {
  // The exact comparison comes first, as it needs no file access and also admits paths under a
  // root that does not exist.
  return base::has_component_prefix(path, root) || within_root_ignoring_case(path, root);
}

}  // namespace workspace_access
