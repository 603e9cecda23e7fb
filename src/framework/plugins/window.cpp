// window: the commands on one window take {label?}: absent or empty, the caller's window; a
// label that names no open window fails with "window not found: {label}". Positions and
// sizes are device pixels.
//   show, hide, set_focus, close, minimize, toggle_maximize, internal_toggle_maximize (only a
//   resizable window), start_dragging (a window-manager move while the page's press is held)
//   is_visible, is_focused, is_maximized, is_minimized, is_fullscreen, is_decorated,
//   is_resizable, is_maximizable, is_minimizable, is_closable, is_enabled, is_always_on_top → bool
//   inner_position, outer_position → {x, y} · inner_size, outer_size → {width, height}
//   scale_factor → number · title → text · theme → "light" | "dark"
//   current_monitor → monitor | null · primary_monitor → monitor | null · available_monitors →
//   [monitor] · monitor_from_point {x, y} → monitor | null, where a monitor is
//   {name, size: {width, height}, position: {x, y}, workArea: {position, size}, scaleFactor}
//   cursor_position → {x, y} · get_all_windows → [label]
//   set_background_color {label?, color?: [r, g, b, a?] (0–255) | null}
//   set_theme {label?, theme?: "light" | "dark" | null (the system's)}
//   set_badge_count {label?, count?: integer | null (none)}
//   activity_name, scene_identifier → null (there are no activities or scenes here)
#include "framework/app.h"
#include "framework/plugins/internal/shared.h"
#include "framework/plugins/internal/window_plugin.h"

namespace framework::plugins::internal {
namespace {

using Details = WindowDetails;

Json position_json(const ScreenRect& r) { return Json{{"x", r.x}, {"y", r.y}}; }
Json size_json(const ScreenRect& r) { return Json{{"width", r.width}, {"height", r.height}}; }

Json monitor_json(const MonitorDetails& m) {
  Json j;
  j["name"] = m.name.empty() ? Json(nullptr) : Json(m.name);
  j["size"] = size_json(m.rect);
  j["position"] = position_json(m.rect);
  j["workArea"] = Json{{"position", position_json(m.work_area)}, {"size", size_json(m.work_area)}};
  j["scaleFactor"] = m.scale_factor;
  return j;
}

// The monitor holding the point, else null.
Json monitor_at(const App& app, int x, int y) {
  for (const auto& m : app.backend().monitors()) {
    if (m.rect.contains(x, y)) return monitor_json(m);
  }
  return nullptr;
}

// A command that reports on the target window.
void add_query(CommandTable& table, std::string_view command, std::function<Json(const Details&, const App&)> report) {
  add(table, "window", command,
      [report = std::move(report)](IpcInvocation& inv, const ArgReader& args) -> base::Result<Json> {
        ASSIGN_OR_RETURN(auto label, target_window(inv, args));
        ASSIGN_OR_RETURN(auto details, inv.app->backend().window_details(label));
        return report(details, *inv.app);
      });
}

void add_action(CommandTable& table, std::string_view command, WindowAction action) {
  add(table, "window", command, [action](IpcInvocation& inv, const ArgReader& args) -> base::Result<Json> {
    ASSIGN_OR_RETURN(auto label, target_window(inv, args));
    TRY(inv.app->backend().window_action(label, action));
    return nullptr;
  });
}

void add_flag(CommandTable& table, std::string_view command, bool Details::*flag) {
  add_query(table, command, [flag](const Details& d, const App&) -> Json { return d.*flag; });
}

}  // namespace

base::Result<std::string> target_window(const IpcInvocation& inv, const ArgReader& args) {
  ASSIGN_OR_RETURN(auto label, args.opt_string("label"));
  std::string name = (label && !label->empty()) ? *label : inv.caller.window_label;
  if (!inv.app->window(name)) return base::fail("window not found: " + name);
  return name;
}

base::Result<std::optional<std::uint32_t>> read_color(const ArgReader& args, std::string_view key) {
  ASSIGN_OR_RETURN(auto value, args.opt_json(key));
  if (!value) return std::optional<std::uint32_t>();
  auto bad = [&] {
    return args.wrap(key, "expected a colour as [red, green, blue] or [red, green, blue, alpha], each 0 to 255");
  };
  if (!value->is_array() || value->size() < 3 || value->size() > 4) return base::fail(bad());
  std::uint32_t rgba = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    std::int64_t part = 255;
    if (i < value->size()) {
      const auto& p = (*value)[i];
      if (!p.is_number_integer() || p.get<std::int64_t>() < 0 || p.get<std::int64_t>() > 255) return base::fail(bad());
      part = p.get<std::int64_t>();
    }
    rgba = (rgba << 8) | std::uint32_t(part);
  }
  return std::optional<std::uint32_t>(rgba);
}

