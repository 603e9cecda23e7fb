/*
 * Registers folders as shared roots and puts the system's folder chooser and yes/no question in
 * front of the user. register_root resolves and checks a folder before inserting it, and sweeps
 * and watches it only if it was not yet a root. The dialog calls post their work to the main
 * thread and wait for the reply, using the service that use_dialogs stored. The root tests at the
 * end compare a path with the roots of the current scope.
 */
#include "workspace_access/sharing.h"

#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/component_path.h"
#include "base/debug_quoted.h"
#include "base/log.h"
#include "base/panic_barrier.h"
#include "base/utf8.h"
#include "framework/app.h"
#include "framework/runtime.h"
#include "workspace_access/path_resolution.h"
#include "workspace_access/path_segments.h"
#include "workspace_core/mounts.h"
#include "workspace_core/scope.h"

namespace workspace_access {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTempPrefix = ".zorivu-tmp-";
constexpr std::string_view kChooserFailed = "Der Ordner-Auswahldialog des Systems konnte nicht geöffnet werden.";

// The ordered JSON type keeps the keys in insertion order. The path goes through utf8_lossy
// because a file name may hold bytes that are not UTF-8, which dump() would reject by throwing.
nlohmann::ordered_json folder_object(const ZorivuFolder& f) {
  nlohmann::ordered_json o;
  o["path"] = base::utf8_lossy(f.path.native());
  o["name"] = f.name;
  o["isNetwork"] = f.is_network;
  return o;
}

// Handed over once at start-up on the main thread, read by dialogs on the blocking pool.
std::atomic<std::shared_ptr<platform::dialogs::DialogService>>& dialogs_cell() {
  // Loading the atomic pointer gives each dialog its own reference, so the service stays alive for
  // that use even if use_dialogs replaces it meanwhile.
  static std::atomic<std::shared_ptr<platform::dialogs::DialogService>> cell;
  return cell;
}

// Holds the app by reference, so the app must outlive every use of the returned function.
platform::dialogs::PostMain poster(framework::App& app) {
  return [&app](std::function<void()> task) { return app.post_main(std::move(task)); };
}

}  // namespace

ZorivuFolder ZorivuFolder::of(const fs::path& canonical) {
  return {canonical, leaf_name(canonical), workspace_core::is_network_path(canonical)};
}

std::string ZorivuFolder::to_json() const { return folder_object(*this).dump(); }

std::string folders_json(const std::vector<ZorivuFolder>& folders) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& f : folders) out.push_back(folder_object(f));
  return out.dump();
}

// Applies to the Didazo scope alone; other scopes pass unchecked. The path must already be
// canonical, since blocks_access compares names and would not see through a link.
base::Status reject_protected_share(const ScopedRoots& view, const fs::path& canonical) {
  if (view.scope() != workspace_core::Scope::Didazo) return {};
  if (!view.state().protected_locations()->blocks_access(canonical)) return {};
  base::log("zorivu", "Freigabe eines geschützten Orts abgelehnt: " + base::debug_quoted(canonical.native()));
  return std::unexpected(workspace_core::fs_error_string(
      "protectedLocation",
      base::utf8_lossy(canonical.native()) + " is, or is inside, a protected location and can't be shared."));
}

