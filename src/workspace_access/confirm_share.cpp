/*
 * Puts folder shares to the user and registers what was agreed to. A single request passes its
 * checks, the process-wide question lock and the memory of refusals before the dialog; the
 * one-time restore asks once for a whole list. Both end in `share_confirmed_root`, which checks
 * that the path still names the same place. The start-up path moves folders between the lists in
 * `ZorivuKnownRoots` before it queues registrations on the blocking pool.
 */
#include "workspace_access/confirm_share.h"

#include <sys/stat.h>

#include <chrono>
#include <map>
#include <mutex>

#include "base/clock.h"
#include "base/component_path.h"
#include "base/debug_quoted.h"
#include "base/guarded.h"
#include "base/log.h"
#include "base/panic_barrier.h"
#include "base/utf8.h"
#include "framework/runtime.h"
#include "workspace_access/atomic_write.h"
#include "workspace_access/internal/state_file_writer.h"
#include "workspace_access/path_segments.h"
#include "workspace_access/watcher_state.h"
#include "workspace_core/scope.h"

namespace workspace_access {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDeclined = "Der Ordner wurde nicht freigegeben.";
constexpr std::chrono::seconds kDeclineMemory{60};

// Process-wide: the question is put on the one display, which shows one at a time.
std::mutex& confirm_share_lock() {
  static std::mutex m;
  return m;
}

bool is_folder(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Decodes one code point of (lossy, so valid) UTF-8 at `i` and advances past it.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const base::Utf8Step step = base::decode_utf8_step(s, i);
  // A step of length 0 jumps to the end of the text, so the loop in `dialog_safe_text` moves on
  // every time and ends.
  i += step.length == 0 ? s.size() - i : step.length;
  return step.scalar.value_or(0xFFFD);
}

// Control characters and the Unicode marks that steer reading direction: LRM, RLM, embeddings,
// overrides and isolates. Shown raw, they could break or reorder the path in the dialog so that it
// reads like another folder.
bool hidden_in_dialog(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string dialog_safe_text(const fs::path& path) {
  std::string text = base::utf8_lossy(path.native());
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t start = i;
    char32_t c = next_code_point(text, i);
    if (hidden_in_dialog(c)) {
      out += '?';
    } else {
      out.append(text, start, i - start);
    }
  }
  return out;
}

platform::dialogs::Question share_question(workspace_core::Scope scope, const fs::path& folder,
                                           std::string_view language) {
  const std::string label = scope == workspace_core::Scope::Didazo ? "Didazo" : "Ambrel Code";
  const std::string text = dialog_safe_text(folder);
  if (language == "de")
    return {"Ordner freigeben?", "Ordner " + text + " für " + label + " freigeben?", "Freigeben", "Nicht freigeben"};
  return {"Share folder?", "Share the folder " + text + " with " + label + "?", "Share", "Don't share"};
}

std::optional<ZorivuFolder> share_confirmed_root(const ScopedRoots& view, ZorivuWatcher* watcher,
                                                 ZorivuKnownRoots& known, const fs::path& canonical) {
  // The path was canonical when the question opened. If a link has since taken the place of one of
  // its folders, it resolves elsewhere and nothing is shared.
  auto again = base::canonicalize(canonical);
  if (!again || !base::components_equal(*again, canonical)) return std::nullopt;
  // Taken before registering, since afterwards a new root cannot be told from one that was already
  // shared.
  const auto before = view.snapshot();
  auto folder = register_root(view, watcher, canonical);
  if (!folder) return std::nullopt;
  // The folder can still change between the check above and the registration, so approval is
  // recorded only when the registered path is the one asked about.
  if (base::components_equal(folder->path, canonical)) {
    known.approve(view.scope(), canonical);
    return std::move(*folder);
  }
  bool existed = false;
  for (const auto& r : before) existed = existed || base::components_equal(r, folder->path);
  // The undo touches only a root that this call added; an earlier share keeps its place. The watch
  // also stays while another scope still uses the folder.
  if (!existed) {
    ScopedRoots(view).remove(folder->path);
    if (watcher && !view.state().watched_by_other_scope(view.scope(), folder->path)) watcher->unwatch(folder->path);
  }
  return std::nullopt;
}

base::Result<ZorivuFolder> confirm_share_folder(const ScopedRoots& view, ZorivuWatcher* watcher,
                                                ZorivuKnownRoots& known, const std::string& path, const Asker& ask) {
  fs::path given(path);
  if (!given.is_absolute()) return std::unexpected(std::string("Der Pfad muss absolut sein."));
  auto canonical = base::canonicalize(given);
  if (!canonical || !is_folder(*canonical))
    return std::unexpected(workspace_core::fs_error_string("folderMissing", "Der Ordner existiert nicht mehr."));
  if (known.contains(view.scope(), *canonical) || view.is_root(*canonical))
    return register_root(view, watcher, *canonical);
  // `refused` tests true when the folder may go on and carries the error otherwise. Checked before
  // the dialog, so nobody is asked about a share that would be turned down.
  if (auto refused = reject_protected_share(view, *canonical); !refused) return std::unexpected(refused.error());

  // Held until the function returns, so a second request that needs a question fails at once, also
  // while the first is still registering.
  std::unique_lock lock(confirm_share_lock(), std::try_to_lock);
  if (!lock.owns_lock()) return std::unexpected(std::string("Es läuft schon eine Rückfrage zu einem Ordner."));
  // Read under the question lock, so a refusal given to the previous question is seen. A refusal
  // at second 0 still answers at second 59; at 60 the user is asked again.
  const bool recently_declined = known.declined().with_lock([&](auto& at) {
    auto it = at.find(*canonical);
    return it != at.end() && base::clock().steady_now() - it->second < kDeclineMemory;
  });
  if (recently_declined) return std::unexpected(workspace_core::fs_error_string("shareDeclined", kDeclined));
  if (!ask(*canonical)) {
    // The time is taken after the answer, so a dialog left open for minutes does not use up the 60
    // seconds.
    known.declined().with_lock([&](auto& at) { at[*canonical] = base::clock().steady_now(); });
    return std::unexpected(workspace_core::fs_error_string("shareDeclined", kDeclined));
  }
  auto folder = share_confirmed_root(view, watcher, known, *canonical);
  if (!folder)
    return std::unexpected(
        std::string("Der Ordner hat sich während der Rückfrage geändert und wurde nicht freigegeben."));
  return std::move(*folder);
}

void restore_known_roots(const ZorivuState& state, ZorivuWatcher* watcher, ZorivuKnownRoots& known) {
  auto protected_locations = state.protected_locations();
  // Held-back folders are let go only when the home folder is known. They are approved before they
  // leave the held-back list, so they are never in neither, and before the snapshot below, so this
  // start registers them.
  if (protected_locations->home_known()) {
    std::vector<fs::path> released;
    for (const auto& f : known.held_back_snapshot())
      if (!protected_locations->blocks_access(f)) released.push_back(f);
    for (const auto& f : released) known.approve(workspace_core::Scope::Didazo, f);
    known.release_held_back(released);
  }
  std::vector<std::pair<workspace_core::Scope, fs::path>> to_register;
  std::vector<fs::path> held;
  for (const auto& [scope, folders] : known.approved_snapshot()) {
    for (const auto& f : folders) {
      if (scope == workspace_core::Scope::Didazo && protected_locations->blocks_access(f)) {
        held.push_back(f);
      } else {
        to_register.emplace_back(scope, f);
      }
    }
  }
  for (const auto& f : held) {
    known.hold_back(f);
    known.revoke(workspace_core::Scope::Didazo, f);
  }
  known.add_dropped_protected(held);
  // Each job holds the watcher's handle, not the App's slot: a job that runs on after the App is
  // gone (at exit, or a test's App) finds a closed watcher, never freed memory.
  const std::optional<ZorivuWatcher> kept = watcher ? std::optional<ZorivuWatcher>(*watcher) : std::nullopt;
  // Reads of the roots wait for these registrations; a job that never runs still counts as run
  // once it is dropped, so no read waits for it longer than it takes.
  ZorivuState gate = state;
  // The full count is announced before the first job is submitted, or an early job could report
  // itself done before it was expected.
  gate.begin_restore(to_register.size());
  for (auto& [scope, folder] : to_register) {
    // A shared_ptr made with a deleter calls it even for null, when the last copy goes. Each
    // folder is thus counted once.
    std::shared_ptr<void> done(nullptr, [gate](void*) mutable { gate.restored_one(); });
    framework::runtime().blocking().submit(
        [view = state.scoped(scope), w = kept, folder = folder, done = std::move(done)]() mutable {
          base::guard_os_callback("zorivu-restore", [&] { (void)register_root(view, w ? &*w : nullptr, folder); });
          done.reset();
        });
  }
}

std::vector<fs::path> restorable_dropped_roots(const ScopedRoots& view, const ZorivuKnownRoots& known,
                                               const std::vector<std::string>& candidates) {
  auto protected_locations = view.state().protected_locations();
  std::vector<fs::path> kept;
  // Candidates past the first 200 are ignored, which bounds the disk lookups and the length of the
  // question.
  const std::size_t count = std::min<std::size_t>(candidates.size(), 200);
  for (std::size_t i = 0; i < count; ++i) {
    fs::path candidate(candidates[i]);
    if (!candidate.is_absolute()) continue;
    // Tested on the path as written first, which spares the disk lookup for folders that do not
    // qualify, and again on the canonical path, since a link can lead somewhere else.
    if (!protected_locations->contains_protected(lexically_normal(candidate))) continue;
    auto canonical = base::canonicalize(candidate);
    if (!canonical || !is_folder(*canonical)) continue;
    if (protected_locations->blocks_access(*canonical)) continue;
    if (!protected_locations->contains_protected(*canonical)) continue;
    if (known.contains(workspace_core::Scope::Didazo, *canonical)) continue;
    bool seen = false;
    for (const auto& k : kept) seen = seen || base::components_equal(k, *canonical);
    if (!seen) kept.push_back(std::move(*canonical));
  }
  return kept;
}

std::string restore_dialog_line(const fs::path& folder, const std::optional<fs::path>& home, bool german) {
  std::string line = base::utf8_lossy(folder.native());
  if (!base::parent_path(folder)) return line + (german ? " (ganzes Laufwerk)" : " (entire drive)");
  if (home) {
    // Home is resolved too, because the folders offered are canonical and a home reached through a
    // link would not match them part by part.
    if (auto h = base::canonicalize(*home)) {
      auto a = base::path_components(h->native());
      auto b = base::path_components(folder.native());
      bool same = a.size() == b.size();
      for (std::size_t i = 0; same && i < a.size(); ++i) same = same_component_fold(a[i].text, b[i].text);
      if (same) return line + (german ? " (Benutzerordner)" : " (home folder)");
    }
  }
  return line + (german ? " (enthält geschützte Orte)" : " (contains protected places)");
}

platform::dialogs::Question restore_question(const std::vector<fs::path>& folders, const std::optional<fs::path>& home,
                                             std::string_view language) {
  const bool german = language == "de";
  std::string lines;
  for (const auto& f : folders) {
    if (!lines.empty()) lines += '\n';
    lines += restore_dialog_line(f, home, german);
  }
  if (german) {
    return {"Ordner wieder freigeben?",
            "Vor dem Update waren diese Ordner für Didazo freigegeben:\n\n" + lines +
                "\n\nWieder freigeben? Orte mit Schlüsseln, Zugangsdaten und App-Daten darin bleiben geschützt.",
            "Wieder freigeben", "Nicht freigeben"};
  }
  return {"Share folders again?",
          "Before the update, these folders were shared with Didazo:\n\n" + lines +
              "\n\nShare them again? Places holding keys, credentials and app data inside them stay protected.",
          "Share again", "Don't share"};
}

std::vector<ZorivuFolder> restore_dropped_roots(const ScopedRoots& view, ZorivuWatcher* watcher,
                                                ZorivuKnownRoots& known, const std::vector<std::string>& candidates,
                                                const std::function<bool(const platform::dialogs::Question&)>& ask,
                                                const std::optional<fs::path>& home, std::string_view language) {
  auto marker = known.sibling_path(kRestoreMarkerFile);
  if (!marker) return {};
  return known.with_restore_flag([&](bool& restored) -> std::vector<ZorivuFolder> {
    struct stat st {};
    // Without candidates the flag and the marker stay unset, so a later call that has some can
    // still ask. With `lstat`, even a dangling link counts as the marker.
    if (restored || ::lstat(marker->c_str(), &st) == 0 || candidates.empty()) return {};
    std::vector<ZorivuFolder> shared;
    auto restorable = restorable_dropped_roots(view, known, candidates);
    if (!restorable.empty() && ask(restore_question(restorable, home, language))) {
      for (const auto& f : restorable)
        if (auto folder = share_confirmed_root(view, watcher, known, f)) shared.push_back(std::move(*folder));
    }
    // Set after yes, after no and when nothing was restorable, so the question is not repeated in
    // this run even if the marker cannot be written.
    restored = true;
    (void)internal::write_state_file(*marker, "1");
    // The marker's presence is what later runs go by, so it is looked up instead of using the
    // write's result. Without it the question can come again.
    if (::lstat(marker->c_str(), &st) != 0)
      base::log("zorivu",
                "Marker der einmaligen Wiederherstellung nicht geschrieben: " + base::debug_quoted(marker->native()));
    return shared;
  });
}

}  // namespace workspace_access
