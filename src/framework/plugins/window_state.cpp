/*
 * Remembers window placements in a JSON object held in memory and backed by one file. Installing
 * reads the file, restores the open windows and hooks window closing and program exit. Saving goes
 * through `snapshot`, which records the open windows and numbers the text under one lock, then
 * `write`, which replaces the file under another. The two locks are separate, so recording need
 * not wait for the disk.
 */
#include "framework/plugins/window_state.h"

#include <algorithm>

#include "base/io_error.h"
#include "base/guarded.h"
#include "base/log.h"
#include "framework/app_data_files.h"
#include "framework/json_index.h"
#include "framework/plugins/internal/shared.h"
#include "framework/plugins/plugin_registry.h"
#include "framework/plugins/internal/replace_file.h"
#include "framework/plugins/internal/window_plugin.h"
#include "framework/runtime.h"

namespace framework::plugins {
namespace {

using internal::Json;
namespace fs = std::filesystem;

// 63 without bit 8 gives 55: size, position, maximized, decorations and fullscreen.
constexpr std::uint32_t kDefaultFlags = kStateAll & ~kStateVisible;

struct Recorded {
  bool installed = false;
  fs::path file;
  Json windows = Json::object();  // label → its recorded state
  // Snapshots are numbered so that a slow write never replaces a newer one.
  std::uint64_t taken = 0;
};

// One record for the whole process, shared by every App and made on first use.
base::Guarded<Recorded>& recorded() {
  static base::Guarded<Recorded> r;
  return r;
}

// The number of the newest snapshot written; its lock is held across a write.
base::Guarded<std::uint64_t>& written() {
  static base::Guarded<std::uint64_t> w(0u);
  return w;
}

fs::path state_file() {
  return recorded().with_lock([](const Recorded& r) { return r.file; });
}

// A file that does not read as placements (not JSON, nested deeper than the limit, not an
// object) is moved aside, so that the program starts and the next save does not erase it.
Json read_file(const fs::path& file) {
  // A file that cannot be read, as when none was saved yet, counts as having no records.
  auto text = base::read_file(file);
  if (!text) return Json::object();
  auto placements = internal::read_window_placements(*text);
  if (!placements) {
    fs::path aside = file.parent_path() / app_data::kWindowStateUnreadable;
    std::error_code ec;
    fs::rename(file, aside, ec);  // the damaged file itself is moved: nothing new is written
    base::log("window-state",
              "ignoring " + file.string() + " (" + placements.error() + ")" +
                  (ec ? "; it could not be moved aside: " + ec.message() : "; kept as " + aside.string()));
    return Json::object();
  }
  return std::move(*placements);
}

// Gives nothing for a missing key, a non-integer such as 800.5 or a value beyond one million
// either way, so the narrowing to int cannot overflow.
std::optional<int> number(const Json& state, const char* key) {
  auto it = state.find(key);
  if (it == state.end() || !it->is_number_integer()) return std::nullopt;
  auto v = it->get<std::int64_t>();
  if (v < -1000000 || v > 1000000) return std::nullopt;
  return int(v);
}
std::optional<bool> flag(const Json& state, const char* key) {
  auto it = state.find(key);
  if (it == state.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// A recorded position counts only while some monitor still shows part of the window.
bool on_a_monitor(const App& app, const WindowPlacement& p) {
  auto monitors = app.backend().monitors();
  // With no monitor list there is nothing to check against, so the position is accepted.
  if (monitors.empty()) return true;
  for (const auto& m : monitors) {
    double s = m.scale_factor > 0 ? m.scale_factor : 1;
    // Recorded positions are logical but monitor rectangles are device pixels. At scale 2, a
    // monitor at x 3840 with width 3840 covers logical x 1920 to 3840.
    ScreenRect logical{int(m.rect.x / s), int(m.rect.y / s), int(m.rect.width / s), int(m.rect.height / s)};
    if (logical.intersects({p.x, p.y, std::max(p.width, 1), std::max(p.height, 1)})) return true;
  }
  return false;
}

// Fields that are absent, malformed or not asked for stay unset in `restore`. A label with no
// record succeeds without touching the window.
base::Status restore(App& app, std::string_view label, std::uint32_t flags) {
  // The state is copied out, so the backend is called without the lock held.
  auto found = recorded().with_lock([&](const Recorded& r) -> std::optional<Json> {
    auto it = r.windows.find(std::string(label));
    if (it == r.windows.end()) return std::nullopt;
    return *it;
  });
  if (!found) return {};
  const Json& state = *found;
  WindowRestore restore;
  auto width = number(state, "width"), height = number(state, "height");
  // Both dimensions must be present and positive: 800 by 0 restores no size, though the position
  // may still be used.
  if ((flags & kStateSize) && width && height && *width > 0 && *height > 0)
    restore.size = WindowPlacement{0, 0, *width, *height};
  auto x = number(state, "x"), y = number(state, "y");
  if ((flags & kStatePosition) && x && y) {
    WindowPlacement at{*x, *y, width.value_or(1), height.value_or(1)};
    if (on_a_monitor(app, at)) restore.position = at;
  }
  if (flags & kStateMaximized) restore.maximized = flag(state, "maximized");
  if (flags & kStateFullscreen) restore.fullscreen = flag(state, "fullscreen");
  if (flags & kStateDecorations) restore.decorated = flag(state, "decorated");
  return app.backend().restore_window(label, restore);
}

// r is the locked value of recorded().
void record(Recorded& r, App& app, const std::string& label, std::uint32_t flags) {
  // When the window's details cannot be had, its earlier record stays untouched.
  auto d = app.backend().window_details(label);
  if (!d) return;
  Json& state = r.windows[label];
  // A label seen for the first time gets a null entry from operator[], which becomes an object
  // here. Fields outside `flags` keep their earlier values.
  if (!state.is_object()) state = Json::object();
  if (flags & kStateSize) {
    state["width"] = d->normal.width;
    state["height"] = d->normal.height;
  }
  // While the normal position is unknown, the last recorded one is kept rather than overwritten.
  if ((flags & kStatePosition) && d->normal_position_known) {
    state["x"] = d->normal.x;
    state["y"] = d->normal.y;
  }
  if (flags & kStateMaximized) state["maximized"] = d->maximized;
  if (flags & kStateFullscreen) state["fullscreen"] = d->fullscreen;
  if (flags & kStateDecorations) state["decorated"] = d->decorated;
}

// Records every open window into the state and returns the file's new text with its number.
std::pair<std::string, std::uint64_t> snapshot(App& app, std::uint32_t flags) {
  return recorded().with_lock([&](Recorded& r) -> std::pair<std::string, std::uint64_t> {
    // Entries of windows not open now are left in place, so their placements are saved too.
    for (const auto& w : app.windows()) record(r, app, w.label, flags);
    // Numbering under the same lock as recording means a higher number never carries older state.
    return {r.windows.dump(2), ++r.taken};
  });
}

base::Status write(const fs::path& file, const std::string& text, std::uint64_t number) {
  return written().with_lock([&](std::uint64_t& newest) -> base::Status {
    // If snapshot 5 reached the file before 4, then 4 is dropped here and still reports success,
    // since the file already holds newer state.
    if (number <= newest) return {};
    TRY(internal::replace_file(file, text));
    // Advanced only after the replacement succeeds, so a failed write does not block a later one.
    newest = number;
    return {};
  });
}

base::Result<std::uint32_t> read_flags(const ArgReader& args) {
  ASSIGN_OR_RETURN(auto flags, args.u32("flags"));
  // The six flags fill bits 1 to 32, so any value up to 63 is a valid sum and 64 is the first
  // refused.
  if (flags > kStateAll) return base::fail(args.wrap("flags", "unknown window-state flags: " + std::to_string(flags)));
  return flags;
}

void register_commands(CommandTable& table) {
  using internal::add;
  add(table, "window-state", "filename",
      [](IpcInvocation&, const ArgReader&) -> base::Result<Json> { return std::string(kWindowStateFile); });
  add(table, "window-state", "restore_state", [](IpcInvocation& inv, const ArgReader& args) -> base::Result<Json> {
    ASSIGN_OR_RETURN(auto label, internal::target_window(inv, args));
    ASSIGN_OR_RETURN(auto flags, read_flags(args));
    TRY(restore(*inv.app, label, flags & ~kStateVisible));
    return nullptr;
  });
  table.add("plugin:window-state|save_window_state", [](IpcInvocation&& inv) {
    ArgReader args(inv);
    auto flags = read_flags(args);
    if (!flags) return inv.resolver.reject(flags.error());
    // Without a data folder the joined path would be the bare file name, relative to the current
    // directory.
    if (inv.app->paths().data_dir.empty()) return inv.resolver.reject("the application's data folder is unknown");
    // Window details are gathered here on the calling thread; only the finished text goes to the
    // pool.
    auto [text, number] = snapshot(*inv.app, *flags);
    fs::path file = state_file();
    auto resolver = inv.resolver;
    bool queued = runtime().blocking().submit([file, text = std::move(text), number, resolver] {
      if (auto st = write(file, text, number); !st) return resolver.reject(st.error());
      resolver.resolve_null();
    });
    // A refused job never runs its body, so the call is answered here.
    if (!queued) resolver.reject("the program is ending");
  });
}

}  // namespace

base::Result<internal::Json> internal::read_window_placements(std::string_view text) {
  std::string error = "not a JSON object";
  // Validation comes first and supplies the error text; the preset text remains for valid JSON of
  // another kind, such as an array.
  Json v = validate_json(text, &error) ? Json::parse(text, nullptr, false) : Json();
  if (!v.is_object()) return base::fail(error);
  Json out = Json::object();
  for (auto& [label, state] : v.items()) {
    // Entries that are not objects are dropped: {"main": {}, "x": 3} keeps only main.
    if (state.is_object()) out[label] = state;
  }
  return out;
}

void install_window_state(App& app, std::vector<std::string> skip_initial) {
  const bool fresh = recorded().with_lock([&](Recorded& r) {
    if (r.installed) return false;
    r.installed = true;
    r.file = app.paths().data_dir / kWindowStateFile;
    if (!app.paths().data_dir.empty()) r.windows = read_file(r.file);
    return true;
  });
  // Each application's table gets the commands; the record and its listeners are made once.
  register_commands(app.plugins().commands);
  // The listeners below hold `app` by reference, so it must outlive them.
  if (!fresh) return;
  for (const auto& w : app.windows()) {
    if (std::find(skip_initial.begin(), skip_initial.end(), w.label) != skip_initial.end()) continue;
    if (auto st = restore(app, w.label, kDefaultFlags); !st) base::log("window-state", w.label + ": " + st.error());
  }
  // A window that goes away (a closed panel) keeps its place for the next one of its label.
  app.on_window_closing([&app](std::string_view label) {
    // This updates memory only; the next save carries it to the file.
    recorded().with_lock([&](Recorded& r) { record(r, app, std::string(label), kDefaultFlags); });
  });
  app.on_run_event([&app](RunEvent& event) {
    if (event.kind != RunEventKind::Exit || app.paths().data_dir.empty()) return;
    // Written directly rather than through the pool. An older write still running is waited for at
    // the lock, and one arriving later is dropped by its number.
    auto [text, number] = snapshot(app, kDefaultFlags);
    if (auto st = write(state_file(), text, number); !st) base::log("window-state", "not saved: " + st.error());
  });
}

void restore_window_state(App& app, std::string_view label) {
  // Before installation no file has been read, so there is nothing to restore from.
  if (!recorded().with_lock([](const Recorded& r) { return r.installed; })) return;
  if (auto st = restore(app, label, kDefaultFlags); !st)
    base::log("window-state", std::string(label) + ": " + st.error());
}

}  // namespace framework::plugins