void remove_stale_temporaries(const fs::path& folder, std::chrono::system_clock::time_point now) {
  DIR* dir = ::opendir(folder.c_str());
  // A folder that cannot be opened is left as it is: the sweep is best effort and reports nothing.
  if (!dir) return;
  const auto now_s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  while (const dirent* e = ::readdir(dir)) {
    if (!std::string_view(e->d_name).starts_with(kTempPrefix)) continue;
    fs::path entry = folder / e->d_name;
    struct stat st {};
    // lstat: a link named like a temporary is not ours to follow, and folders stay.
    if (::lstat(entry.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // A file dated in the future is kept, as its age is unknown.
    if (st.st_mtime > now_s) continue;
    // 86,400 seconds are one day, and a file exactly that old stays. The wait spares temporaries
    // that a write in progress may still need.
    if (now_s - st.st_mtime > 86'400) (void)::unlink(entry.c_str());
  }
  ::closedir(dir);
}

base::Result<ZorivuFolder> register_root(const ScopedRoots& view, ZorivuWatcher* watcher, const fs::path& folder) {
  auto canonical = base::canonicalize(folder);
  if (!canonical) return std::unexpected(std::string(kFolderDoesNotExist));
  // stat on the resolved path, so a link to a folder is accepted as the folder it leads to. The
  // protection check uses that same path, and the root is inserted only after every check has
  // passed.
  struct stat st {};
  if (::stat(canonical->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::unexpected(std::string("Es muss ein Ordner ausgewählt werden."));
  if (auto refused = reject_protected_share(view, *canonical); !refused) return std::unexpected(refused.error());
  ZorivuState state = view.state();
  // False when the folder was already a root. Sharing it again still succeeds and returns the
  // folder, but starts no second sweep or watch.
  const bool fresh = state.insert_root(view.scope(), *canonical);
  if (fresh) {
    remove_stale_temporaries(*canonical, base::clock().system_now());
    if (watcher) {
      // The tree walk runs on the runtime's blocking pool, which joins it at exit.
      framework::runtime().blocking().submit([w = *watcher, path = *canonical]() mutable {
        base::guard_os_callback("zorivu-watch", [&] { w.watch(path); });
      });
    }
  }
  return ZorivuFolder::of(*canonical);
}

std::optional<fs::path> chooser_start(const std::optional<std::string>& start_at) {
  if (!start_at) return std::nullopt;
  if (!fs::path(*start_at).is_absolute()) return std::nullopt;
  // No path at or over the system's limit can be looked up: the walk up starts at the longest
  // prefix that can and drops one name a step, so a path of thousands of names costs no more
  // than one within the limit.
  std::string at = *start_at;
  // The search begins at index kPathMax - 1, so the kept text is shorter than the limit. The path
  // is absolute, so a slash is found; if it is the one at index 0, "/" itself is kept.
  if (at.size() >= kPathMax) {
    const auto cut = at.rfind('/', kPathMax - 1);
    at.resize(cut == 0 ? 1 : cut);
  }
  // "/a/b/c" is tried first, then "/a/b", "/a" and "/". A file is passed over like a missing name,
  // so its parent folder is the answer. Stopping at "/" ends the loop, as resizing would leave it
  // unchanged.
  while (!at.empty()) {
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return fs::path(at);
    if (at == "/") break;
    const auto slash = at.rfind('/');
    at.resize(slash == 0 ? 1 : slash);
  }
  return std::nullopt;
}

base::Result<platform::dialogs::FolderAnswer> pick_folder_dialog(framework::App& app,
                                                                 const std::optional<fs::path>& start) {
  using Answer = base::Result<platform::dialogs::FolderAnswer>;
  // The start folder is captured by copy because the task runs on another thread. Each path
  // through it, exceptions included, leads to a reply or hands the reply to the dialog, as the
  // calling thread is waiting for one.
  auto shown = platform::dialogs::wait_on_main<Answer>(poster(app), [start](platform::dialogs::Reply<Answer> reply) {
    try {
      auto dialogs = dialogs_cell().load();
      if (!dialogs) return reply(platform::dialogs::FolderAnswer{});
      dialogs->pick_folder(start, [reply](Answer answer) {
        // The service's own error is replaced by one fixed text for the user.
        if (!answer) return reply(std::unexpected(std::string(kChooserFailed)));
        reply(std::move(answer));
      });
    } catch (...) {
      reply(std::unexpected(std::string(kChooserFailed)));
    }
  });
  // Three outcomes are unpacked in turn: the wait itself failed, it ended without a reply, which
  // counts as an empty answer, or the reply holds the chooser's own result or error.
  if (!shown) return std::unexpected(shown.error());
  if (!*shown) return platform::dialogs::FolderAnswer{};
  return std::move(**shown);
}

bool ask_native(framework::App& app, const platform::dialogs::Question& question) {
  auto answer = platform::dialogs::wait_on_main<bool>(poster(app), [question](platform::dialogs::Reply<bool> reply) {
    try {
      auto dialogs = dialogs_cell().load();
      if (!dialogs) return reply(false);
      dialogs->ask(question, reply);
    } catch (...) {
      reply(false);
    }
  });
  // A failed wait, a missing reply, an absent service and an exception all count as "no", so
  // nothing goes ahead without an explicit confirmation.
  return answer && answer->value_or(false);
}

bool main_window_visible(const framework::App& app) {
  auto main = app.window("main");
  return main && main->visible;
}

bool is_shared_root(const ScopedRoots& view, const fs::path& path) {
  // The direct lookup comes first; the loop then also accepts a root whose components compare
  // equal although the lookup did not find it.
  if (view.is_root(path)) return true;
  for (const auto& r : scope_roots(view))
    if (base::components_equal(r, path)) return true;
  return false;
}

// Strictly above only: with the root /a/b, the folder /a answers true, while /a/b itself answers
// false and is left to is_shared_root.
bool contains_shared_root(const ScopedRoots& view, const fs::path& folder) {
  for (const auto& r : scope_roots(view))
    if (!base::components_equal(r, folder) && base::has_component_prefix(r, folder)) return true;
  return false;
}

void use_dialogs(std::shared_ptr<platform::dialogs::DialogService> service) {
  dialogs_cell().store(std::move(service));
}

}  // namespace workspace_access
