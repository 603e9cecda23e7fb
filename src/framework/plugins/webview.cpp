// webview: every web view fills its window and carries its window's label, so {label?} names
// either (absent or empty: the caller's).
//   get_all_webviews → [{label, windowLabel}]
//   webview_position {label?} → {x, y} (in its window) · webview_size {label?} → {width, height}
//   set_webview_background_color {label?, color?: [r, g, b, a?] | null}
//   set_webview_zoom {label?, value: number > 0}
//   internal_toggle_devtools {label?}: opens or closes the inspector where it is switched on
//   create_webview_window {options: {label, url?, title?, width?, height?, minWidth?,
//     minHeight?, resizable?, decorations?, center?, focus?, visible?}}: a new window with its
//     web view; the label begins with "panel-" and the url is one of our own pages ("/x.html",
//     "x.html" or "ambrel://localhost/x.html"; default "/").
#include <algorithm>
#include <cmath>

#include "framework/app.h"
#include "framework/plugins/internal/shared.h"
#include "framework/plugins/internal/window_plugin.h"
#include "framework/plugins/window_state.h"

namespace framework::plugins::internal {
namespace {

constexpr std::string_view kPanelPrefix = "panel-";
constexpr std::string_view kOwnOrigin = "ambrel://localhost";

bool label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Our own page, as a path on our origin; nothing for a page anywhere else.
std::optional<std::string> own_page(std::string url) {
  if (url.starts_with(kOwnOrigin)) {
    url.erase(0, kOwnOrigin.size());
    if (url.empty()) url = "/";
    if (url.front() != '/') return std::nullopt;  // "ambrel://localhost.evil/…"
  }
  if (url.starts_with("//")) return std::nullopt;
  for (char c : url) {
    if (c == '/' || c == '?' || c == '#') break;
    if (c == ':' || c == '\\') return std::nullopt;  // a scheme of its own
  }
  return url.starts_with("/") ? url : "/" + url;
}

struct Panel {
  WindowSpec spec;
  bool visible = true;
};

base::Result<Panel> panel_spec(const ArgReader& args) {
  ASSIGN_OR_RETURN(auto options, args.json("options"));
  auto bad = [&](std::string_view why) { return base::fail(args.wrap("options", why)); };
  if (!options.is_object()) return bad("expected an object");
  WindowSpec spec;
  auto text = [&](const char* key, std::string& out) -> base::Status {
    if (!options.contains(key) || options[key].is_null()) return {};
    if (!options[key].is_string()) return bad(std::string("`") + key + "` must be text");
    out = options[key].get<std::string>();
    return {};
  };
  auto flag = [&](const char* key, bool& out) -> base::Status {
    if (!options.contains(key) || options[key].is_null()) return {};
    if (!options[key].is_boolean()) return bad(std::string("`") + key + "` must be true or false");
    out = options[key].get<bool>();
    return {};
  };
  auto length = [&](const char* key, auto& out) -> base::Status {
    if (!options.contains(key) || options[key].is_null()) return {};
    const auto& v = options[key];
    if (!v.is_number() || !(v.get<double>() >= 1) || v.get<double>() > 100000)
      return bad(std::string("`") + key + "` must be a length of at least 1");
    out = int(std::lround(v.get<double>()));
    return {};
  };
  std::string url = "/";
  TRY(text("label", spec.label));
  TRY(text("url", url));
  TRY(text("title", spec.title));
  TRY(length("width", spec.width));
  TRY(length("height", spec.height));
  TRY(length("minWidth", spec.min_width));
  TRY(length("minHeight", spec.min_height));
  TRY(flag("resizable", spec.resizable));
  TRY(flag("decorations", spec.decorations));
  TRY(flag("center", spec.center));
  TRY(flag("focus", spec.focus));
  bool visible = true;
  TRY(flag("visible", visible));
  // Only panels are made at run time; their label puts them in the main window set's grants.
  const std::string& label = spec.label;
  if (label.size() <= kPanelPrefix.size() || !label.starts_with(kPanelPrefix) ||
      !std::all_of(label.begin(), label.end(), label_char))
    return base::fail("a new window's label is \"panel-\" followed by letters, digits, '-' or '_': " + label);
  auto page = own_page(url);
  if (!page) return base::fail("a new window shows one of the application's own pages, not " + url);
  spec.url = *page;
  return Panel{std::move(spec), visible};
}

void add_view(CommandTable& table, std::string_view command,
              std::function<base::Result<Json>(IpcInvocation&, const ArgReader&, const std::string&)> body) {
  add(table, "webview", command,
      [body = std::move(body)](IpcInvocation& inv, const ArgReader& args) -> base::Result<Json> {
        ASSIGN_OR_RETURN(auto label, target_window(inv, args));
        return body(inv, args, label);
      });
}

}  // namespace

void register_webview_plugin(CommandTable& table) {
  add(table, "webview", "get_all_webviews", [](IpcInvocation& inv, const ArgReader&) -> base::Result<Json> {
    Json out = Json::array();
    for (const auto& w : inv.app->windows()) out.push_back(Json{{"label", w.label}, {"windowLabel", w.label}});
    return out;
  });
  add_view(table, "webview_position", [](IpcInvocation&, const ArgReader&, const std::string&) -> base::Result<Json> {
    return Json{{"x", 0}, {"y", 0}};
  });
  add_view(table, "webview_size",
           [](IpcInvocation& inv, const ArgReader&, const std::string& label) -> base::Result<Json> {
             ASSIGN_OR_RETURN(auto d, inv.app->backend().window_details(label));
             return Json{{"width", d.inner.width}, {"height", d.inner.height}};
           });
  add_view(table, "set_webview_background_color",
           [](IpcInvocation& inv, const ArgReader& args, const std::string& label) -> base::Result<Json> {
             ASSIGN_OR_RETURN(auto color, read_color(args, "color"));
             TRY(inv.app->backend().set_background_color(label, color));
             return nullptr;
           });
  add_view(table, "set_webview_zoom",
           [](IpcInvocation& inv, const ArgReader& args, const std::string& label) -> base::Result<Json> {
             ASSIGN_OR_RETURN(auto value, args.f64("value"));
             if (!(value > 0) || !std::isfinite(value))
               return base::fail(args.wrap("value", "the zoom factor must be above 0"));
             TRY(inv.app->backend().set_zoom(label, value));
             return nullptr;
           });
  add_view(table, "internal_toggle_devtools",
           [](IpcInvocation& inv, const ArgReader&, const std::string& label) -> base::Result<Json> {
             TRY(inv.app->backend().window_action(label, WindowAction::ToggleDevtools));
             return nullptr;
           });
  add(table, "webview", "create_webview_window", [](IpcInvocation& inv, const ArgReader& args) -> base::Result<Json> {
    ASSIGN_OR_RETURN(auto panel, panel_spec(args));
    const std::string& label = panel.spec.label;
    if (inv.app->window(label)) return base::fail("a window with the label " + label + " already exists");
    TRY(inv.app->backend().create_window(panel.spec));
    // Placed where it last was before it first shows.
    restore_window_state(*inv.app, label);
    if (panel.visible) TRY(inv.app->show_window(label));
    return nullptr;
  });
}

}  // namespace framework::plugins::internal