void register_window_plugin(CommandTable& table) {
  add(table, "window", "show", [](IpcInvocation& inv, const ArgReader& args) -> base::Result<Json> {
    ASSIGN_OR_RETURN(auto label, target_window(inv, args));
    TRY(inv.app->show_window(label));
    return nullptr;
  });
  add(table, "window", "hide", [](IpcInvocation& inv, const ArgReader& args) -> base::Result<Json> {
    ASSIGN_OR_RETURN(auto label, target_window(inv, args));
    TRY(inv.app->hide_window(label));
    return nullptr;
  });
  add(table, "window", "set_focus", [](IpcInvocation& inv, const ArgReader& args) -> base::Result<Json> {
    ASSIGN_OR_RETURN(auto label, target_window(inv, args));
    TRY(inv.app->focus_window(label));
    return nullptr;
  });
  add(table, "window", "is_visible", [](IpcInvocation& inv, const ArgReader& args) -> base::Result<Json> {
    ASSIGN_OR_RETURN(auto label, target_window(inv, args));
    auto w = inv.app->window(label);
    return w && w->visible;
  });

  add_action(table, "close", WindowAction::Close);
  add_action(table, "minimize", WindowAction::Minimize);
  add_action(table, "toggle_maximize", WindowAction::ToggleMaximize);
  add_action(table, "start_dragging", WindowAction::StartDragging);
  // From a drag region: a window the user cannot resize stays as it is.
  add(table, "window", "internal_toggle_maximize", [](IpcInvocation& inv, const ArgReader& args) -> base::Result<Json> {
    ASSIGN_OR_RETURN(auto label, target_window(inv, args));
    ASSIGN_OR_RETURN(auto details, inv.app->backend().window_details(label));
    if (details.resizable) TRY(inv.app->backend().window_action(label, WindowAction::ToggleMaximize));
    return nullptr;
  });

  add_flag(table, "is_focused", &Details::focused);
  add_flag(table, "is_maximized", &Details::maximized);
  add_flag(table, "is_minimized", &Details::minimized);
  add_flag(table, "is_fullscreen", &Details::fullscreen);
  add_flag(table, "is_decorated", &Details::decorated);
  add_flag(table, "is_resizable", &Details::resizable);
  add_flag(table, "is_maximizable", &Details::maximizable);
  add_flag(table, "is_minimizable", &Details::minimizable);
  add_flag(table, "is_closable", &Details::closable);
  add_flag(table, "is_enabled", &Details::enabled);
  add_flag(table, "is_always_on_top", &Details::always_on_top);
  add_query(table, "inner_position", [](const Details& d, const App&) { return position_json(d.inner); });
  add_query(table, "outer_position", [](const Details& d, const App&) { return position_json(d.outer); });
  add_query(table, "inner_size", [](const Details& d, const App&) { return size_json(d.inner); });
  add_query(table, "outer_size", [](const Details& d, const App&) { return size_json(d.outer); });
  add_query(table, "scale_factor", [](const Details& d, const App&) -> Json { return d.scale_factor; });
  add_query(table, "title", [](const Details& d, const App&) -> Json { return d.title; });
  add_query(table, "theme", [](const Details& d, const App&) -> Json { return d.dark ? "dark" : "light"; });
  add_query(table, "current_monitor", [](const Details& d, const App& app) {
    return monitor_at(app, d.outer.x + d.outer.width / 2, d.outer.y + d.outer.height / 2);
  });

  add(table, "window", "primary_monitor", [](IpcInvocation& inv, const ArgReader&) -> base::Result<Json> {
    auto all = inv.app->backend().monitors();  // the primary one first
    return all.empty() ? Json(nullptr) : monitor_json(all.front());
  });
  add(table, "window", "available_monitors", [](IpcInvocation& inv, const ArgReader&) -> base::Result<Json> {
    Json out = Json::array();
    for (const auto& m : inv.app->backend().monitors()) out.push_back(monitor_json(m));
    return out;
  });
  add(table, "window", "monitor_from_point", [](IpcInvocation& inv, const ArgReader& args) -> base::Result<Json> {
    ASSIGN_OR_RETURN(auto x, args.f64("x"));
    ASSIGN_OR_RETURN(auto y, args.f64("y"));
    return monitor_at(*inv.app, int(x), int(y));
  });
  add(table, "window", "cursor_position", [](IpcInvocation& inv, const ArgReader&) -> base::Result<Json> {
    ASSIGN_OR_RETURN(auto at, inv.app->backend().cursor_position());
    return position_json(at);
  });
  add(table, "window", "get_all_windows", [](IpcInvocation& inv, const ArgReader&) -> base::Result<Json> {
    Json out = Json::array();
    for (const auto& w : inv.app->windows()) out.push_back(w.label);
    return out;
  });

  add(table, "window", "set_background_color", [](IpcInvocation& inv, const ArgReader& args) -> base::Result<Json> {
    ASSIGN_OR_RETURN(auto label, target_window(inv, args));
    ASSIGN_OR_RETURN(auto color, read_color(args, "color"));
    TRY(inv.app->backend().set_background_color(label, color));
    return nullptr;
  });
  add(table, "window", "set_theme", [](IpcInvocation& inv, const ArgReader& args) -> base::Result<Json> {
    static constexpr std::string_view kThemes[] = {"light", "dark"};
    ASSIGN_OR_RETURN(auto label, target_window(inv, args));
    (void)label;  // one theme for the whole program
    ASSIGN_OR_RETURN(auto theme, args.opt_variant("theme", kThemes));
    TRY(inv.app->backend().set_theme(theme));
    return nullptr;
  });
  add(table, "window", "set_badge_count", [](IpcInvocation& inv, const ArgReader& args) -> base::Result<Json> {
    ASSIGN_OR_RETURN(auto label, target_window(inv, args));
    (void)label;  // the launcher shows one count for the program
    ASSIGN_OR_RETURN(auto count, args.opt_i64("count"));
    TRY(inv.app->backend().set_badge_count(count));
    return nullptr;
  });
  for (const char* command : {"activity_name", "scene_identifier"}) {
    add(table, "window", command, [](IpcInvocation& inv, const ArgReader& args) -> base::Result<Json> {
      ASSIGN_OR_RETURN(auto label, target_window(inv, args));
      (void)label;
      return nullptr;
    });
  }

  register_webview_plugin(table);
}

}  // namespace framework::plugins::internal
